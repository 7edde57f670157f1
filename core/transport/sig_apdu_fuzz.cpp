// libFuzzer target: every signalling APDU reader over a host's bytes. A reader may accept or
// refuse; it must never read past the length it is given.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/transport/sig_apdu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static auto session = std::make_unique<quil_vsdp_session>();
    std::memset(session.get(), 0, sizeof *session);
    // An exact copy, so that a read past the end is a read past the allocation.
    const std::vector<uint8_t> copy(data, data + size);
    const uint8_t* apdu = copy.empty() ? nullptr : copy.data();
    const auto length = static_cast<uint32_t>(size);
    uint32_t type = 0, cause = 0;
    (void)mgmt_ssig_apdu_get_type(apdu, length, &type);
    (void)mgmt_ssig_apdu_get_invite_ok(session.get(), apdu, length);
    (void)mgmt_ssig_apdu_get_not_acceptable(apdu, length);
    (void)mgmt_ssig_apdu_get_bye(apdu, length, &cause);
    (void)mgmt_ssig_apdu_get_bye_ok(apdu, length);
    (void)mgmt_ssig_apdu_get_ping(apdu, length);
    (void)mgmt_ssig_apdu_get_pong(apdu, length);
    return 0;
}
