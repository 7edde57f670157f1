// Fuzz target: the extra options typed as one JSON line, merged over a command line.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "client/app/cmdline_options.h"
#include "client/app/extra_args_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    vorna::cmdline::OptionList options({"vorna_client_cli", "--desktop", "D"});
    options.parse();
    std::istringstream in(line);
    try {
        static_cast<void>(options.readExtraArgs(in, vorna::cmdline::extraArgsFromJson));
    } catch (const vorna::cmdline::ExtraArgsJSONParseError&) {
    } catch (const std::logic_error&) {
        // A null option claim of a connect token given among the extra options.
    }
    return 0;
}
