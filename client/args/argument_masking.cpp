#include "client/args/argument_masking.h"

#include <cstring>

namespace vorna::args {
namespace {

void maskFrom(char* text) {
    for (; *text != '\0'; ++text) *text = '*';
}

bool startsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

void maskPasswordArguments(int argc, char** argv) {
    static constexpr const char kPasswordAssignment[] = "--password=";
    static constexpr const char kPasswordJoined[] = "--password ";
    for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
        char* argument = argv[i];
        // The parser splits an argument at its first blank into option and value, so an
        // option with one blank after it and nothing more is the bare option.
        if (std::strcmp(argument, "-p") == 0 || std::strcmp(argument, "--password") == 0 ||
            std::strcmp(argument, "-p ") == 0 || std::strcmp(argument, kPasswordJoined) == 0) {
            if (i + 1 < argc && argv[i + 1] != nullptr) maskFrom(argv[++i]);
        } else if (startsWith(argument, kPasswordAssignment)) {
            maskFrom(argument + sizeof kPasswordAssignment - 1);
        } else if (startsWith(argument, kPasswordJoined)) {
            maskFrom(argument + sizeof kPasswordJoined - 1);
        } else if (startsWith(argument, "-p") && argument[2] != '-') {
            maskFrom(argument + 2);
        }
    }
}

}  // namespace vorna::args
