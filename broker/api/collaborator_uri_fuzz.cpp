// libFuzzer target: collaboration invitation links.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "broker/api/vorna_broker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string link(reinterpret_cast<const char*>(data), size);
    std::vector<char> address(size + 1), invitation(size + 1);
    uint32_t addressLength = static_cast<uint32_t>(address.size());
    uint32_t invitationLength = static_cast<uint32_t>(invitation.size());
    vorna_broker_parse_collaborator_uri(link.c_str(), address.data(), &addressLength,
                                        invitation.data(), &invitationLength);
    return 0;
}
