// libFuzzer target: collaboration invitation links. A link that parses is read again into
// buffers one byte short, first for the address and then for the invitation, which must
// each be refused with the size they need.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "broker/api/vorna_broker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string link(reinterpret_cast<const char*>(data), size);
    std::vector<char> address(size + 1), invitation(size + 1);
    uint32_t addressLength = static_cast<uint32_t>(address.size());
    uint32_t invitationLength = static_cast<uint32_t>(invitation.size());
    if (vorna_broker_parse_collaborator_uri(link.c_str(), address.data(), &addressLength,
                                            invitation.data(),
                                            &invitationLength) != VORNA_BROKER_ERROR_NONE) {
        return 0;
    }
    if (addressLength != std::strlen(address.data()) + 1 ||
        invitationLength != std::strlen(invitation.data()) + 1) {
        std::abort();
    }
    uint32_t shortAddress = addressLength - 1, fullInvitation = invitationLength;
    if (vorna_broker_parse_collaborator_uri(link.c_str(), address.data(), &shortAddress,
                                            invitation.data(),
                                            &fullInvitation) != VORNA_BROKER_ERROR_WOULD_TRUNCATE ||
        shortAddress != addressLength) {
        std::abort();
    }
    uint32_t fullAddress = addressLength, shortInvitation = invitationLength - 1;
    if (vorna_broker_parse_collaborator_uri(link.c_str(), address.data(), &fullAddress,
                                            invitation.data(), &shortInvitation) !=
            VORNA_BROKER_ERROR_WOULD_TRUNCATE ||
        shortInvitation != invitationLength) {
        std::abort();
    }
    return 0;
}
