// URL handling of the HTTPS client: parsing request URLs and encoding query and form text.
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <stdexcept>

#include "core/transport/https_client.h"

namespace vorna::transport {
namespace {

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// name=value pairs joined by "&", each part passed through `encodeName` / percentEncode.
template <typename EncodeName>
std::string joinPairs(const NameValueList& pairs, char first, EncodeName encodeName) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        out += out.empty() ? first : '&';
        out += encodeName(name);
        out += '=';
        out += percentEncode(value);
    }
    return out;
}

// A control byte (CR, LF, NUL...) in the request line or the "Host" field would end it early
// and let the rest of the text write header lines of its own.
bool holdsControlByte(std::string_view text) {
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) return true;
    }
    return false;
}

}  // namespace

ParsedUrl parseUrl(const std::string& url) {
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed) {
        throw std::invalid_argument("Invalid URL format: " + url);
    }
    const boost::urls::url_view& view = *parsed;
    ParsedUrl out;
    // "host:" with no digits names no port (RFC 3986 section 6.2.3), as a gateway listed
    // without one comes out: the scheme's port stands.
    if (view.has_port() && !view.port().empty()) {
        out.port = std::string(view.port());
    } else {
        out.port = std::string(view.scheme()) == "https" ? "443" : "80";
    }
    out.target = view.path();
    if (out.target.empty()) {
        out.target = "/";
    }
    if (view.has_query() && !view.encoded_query().empty()) {
        out.target += '?';
        out.target += std::string(view.encoded_query());
    }
    out.host = view.host();
    if (holdsControlByte(out.target) || holdsControlByte(out.host)) {
        throw std::invalid_argument("Invalid URL format: " + url);
    }
    return out;
}

std::string percentEncode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (isUnreserved(c)) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

std::string buildUrl(const std::string& base, const NameValueList& parameters) {
    return base + joinPairs(parameters, '?', [](const std::string& name) { return name; });
}

std::string formBody(const NameValueList& fields) {
    std::string body =
        joinPairs(fields, '&', [](const std::string& name) { return percentEncode(name); });
    return body.empty() ? body : body.substr(1);  // joinPairs put "&" before the first too
}

}  // namespace vorna::transport
