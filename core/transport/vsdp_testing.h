// Test equipment of the session description tests: a TLV writer and walker of their own,
// kept apart from the code under test, the local context the offers start from, and the calls
// that make an offer and read an answer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/transport/vsdp.h"

namespace vorna::vsdp::testing {

using Bytes = std::vector<uint8_t>;

inline uint32_t tag(const char* t) {
    return uint32_t{static_cast<uint8_t>(t[0])} << 24 | uint32_t{static_cast<uint8_t>(t[1])} << 16 |
           uint32_t{static_cast<uint8_t>(t[2])} << 8 | static_cast<uint8_t>(t[3]);
}

// A test-side TLV writer and walker, kept apart from the code under test.
struct Tlvs {
    Bytes bytes;
    Tlvs& raw(const char* type, const Bytes& value) {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(type[i]));
        const uint32_t n = static_cast<uint32_t>(value.size());
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(n >> (24 - 8 * i)));
        bytes.insert(bytes.end(), value.begin(), value.end());
        while (bytes.size() % 4 != 0) bytes.push_back(0);
        return *this;
    }
    Tlvs& u32(const char* type, uint32_t v) {
        return raw(type, {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
    }
};

struct Record {
    std::string type;
    Bytes value;
};

inline std::vector<Record> walk(const uint8_t* data, uint32_t length) {
    std::vector<Record> out;
    uint32_t pos = 0;
    while (pos + 8 <= length) {
        const uint32_t n = uint32_t{data[pos + 4]} << 24 | uint32_t{data[pos + 5]} << 16 |
                           uint32_t{data[pos + 6]} << 8 | data[pos + 7];
        out.push_back({std::string(reinterpret_cast<const char*>(data + pos), 4),
                       Bytes(data + pos + 8, data + pos + 8 + n)});
        pos += 8 + n + ((4 - n % 4) % 4);
    }
    EXPECT_EQ(pos, length) << "every record ends on a 4-byte boundary";
    return out;
}

inline std::vector<std::string> types(const std::vector<Record>& records) {
    std::vector<std::string> out;
    for (const Record& r : records) out.push_back(r.type);
    return out;
}

inline const Record* find(const std::vector<Record>& records, const std::string& type) {
    for (const Record& r : records)
        if (r.type == type) return &r;
    return nullptr;
}

// What the data manager and a few media managers put in the local context.
inline void fillLocal(quil_vsdp_session& s) {
    quil_interop_ctxt& l = s.local;
    std::strcpy(s.ssig_tag, "ssig:0A-1B-2C-3D-4E-F5");
    s.local_ea_length = 5;
    std::memcpy(s.local_ea,
                "\x0a\x03"
                "abc",
                5);
    l.udp_port_present = 1;
    l.udp_port = 50002;
    l.encodings_present = l.data_1 = l.data_2_supported = l.data_2_enabled = 1;
    l.encapsulations_present = l.encap_udp = 1;
    l.link_rate_present = 1;
    l.link_rate = 90000;
    l.mtu_present = 1;
    l.mtu = 1200;
    l.transport_header_present = l.transport_header = 1;
    l.priority_present = 1;
    l.selective_ack_present = l.selective_ack = 1;
    l.retry_timeout_present = 1;
    l.retry_timeout = 1200;
    l.stag_present = 1;
    l.encryption_present = 1;
    l.aes256.enabled = 1;
    for (int i = 0; i < 32; ++i) l.aes256.key[i] = static_cast<uint8_t>(0x40 + i);
    l.aes256.salt = 0x11223344;
    l.aes256.spi = 0x5000;
    quil_vsdp_media& kmp = l.media[QUIL_VSDP_MEDIA_KMP];
    kmp.present = kmp.enable = kmp.encodings_present = kmp.encoding[0] = 1;
    for (const char* t : {"kmpc", "kmpx", "kmps", "kmpl", "kmpr", "kmpd"}) {
        quil_vsdp_cap* cap = quil_vsdp_cap_of(&l, QUIL_VSDP_MEDIA_KMP, 0, tag(t));
        ASSERT_NE(cap, nullptr) << t;
        cap->present = 1;
        cap->value = 1;
    }
    quil_vsdp_cap* kmpb = quil_vsdp_cap_of(&l, QUIL_VSDP_MEDIA_KMP, 0, tag("kmpb"));
    kmpb->present = 1;
    kmpb->length = 2;
    kmpb->bytes[0] = 0;
    kmpb->bytes[1] = 1;
    quil_vsdp_media& video = l.media[QUIL_VSDP_MEDIA_VIDEO];
    video.present = video.enable = video.encodings_present = video.encoding[3] = 1;
    l.codecs[0] = {1, {'h', '2', '6', '4'}, 1, {'{', '}', 0}, 3};
    l.codec_use_id_present = l.codec_use_id = 1;
}

inline std::unique_ptr<quil_vsdp_session> session() {
    auto s = std::make_unique<quil_vsdp_session>();
    std::memset(s.get(), 0, sizeof *s);
    return s;
}

inline quil_vsdp_address address() {
    quil_vsdp_address a{};
    std::memcpy(a.mac, "\x0a\x1b\x2c\x3d\x4e\xf5", 6);
    std::strcpy(a.local_address, "198.51.100.2");
    return a;
}

inline std::vector<Record> offer(quil_vsdp_session& s, int32_t expected = 0) {
    Bytes buffer(QUIL_VSDP_OFFER_SIZE);
    uint32_t length = 0;
    const quil_vsdp_address a = address();
    EXPECT_EQ(quil_vsdp_create_offer(&s, &a, buffer.data(), &length), expected);
    return walk(buffer.data(), length);
}

inline int32_t parse(quil_vsdp_session& s, const Tlvs& t) {
    return quil_vsdp_parse_answer(&s, t.bytes.data(), static_cast<uint32_t>(t.bytes.size()));
}

}  // namespace vorna::vsdp::testing
