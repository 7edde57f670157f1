// The smart-card subsystem (WinSCard): resource-manager contexts, card connections, reader and
// card attributes, and APDU exchange. Results are the subsystem's 32-bit codes (0 success,
// 0x8010xxxx errors) as WinSCard defines them, whatever the width of the host's own types.
#pragma once

#include <cstdint>
#include <string>

#include "platform/provider.h"

namespace vorna::platform {

inline constexpr uint32_t kScardSuccess = 0;
inline constexpr uint32_t kScardInvalidHandle = 0x80100003;
inline constexpr uint32_t kScardInsufficientBuffer = 0x80100008;
inline constexpr uint32_t kScardNoService = 0x8010001D;
inline constexpr uint32_t kScardUnsupportedFeature = 0x80100022;
inline constexpr uint32_t kScardNoSmartcard = 0x8010000C;

inline constexpr uint32_t kScardScopeUser = 0;
inline constexpr uint32_t kScardProtocolT0 = 1;
inline constexpr uint32_t kScardProtocolT1 = 2;
inline constexpr uint32_t kScardProtocolRaw = 4;
inline constexpr uint32_t kScardLeaveCard = 0;
inline constexpr uint32_t kScardAttrAtrString = 0x00090303;

class ISmartCardSubsystem {
public:
    virtual ~ISmartCardSubsystem() = default;

    virtual uint32_t establishContext(uint32_t scope, uint64_t* context) = 0;
    virtual uint32_t releaseContext(uint64_t context) = 0;
    // shareMode 1 exclusive, 2 shared, 3 direct; protocols are kScardProtocol* bits.
    virtual uint32_t connect(uint64_t context, const std::string& reader, uint32_t shareMode,
                             uint32_t preferredProtocols, uint64_t* card,
                             uint32_t* activeProtocol) = 0;
    virtual uint32_t disconnect(uint64_t card, uint32_t disposition) = 0;
    // In: *length is the buffer size; out: the attribute's length.
    virtual uint32_t getAttrib(uint64_t card, uint32_t attribute, uint8_t* buffer,
                               uint32_t* length) = 0;
    // In: *receiveLength is the buffer size; out: the answer's length (data and status word).
    virtual uint32_t transmit(uint64_t card, uint32_t protocol, const uint8_t* send,
                              uint32_t sendLength, uint8_t* receive, uint32_t* receiveLength) = 0;
};

template <>
ISmartCardSubsystem& Provider<ISmartCardSubsystem>::system();

inline ISmartCardSubsystem& smartCardSubsystem() {
    return Provider<ISmartCardSubsystem>::get();
}

}  // namespace vorna::platform
