#include "client/args/argument_masking.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

namespace vorna::args {
namespace {

void maskFrom(char* text) {
    for (; *text != '\0'; ++text) *text = '*';
}

bool startsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

bool startsWithIgnoringCase(const char* text, const char* prefix) {
    return strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

// The password of a connection link's user information ("<scheme>//user:password@host"),
// which the program drops unused: from the first ':' of the host part to its last '@'.
void maskLinkPassword(char* argument) {
    static constexpr const char* kLinkSchemes[] = {"quillmar-vorna://", "vorna://",
                                                   "file:vorna://"};
    for (const char* scheme : kLinkSchemes) {
        if (!startsWithIgnoringCase(argument, scheme)) continue;
        char* host = argument + std::strlen(scheme);
        char* hostEnd = host + std::strcspn(host, "/?");
        char* at = nullptr;
        for (char* c = host; c != hostEnd; ++c) {
            if (*c == '@') at = c;
        }
        if (at == nullptr) return;
        char* colon = static_cast<char*>(std::memchr(host, ':', static_cast<size_t>(at - host)));
        if (colon != nullptr) std::fill(colon + 1, at, '*');
        return;
    }
}

}  // namespace

void maskPasswordArguments(int argc, char** argv) {
    static constexpr const char kPasswordAssignment[] = "--password=";
    static constexpr const char kPasswordJoined[] = "--password ";
    for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
        char* argument = argv[i];
        // The parser splits an argument at its first blank into option and value, so an
        // option with one blank after it and nothing more is the bare option.
        // The long name in another letter case is no option to the parser, but what follows it
        // was meant as the password all the same.
        if (std::strcmp(argument, "-p") == 0 || strcasecmp(argument, "--password") == 0 ||
            std::strcmp(argument, "-p ") == 0 || strcasecmp(argument, kPasswordJoined) == 0) {
            if (i + 1 < argc && argv[i + 1] != nullptr) maskFrom(argv[++i]);
        } else if (startsWithIgnoringCase(argument, kPasswordAssignment)) {
            maskFrom(argument + sizeof kPasswordAssignment - 1);
        } else if (startsWithIgnoringCase(argument, kPasswordJoined)) {
            maskFrom(argument + sizeof kPasswordJoined - 1);
        } else if (startsWith(argument, "-p")) {
            maskFrom(argument + 2);
        } else {
            maskLinkPassword(argument);
        }
    }
}

}  // namespace vorna::args
