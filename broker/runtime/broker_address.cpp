#include "broker/runtime/broker_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <regex>

#include "broker/runtime/broker_log.h"

namespace vorna::broker {
namespace {

// std::regex recurses per character; longer texts could overflow a thread's stack. No
// broker address comes near this.
constexpr size_t kMaxAddressLength = 2048;

// ECMAScript patterns, each matched against the whole text.
const std::regex& ipv6Pattern() {
    static const std::regex pattern(R"((\s*)(([^:\/?]+)://)?(([^\/^\s?]*))?(/)?(\s)*)");
    return pattern;
}

const std::regex& bracketPattern() {
    static const std::regex pattern(R"((^\[)(.*)(\])(:)([0-9]*))");
    return pattern;
}

// The host stops at the first ":", "/", "?" or "#", and never holds a bracket.
const std::regex& hostNamePattern() {
    static const std::regex pattern(R"(^((http|https)://)?([^:/?#\[\]]*)(:([0-9]*))?.*)");
    return pattern;
}

// Blanks and control bytes never belong to a host name. Let through, a line end would end
// the request's Host field early and write header lines of its own.
bool holdsBlankOrControl(const std::string& host) {
    for (const char c : host) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= ' ' || byte == 0x7F) {
            return true;
        }
    }
    return false;
}

// The conversion reads up to the first NUL: a text holding one is no address as a whole.
bool convertsAs(int family, const std::string& text) {
    in6_addr address{};  // room for either family
    return text.find('\0') == std::string::npos && inet_pton(family, text.c_str(), &address) == 1;
}

bool convertsAsIpv6(const std::string& text) {
    return convertsAs(AF_INET6, text);
}

bool convertsAsIpv4(const std::string& text) {
    return convertsAs(AF_INET, text);
}

// User information ("user:password@") is no part of a broker address. Taken as the host name,
// or as host and port ("good.example:443@evil.example"), it would connect to a machine other
// than the one the address names after the "@".
bool holdsUserInformation(const std::string& address, size_t authorityStart) {
    const size_t authorityEnd = address.find_first_of("/?#", authorityStart);
    const size_t at = address.find('@', authorityStart);
    return at != std::string::npos && at < authorityEnd;
}

}  // namespace

bool parse_uri(const std::string& address, std::string& hostname, std::string& port,
               std::string& protocol) {
    broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_INFO, 0,
                      "parse_uri (%s). Input: hostname (%s), port (%s), protocol (%s)",
                      address.c_str(), hostname.c_str(), port.c_str(), protocol.c_str());
    if (parse_ipv6_address(address, hostname, port, protocol)) {
        return true;
    }
    return parse_ipv4_or_fqdn(address, hostname, port, protocol);
}

bool parse_ipv6_address(const std::string& address, std::string& hostname, std::string& port,
                        std::string& protocol) {
    std::smatch match;
    if (address.size() > kMaxAddressLength || !std::regex_match(address, match, ipv6Pattern())) {
        return false;
    }
    // The scheme, and the port of a bracketed host, are written before the host is checked:
    // callers may read them after a refusal.
    protocol = match[3].str();
    const std::string authority = match[5].str();

    std::string candidate;
    std::string bracketedPort;
    if (split_bracketed_host_port(authority, candidate, bracketedPort)) {
        if (!is_valid_port(bracketedPort)) {
            return false;
        }
        port = bracketedPort;  // as written, leading zeros kept
    } else {
        candidate = authority;
        if (!candidate.empty() && candidate.front() == '[') {
            if (candidate.size() < 2 || candidate.back() != ']') {
                return false;
            }
            candidate = candidate.substr(1, candidate.size() - 2);
        }
    }
    if (!convertsAsIpv6(candidate)) {  // a zone suffix is no address to connect to
        return false;
    }

    hostname = candidate;
    broker_log_printf(
        BROKER_LOG_MODULE_GENERAL, BROKER_LOG_DEBUG, 0,
        "IPv6 address parsed successfully. Output: hostname (%s), port (%s), protocol (%s)",
        hostname.c_str(), port.c_str(), protocol.c_str());
    return true;
}

bool parse_ipv4_or_fqdn(const std::string& address, std::string& hostname, std::string& port,
                        std::string& protocol) {
    std::smatch match;
    if (address.size() > kMaxAddressLength ||
        !std::regex_match(address, match, hostNamePattern())) {
        return false;
    }
    const std::string host = match[3].str();
    const std::string digits = match[5].str();
    // "ftp://host" would otherwise give the host name "ftp", and "https://https://host" (a
    // broker URL formed from an address that brought its own scheme) the host name "https".
    const auto schemeLength = static_cast<size_t>(match.length(1));
    const bool unknownScheme = address.compare(schemeLength + host.size(), 3, "://") == 0;
    // An escape is never decoded here: the resolver would look the text up as it stands, while
    // a URL reader takes "broker%2eexample" for "broker.example".
    const bool escaped = host.find('%') != std::string::npos;
    if (host.empty() || holdsBlankOrControl(host) || unknownScheme || escaped ||
        holdsUserInformation(address, schemeLength) ||
        (!digits.empty() && !is_valid_port(digits))) {
        return false;
    }
    protocol = match[2].str();
    hostname = host;
    port = digits;
    broker_log_printf(
        BROKER_LOG_MODULE_GENERAL, BROKER_LOG_DEBUG, 0,
        "IPv4/FQDN parsed successfully. Output: hostname (%s), port (%s), protocol (%s)",
        hostname.c_str(), port.c_str(), protocol.c_str());
    return true;
}

bool split_bracketed_host_port(const std::string& text, std::string& host, std::string& port) {
    std::smatch match;
    if (text.size() > kMaxAddressLength || !std::regex_match(text, match, bracketPattern())) {
        return false;
    }
    host = match[2].str();
    port = match[5].str();
    return true;
}

bool is_valid_port(const std::string& text) {
    if (text.empty()) {
        return false;
    }
    uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<uint32_t>(c - '0');
        if (value > 65535) {
            return false;
        }
    }
    return true;
}

bool is_ipv6_address(std::string address) {
    const size_t zone = address.find('%');
    if (zone != std::string::npos) {
        if (zone + 1 == address.size() || address.find('%', zone + 1) != std::string::npos) {
            return false;
        }
        address.resize(zone);
    }
    return convertsAsIpv6(address);
}

bool is_ip_literal(const std::string& text) {
    return convertsAsIpv4(text) || convertsAsIpv6(text);
}

}  // namespace vorna::broker
