// libFuzzer target: a received media packet as the receive path reads it. The first four input
// bytes are the transport header word, the rest a header buffer (alignment, emulated prefix,
// media header) and payload. The reader must refuse short buffers and foreign protocol bytes,
// the accessors must agree with the reader, and the word check must only log.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/transport/media_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const uint32_t word =
        uint32_t{data[0]} << 24 | uint32_t{data[1]} << 16 | uint32_t{data[2]} << 8 | data[3];
    // A copy of exactly the bytes given, so a read past them is seen.
    std::vector<uint8_t> packet(data + 4, data + size);
    vorna_media_header_fields fields{};
    const int32_t rc =
        vorna_media_read_header(packet.data(), static_cast<uint32_t>(packet.size()), &fields);
    if (rc != QUIL_OK) {
        if (packet.size() >= VORNA_HEADER_BUFFER_SIZE && packet[25] == VORNA_IP_PROTOCOL)
            std::abort();
        return 0;
    }
    if (fields.seq != vorna_media_read_seq(packet.data()) ||
        fields.word_a != vorna_media_read_word_a(packet.data()) ||
        fields.word_b != vorna_media_read_word_b(packet.data()) ||
        fields.pad_count != vorna_media_read_pad_count(packet.data())) {
        std::abort();
    }
    vorna_protocol_cblk cblk{};
    // The session's own priority is the word's SP unless the reserved low bits say otherwise,
    // so a word whose SP disagrees with the session is tried too.
    cblk.session_priority = static_cast<uint8_t>((word >> 25 ^ word) & 3);
    verify_transport_hdr(&cblk, packet.data() + VORNA_MEDIA_HEADER_OFFSET, word);
    // The checksum of a header rewritten with its length must check out.
    vorna_media_write_total_length(packet.data(), static_cast<uint32_t>(packet.size()) - 52);
    if (ip_header_checksum(packet.data() + VORNA_IP_HEADER_OFFSET) != 0) std::abort();
    return 0;
}
