// Address text and socket-address conversions of the socket layer.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <cstring>
#include <string>

#include "core/runtime/addr_text.h"
#include "core/runtime/quil_result.h"
#include "core/transport/sock_internal.h"

namespace {

constexpr int32_t kMalformed = 87;  // ERROR_INVALID_PARAMETER, as the address-text helpers report

void copyText(char* out, size_t size, const char* text) {
    if (size == 0) return;
    size_t n = std::strlen(text);
    if (n >= size) n = size - 1;
    std::memcpy(out, text, n);
    out[n] = '\0';
}

bool parseIpv4(const char* text, uint8_t out[4]) {
    return quil_util_ipv4_from_string(text, out) == 0;
}
bool parseIpv6(const char* text, uint8_t out[16]) {
    return quil_util_ipv6_from_string(text, out) == 0;
}

// Offsets of the Windows socket-address layouts.
constexpr size_t kPortOffset = 2;
constexpr size_t kIpv4Offset = 4;
constexpr size_t kIpv6Offset = 8;
constexpr size_t kScopeOffset = 24;

uint8_t* addressBytes(quil_sockaddr* sa) {
    return reinterpret_cast<uint8_t*>(sa) +
           (sa->family == QUIL_AF_INET ? kIpv4Offset : kIpv6Offset);
}
const uint8_t* addressBytes(const quil_sockaddr* sa) {
    return reinterpret_cast<const uint8_t*>(sa) +
           (sa->family == QUIL_AF_INET ? kIpv4Offset : kIpv6Offset);
}

void setPort(quil_sockaddr* sa, uint16_t port) {
    uint16_t network = htons(port);
    std::memcpy(reinterpret_cast<uint8_t*>(sa) + kPortOffset, &network, sizeof network);
}
uint16_t getPort(const quil_sockaddr* sa) {
    uint16_t network = 0;
    std::memcpy(&network, reinterpret_cast<const uint8_t*>(sa) + kPortOffset, sizeof network);
    return ntohs(network);
}

}  // namespace

quil_sock_addr quil_sock_addr_from_text(const char* text, uint16_t port) {
    quil_sock_addr result{};
    if (text == nullptr || text[0] == '\0') return result;
    std::string body(text);
    bool bracketed = body.front() == '[';
    if (bracketed) {
        if (body.size() < 2 || body.back() != ']') return result;
        body = body.substr(1, body.size() - 2);
    }
    if (body.size() >= QUIL_SOCK_ADDR_TEXT_SIZE) return result;
    uint8_t bytes[16];
    uint16_t family = 0;
    if (bracketed || body.find(':') != std::string::npos) {
        if (body == "::" || body == "::0" || parseIpv6(body.c_str(), bytes)) family = QUIL_AF_INET6;
    } else if (body == "0.0.0.0" || parseIpv4(body.c_str(), bytes)) {
        family = QUIL_AF_INET;
    }
    if (family == 0) return result;
    result.family = family;
    copyText(result.text, sizeof result.text, body.c_str());
    result.port = port;
    result.sockaddr_len = family == QUIL_AF_INET ? QUIL_SOCKADDR_IN_LEN : QUIL_SOCKADDR_IN6_LEN;
    return result;
}

quil_sock_addr quil_sock_addr_from_sockaddr(const quil_sockaddr* address) {
    quil_sock_addr result{};
    if (address == nullptr) return result;
    if (quil_sock_ntop(address->family, addressBytes(address), result.text, sizeof result.text) !=
        0)
        return {};
    result.family = address->family;
    result.port = getPort(address);
    result.sockaddr_len =
        address->family == QUIL_AF_INET ? QUIL_SOCKADDR_IN_LEN : QUIL_SOCKADDR_IN6_LEN;
    return result;
}

quil_sockaddr quil_sock_addr_to_sockaddr(const quil_sock_addr* address) {
    quil_sockaddr sa{};
    if (address == nullptr || (address->family != QUIL_AF_INET && address->family != QUIL_AF_INET6))
        return sa;
    sa.family = address->family;
    setPort(&sa, address->port);
    if (quil_sock_pton(address->family, address->text, addressBytes(&sa)) != 0) return {};
    return sa;
}

bool quil_sock_addr_is_any(const quil_sock_addr* address) {
    if (address == nullptr) return false;
    if (address->family == QUIL_AF_INET) return std::strcmp(address->text, "0.0.0.0") == 0;
    if (address->family == QUIL_AF_INET6) {
        return std::strcmp(address->text, "::") == 0 || std::strcmp(address->text, "::0") == 0;
    }
    return false;
}

int32_t quil_sock_inet_pton(const char* text, quil_sockaddr* out) {
    if (text == nullptr || out == nullptr) return QUIL_ERR_FAILURE;
    std::memset(out, 0, sizeof *out);
    out->family = QUIL_AF_INET;
    if (parseIpv4(text, addressBytes(out))) return 0;
    std::memset(out, 0, sizeof *out);
    out->family = QUIL_AF_INET6;
    if (parseIpv6(text, addressBytes(out))) return 0;
    std::memset(out, 0, sizeof *out);
    return QUIL_ERR_FAILURE;
}

int32_t quil_sock_pton(int32_t family, const char* text, uint8_t* out) {
    if (family != QUIL_AF_INET && family != QUIL_AF_INET6) return QUIL_WSAEAFNOSUPPORT;
    if (text == nullptr || out == nullptr) return kMalformed;
    bool ok = family == QUIL_AF_INET ? parseIpv4(text, out) : parseIpv6(text, out);
    return ok ? 0 : kMalformed;
}

int32_t quil_sock_ntop(int32_t family, const uint8_t* address, char* text, uint32_t size) {
    if (family != QUIL_AF_INET && family != QUIL_AF_INET6) return QUIL_WSAEAFNOSUPPORT;
    if (address == nullptr || text == nullptr) return kMalformed;
    int system_family = family == QUIL_AF_INET ? AF_INET : AF_INET6;
    return ::inet_ntop(system_family, address, text, size) != nullptr ? 0 : kMalformed;
}

int32_t quil_sock_sockaddr_to_text(const quil_sockaddr* address, char* text, uint32_t size,
                                   uint16_t* port) {
    if (address == nullptr || text == nullptr || port == nullptr) return QUIL_ERR_FAILURE;
    int32_t rc = quil_sock_ntop(address->family, addressBytes(address), text, size);
    if (rc == kMalformed) return QUIL_ERR_FAILURE;
    if (rc != 0) return rc;
    *port = getPort(address);
    return 0;
}

int32_t quil_sock_addr_len(const quil_sockaddr* address) {
    if (address == nullptr) return 0;
    if (address->family == QUIL_AF_INET) return QUIL_SOCKADDR_IN_LEN;
    if (address->family == QUIL_AF_INET6) return QUIL_SOCKADDR_IN6_LEN;
    return 0;
}

int32_t quil_sock_set_any_addr(quil_sockaddr* address) {
    if (address == nullptr) return QUIL_ERR_INVALID_ARG;
    if (address->family == QUIL_AF_INET) {
        std::memset(addressBytes(address), 0, 4);
        return 0;
    }
    if (address->family == QUIL_AF_INET6) {
        std::memset(addressBytes(address), 0, 16);
        std::memset(reinterpret_cast<uint8_t*>(address) + kScopeOffset, 0, 4);
        return 0;
    }
    return QUIL_ERR_INVALID_ARG;
}

uint32_t quil_sock_inet_addr(const char* text) {
    uint8_t bytes[4];
    if (text == nullptr || text[0] == '\0' || !parseIpv4(text, bytes)) return 0xFFFFFFFFu;
    uint32_t network = 0;
    std::memcpy(&network, bytes, sizeof network);
    return network;
}

int32_t quil_sock_inet6_addr(const char* text, uint8_t out[16]) {
    if (out == nullptr) return QUIL_ERR_INVALID_ARG;
    if (text == nullptr || text[0] == '\0') {
        std::memset(out, 0xFF, 16);
        return QUIL_ERR_INVALID_ARG;
    }
    return parseIpv6(text, out) ? 0 : QUIL_ERR_INVALID_ARG;
}

int32_t quil_sock_get_addr_family(const char* text, uint16_t* family) {
    if (text == nullptr || text[0] == '\0' || family == nullptr) return QUIL_ERR_INVALID_ARG;
    const char* p = text;
    // Each bracket is looked at alone: a leading one is skipped, a closing one may only end
    // the text. Either rules out IPv4.
    bool has_bracket = *p == '[';
    if (has_bracket) ++p;
    bool only_v4 = true, only_v6 = true, dot = false, colon = false;
    for (; *p != '\0'; ++p) {
        char c = *p;
        if (c == ']') {
            if (p[1] != '\0') return QUIL_ERR_NO_DEVICE;
            has_bracket = true;
            break;
        }
        if (c == '.') {
            dot = true;
        } else if (c == ':') {
            colon = true;
            only_v4 = false;
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
        } else if (std::isxdigit(static_cast<unsigned char>(c))) {
            only_v4 = false;
        } else {
            return QUIL_ERR_NO_DEVICE;
        }
    }
    if (only_v4 && dot && !has_bracket) {
        *family = QUIL_AF_INET;
        return 0;
    }
    if (only_v6 && colon) {
        *family = QUIL_AF_INET6;
        return 0;
    }
    return QUIL_ERR_NO_DEVICE;
}

int32_t quil_sock_parse_addr_paramter(const char* text, uint8_t* is_pair,
                                      char text1[QUIL_SOCK_PARAM_TEXT_SIZE],
                                      char text2[QUIL_SOCK_PARAM_TEXT_SIZE],
                                      quil_sockaddr* address1, quil_sockaddr* address2) {
    if (text == nullptr || text[0] == '\0' || is_pair == nullptr || text1 == nullptr ||
        text2 == nullptr || address1 == nullptr || address2 == nullptr) {
        return QUIL_ERR_INVALID_ARG;
    }
    std::string whole(text);
    size_t comma = whole.find(',');
    *is_pair = 0;
    text1[0] = text2[0] = '\0';
    std::memset(address1, 0, sizeof *address1);
    std::memset(address2, 0, sizeof *address2);
    if (comma != std::string::npos && comma > 0 && comma + 1 < whole.size()) {
        quil_sock_addr a = quil_sock_addr_from_text(whole.substr(0, comma).c_str(), 0);
        quil_sock_addr b = quil_sock_addr_from_text(whole.substr(comma + 1).c_str(), 0);
        if (a.family == 0 || b.family == 0 || a.family == b.family) return QUIL_ERR_FAILURE;
        const quil_sock_addr& v4 = a.family == QUIL_AF_INET ? a : b;
        const quil_sock_addr& v6 = a.family == QUIL_AF_INET ? b : a;
        copyText(text1, QUIL_SOCK_PARAM_TEXT_SIZE, v4.text);
        copyText(text2, QUIL_SOCK_PARAM_TEXT_SIZE, v6.text);
        *address1 = quil_sock_addr_to_sockaddr(&v4);
        *address2 = quil_sock_addr_to_sockaddr(&v6);
        *is_pair = 1;
        return 0;
    }
    quil_sock_addr one = quil_sock_addr_from_text(text, 0);
    if (one.family == 0) return QUIL_ERR_FAILURE;
    copyText(text1, QUIL_SOCK_PARAM_TEXT_SIZE, one.text);
    *address1 = quil_sock_addr_to_sockaddr(&one);
    return 0;
}

bool quil_sock_is_valid_addr(const char* text) {
    quil_sockaddr sa;
    return quil_sock_inet_pton(text, &sa) == 0;
}

int32_t quil_sock_is_any_addr(const char* text, uint8_t* is_any) {
    quil_sockaddr sa;
    if (is_any == nullptr || quil_sock_inet_pton(text, &sa) != 0) return QUIL_ERR_FAILURE;
    const uint8_t* bytes = addressBytes(&sa);
    size_t n = sa.family == QUIL_AF_INET ? 4 : 16;
    *is_any = 1;
    for (size_t i = 0; i < n; ++i) {
        if (bytes[i] != 0) *is_any = 0;
    }
    return 0;
}

int32_t quil_sock_is_valid_netmask(const char* text, uint8_t* is_valid) {
    quil_sockaddr sa;
    if (is_valid == nullptr || quil_sock_inet_pton(text, &sa) != 0) return QUIL_ERR_FAILURE;
    if (sa.family != QUIL_AF_INET) return QUIL_ERR_INVALID_ARG;
    uint32_t network = 0;
    std::memcpy(&network, addressBytes(&sa), 4);
    uint32_t mask = ntohl(network);
    uint32_t inverted = ~mask;
    *is_valid = (inverted & (inverted + 1)) == 0 ? 1 : 0;  // ones only at the top
    return 0;
}

int32_t quil_sock_same_subnet(const char* address1, const char* address2, const char* mask,
                              uint8_t* same) {
    quil_sockaddr a, b, m;
    if (same == nullptr || quil_sock_inet_pton(address1, &a) != 0 ||
        quil_sock_inet_pton(address2, &b) != 0 || quil_sock_inet_pton(mask, &m) != 0) {
        return QUIL_ERR_FAILURE;
    }
    if (a.family != b.family) return QUIL_ERR_INVALID_ARG;
    const uint8_t* x = addressBytes(&a);
    const uint8_t* y = addressBytes(&b);
    *same = 1;
    if (a.family == QUIL_AF_INET) {
        if (m.family != QUIL_AF_INET) return QUIL_ERR_INVALID_ARG;
        const uint8_t* z = addressBytes(&m);
        for (int i = 0; i < 4; ++i) {
            if ((x[i] & z[i]) != (y[i] & z[i])) *same = 0;
        }
    } else if (std::memcmp(x, y, 8) != 0) {  // IPv6: the /64 prefix decides
        *same = 0;
    }
    return 0;
}

bool quil_sock_is_fqdn(const char* text) {
    return quil_util_is_valid_host_name(text, 1);
}
bool quil_sock_is_hostname(const char* text) {
    return quil_util_is_valid_host_name(text, 0);
}
