// What the SCP fuzz programs share: an SCP instance whose owner callbacks keep each packet's
// length beside it, so that an overread of a received packet is caught, and a drain of every
// APDU that completed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/runtime/rtos.h"
#include "core/transport/scp.h"
#include "core/transport/vtimer.h"

namespace scp_fuzz {

struct Packet {
    uint32_t length;
    uint8_t bytes[1];
};

inline Packet* packetOf(void* data) {
    return reinterpret_cast<Packet*>(static_cast<uint8_t*>(data) - offsetof(Packet, bytes));
}

inline void* allocate(uint32_t length) {
    auto* p = static_cast<Packet*>(std::malloc(offsetof(Packet, bytes) + std::max(length, 1u)));
    p->length = length;
    return p->bytes;
}

// A packet of the input's next `length` bytes, in a buffer of exactly that length.
inline void* packetFrom(const uint8_t* data, uint32_t length) {
    void* packet = allocate(length);
    if (length != 0) std::memcpy(packet, data, length);
    return packet;
}

inline void rxFree(void*, uint32_t, void* buffer) {
    std::free(packetOf(buffer));
}

inline void copy(void*, uint32_t, uint8_t* dest, const uint8_t* source, uint32_t length) {
    std::memcpy(dest, source, length);
}

inline void pointer(void* buffer, uint32_t offset, uint8_t** out) {
    if (offset > packetOf(buffer)->length) std::abort();
    *out = static_cast<uint8_t*>(buffer) + offset;
}

inline void writePointer(void*, uint32_t, void* buffer, uint32_t offset, uint8_t** out) {
    pointer(buffer, offset, out);
}

inline void readPointer(void*, uint32_t, void* buffer, uint32_t offset, const uint8_t** out) {
    uint8_t* p = nullptr;
    pointer(buffer, offset, &p);
    *out = p;
}

inline int32_t bufGet(void*, uint32_t, void** buffer, uint32_t size) {
    *buffer = allocate(size);
    return QUIL_OK;
}

inline void segOut(void*, uint32_t, void* buffer, uint32_t) {
    std::free(packetOf(buffer));  // sent
}

inline void ignoreEvent(uint32_t, void*, uint32_t, void*) {}

inline bool startOnce() {
    if (quil_rtos_init() != QUIL_OK || quil_rtos_open() != QUIL_OK) return false;
    return quil_vtimer_init() == QUIL_OK && quil_scp_init() == QUIL_OK;
}

// The attributes of an instance over the callbacks above (APDUs of up to 4000 bytes).
inline quil_scp_attr attributes(bool client, bool invite_retx) {
    quil_scp_attr attr{};
    attr.client = client ? 1 : 0;
    attr.invite_retx = invite_retx ? 1 : 0;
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
    return attr;
}

// Hands one packet to SCP; a refused packet is still the caller's to free.
inline void receive(quil_scp_instance scp, const uint8_t* data, uint32_t length) {
    void* packet = packetFrom(data, length);
    const int32_t rc = quil_scp_rx_pkt_process(scp, packet, length);
    if (rc == QUIL_ERR_NOT_SUPPORTED) rxFree(nullptr, 0, packet);
}

inline void drain(quil_scp_instance scp) {
    uint8_t apdu[512];
    for (uint32_t channel = 0; channel < QUIL_SCP_CHANNELS; ++channel) {
        uint32_t length = 0;
        uint32_t more = 0;
        while (quil_scp_data_receive(scp, channel, apdu, sizeof apdu, &length, &more) == QUIL_OK) {
        }
    }
}

}  // namespace scp_fuzz
