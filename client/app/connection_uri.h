#pragma once
// Connection URIs among the program's arguments: the direct form
// "quillmar-vorna://host[:port][?name=value&...]" and the connect form
// "vorna://<broker>/connect?data=<token>" (also behind "file:").

#include <string>
#include <vector>

namespace vorna::cmdline {

// "%" and two hexadecimal digits become that byte; everything else ("+" too) is copied.
std::string percentDecode(const std::string& text);

struct LegacyUriResult {
    bool error = false;
    std::string message;                 // why a link option was refused; may be empty
    std::vector<std::string> arguments;  // the options produced, in order
    std::vector<std::string> options;    // long names of the options produced
};

// Reads the text after "quillmar-vorna://". The host part ends at the first "/", "?" or "#";
// user information before its last "@" is dropped, as a broker's is. A link names only where to
// connect and as whom: the host and port, and in its query the user (username, u), domain (domain,
// d) and desktop; any other query item is refused, so a link cannot switch on anything else.
LegacyUriResult parseLegacyUri(const std::string& rest, const std::string& addressOption,
                               const std::string& portOption);

// The authority of a URI (RFC 3986 appendix B) without user information, lower-cased; the
// port stays.
std::string brokerHostFromUri(const std::string& uri);

// Appends "--connection-broker <host>" for the connect form and returns the token of its
// "data" query item (empty when none); records what is wrong or missing.
std::string parseConnectUri(const std::string& uri, std::vector<std::string>& produced,
                            std::vector<std::string>& errors, std::vector<std::string>& warnings);

// True only for an OpenID Connect redirect: a URI that begins with "vorna://oauth/", letter
// case ignored.
bool isOidcRedirectUri(const std::string& uri);

}  // namespace vorna::cmdline
