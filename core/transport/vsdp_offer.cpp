// The offer: general section, encryption section (with key scrambling and the wrapping of the
// AES-256-GCM key under the broker session key), then the media section; and the TLV writer,
// reader and diagnostic dump the whole session description shares.
#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

#include "core/runtime/secure_wipe.h"
#include "core/transport/session_key_crypto.h"
#include "core/transport/vsdp_internal.h"

namespace vorna::vsdp {

// ---- TLV writer and reader ----------------------------------------------------------------

void Writer::bytes(uint32_t type, const void* value, uint32_t length) {
    if (error != 0) return;
    if (length == 0) {  // a record without value bytes cannot be written
        VSDP_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_VSDP_ERR_EMPTY_LIST,
                 "VSDP: %s would be written without a value", fourChars(type).text);
        error = QUIL_VSDP_ERR_EMPTY_LIST;
        return;
    }
    const uint32_t padded = length + padding(length);
    if (position > size || size - position < 8 || size - position - 8 < padded) {
        VSDP_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_VSDP_ERR_NO_ROOM,
                 "VSDP: %s does not fit in the %u bytes of the description", fourChars(type).text,
                 size);
        error = QUIL_VSDP_ERR_NO_ROOM;
        return;
    }
    uint8_t* out = buffer + position;
    const uint32_t header[2] = {type, length};
    for (int i = 0; i < 2; ++i) {
        for (int b = 0; b < 4; ++b)
            out[4 * i + b] = static_cast<uint8_t>(header[i] >> (24 - 8 * b));
    }
    std::memcpy(out + 8, value, length);
    std::memset(out + 8 + length, 0, padded - length);
    position += 8 + padded;
}

void Writer::u32(uint32_t type, uint32_t value) {
    const uint8_t bytes4[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                               static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    bytes(type, bytes4, 4);
}

void Writer::u16(uint32_t type, uint16_t value) {
    const uint8_t bytes2[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    bytes(type, bytes2, 2);
}

void Writer::u8(uint32_t type, uint8_t value) {
    bytes(type, &value, 1);
}

uint32_t readU32(const uint8_t* b) {
    return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

uint16_t readU16(const uint8_t* b) {
    return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

FourChars fourChars(uint32_t type) {
    FourChars out{};
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>(type >> (24 - 8 * i));
        out.text[i] = c >= 0x20 && c < 0x7F ? c : '?';
    }
    return out;
}

bool Reader::peek(uint32_t* type) {
    if (atEnd()) return false;
    const uint32_t left = length - position;
    if (left < 8 || readU32(data + position + 4) > left - 8) {
        VSDP_REJECT(QUIL_VSDP_ERR_REJECTED,
                    "VSDP: record at offset %u runs past the end (%u bytes)", position, length);
        truncated = true;
        return false;
    }
    *type = readU32(data + position);
    return true;
}

bool Reader::next(Tlv* tlv) {
    uint32_t type = 0;
    if (!peek(&type)) return false;
    tlv->type = type;
    tlv->length = readU32(data + position + 4);
    tlv->value = data + position + 8;
    const uint32_t left = length - position - 8 - tlv->length;
    const uint32_t pad = padding(tlv->length);
    position += 8 + tlv->length + (pad < left ? pad : left);
    return true;
}

namespace {

constexpr uint32_t kPsec = fourcc("psec");
constexpr uint32_t kVersion1TagLength = 104, kSessionIdOffset = 92, kSessionIdChars = 12;

// ---- general section ----------------------------------------------------------------------

// The advertisement only informs the host: one that is missing, or whose length passes its
// record (the bytes behind it are the host's advertisement and the broker key), is left out.
void writeAdvertisement(Writer& w, const quil_vsdp_session& s) {
    if (s.local_ea_length == 0) return;
    if (s.local_ea_length > QUIL_VSDP_EA_SIZE) {
        VSDP_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_VSDP_ERR_NO_ROOM,
                 "VSDP: endpoint advertisement of %u bytes passes its %u: not offered",
                 s.local_ea_length, static_cast<unsigned>(QUIL_VSDP_EA_SIZE));
        return;
    }
    w.bytes(fourcc("eadv"), s.local_ea, s.local_ea_length);
}

void writeGeneral(Writer& w, const quil_vsdp_session& s, const quil_vsdp_address& address,
                  bool extended) {
    const quil_interop_ctxt& l = s.local;
    writeAdvertisement(w, s);
    w.bytes(fourcc("cipa"), address.local_address,
            static_cast<uint32_t>(strnlen(address.local_address, QUIL_VSDP_ADDRESS_SIZE)));
    w.bytes(fourcc("cmac"), address.mac, 6);
    w.u32(fourcc("cpri"), address.pri_address);
    // A version-1 tag holds the scramble pads and the host's certificate hash: only its
    // session-ID text travels, so that whoever reads the offer learns neither.
    const char* ctag = s.ssig_tag;
    uint32_t ctagLength = static_cast<uint32_t>(strnlen(s.ssig_tag, QUIL_VSDP_TAG_SIZE));
    if (ctagLength >= kVersion1TagLength && std::strncmp(ctag, "SCS", 3) == 0) {
        ctag += kSessionIdOffset;
        ctagLength = kSessionIdChars;
    }
    w.bytes(fourcc("ctag"), ctag, ctagLength);
    if (l.udp_port_present != 0) w.u16(fourcc("cprt"), l.udp_port);
    if (l.encodings_present != 0) {
        uint8_t codes[2];
        uint32_t n = 0;
        if (l.data_1 != 0) codes[n++] = 0;
        if (extended && l.data_2_supported != 0 && l.data_2_enabled != 0) codes[n++] = 1;
        w.bytes(fourcc("penc"), codes, n);
    }
    if (l.encapsulations_present != 0) {
        uint8_t codes[3];
        uint32_t n = 0;
        if (l.encap_ip != 0) codes[n++] = 0;
        if (l.encap_udp != 0) codes[n++] = 1;
        if (l.encap_tcp != 0) codes[n++] = 2;
        w.bytes(fourcc("pcap"), codes, n);
    }
    if (l.link_rate_present != 0) w.u32(fourcc("plnk"), l.link_rate);
    if (l.mtu_present != 0) w.u32(fourcc("pmtu"), l.mtu);
    if (!extended) return;
    if (l.transport_header_present != 0) w.u8(fourcc("pclr"), l.transport_header);
    if (l.priority_present != 0) w.u8(fourcc("pspr"), l.priority);
    if (l.selective_ack_present != 0) w.u8(fourcc("psak"), l.selective_ack);
    if (l.retry_timeout_present != 0) w.u32(fourcc("psrp"), l.retry_timeout);
    if (l.stag_present != 0) w.bytes(fourcc("stag"), l.stag, QUIL_VSDP_STAG_SIZE);
}

// ---- encryption section -------------------------------------------------------------------

bool scramblingOn(const quil_interop_ctxt& local) {
    return local.scramble_values_valid != 0 && local.scrambling_enabled != 0;
}

void xorPad(uint8_t* key, const uint8_t* pad, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i) key[i] ^= pad[i];
}

// Writes one key TLV, scrambled with the offer pad when scrambling is on; the context holds
// the plain key again afterwards.
int32_t writeKey(Writer& w, quil_vsdp_session& s, uint32_t type, uint8_t* key, uint32_t length,
                 bool wrap) {
    const bool scramble = scramblingOn(s.local);
    if (scramble) xorPad(key, s.local.offer_pad, length);
    int32_t rc = 0;
    if (wrap && s.broker_key_present != 0) {
        vorna::transport::crypto::Bytes wrapped, brokerKey, plainKey;
        try {
            brokerKey.assign(s.broker_key, s.broker_key + 32);
            plainKey.assign(key, key + length);
            const vorna::transport::crypto::SessionKey sessionKey =
                vorna::transport::crypto::sessionKeyFromBytes(brokerKey);
            wrapped = vorna::transport::crypto::encryptAesGcm(sessionKey, plainKey);
        } catch (const std::exception&) {
            wrapped.clear();
        }
        quil_secure_wipe(brokerKey.data(), brokerKey.size());
        quil_secure_wipe(plainKey.data(), plainKey.size());
        if (wrapped.size() != QUIL_VSDP_WRAPPED_KEY_SIZE) {
            VSDP_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_VSDP_ERR_REJECTED,
                     "Failed to encrypt AES-256-GCM key");
            rc = QUIL_VSDP_ERR_REJECTED;
        } else {
            w.bytes(type, wrapped.data(), QUIL_VSDP_WRAPPED_KEY_SIZE);
        }
        quil_secure_wipe(wrapped.data(), wrapped.size());
    } else {
        w.bytes(type, key, length);
    }
    if (scramble) xorPad(key, s.local.offer_pad, length);
    return rc;
}

struct GroupTags {
    uint32_t key, salt, spi;
};

int32_t writeGroup(Writer& w, quil_vsdp_session& s, quil_vsdp_cipher& cipher, uint32_t security,
                   GroupTags tags, uint32_t keyLength) {
    w.u32(kPsec, security);
    const int32_t rc =
        writeKey(w, s, tags.key, cipher.key, keyLength, security == QUIL_VSDP_SEC_AES256);
    if (rc != 0) return rc;
    w.u32(tags.salt, cipher.salt);
    w.u32(tags.spi, cipher.spi);
    return 0;
}

int32_t writeEncryption(Writer& w, quil_vsdp_session& s) {
    quil_interop_ctxt& l = s.local;
    if (l.encryption_present == 0) return 0;
    if (l.null_cipher != 0) w.u32(kPsec, QUIL_VSDP_SEC_NULL);
    int32_t rc = 0;
    if (l.salsa20.enabled != 0) {
        rc = writeGroup(w, s, l.salsa20, QUIL_VSDP_SEC_SALSA20,
                        {fourcc("s12k"), fourcc("s12s"), fourcc("s12t")}, 32);
    }
    if (rc == 0 && l.aes256.enabled != 0) {
        rc = writeGroup(w, s, l.aes256, QUIL_VSDP_SEC_AES256,
                        {fourcc("2key"), fourcc("2slt"), fourcc("2spi")}, 32);
    }
    if (rc == 0 && l.aes128.enabled != 0) {
        rc = writeGroup(w, s, l.aes128, QUIL_VSDP_SEC_AES128,
                        {fourcc("1key"), fourcc("1slt"), fourcc("1spi")}, 16);
    }
    return rc;
}

void injectSpiPreference(quil_vsdp_session& s) {
    if (s.spi_preference == 0) return;
    // The data manager's crypto contexts change here, so the line is the data manager's.
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_MGMT_VORNA_DATA, QUIL_EVENT_LEVEL_CRITICAL, 0,
                            "quil_vsdp_create_offer: injecting spi_preference of %lu from "
                            "pri_ctxt into crypto before creating offer",
                            static_cast<unsigned long>(s.spi_preference));
    s.local.aes128.spi = s.spi_preference;
    s.local.aes256.spi = s.spi_preference;
    if (s.set_external_aes_spi != nullptr) s.set_external_aes_spi(s.spi_context, s.spi_preference);
}

// ---- dump -----------------------------------------------------------------------------------

// The records whose values are secrets: the keys, the host's AES-256-GCM parameters, the
// client's session ID (for a tag of the older formats the whole session tag) and the
// subsession tag a session is resumed with.
bool isSecretType(uint32_t type) {
    return type == fourcc("1key") || type == fourcc("2key") || type == fourcc("s12k") ||
           type == fourcc("pca2") || type == fourcc("ctag") || type == fourcc("stag");
}

// Marks the value bytes of every secret record so that the dump never shows them, those of a
// record that runs past the end included: what arrived of it is still the secret.
void markSecrets(const uint8_t* description, uint32_t length, std::vector<uint8_t>& masked) {
    Reader r{description, length};
    Tlv tlv{};
    while (r.next(&tlv)) {
        if (!isSecretType(tlv.type)) continue;
        const uint32_t start = static_cast<uint32_t>(tlv.value - description);
        for (uint32_t i = 0; i < tlv.length; ++i) masked[start + i] = 1;
    }
    const uint32_t cut = r.position;
    if (!r.truncated || length - cut <= 8 || !isSecretType(readU32(description + cut))) return;
    for (uint32_t i = cut + 8; i < length; ++i) masked[i] = 1;
}

void appendChar(char* out, size_t size, uint8_t byte) {
    static constexpr const char* kNames[] = {"(NULL)", nullptr, nullptr, nullptr, nullptr,
                                             nullptr,  nullptr, nullptr, nullptr, "(TAB)",
                                             "(NL)",   "(VT)",  "(FF)",  "(CR)"};
    const size_t used = strnlen(out, size);
    if (byte < 14 && kNames[byte] != nullptr) {
        std::snprintf(out + used, size - used, "%s", kNames[byte]);
    } else {
        std::snprintf(out + used, size - used, "%c", byte >= 0x20 && byte < 0x7F ? byte : '.');
    }
}

}  // namespace
}  // namespace vorna::vsdp

using namespace vorna::vsdp;

bool quil_vsdp_is_extended_tag(const char* tag) {
    if (tag == nullptr) return false;
    const size_t length = strnlen(tag, QUIL_VSDP_TAG_SIZE);
    if (std::strncmp(tag, "SCS", 3) == 0 && length >= 104) return true;
    if (std::strncmp(tag, "ssig:", 5) == 0 && length == 22) return true;
    return std::strncmp(tag, "pri0", 4) == 0;
}

int32_t quil_vsdp_create_offer(quil_vsdp_session* session, const quil_vsdp_address* address,
                               uint8_t* buffer, uint32_t* length) {
    if (session == nullptr || address == nullptr || buffer == nullptr || length == nullptr) {
        return QUIL_ERR_NULL_PTR;
    }
    std::memset(buffer, 0, QUIL_VSDP_OFFER_SIZE);
    *length = 0;
    injectSpiPreference(*session);
    const bool extended = quil_vsdp_is_extended_tag(session->session_tag);
    session->extended_offer = extended ? 1 : 0;
    Writer w{buffer, QUIL_VSDP_OFFER_SIZE};
    writeGeneral(w, *session, *address, extended);
    int32_t rc = writeEncryption(w, *session);
    if (rc == 0) writeMedia(w, session->local, extended);
    if (rc == 0) rc = w.error;
    if (rc != 0) {
        quil_secure_wipe(buffer, QUIL_VSDP_OFFER_SIZE);
        return rc;
    }
    *length = w.position;
    return 0;
}

void quil_vsdp_dump(const uint8_t* description, uint32_t length) {
    if (description == nullptr) return;
    static constexpr uint32_t kMaxDump = 65536;
    const uint32_t shown = length < kMaxDump ? length : kMaxDump;
    std::vector<uint8_t> masked(shown + 1, 0);
    markSecrets(description, shown, masked);
    for (uint32_t offset = 0; offset < shown; offset += 4) {
        char hex[16] = "";
        char chars[64] = "";
        for (uint32_t i = offset; i < offset + 4 && i < shown; ++i) {
            const uint8_t byte = masked[i] ? 0 : description[i];
            const size_t used = strnlen(hex, sizeof hex);
            if (masked[i]) {
                std::snprintf(hex + used, sizeof hex - used, "** ");
                appendChar(chars, sizeof chars, '*');
            } else {
                std::snprintf(hex + used, sizeof hex - used, "%02x ", byte);
                appendChar(chars, sizeof chars, byte);
            }
        }
        VSDP_LOG(QUIL_EVENT_LEVEL_INFO, 0, "[%04d]: %s  |  %s", static_cast<int>(offset), hex,
                 chars);
    }
    VSDP_LOG(QUIL_EVENT_LEVEL_INFO, 0, "VSDP contains: %d bytes", static_cast<int>(length));
}
