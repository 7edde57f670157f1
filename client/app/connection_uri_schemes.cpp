#include "client/app/connection_uri_schemes.h"

#include <algorithm>

namespace vorna::app {
namespace {

char asciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(),
                      [](char a, char b) { return asciiLower(a) == asciiLower(b); });
}

}  // namespace

std::string_view connectionUriSchemeOf(std::string_view argument) {
    for (std::string_view scheme : kConnectionUriSchemes) {
        if (startsWithIgnoringCase(argument, scheme)) {
            return scheme;
        }
    }
    return {};
}

}  // namespace vorna::app
