// libFuzzer target: the session description answer reader over a host's bytes, with key
// scrambling on, a broker session key held and the advertisement module started (so that an
// "eadv" record is decoded as in a session), then the diagnostic dump of the same bytes.
// The reader must stay within the bytes and the contexts whatever the records say.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/transport/endpoint_advert.h"
#include "core/transport/vsdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool advertisements = quil_mgmt_vorna_ea_init() == 0;
    static auto session = std::make_unique<quil_vsdp_session>();
    std::memset(session.get(), 0, sizeof *session);
    session->local.scramble_values_valid = session->local.scrambling_enabled = 1;
    std::memset(session->local.answer_pad, 0x5A, sizeof session->local.answer_pad);
    session->broker_key_present = 1;
    std::memset(session->broker_key, 0x33, sizeof session->broker_key);
    const auto length = static_cast<uint32_t>(size);
    (void)quil_vsdp_parse_answer(session.get(), data, length);
    if (session->negotiated.preference_count > QUIL_VSDP_PREFERENCES) __builtin_trap();
    if (session->peer_ea_length > QUIL_VSDP_EA_SIZE) __builtin_trap();
    if (advertisements && quil_mgmt_vorna_ea_live_allocations() != 0) __builtin_trap();
    quil_vsdp_dump(data, length);
    return 0;
}
