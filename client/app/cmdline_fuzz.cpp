// Fuzz target: the command line with its connection URIs, and the address parser. The input
// is split at line feeds into arguments.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/app/cmdline_options.h"
#include "client/app/connection_uri.h"
#include "client/app/platform_capabilities.h"
#include "testing/support/fuzz_argument_lines.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> arguments =
        vorna::testing::argumentsFromLines(text, "vorna_client_cli");
    vorna::cmdline::OptionList options(arguments);
    bool parsed = false;
    try {
        parsed = options.parse();
    } catch (const std::logic_error&) {
        // A null option claim in a connect token is an unexpected error of the start-up.
    }
    if (parsed) {
        // What start-up reads from a command line that parsed. The developer switch is a text
        // read as a number: one that is none throws, and the start-up ends with its message.
        static_cast<void>(options.hostResolution());
        try {
            static_cast<void>(options.devOptions());
        } catch (const std::logic_error&) {
        }
    }
    static_cast<void>(options.logLevel());
    static_cast<void>(options.sessionId());
    static_cast<void>(options.shouldQuitAfterSession());
    vorna::logging::NOPLogger logger;
    for (const std::string& argument : arguments) {
        std::string hostname, port, protocol;
        static_cast<void>(vorna::app::parseUri(argument, hostname, port, protocol, logger));
        static_cast<void>(vorna::app::isIpv6Address(argument));
        static_cast<void>(vorna::cmdline::brokerHostFromUri(argument));
        static_cast<void>(vorna::cmdline::parseLegacyUri(argument, "--address", "--port"));
    }
    return 0;
}
