#include "client/app/connection_uri.h"

#include <QString>
#include <QUrl>
#include <QUrlQuery>
#include <algorithm>
#include <array>
#include <string_view>

#include "platform/ascii_case.h"

namespace vorna::cmdline {
namespace {

// Query items a link may carry, with the long option each one sets.
struct LinkItem {
    std::string_view item;
    std::string_view option;
};
constexpr std::array<LinkItem, 5> kLinkItems{{
    {"username", "username"},
    {"u", "username"},
    {"domain", "domain"},
    {"d", "domain"},
    {"desktop", "desktop"},
}};

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

const LinkItem* linkItem(const std::string& name) {
    for (const LinkItem& entry : kLinkItems) {
        if (entry.item == name) return &entry;
    }
    return nullptr;
}

// One "name=value" item of the query; false with a message when it is refused.
bool appendQueryItem(const std::string& item, LegacyUriResult& result) {
    const size_t equals = item.find('=');
    if (equals == std::string::npos || equals == 0) {
        result.message = "Option not allowed in a connection link: '" + item + "'";
        return false;
    }
    const std::string name = item.substr(0, equals);
    const LinkItem* allowed = linkItem(name);
    if (allowed == nullptr) {
        result.message = "Option not allowed in a connection link: '" + name + "'";
        return false;
    }
    result.arguments.push_back((name.size() == 1 ? "-" : "--") + name);
    result.arguments.push_back(percentDecode(item.substr(equals + 1)));
    result.options.emplace_back(allowed->option);
    return true;
}

}  // namespace

std::string percentDecode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
            hexValue(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

LegacyUriResult parseLegacyUri(const std::string& rest, const std::string& addressOption,
                               const std::string& portOption) {
    LegacyUriResult result;
    // The host part ends where the authority does: what follows a "#" names no host, and
    // its "@" must not pass for the end of user information ("good#@evil" is good's link).
    std::string host = rest.substr(0, rest.find_first_of("/?#"));
    // User information ("user:password@") is never used: left in, its password became the
    // port, which is logged with the other options.
    if (const size_t at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
    const size_t colon = host.find(':');
    if (colon != std::string::npos) {
        result.arguments.push_back(portOption);
        result.arguments.push_back(percentDecode(host.substr(colon + 1)));
        result.options.emplace_back("port");
        host.resize(colon);
    }
    if (host.empty()) {
        result.error = true;
        return result;
    }
    result.arguments.push_back(addressOption);
    result.arguments.push_back(host);
    result.options.emplace_back("address");
    const size_t question = rest.find('?');
    if (question == std::string::npos) return result;
    // A view walks the query: copying what is left of it for each item made a long link cost
    // its length times its number of items.
    std::string_view query = std::string_view(rest).substr(question + 1);
    while (!query.empty()) {
        const size_t ampersand = query.find('&');
        const std::string item(query.substr(0, ampersand));
        if (item.find_first_of(" \t") != std::string::npos || !appendQueryItem(item, result)) {
            result.error = true;
            return result;
        }
        query.remove_prefix(ampersand == std::string_view::npos ? query.size() : ampersand + 1);
    }
    return result;
}

// Group 4 of RFC 3986 appendix B, "^(([^:/?#]+):)?(//([^/?#]*))?...", read by hand: std::regex
// recurses per character, and a link from the URL handler may be as long as an argument.
std::string brokerHostFromUri(const std::string& uri) {
    const size_t schemeEnd = uri.find_first_of(":/?#");
    const size_t start = (schemeEnd != std::string::npos && schemeEnd > 0 && uri[schemeEnd] == ':')
                             ? schemeEnd + 1
                             : 0;
    if (uri.compare(start, 2, "//") != 0) return {};
    const size_t authorityStart = start + 2;
    const std::string authority =
        uri.substr(authorityStart, uri.find_first_of("/?#", authorityStart) - authorityStart);
    if (authority.empty()) return {};
    const size_t at = authority.rfind('@');
    return vorna::platform::asciiLowered(at == std::string::npos ? authority
                                                                 : authority.substr(at + 1));
}

std::string parseConnectUri(const std::string& uri, std::vector<std::string>& produced,
                            std::vector<std::string>& errors, std::vector<std::string>& warnings) {
    const std::string host = brokerHostFromUri(uri);
    if (!host.empty()) {
        produced.emplace_back("--connection-broker");
        produced.push_back(host);
    } else {
        warnings.emplace_back("Did not locate a connection broker");
    }
    const std::string decoded = percentDecode(uri);
    const QUrl url(QString::fromLatin1(decoded.data(), static_cast<qsizetype>(decoded.size())),
                   QUrl::TolerantMode);
    const std::string fullPath = url.path(QUrl::FullyDecoded).toStdString();
    std::string path = fullPath;
    if (!path.empty() && path.back() == '/') path.pop_back();
    if (!path.empty() && path != "/connect" && path.rfind("/connect?data=", 0) != 0) {
        errors.push_back("Expected '/connect' but received: '" + fullPath + "'");
        return {};
    }
    const std::string data =
        QUrlQuery(url).queryItemValue(QStringLiteral("data"), QUrl::FullyDecoded).toStdString();
    if (data.empty()) warnings.emplace_back("No 'data' passed as a query");
    return data;
}

bool isOidcRedirectUri(const std::string& uri) {
    static constexpr std::string_view kRedirectPrefix = "vorna://oauth/";
    return uri.size() >= kRedirectPrefix.size() &&
           vorna::platform::asciiLowered(uri.substr(0, kRedirectPrefix.size())) == kRedirectPrefix;
}

}  // namespace vorna::cmdline
