#include "broker/transport/quil_iccrm.h"

#include "platform/smart_card.h"

namespace {

using vorna::platform::smartCardSubsystem;

uint32_t establishContext(void*, uint32_t scope, const void*, const void*, uint64_t* out) {
    return smartCardSubsystem().establishContext(scope, out);
}

uint32_t releaseContext(void*, uint64_t context) {
    return smartCardSubsystem().releaseContext(context);
}

uint32_t connect(void*, uint64_t context, const char* reader, uint32_t shareMode,
                 uint32_t protocols, quil_iccrm_card* card, uint32_t* activeProtocol, uint32_t) {
    card->card_edge = 0;
    return smartCardSubsystem().connect(context, reader, shareMode, protocols, &card->handle,
                                        activeProtocol);
}

uint32_t disconnect(void*, const quil_iccrm_card* card, uint32_t disposition) {
    return smartCardSubsystem().disconnect(card->handle, disposition);
}

uint32_t getAttrib(void*, const quil_iccrm_card* card, uint32_t attribute, uint8_t* buffer,
                   uint32_t* length) {
    return smartCardSubsystem().getAttrib(card->handle, attribute, buffer, length);
}

uint32_t transmit(void*, const quil_iccrm_card* card, uint32_t protocol, const uint8_t* send,
                  uint32_t sendLength, uint8_t* receive, uint32_t* receiveLength) {
    return smartCardSubsystem().transmit(card->handle, protocol, send, sendLength, receive,
                                         receiveLength);
}

uint32_t noCardEdgeCount(void*, const quil_iccrm_card*, uint32_t* count) {
    *count = 0;
    return QUIL_ICCRM_E_UNSUPPORTED_FEATURE;
}

uint32_t noCardEdgeCertificate(void*, const quil_iccrm_card*, uint32_t, uint8_t*, uint32_t*,
                               uint32_t*, uint32_t*) {
    return QUIL_ICCRM_E_UNSUPPORTED_FEATURE;
}

uint32_t noCardEdgeVerify(void*, const quil_iccrm_card*, uint32_t, uint32_t, const uint8_t*,
                          uint32_t, uint32_t* status, uint32_t*, uint8_t*) {
    *status = 2;
    return QUIL_ICCRM_E_UNSUPPORTED_FEATURE;
}

uint32_t noCardEdgeSign(void*, const quil_iccrm_card*, uint32_t, uint32_t, uint32_t, const uint8_t*,
                        uint32_t, uint8_t*, uint32_t*) {
    return QUIL_ICCRM_E_UNSUPPORTED_FEATURE;
}

const quil_iccrm_api kDefaultApi = {
    nullptr,  establishContext, releaseContext,        connect,          disconnect,     getAttrib,
    transmit, noCardEdgeCount,  noCardEdgeCertificate, noCardEdgeVerify, noCardEdgeSign,
};

}  // namespace

const quil_iccrm_api& quil_iccrm_default_api() {
    return kDefaultApi;
}
