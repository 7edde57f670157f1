// Fuzz target: the line reader of hand-edited settings files.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tools/config/ini_line_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    int previous = 1;
    for (const vorna::tools::IniLineFinding& finding : vorna::tools::scanIniLines(text)) {
        // Findings come in line order and never point past the text's last line.
        if (finding.line < previous || static_cast<size_t>(finding.line) > size + 1) {
            std::abort();
        }
        previous = finding.line;
        static_cast<void>(vorna::tools::describeIniLineProblem(finding.problem));
    }
    return 0;
}
