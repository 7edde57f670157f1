#include "client/app/connection_uri_schemes.h"

#include "platform/ascii_case.h"

namespace vorna::app {

std::string_view connectionUriSchemeOf(std::string_view argument) {
    for (std::string_view scheme : kConnectionUriSchemes) {
        if (vorna::platform::asciiStartsWithIgnoringCase(argument, scheme)) {
            return scheme;
        }
    }
    return {};
}

}  // namespace vorna::app
