// libFuzzer target: feeds a peer's packets to an SCP server instance whose eight channels are
// waiting for their INVITE, answers them, and reads out every APDU that completes.
// Input: records of [2-byte packet length][packet bytes].
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/runtime/rtos.h"
#include "core/transport/scp.h"
#include "core/transport/vtimer.h"

namespace {

// Buffers know their length, so an overread of a received packet is caught.
struct Packet {
    uint32_t length;
    uint8_t bytes[1];
};

Packet* packetOf(void* data) {
    return reinterpret_cast<Packet*>(static_cast<uint8_t*>(data) - offsetof(Packet, bytes));
}

void* allocate(uint32_t length) {
    auto* p = static_cast<Packet*>(std::malloc(offsetof(Packet, bytes) + std::max(length, 1u)));
    p->length = length;
    return p->bytes;
}

void rxFree(void*, uint32_t, void* buffer) {
    std::free(packetOf(buffer));
}

void copy(void*, uint32_t, uint8_t* dest, const uint8_t* source, uint32_t length) {
    std::memcpy(dest, source, length);
}

void pointer(void* buffer, uint32_t offset, uint8_t** out) {
    if (offset > packetOf(buffer)->length) std::abort();
    *out = static_cast<uint8_t*>(buffer) + offset;
}

void writePointer(void*, uint32_t, void* buffer, uint32_t offset, uint8_t** out) {
    pointer(buffer, offset, out);
}

void readPointer(void*, uint32_t, void* buffer, uint32_t offset, const uint8_t** out) {
    uint8_t* p = nullptr;
    pointer(buffer, offset, &p);
    *out = p;
}

int32_t bufGet(void*, uint32_t, void** buffer, uint32_t size) {
    *buffer = allocate(size);
    return QUIL_OK;
}

void segOut(void*, uint32_t, void* buffer, uint32_t) {
    std::free(packetOf(buffer));  // sent
}

void ignoreEvent(uint32_t, void*, uint32_t, void*) {}

bool startOnce() {
    if (quil_rtos_init() != QUIL_OK || quil_rtos_open() != QUIL_OK) return false;
    return quil_vtimer_init() == QUIL_OK && quil_scp_init() == QUIL_OK;
}

void drain(quil_scp_instance scp) {
    uint8_t apdu[512];
    for (uint32_t channel = 0; channel < QUIL_SCP_CHANNELS; ++channel) {
        uint32_t length = 0;
        uint32_t more = 0;
        while (quil_scp_data_receive(scp, channel, apdu, sizeof apdu, &length, &more) == QUIL_OK) {
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = startOnce();
    if (!started) std::abort();
    quil_scp_attr attr{};
    attr.client = 0;
    attr.invite_retx = static_cast<uint8_t>(size & 1);
    attr.max_apdu_size = 4000;
    attr.invite_timeout_ms = 30000;
    attr.retx_period_ms = 500;
    attr.rx_buf_free = rxFree;
    attr.rx_memcpy = copy;
    attr.wr_ptr_calc = writePointer;
    attr.rd_ptr_calc = readPointer;
    attr.tx_memcpy = copy;
    attr.buf_get = bufGet;
    attr.seg_out = segOut;
    quil_scp_instance scp = nullptr;
    if (quil_scp_create(&scp, &attr) != QUIL_OK || quil_scp_mtu_set(scp, 1000) != QUIL_OK)
        std::abort();
    for (uint32_t channel = 0; channel < QUIL_SCP_CHANNELS; ++channel)
        (void)quil_scp_sess_connect(scp, channel, ignoreEvent, nullptr);

    while (size >= 2) {
        const auto length =
            static_cast<uint32_t>(std::min<size_t>(data[0] << 8 | data[1], size - 2));
        void* packet = allocate(length);
        if (length != 0) std::memcpy(packet, data + 2, length);
        const int32_t rc = quil_scp_rx_pkt_process(scp, packet, length);
        if (rc == QUIL_ERR_NOT_SUPPORTED) rxFree(nullptr, 0, packet);  // refused: still ours
        drain(scp);
        data += 2 + length;
        size -= 2 + length;
    }
    (void)quil_scp_destroy(scp);
    return 0;
}
