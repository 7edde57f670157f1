// libFuzzer target: a smart card whose answers (ATR, certificate, APDU answer, signature) come
// from the input, and a broker's APDU relayed to it. A card or its driver may report a length
// beyond the buffer it was given; nothing may be read or written past the buffer or the bytes
// the card gave.
// Input: [flags][ATR][certificate][APDU answer][signature] then the broker's APDU as hex text;
// each answer is [2-byte length reported][2-byte count][count bytes]. Flags bit 0 gives a
// PIN, bit 1 asks for a signature of a nonce, bit 2 has the card report each length that far
// past the end of the buffer it was given (the APDU answer's buffer is larger than two bytes
// can count), bit 3 has the card judge the PIN wrong, bit 4 has its first signature fail and
// bit 5 every signature.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "broker/transport/quil_iccrm.h"
#include "broker/transport/smart_card_authenticator.h"

namespace {

struct Answer {
    uint32_t reported = 0;
    std::vector<uint8_t> bytes;
};

struct Card {
    Answer atr, certificate, apdu, signature;
    bool reportsPastBuffer = false;
    bool rejectsPin = false;
    uint32_t signFailures = 0;
};

class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    uint8_t byte() { return size_ > 0 ? (--size_, *data_++) : 0; }
    uint16_t word() { return static_cast<uint16_t>(byte() << 8 | byte()); }

    Answer answer() {
        Answer a;
        a.reported = word();
        const size_t count = std::min<size_t>(word(), size_);
        a.bytes.assign(data_, data_ + count);
        data_ += count;
        size_ -= count;
        return a;
    }

    std::string_view rest() const { return {reinterpret_cast<const char*>(data_), size_}; }

private:
    const uint8_t* data_;
    size_t size_;
};

Card& cardOf(void* context) {
    return *static_cast<Card*>(context);
}

// Copies what fits of the card's bytes and reports the length the card claims.
void give(const Card& card, const Answer& answer, uint8_t* buffer, uint32_t* length) {
    const size_t count = std::min<size_t>(answer.bytes.size(), *length);
    if (count != 0) std::memcpy(buffer, answer.bytes.data(), count);
    *length = card.reportsPastBuffer ? *length + answer.reported : answer.reported;
}

uint32_t establish(void*, uint32_t, const void*, const void*, uint64_t* out) {
    *out = 1;
    return 0;
}
uint32_t release(void*, uint64_t) {
    return 0;
}
uint32_t connect(void*, uint64_t, const char*, uint32_t, uint32_t, quil_iccrm_card* card,
                 uint32_t* protocol, uint32_t) {
    *card = {7, 0};
    *protocol = QUIL_ICCRM_PROTOCOL_T1;
    return 0;
}
uint32_t disconnect(void*, const quil_iccrm_card*, uint32_t) {
    return 0;
}
uint32_t getAttrib(void* context, const quil_iccrm_card*, uint32_t, uint8_t* buffer,
                   uint32_t* length) {
    give(cardOf(context), cardOf(context).atr, buffer, length);
    return 0;
}
uint32_t transmit(void* context, const quil_iccrm_card*, uint32_t, const uint8_t*, uint32_t,
                  uint8_t* receive, uint32_t* length) {
    give(cardOf(context), cardOf(context).apdu, receive, length);
    return 0;
}
uint32_t certificateCount(void*, const quil_iccrm_card*, uint32_t* count) {
    *count = 1;
    return 0;
}
uint32_t certificate(void* context, const quil_iccrm_card*, uint32_t, uint8_t* buffer,
                     uint32_t* length, uint32_t* keyBits, uint32_t* format) {
    give(cardOf(context), cardOf(context).certificate, buffer, length);
    *keyBits = 2048;
    *format = 0;
    return 0;
}
uint32_t verify(void* context, const quil_iccrm_card*, uint32_t, uint32_t, const uint8_t*, uint32_t,
                uint32_t* status, uint32_t* counter, uint8_t* indicator) {
    *status = cardOf(context).rejectsPin ? 1 : 0;
    *counter = 3;
    *indicator = 0;
    return 0;
}
uint32_t signData(void* context, const quil_iccrm_card*, uint32_t, uint32_t, uint32_t,
                  const uint8_t*, uint32_t, uint8_t* out, uint32_t* length) {
    if (cardOf(context).signFailures > 0) {
        --cardOf(context).signFailures;
        return QUIL_ICCRM_E_UNSUPPORTED_FEATURE;
    }
    give(cardOf(context), cardOf(context).signature, out, length);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input input(data, size);
    const uint8_t flags = input.byte();
    Card card;
    card.atr = input.answer();
    card.certificate = input.answer();
    card.apdu = input.answer();
    card.signature = input.answer();
    card.reportsPastBuffer = (flags & 4) != 0;
    card.rejectsPin = (flags & 8) != 0;
    card.signFailures = (flags & 32) != 0 ? UINT32_MAX : (flags & 16) != 0 ? 1 : 0;
    const quil_iccrm_api api{&card,       establish, release,  connect,
                             disconnect,  getAttrib, transmit, certificateCount,
                             certificate, verify,    signData};
    const std::string_view pin = (flags & 1) != 0 ? "123456" : "";
    vorna::broker::SmartCardAuthenticator authenticator(api, "Reader 0", 0, pin,
                                                        QUIL_ICCRM_SHARE_SHARED);
    (void)authenticator.relay_apdu(input.rest());
    if ((flags & 2) != 0) (void)authenticator.sign_nonce("bm9uY2U=");
    return 0;
}
