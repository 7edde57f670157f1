// libFuzzer target: address texts as the socket layer reads them from connect information and
// settings (one address or an IPv4/IPv6 pair, masks, subnets). Whatever the text, every reader
// returns a code, and an address it accepts converts to a socket address and back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/transport/sock.h"

namespace {

bool terminatedWithin(const char* text, size_t size) {
    return std::memchr(text, '\0', size) != nullptr;
}

void checkAddress(const std::string& text) {
    const quil_sock_addr address = quil_sock_addr_from_text(text.c_str(), 4172);
    if (address.family == 0) return;
    if (address.family != QUIL_AF_INET && address.family != QUIL_AF_INET6) std::abort();
    if (!terminatedWithin(address.text, sizeof address.text)) std::abort();
    const quil_sockaddr sa = quil_sock_addr_to_sockaddr(&address);
    if (sa.family != address.family) std::abort();
    const quil_sock_addr back = quil_sock_addr_from_sockaddr(&sa);
    if (back.family != address.family || back.port != 4172 ||
        back.sockaddr_len != address.sockaddr_len) {
        std::abort();
    }
}

void checkParameter(const std::string& text) {
    uint8_t is_pair = 0;
    char text1[QUIL_SOCK_PARAM_TEXT_SIZE];
    char text2[QUIL_SOCK_PARAM_TEXT_SIZE];
    quil_sockaddr address1;
    quil_sockaddr address2;
    if (quil_sock_parse_addr_paramter(text.c_str(), &is_pair, text1, text2, &address1, &address2) !=
        0) {
        return;
    }
    if (!terminatedWithin(text1, sizeof text1) || !terminatedWithin(text2, sizeof text2)) {
        std::abort();
    }
    if (is_pair == 1 && (address1.family != QUIL_AF_INET || address2.family != QUIL_AF_INET6)) {
        std::abort();
    }
    if (is_pair == 0 && address1.family != QUIL_AF_INET && address1.family != QUIL_AF_INET6) {
        std::abort();
    }
}

void checkFamilyAndMasks(const std::string& text) {
    uint16_t family = 0;
    if (quil_sock_get_addr_family(text.c_str(), &family) == 0 && family != QUIL_AF_INET &&
        family != QUIL_AF_INET6) {
        std::abort();
    }
    uint8_t flag = 0;
    (void)quil_sock_is_any_addr(text.c_str(), &flag);
    (void)quil_sock_is_valid_netmask(text.c_str(), &flag);
    uint8_t bytes[16];
    (void)quil_sock_inet6_addr(text.c_str(), bytes);
    (void)quil_sock_inet_addr(text.c_str());
    (void)quil_sock_is_fqdn(text.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data),
                           strnlen(reinterpret_cast<const char*>(data), size));
    checkAddress(text);
    checkParameter(text);
    checkFamilyAndMasks(text);
    // Texts separated by blanks: a subnet test of the first against itself with the second
    // as mask, or of the first against the second with the third as mask. Either order of
    // the two addresses gives the same answer.
    const size_t blank = text.find(' ');
    if (blank != std::string::npos) {
        const std::string first = text.substr(0, blank);
        const std::string rest = text.substr(blank + 1);
        const size_t next = rest.find(' ');
        const std::string other = next == std::string::npos ? first : rest.substr(0, next);
        const std::string mask = next == std::string::npos ? rest : rest.substr(next + 1);
        uint8_t same = 0;
        uint8_t reversed = 0;
        const int32_t rc = quil_sock_same_subnet(first.c_str(), other.c_str(), mask.c_str(), &same);
        if (quil_sock_same_subnet(other.c_str(), first.c_str(), mask.c_str(), &reversed) != rc ||
            (rc == 0 && same != reversed)) {
            std::abort();
        }
    }
    return 0;
}
