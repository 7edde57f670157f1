// libFuzzer target: a stream of decrypted datagrams through the media transport's receive
// checks under one configuration, so that the receive window carries from datagram to
// datagram: runs ahead, stragglers behind, numbers far off, the wrap at 2^32, a foreign SPI,
// bad pads and a new configuration half way. After each datagram the window's highest number
// is what the rule says (raised only by a number ahead of it in serial order, 0 meaning just
// configured), a datagram passes exactly when its SPI matches, it lies at most 1024 behind
// the highest and its pad fits, and the counts of classified datagrams add up to those that
// passed.
// Input: records of [kind][4-byte big-endian value][pad byte][first byte]. Kind modulo 5:
//   0 the number after the last one sent, plus value % 64 (a run with gaps)
//   1 value % 2048 behind the highest (either side of the window's edge)
//   2 the value itself (anywhere, the wrap included)
//   3 the value under another SPI
//   4 a new configuration: the window starts again
// The datagram's plaintext is the first byte, 5 filler bytes, the pad byte and a next-header
// byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/transport/media_transport_internal.h"

namespace {

constexpr uint32_t kSpi = 0x00C0FFEE;
constexpr uint32_t kWindowBehind = 1024;
constexpr uint32_t kMaxPad = 3;
constexpr uint32_t kPlainLength = 8;

uint32_t be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The configured SPI, kept in network byte order as the configuration stores it.
uint32_t networkOrder(uint32_t spi) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(spi >> 24), static_cast<uint8_t>(spi >> 16),
                              static_cast<uint8_t>(spi >> 8), static_cast<uint8_t>(spi)};
    uint32_t out = 0;
    std::memcpy(&out, bytes, sizeof bytes);
    return out;
}

bool ahead(uint32_t seq, uint32_t highest) {
    return highest == 0 ? seq != 0 : static_cast<int32_t>(seq - highest) > 0;
}

uint32_t classified(const vgmac_cblk& cb) {
    uint32_t total = 0;
    for (const auto& count : cb.stats.rx_packets) total += count.load();
    return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto cb = std::make_unique<vgmac_cblk>();
    cb->algorithm = VGMAC_ALGORITHM_AES_256_GCM;
    cb->expected_spi = networkOrder(kSpi);
    uint32_t highest = 0;  // the window as the rule has it
    uint32_t last = 0;
    uint32_t passed = 0;
    for (size_t at = 0; at + 7 <= size; at += 7) {
        const uint8_t kind = data[at] % 5;
        const uint32_t value = be32(data + at + 1);
        if (kind == 4) {
            cb->highest_rx_seq = 0;  // as a new configuration leaves it
            highest = 0;
            continue;
        }
        uint32_t seq = value;
        if (kind == 0) seq = last + 1 + value % 64;
        if (kind == 1) seq = highest - value % 2048;
        const uint32_t spi = kind == 3 ? kSpi ^ (value | 1) : kSpi;
        last = seq;

        uint8_t plain[kPlainLength] = {data[at + 6], 1, 2, 3, 4, 5, data[at + 5], 17};
        uint32_t length = kPlainLength;
        uint32_t classification = VGMAC_RX_CLASSIFICATIONS;
        const int32_t rc =
            classify_decrypted_packets(*cb, plain, seq, spi, &length, &classification);

        const bool spiMatches = spi == kSpi;
        if (spiMatches && ahead(seq, highest)) highest = seq;
        const uint32_t pad = data[at + 5];
        const bool shouldPass = spiMatches && highest - seq <= kWindowBehind && pad <= kMaxPad;
        if (cb->highest_rx_seq.load() != highest) std::abort();
        if ((rc == QUIL_OK) != shouldPass) std::abort();
        if (!spiMatches && rc != VGMAC_SPI_MISMATCH) std::abort();
        if (rc == QUIL_OK) {
            if (length != kPlainLength - pad - 2 || classification >= VGMAC_RX_CLASSIFICATIONS)
                std::abort();
            ++passed;
        }
        if (classified(*cb) != passed) std::abort();
    }
    return 0;
}
