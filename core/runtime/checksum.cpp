#include "core/runtime/checksum.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

namespace {

// The CRC is zlib's (the same reflected 0xEDB88320 table); the flag keeps the order of
// start-up visible: an update before quil_crc_init is refused.
std::atomic<bool> g_crcReady{false};

constexpr uint32_t rotl(uint32_t x, int r) {
    return (x << r) | (x >> (32 - r));
}

constexpr uint32_t fmix(uint32_t h) {
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    h *= 0xc2b2ae35u;
    h ^= h >> 16;
    return h;
}

uint32_t readLittleEndian32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

struct MurmurState {
    uint32_t h1, h2, h3, h4;
    uint32_t c1 = 0x95543787u, c2 = 0x2ad7eb25u;

    void stepMultipliers() {
        c1 = c1 * 5 + 0x7b7d159cu;
        c2 = c2 * 5 + 0x6bce6396u;
    }

    void mix(const uint8_t* block) {
        const uint32_t k1 = readLittleEndian32(block), k2 = readLittleEndian32(block + 4);
        const uint32_t k3 = readLittleEndian32(block + 8), k4 = readLittleEndian32(block + 12);
        h1 = rotl((h1 ^ (rotl(k1 * c1, 11) * c2)) + h2 + h3 + h4, 17);
        h2 = (h2 ^ (rotl(k2 * c2, 11) * c1)) + h1;
        h1 = h1 * 3 + 0x52dce729u;
        h2 = h2 * 3 + 0x38495ab5u;
        stepMultipliers();
        h3 = (h3 ^ (rotl(k3 * c1, 11) * c2)) + h1;
        h4 = (h4 ^ (rotl(k4 * c2, 11) * c1)) + h1;
        h3 = h3 * 3 + 0x52dce729u;
        h4 = h4 * 3 + 0x38495ab5u;
        stepMultipliers();
    }
};

}  // namespace

quil_result quil_crc_init() {
    g_crcReady.store(true, std::memory_order_release);
    return QUIL_OK;
}

void quil_crc_exit() {
    g_crcReady.store(false, std::memory_order_release);
}

quil_result quil_crc_update(const void* data, size_t length, uint32_t* crc) {
    if (!g_crcReady.load(std::memory_order_acquire)) {
        *crc = 0;
        return QUIL_ERR_NOT_INIT;
    }
    const auto* p = static_cast<const Bytef*>(data);
    uLong c = *crc;
    while (length > 0) {  // zlib takes at most a uInt's worth per call
        const size_t piece = std::min<size_t>(length, std::numeric_limits<uInt>::max());
        c = ::crc32(c, p, static_cast<uInt>(piece));
        p += piece;
        length -= piece;
    }
    *crc = static_cast<uint32_t>(c);
    return QUIL_OK;
}

void quil_murmur3_x86_128(const void* data, size_t length, uint32_t seed, uint32_t out[4]) {
    MurmurState s{seed ^ 0x8de1c3acu, seed ^ 0xbab98226u, seed ^ 0xfcba5b2du, seed ^ 0x32452e3eu};
    const auto* p = static_cast<const uint8_t*>(data);
    const size_t whole = length / 16;
    for (size_t i = 0; i < whole; ++i) s.mix(p + i * 16);
    if (const size_t rest = length % 16; rest != 0) {
        uint8_t tail[16] = {};
        std::memcpy(tail, p + whole * 16, rest);
        s.mix(tail);
    }

    s.h4 ^= static_cast<uint32_t>(length);
    s.h1 += s.h2 + s.h3 + s.h4;
    s.h2 += s.h1;
    s.h3 += s.h1;
    s.h4 += s.h1;
    s.h1 = fmix(s.h1);
    s.h2 = fmix(s.h2);
    s.h3 = fmix(s.h3);
    s.h4 = fmix(s.h4);
    s.h1 += s.h2 + s.h3 + s.h4;
    s.h2 += s.h1;
    s.h3 += s.h1;
    s.h4 += s.h1;
    out[0] = s.h1;
    out[1] = s.h2;
    out[2] = s.h3;
    out[3] = s.h4;
}
