// Media packets: the 16-byte media header in front of every payload the data manager
// exchanges with the host, the 52-byte header buffer it is built in (2 bytes of alignment and
// a 34-byte emulated Ethernet and IPv4 prefix that never go on the wire, then the media
// header), the padding rule, the selective-acknowledgement byte and the 32-bit transport
// header word sent in clear in front of the transport envelope.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/runtime/desc.h"
#include "core/runtime/quil_result.h"
#include "core/transport/packet_list.h"

enum : uint32_t {
    VORNA_MEDIA_CHANNELS = 17,      // media channels 0..16
    VORNA_HEADER_BUFFER_SIZE = 52,  // alignment, emulated prefix, media header
    VORNA_PREFIX_OFFSET = 2,        // a header descriptor's data start
    VORNA_PREFIX_SIZE = 34,         // emulated Ethernet (14) and IPv4 (20) header
    VORNA_IP_HEADER_OFFSET = 16,
    VORNA_MEDIA_HEADER_OFFSET = 36,  // first byte that goes on the wire
    VORNA_MEDIA_HEADER_SIZE = 16,
    VORNA_HEADER_TEMPLATES = 4,
    VORNA_IP_PROTOCOL = 50,
};

// Media header flags.
enum : uint8_t {
    VORNA_FLAG_DATA = 0x01,
    VORNA_FLAG_ACK = 0x02,
    VORNA_FLAG_OUT_OF_SEQUENCE = 0x04,
    VORNA_FLAG_APPLICATION = 0x08,
};

// Application packet types whose transport word keeps the session priority.
enum : uint32_t { VORNA_APP_PING = 2, VORNA_APP_PONG = 4 };

// The negotiated switches of the data manager's protocol block that packet building reads.
struct vorna_protocol_cblk {
    uint8_t encrypt;
    uint8_t selective_ack;
    uint8_t transport_header;
    uint8_t verify_transport_header;
    uint8_t ecn;  // our own ECN capability
    // Cleared by the receive thread when the peer says it has none, while the transmit
    // thread reads it for each packet's ECN field.
    std::atomic<uint8_t> peer_ecn{0};
    uint8_t session_priority;                             // 0..3
    vorna_data_list reorder_lists[VORNA_MEDIA_CHANNELS];  // per reliable channel, else null
    // The receive thread, the transmit thread (selective acknowledgements) and the media
    // activation meet at the reorder lists: their creation, use and destruction hold it.
    mutable std::mutex reorder_mutex;
};

// The fields of a received media header.
struct vorna_media_header_fields {
    uint16_t ip_total_length;
    uint8_t channel;
    uint8_t flags;
    uint8_t pad_count;
    uint16_t seq;
    uint16_t ack;
    uint32_t word_a;
    uint32_t word_b;
};

// Registers `buffer` (52 bytes, kept by the caller) as template `number` and fills its prefix;
// macs are 6 bytes, addresses 4 bytes in network order. QUIL_ERR_INVALID_ARG for a bad number.
QUIL_NODISCARD int32_t set_header_template(uint8_t* buffer, uint32_t number,
                                           const uint8_t* destination_mac,
                                           const uint8_t* source_mac, const uint8_t* destination_ip,
                                           const uint8_t* source_ip);
// Fills a 52-byte header buffer from template `number` and the media header fields; writes the
// emulated IPv4 length, the next identification and the checksum.
QUIL_NODISCARD int32_t build_packet_header(uint8_t* header, uint16_t payload_length,
                                           uint32_t template_number, uint8_t channel, uint8_t flags,
                                           uint16_t seq, uint16_t ack, uint8_t pad_count,
                                           uint32_t word_a, uint32_t word_b, uint8_t selective_ack);
// One's-complement checksum of the 20-byte emulated IPv4 header (its checksum field included
// as it stands).
uint16_t ip_header_checksum(const uint8_t* ip_header);
// For tests: the next identification written.
void vorna_media_test_set_identification(uint16_t next);

// Filler bytes the padding rule adds to a payload of `length` bytes.
uint32_t vorna_media_pad_count(uint32_t length, bool encrypted);

// The transport header word of a packet built in header descriptor `header`.
uint32_t make_transport_hdr(const vorna_protocol_cblk* cblk, const quil_desc* header, bool control);
// Checks a received word against the received media header (16 bytes); only logs.
void verify_transport_hdr(const vorna_protocol_cblk* cblk, const uint8_t* media_header,
                          uint32_t word);

// The selective-acknowledgement byte (and, for a stand-alone acknowledgement, its payload in
// the descriptor after `header`) from the channel's reorder list. Always 0.
int32_t encode_selective_ack_data(const vorna_protocol_cblk* cblk, quil_desc* header,
                                  uint8_t channel, uint16_t ack, uint8_t flags,
                                  uint8_t* selective_ack);

// ---- accessors on a 52-byte header buffer (offset 0: the alignment bytes) ---------------
uint16_t vorna_media_read_seq(const uint8_t* header);
uint32_t vorna_media_read_word_a(const uint8_t* header);
uint32_t vorna_media_read_word_b(const uint8_t* header);
uint8_t vorna_media_read_pad_count(const uint8_t* header);
void vorna_media_write_words(uint8_t* header, uint32_t word_a, uint32_t word_b);
void vorna_media_write_pad_count(uint8_t* header, uint8_t pad_count);
// Writes the emulated IPv4 total length (payload + 36) and a fresh checksum.
void vorna_media_write_total_length(uint8_t* header, uint32_t payload_length);
// Reads every field of a header buffer of `length` bytes; QUIL_ERR_FAILURE when it is shorter
// than a header buffer or its protocol byte is not 50.
QUIL_NODISCARD int32_t vorna_media_read_header(const uint8_t* header, uint32_t length,
                                               vorna_media_header_fields* out);
