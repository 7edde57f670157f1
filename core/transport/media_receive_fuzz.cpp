// libFuzzer target: a datagram arriving at the media transport's receive path. It is
// authenticated and decrypted with a fixed receive key (the seeds are real datagrams made with
// it), and whatever authenticates goes through the SPI, window and padding checks; the raw
// bytes also go through the checks as an unprotected packet would. A mutated datagram no
// longer authenticates, so the bytes are also sealed by the transmit path's encryption under
// the same key (the first four the sequence number, the next four the highest one seen, the
// rest the plaintext, cut to whole blocks) and received: the checks behind the tag see any
// plaintext. Nothing may read outside the datagram, and an accepted packet must have a sane
// length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/transport/media_transport_internal.h"

namespace {

constexpr uint32_t kSpi = 0x00C0FFEE;

vgmac_crypt_state receiveKeys() {
    vgmac_crypt_state state{};
    state.b.spi = kSpi;
    state.b.salt = 0x5A175A17;
    for (int i = 0; i < 32; ++i) state.b.key[i] = static_cast<uint8_t>(40 + i);
    state.header_spi = kSpi;
    return state;
}

uint32_t be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const vgmac_crypt_state keys = receiveKeys();
    static std::unique_ptr<vgmac_cblk> cb = std::make_unique<vgmac_cblk>();
    if (size > VGMAC_RX_DATAGRAM_MAX) return 0;  // the receive thread drops longer datagrams
    // The datagram sits where the receive thread puts it: 4-byte aligned, in a larger buffer.
    alignas(16) static uint8_t buffer[1600];
    std::memcpy(buffer, data, size);
    uint32_t length = static_cast<uint32_t>(size);
    uint32_t classification = 0;
    if (vgmac_decrypt_packet(&keys, buffer, &length) == 1) {
        if (length + 32 != size) std::abort();
        cb->algorithm = VGMAC_ALGORITHM_AES_256_GCM;
        const uint8_t expected[4] = {0x00, 0xC0, 0xFF, 0xEE};
        uint32_t network_order = 0;
        std::memcpy(&network_order, expected, sizeof expected);
        cb->expected_spi = network_order;
        // The highest sequence number seen so far is taken from the nonce's first word, so a
        // packet far behind the window is tried too.
        cb->highest_rx_seq = be32(data + 8);
        uint32_t out = length;
        if (classify_decrypted_packets(*cb, buffer, be32(data + 4), be32(data), &out,
                                       &classification) == QUIL_OK &&
            (out > length || classification >= VGMAC_RX_CLASSIFICATIONS)) {
            std::abort();
        }
    }
    // The same bytes sealed as the peer's transmit path seals them, then received.
    if (size >= 8 + 16) {
        const uint32_t plain = static_cast<uint32_t>(size - 8) / 16 * 16;
        vgmac_crypt_state sender = keys;
        sender.sequence = be32(data);
        std::memcpy(buffer + VGMAC_HEADER_SIZE, data + 8, plain);
        if (vgmac_encrypt_packet(&sender, buffer, VGMAC_HEADER_SIZE + plain) != QUIL_OK)
            std::abort();
        length = VGMAC_HEADER_SIZE + plain + VGMAC_TAG_SIZE;
        if (vgmac_decrypt_packet(&keys, buffer, &length) != 1 || length != plain) std::abort();
        if (std::memcmp(buffer, data + 8, plain) != 0) std::abort();
        cb->algorithm = VGMAC_ALGORITHM_AES_256_GCM;
        const uint8_t expected[4] = {0x00, 0xC0, 0xFF, 0xEE};
        uint32_t network_order = 0;
        std::memcpy(&network_order, expected, sizeof expected);
        cb->expected_spi = network_order;
        cb->highest_rx_seq = be32(data + 4);
        uint32_t out = length;
        if (classify_decrypted_packets(*cb, buffer, sender.sequence, kSpi, &out, &classification) ==
                QUIL_OK &&
            (out > length || out + 2 > length || classification >= VGMAC_RX_CLASSIFICATIONS)) {
            std::abort();
        }
    }
    // The same bytes as an unprotected packet.
    std::memcpy(buffer, data, size);
    cb->algorithm = VGMAC_ALGORITHM_NONE;
    length = static_cast<uint32_t>(size);
    if (size > 0 &&
        classify_decrypted_packets(*cb, buffer, 0, 0, &length, &classification) == QUIL_OK &&
        (length != size || classification >= VGMAC_RX_CLASSIFICATIONS)) {
        std::abort();
    }
    return 0;
}
