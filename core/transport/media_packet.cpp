#include "core/transport/media_packet.h"

#include <atomic>
#include <cstring>

#include "core/runtime/event_log.h"

#define PACKET_LOG(level, ...) \
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_MGMT_VORNA_DATA, level, QUIL_ERR_FAILURE, __VA_ARGS__)

namespace {

// Offsets in a header buffer.
enum : uint32_t {
    kDestinationMac = 2,
    kSourceMac = 8,
    kEtherType = 14,
    kTotalLength = 18,
    kIdentification = 20,
    kFragment = 22,
    kTtl = 24,
    kProtocol = 25,
    kChecksum = 26,
    kSourceIp = 28,
    kDestinationIp = 32,
    kChannel = VORNA_MEDIA_HEADER_OFFSET,
    kFlags = kChannel + 1,
    kPadCount = kChannel + 2,
    kSelectiveAck = kChannel + 3,
    kSeq = kChannel + 4,
    kAck = kChannel + 6,
    kWordA = kChannel + 8,
    kWordB = kChannel + 12,
};

constexpr uint32_t kPiggybackMaxRun = 15;
// The run bytes a stand-alone acknowledgement carries: the most whole pairs its one-byte count
// holds. 255 would cut the last pair in half, and a receiver refuses an odd count whole.
constexpr uint32_t kStandAloneMaxBytes = 254;
constexpr uint32_t kTotalLengthExtra = 36;  // emulated IPv4 header and media header

uint8_t* g_templates[VORNA_HEADER_TEMPLATES] = {};
std::atomic<uint16_t> g_identification{0};

void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void put32(uint8_t* p, uint32_t v) {
    put16(p, static_cast<uint16_t>(v >> 16));
    put16(p + 2, static_cast<uint16_t>(v));
}

uint16_t get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(get16(p)) << 16 | get16(p + 2);
}

// Transport word fields.
enum : uint32_t {
    kPresence = 0x80000000u,
    kEcBoth = 0x08000000u,     // EC 01: our and the peer's ECN
    kEcOwnOnly = 0x10000000u,  // EC 10: ours only
    kControl = 0x00200000u,
};

constexpr uint32_t spField(uint32_t sp) {
    return (sp & 3u) << 25;
}
constexpr uint32_t ppField(uint32_t pp) {
    return (pp & 7u) << 22;
}
constexpr uint32_t mciField(uint32_t mci) {
    return (mci & 31u) << 16;
}

// What a data packet of one media channel carries in its transport word.
struct ChannelWord {
    uint8_t pp;
    uint8_t mci;
    bool control_priority;  // SP 3 instead of the session priority
};

// The sending table. Channel 8 carries SP 3 with PP 6 and MCI 1 in place of the session
// priority, as the table gives it: adding the session priority on top of SP 3 would carry
// into the EC and presence bits.
bool sendingWord(uint8_t channel, ChannelWord* out) {
    switch (channel) {
        case 2:
            *out = {4, 0, false};
            return true;
        case 4:
        case 5:
        case 16:
            *out = {3, 7, false};
            return true;
        case 6:
            *out = {3, 9, false};
            return true;
        case 7:
            *out = {4, 8, false};
            return true;
        case 8:
            *out = {6, 1, true};
            return true;
        case 9:
            *out = {4, 2, false};
            return true;
        case 10:
        case 11:
            *out = {5, 3, false};
            return true;
        case 13:
            *out = {5, 4, false};
            return true;
        default:
            return false;
    }
}

// The checking table: channel 12 instead of 11.
bool expectedWord(uint8_t channel, ChannelWord* out) {
    if (channel == 11) return false;
    if (channel == 12) {
        *out = {5, 5, false};
        return true;
    }
    return sendingWord(channel, out);
}

uint32_t ecnField(const vorna_protocol_cblk* cblk) {
    if (cblk->ecn == 0) return 0;
    return cblk->peer_ecn != 0 ? kEcBoth : kEcOwnOnly;
}

bool isPingOrPong(uint32_t word_a) {
    return word_a == VORNA_APP_PING || word_a == VORNA_APP_PONG;
}

uint32_t fieldSp(uint32_t word) {
    return (word >> 25) & 3u;
}
uint32_t fieldPp(uint32_t word) {
    return (word >> 22) & 7u;
}
uint32_t fieldMci(uint32_t word) {
    return (word >> 16) & 31u;
}

void verifyControlWord(const vorna_protocol_cblk* cblk, uint32_t word_a, uint32_t word) {
    if (isPingOrPong(word_a)) {
        if (fieldPp(word) != 4) {
            PACKET_LOG(QUIL_EVENT_LEVEL_ERROR,
                       "verify_transport_hdr: Detected a PING pkt with PP!=4 (0x%8.8X)!", word);
        }
        if (fieldSp(word) != cblk->session_priority) {
            PACKET_LOG(QUIL_EVENT_LEVEL_ERROR,
                       "verify_transport_hdr: Detected a PING pkt with unexpected SP (0x%8.8X)!",
                       word);
            PACKET_LOG(QUIL_EVENT_LEVEL_ERROR,
                       "verify_transport_hdr:    ...  expected_SP=%d  rxed_SP=%d ",
                       cblk->session_priority, fieldSp(word));
        }
    } else {
        if (fieldPp(word) != 6) {
            PACKET_LOG(QUIL_EVENT_LEVEL_ERROR,
                       "verify_transport_hdr: Detected a control pkt with PP!=6 (0x%8.8X)!", word);
        }
        if (fieldSp(word) != 3) {
            PACKET_LOG(QUIL_EVENT_LEVEL_ERROR,
                       "verify_transport_hdr: Detected a control pkt with SP!=3 (0x%8.8X)!", word);
        }
    }
    if (fieldMci(word) != 0) {
        PACKET_LOG(QUIL_EVENT_LEVEL_ERROR,
                   "verify_transport_hdr: Detected a control pkt with MCI!=0 (0x%8.8X)!", word);
    }
}

void reportMismatch(const char* field, uint32_t word, uint8_t channel, uint32_t expected,
                    uint32_t received) {
    PACKET_LOG(QUIL_EVENT_LEVEL_ERROR,
               "verify_transport_hdr: Detected a non-control pkt with unexpected %s (0x%8.8X)!",
               field, word);
    PACKET_LOG(QUIL_EVENT_LEVEL_ERROR,
               "verify_transport_hdr:    ... media_chan=%d  expected_%s=%d  rxed_%s=%d ", channel,
               field, expected, field, received);
}

void verifyDataWord(const vorna_protocol_cblk* cblk, uint8_t channel, uint32_t word) {
    ChannelWord expected{};
    if (!expectedWord(channel, &expected)) {
        PACKET_LOG(QUIL_EVENT_LEVEL_ERROR,
                   "verify_transport_hdr: Detected an unexpected media channel number (0x%8.8X)!",
                   word);
        return;
    }
    const uint32_t sp = expected.control_priority ? 3u : cblk->session_priority;
    if (fieldPp(word) != expected.pp)
        reportMismatch("PP", word, channel, expected.pp, fieldPp(word));
    if (fieldSp(word) != sp) reportMismatch("SP", word, channel, sp, fieldSp(word));
    if (fieldMci(word) != expected.mci) {
        reportMismatch("MCI", word, channel, expected.mci, fieldMci(word));
    }
}

void encodePiggybacked(vorna_data_list list, uint8_t channel, uint16_t ack, uint8_t* out) {
    uint8_t pair[2] = {};
    uint32_t size = sizeof pair;
    if (vorna_data_list_reorder_get_pkt_runs(list, ack, false, pair, &size) != QUIL_OK ||
        size < 2) {
        return;
    }
    uint32_t missing = pair[0];
    uint32_t arrived = pair[1];
    if (missing > kPiggybackMaxRun) {
        PACKET_LOG(QUIL_EVENT_LEVEL_DEBUG,
                   "Limiting missing-pkt-run to %d on media chan %d (was %d)!", kPiggybackMaxRun,
                   channel, missing);
        *out = 0x0F;
        return;
    }
    if (arrived > kPiggybackMaxRun) {
        PACKET_LOG(QUIL_EVENT_LEVEL_DEBUG,
                   "Limiting arrived-pkt-run to %d on media chan %d (was %d)!", kPiggybackMaxRun,
                   channel, arrived);
        arrived = kPiggybackMaxRun;
    }
    *out = static_cast<uint8_t>(arrived << 4 | missing);
}

void encodeStandAlone(vorna_data_list list, quil_desc* header, uint8_t channel, uint16_t ack,
                      uint8_t* out) {
    quil_desc* payload = (header->flags & QUIL_DESC_FLAG_LAST) != 0 ? nullptr : header->next;
    if (payload == nullptr) {
        PACKET_LOG(QUIL_EVENT_LEVEL_ERROR,
                   "encode_selective_ack_data: Can not encode SACK data. No large descriptor! "
                   "(media_chan=%d)",
                   channel);
        return;
    }
    if (payload->data_end != payload->data_start) {
        PACKET_LOG(QUIL_EVENT_LEVEL_ERROR,
                   "encode_selective_ack_data: Can not encode SACK data. Data exists in large "
                   "descriptor! (media_chan=%d)",
                   channel);
        return;
    }
    uint32_t size = 0;
    if (quil_desc_bufsize(QUIL_DESC_POOL_LARGE_ID, &size) != QUIL_OK) return;
    size -= static_cast<uint32_t>(payload->data_start - payload->buffer);
    if (vorna_data_list_reorder_get_pkt_runs(list, ack, true, payload->data_start, &size) !=
            QUIL_OK ||
        size == 0) {
        return;
    }
    if (size > kStandAloneMaxBytes) {
        PACKET_LOG(QUIL_EVENT_LEVEL_ERROR,
                   "Limiting number of pkt-runs in non-piggybacked ACK to %d (was %d)!",
                   kStandAloneMaxBytes, size);
        size = kStandAloneMaxBytes;
    }
    *out = static_cast<uint8_t>(size);
    payload->data_end = payload->data_start + size;
    payload->flags |= QUIL_DESC_FLAG_LAST;
}

}  // namespace

int32_t set_header_template(uint8_t* buffer, uint32_t number, const uint8_t* destination_mac,
                            const uint8_t* source_mac, const uint8_t* destination_ip,
                            const uint8_t* source_ip) {
    if (buffer == nullptr || destination_mac == nullptr || source_mac == nullptr ||
        destination_ip == nullptr || source_ip == nullptr) {
        return QUIL_ERR_NULL_PTR;
    }
    if (number >= VORNA_HEADER_TEMPLATES) return QUIL_ERR_INVALID_ARG;
    std::memset(buffer, 0, VORNA_HEADER_BUFFER_SIZE);
    std::memcpy(buffer + kDestinationMac, destination_mac, 6);
    std::memcpy(buffer + kSourceMac, source_mac, 6);
    put16(buffer + kEtherType, 0x0800);
    buffer[VORNA_IP_HEADER_OFFSET] = 0x45;
    put16(buffer + kFragment, 0x4000);
    buffer[kTtl] = 0x80;
    buffer[kProtocol] = VORNA_IP_PROTOCOL;
    std::memcpy(buffer + kSourceIp, source_ip, 4);
    std::memcpy(buffer + kDestinationIp, destination_ip, 4);
    g_templates[number] = buffer;
    return QUIL_OK;
}

uint16_t ip_header_checksum(const uint8_t* ip_header) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < 20; i += 2) sum += get16(ip_header + i);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

void vorna_media_test_set_identification(uint16_t next) {
    g_identification = next;
}

int32_t build_packet_header(uint8_t* header, uint16_t payload_length, uint32_t template_number,
                            uint8_t channel, uint8_t flags, uint16_t seq, uint16_t ack,
                            uint8_t pad_count, uint32_t word_a, uint32_t word_b,
                            uint8_t selective_ack) {
    if (header == nullptr) return QUIL_ERR_NULL_PTR;
    if (template_number >= VORNA_HEADER_TEMPLATES || g_templates[template_number] == nullptr) {
        return QUIL_ERR_INVALID_ARG;
    }
    std::memcpy(header, g_templates[template_number], VORNA_HEADER_BUFFER_SIZE);
    put16(header + kTotalLength, static_cast<uint16_t>(payload_length + kTotalLengthExtra));
    put16(header + kIdentification, g_identification.fetch_add(1));
    put16(header + kChecksum, 0);
    put16(header + kChecksum, ip_header_checksum(header + VORNA_IP_HEADER_OFFSET));
    header[kChannel] = channel;
    header[kFlags] = flags;
    header[kPadCount] = pad_count;
    header[kSelectiveAck] = selective_ack;
    put16(header + kSeq, seq);
    put16(header + kAck, ack);
    put32(header + kWordA, word_a);
    put32(header + kWordB, word_b);
    return QUIL_OK;
}

uint32_t vorna_media_pad_count(uint32_t length, bool encrypted) {
    if (encrypted) return (12u + 16u - length % 16u) % 16u;
    return length < 6 ? 6 - length : 0;
}

uint32_t make_transport_hdr(const vorna_protocol_cblk* cblk, const quil_desc* header,
                            bool control) {
    if (cblk->transport_header == 0) return kPresence;
    const uint8_t* buffer = header->buffer;
    const uint8_t channel = buffer[kChannel];
    uint32_t word = kPresence | ecnField(cblk);
    if (control) {
        if (isPingOrPong(get32(buffer + kWordA))) {
            return word | spField(cblk->session_priority) | ppField(4) | kControl;
        }
        return word | spField(3) | ppField(6) | kControl;
    }
    ChannelWord fields{};
    if (!sendingWord(channel, &fields)) {
        PACKET_LOG(QUIL_EVENT_LEVEL_ERROR,
                   "make_transport_hdr: detected and unexpected media channel (%d)!", channel);
        return word | spField(cblk->session_priority);
    }
    const uint32_t sp = fields.control_priority ? 3u : cblk->session_priority;
    return word | spField(sp) | ppField(fields.pp) | mciField(fields.mci);
}

void verify_transport_hdr(const vorna_protocol_cblk* cblk, const uint8_t* media_header,
                          uint32_t word) {
    if ((word & kPresence) == 0) {
        PACKET_LOG(QUIL_EVENT_LEVEL_ERROR,
                   "verify_transport_hdr: Failed to detect PRESENSE bit (0x%8.8X)!", word);
    }
    if ((word & 0x18000000u) != kEcOwnOnly) {
        PACKET_LOG(QUIL_EVENT_LEVEL_ERROR,
                   "verify_transport_hdr: Detected a header with non-zero EC bits (0x%8.8X)!",
                   word);
    }
    if ((word & 0x1FFu) != 0) {
        PACKET_LOG(QUIL_EVENT_LEVEL_ERROR,
                   "verify_transport_hdr: Detected a header with non-zero reserved bits (0x%8.8X)!",
                   word);
    }
    if ((word & kControl) != 0) {
        verifyControlWord(cblk, get32(media_header + 8), word);
        return;
    }
    verifyDataWord(cblk, media_header[0], word);
}

int32_t encode_selective_ack_data(const vorna_protocol_cblk* cblk, quil_desc* header,
                                  uint8_t channel, uint16_t ack, uint8_t flags,
                                  uint8_t* selective_ack) {
    *selective_ack = 0;
    if (channel >= VORNA_MEDIA_CHANNELS) return QUIL_OK;
    std::lock_guard lists(cblk->reorder_mutex);
    vorna_data_list list = cblk->reorder_lists[channel];
    if (list == nullptr) return QUIL_OK;
    if ((flags & (VORNA_FLAG_DATA | VORNA_FLAG_APPLICATION)) != 0) {
        encodePiggybacked(list, channel, ack, selective_ack);
    } else {
        encodeStandAlone(list, header, channel, ack, selective_ack);
    }
    return QUIL_OK;
}

uint16_t vorna_media_read_seq(const uint8_t* header) {
    return get16(header + kSeq);
}

uint32_t vorna_media_read_word_a(const uint8_t* header) {
    return get32(header + kWordA);
}

uint32_t vorna_media_read_word_b(const uint8_t* header) {
    return get32(header + kWordB);
}

uint8_t vorna_media_read_pad_count(const uint8_t* header) {
    return header[kPadCount];
}

void vorna_media_write_words(uint8_t* header, uint32_t word_a, uint32_t word_b) {
    put32(header + kWordA, word_a);
    put32(header + kWordB, word_b);
}

void vorna_media_write_pad_count(uint8_t* header, uint8_t pad_count) {
    header[kPadCount] = pad_count;
}

void vorna_media_write_total_length(uint8_t* header, uint32_t payload_length) {
    put16(header + kTotalLength, static_cast<uint16_t>(payload_length + kTotalLengthExtra));
    put16(header + kChecksum, 0);
    put16(header + kChecksum, ip_header_checksum(header + VORNA_IP_HEADER_OFFSET));
}

int32_t vorna_media_read_header(const uint8_t* header, uint32_t length,
                                vorna_media_header_fields* out) {
    if (header == nullptr || out == nullptr) return QUIL_ERR_NULL_PTR;
    if (length < VORNA_HEADER_BUFFER_SIZE || header[kProtocol] != VORNA_IP_PROTOCOL) {
        return QUIL_ERR_FAILURE;
    }
    out->ip_total_length = get16(header + kTotalLength);
    out->channel = header[kChannel];
    out->flags = header[kFlags];
    out->pad_count = header[kPadCount];
    out->seq = get16(header + kSeq);
    out->ack = get16(header + kAck);
    out->word_a = get32(header + kWordA);
    out->word_b = get32(header + kWordB);
    return QUIL_OK;
}
