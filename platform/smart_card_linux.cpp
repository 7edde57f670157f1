// The smart-card subsystem on Linux: pcsc-lite, which speaks to pcscd. pcsc-lite keeps the
// WinSCard calls but uses the host's long for DWORD and LONG; the values are narrowed to the
// 32-bit codes of the interface here.
#include <winscard.h>

#include <cstring>

#include "platform/smart_card.h"

namespace vorna::platform {
namespace {

// pcsc-lite gives SCARD_E_UNSUPPORTED_FEATURE the value WinSCard uses for SCARD_E_UNEXPECTED
// (a code pcsc-lite never returns); every other code is WinSCard's.
uint32_t code(LONG rv) {
    const auto value = static_cast<uint32_t>(rv);
    return value == static_cast<uint32_t>(SCARD_E_UNSUPPORTED_FEATURE) ? kScardUnsupportedFeature
                                                                       : value;
}

// pcsc-lite refuses an attribute buffer larger than its own message buffer (MAX_BUFFER_SIZE)
// as too small, and never hands back a longer attribute: it is told the caller's size, at most
// that.
DWORD attributeBufferSize(uint32_t size) {
    return size < MAX_BUFFER_SIZE ? static_cast<DWORD>(size) : MAX_BUFFER_SIZE;
}

class PcscLiteSubsystem final : public ISmartCardSubsystem {
public:
    uint32_t establishContext(uint32_t scope, uint64_t* context) override {
        SCARDCONTEXT handle = 0;
        const LONG rv = SCardEstablishContext(scope, nullptr, nullptr, &handle);
        *context = rv == SCARD_S_SUCCESS ? static_cast<uint64_t>(handle) : 0;
        return code(rv);
    }

    uint32_t releaseContext(uint64_t context) override {
        return code(SCardReleaseContext(static_cast<SCARDCONTEXT>(context)));
    }

    uint32_t connect(uint64_t context, const std::string& reader, uint32_t shareMode,
                     uint32_t preferredProtocols, uint64_t* card,
                     uint32_t* activeProtocol) override {
        SCARDHANDLE handle = 0;
        DWORD protocol = 0;
        const LONG rv = SCardConnect(static_cast<SCARDCONTEXT>(context), reader.c_str(), shareMode,
                                     preferredProtocols, &handle, &protocol);
        *card = rv == SCARD_S_SUCCESS ? static_cast<uint64_t>(handle) : 0;
        *activeProtocol = static_cast<uint32_t>(protocol);
        return code(rv);
    }

    uint32_t disconnect(uint64_t card, uint32_t disposition) override {
        return code(SCardDisconnect(static_cast<SCARDHANDLE>(card), disposition));
    }

    uint32_t getAttrib(uint64_t card, uint32_t attribute, uint8_t* buffer,
                       uint32_t* length) override {
        DWORD size = attributeBufferSize(*length);
        LONG rv = SCardGetAttrib(static_cast<SCARDHANDLE>(card), attribute, buffer, &size);
        // Not every reader driver answers the ATR attribute; the card status always holds it.
        if (rv != SCARD_S_SUCCESS && attribute == kScardAttrAtrString)
            return atrFromStatus(card, buffer, length);
        *length = static_cast<uint32_t>(size);
        return code(rv);
    }

    uint32_t transmit(uint64_t card, uint32_t protocol, const uint8_t* send, uint32_t sendLength,
                      uint8_t* receive, uint32_t* receiveLength) override {
        SCARD_IO_REQUEST pci{};
        pci.dwProtocol = protocol;
        pci.cbPciLength = sizeof(pci);
        DWORD size = *receiveLength;
        const LONG rv = SCardTransmit(static_cast<SCARDHANDLE>(card), &pci, send, sendLength,
                                      nullptr, receive, &size);
        *receiveLength = static_cast<uint32_t>(size);
        return code(rv);
    }

private:
    static uint32_t atrFromStatus(uint64_t card, uint8_t* buffer, uint32_t* length) {
        char reader[256];
        DWORD readerLength = sizeof reader;
        DWORD state = 0, protocol = 0;
        BYTE atr[MAX_ATR_SIZE];
        DWORD atrLength = sizeof atr;
        const LONG rv = SCardStatus(static_cast<SCARDHANDLE>(card), reader, &readerLength, &state,
                                    &protocol, atr, &atrLength);
        if (rv != SCARD_S_SUCCESS) return code(rv);
        if (buffer == nullptr || *length < atrLength) {
            *length = static_cast<uint32_t>(atrLength);
            return buffer == nullptr ? kScardSuccess : kScardInsufficientBuffer;
        }
        std::memcpy(buffer, atr, atrLength);
        *length = static_cast<uint32_t>(atrLength);
        return kScardSuccess;
    }
};

}  // namespace

template <>
ISmartCardSubsystem& Provider<ISmartCardSubsystem>::system() {
    static PcscLiteSubsystem subsystem;
    return subsystem;
}

}  // namespace vorna::platform
