// Fuzz target: the text of a settings lock file, read for the process that owns it. Any text is
// read without a crash; a text written the library's way names its owner and no other.
#include <QString>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/app/settings_lock_cleanup.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

// The input up to its first line end, or all of it.
std::string_view lineOf(std::string_view& rest) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const QString host = QStringLiteral("host.example");
    const bool named = vorna::app::lockFileNamesOwner(text, 4242, host);
    // An owner takes three lines: its id, the program and the host.
    size_t lineEnds = 0;
    for (const char c : text) lineEnds += c == '\n' ? 1 : 0;
    check(!named || lineEnds >= 2);

    // The same bytes as the program's and the host's names, in a file the library would write.
    std::string_view rest = text;
    const std::string program(lineOf(rest));
    const std::string machine(lineOf(rest));
    const long long pid = static_cast<long long>(size) * 7919 + 1;
    const std::string written =
        std::to_string(pid) + "\n" + program + "\n" + machine + "\n" + std::string(rest);
    // The library reads the host line up to a NUL.
    const std::string_view hostLine = std::string_view(machine).substr(0, machine.find('\0'));
    const QString writtenHost =
        QString::fromUtf8(hostLine.data(), static_cast<int>(hostLine.size()));
    check(vorna::app::lockFileNamesOwner(written, pid, writtenHost));
    check(!vorna::app::lockFileNamesOwner(written, pid + 1, writtenHost));
    check(!vorna::app::lockFileNamesOwner(written, pid, writtenHost + QStringLiteral("x")));
    return 0;
}
