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

// Whether a byte may stand in a request line's path as it is (RFC 3986 pchar and "/").
bool standsInPath(unsigned char c) {
    static constexpr std::string_view kAlso = "!$&'()*+,;=:@/";
    return isUnreserved(c) || kAlso.find(static_cast<char>(c)) != std::string_view::npos;
}

// `text` with every byte `keeps` does not keep written as its "%XX" escape.
template <typename Keeps>
std::string escaped(std::string_view text, Keeps keeps) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (keeps(c)) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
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
    const std::string path = view.path();
    // Decoded, and as a request line may carry it: a byte that may not stand there (a space
    // would split the line, a '?' begin the query, a '%' an escape) goes back into its escape.
    out.target = escaped(path, standsInPath);
    if (out.target.empty()) {
        out.target = "/";
    }
    if (view.has_query() && !view.encoded_query().empty()) {
        out.target += '?';
        out.target += std::string(view.encoded_query());
    }
    out.host = view.host();
    if (holdsControlByte(path) || holdsControlByte(out.target) || holdsControlByte(out.host)) {
        throw std::invalid_argument("Invalid URL format: " + url);
    }
    return out;
}

std::string percentEncode(std::string_view text) {
    return escaped(text, isUnreserved);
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
