// Fuzz target: a command line (arguments split at line feeds) with its secrets masked in place.
// Masking keeps every argument's length, turns only characters into '*', never touches the
// program path, and gives the same line when run again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/args/argument_masking.h"
#include "testing/support/fuzz_argument_lines.h"

namespace {

// Masks copies of `arguments` through a NUL-terminated argument vector, as main gets it.
std::vector<std::string> masked(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    vorna::args::maskSecretArguments(static_cast<int>(arguments.size()), argv.data());
    return arguments;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (text.find('\0') != std::string::npos) return 0;  // no argument holds a NUL
    const std::vector<std::string> given =
        vorna::testing::argumentsFromLines(text, "vorna_client_cli");
    const std::vector<std::string> once = masked(given);
    if (once.size() != given.size() || once.front() != given.front()) std::abort();
    for (size_t i = 0; i < given.size(); ++i) {
        if (once[i].size() != given[i].size()) std::abort();
        for (size_t c = 0; c < given[i].size(); ++c) {
            if (once[i][c] != given[i][c] && once[i][c] != '*') std::abort();
        }
    }
    if (masked(once) != once) std::abort();
    return 0;
}
