// libFuzzer target: a host's packets fed to an SCP client instance, as the message channel
// managers (FCC, HDC, UFCC, UHDC) run one: all eight channels have sent their INVITE and
// wait for the host's OK, and the channels may be reset or opened again between packets, so
// the host's answers reach every state of the client. Every APDU that completes is read out.
// Input: records of [operation][2-byte length][packet bytes]; operation bits 0-1 are 1 to
// reset channel (bits 2-4) before the packet, 2 to open it again, otherwise nothing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/transport/scp_fuzz_testing.h"

namespace {

void control(quil_scp_instance scp, uint8_t operation) {
    const uint32_t channel = (operation >> 2) & 7;
    switch (operation & 3) {
        case 1:
            (void)quil_scp_sess_reset(scp, channel);  // refused in some states: fine
            break;
        case 2:
            (void)quil_scp_sess_connect(scp, channel, scp_fuzz::ignoreEvent, nullptr);
            break;
        default:
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = scp_fuzz::startOnce();
    if (!started) std::abort();
    const quil_scp_attr attr = scp_fuzz::attributes(true, (size & 1) != 0);
    quil_scp_instance scp = nullptr;
    if (quil_scp_create(&scp, &attr) != QUIL_OK || quil_scp_mtu_set(scp, 1000) != QUIL_OK)
        std::abort();
    for (uint32_t channel = 0; channel < QUIL_SCP_CHANNELS; ++channel)
        (void)quil_scp_sess_connect(scp, channel, scp_fuzz::ignoreEvent, nullptr);

    while (size >= 3) {
        control(scp, data[0]);
        const auto length =
            static_cast<uint32_t>(std::min<size_t>(data[1] << 8 | data[2], size - 3));
        scp_fuzz::receive(scp, data + 3, length);
        scp_fuzz::drain(scp);
        data += 3 + length;
        size -= 3 + length;
    }
    (void)quil_scp_destroy(scp);
    return 0;
}
