// libFuzzer target: feeds a peer's packets to an SCP server instance whose eight channels are
// waiting for their INVITE, answers them, and reads out every APDU that completes.
// Input: records of [2-byte packet length][packet bytes].
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/transport/scp_fuzz_testing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = scp_fuzz::startOnce();
    if (!started) std::abort();
    const quil_scp_attr attr = scp_fuzz::attributes(false, (size & 1) != 0);
    quil_scp_instance scp = nullptr;
    if (quil_scp_create(&scp, &attr) != QUIL_OK || quil_scp_mtu_set(scp, 1000) != QUIL_OK)
        std::abort();
    for (uint32_t channel = 0; channel < QUIL_SCP_CHANNELS; ++channel)
        (void)quil_scp_sess_connect(scp, channel, scp_fuzz::ignoreEvent, nullptr);

    while (size >= 2) {
        const auto length =
            static_cast<uint32_t>(std::min<size_t>(data[0] << 8 | data[1], size - 2));
        scp_fuzz::receive(scp, data + 2, length);
        scp_fuzz::drain(scp);
        data += 2 + length;
        size -= 2 + length;
    }
    (void)quil_scp_destroy(scp);
    return 0;
}
