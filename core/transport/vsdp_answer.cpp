// The answer: the host's general section (its transport choices and advertisement), its
// encryption section (chosen ciphers and their keys, unwrapped and unscrambled) and its media
// section, read into the negotiated and peer contexts with every length checked.
#include <cstring>
#include <exception>
#include <iterator>

#include "core/runtime/secure_wipe.h"
#include "core/transport/endpoint_advert.h"
#include "core/transport/session_key_crypto.h"
#include "core/transport/vsdp_internal.h"

namespace vorna::vsdp {
namespace {

constexpr uint32_t kPsec = fourcc("psec"), kMtyp = fourcc("mtyp");

int32_t reject(const char* what, uint32_t length, uint32_t expected, const char* op = "!=") {
    VSDP_REJECT(QUIL_VSDP_ERR_REJECTED, "%s: %d %s %d", what, static_cast<int>(length), op,
                static_cast<int>(expected));
    return QUIL_VSDP_ERR_REJECTED;
}

// ---- general section ----------------------------------------------------------------------

void readAdvertisement(quil_vsdp_session& s, const Tlv& tlv) {
    if (tlv.length > QUIL_VSDP_EA_SIZE) {
        VSDP_LOG(QUIL_EVENT_LEVEL_ERROR, 0,
                 "vorna ea protobuf msg length(%d bytes) is bigger than the allowed size(%d "
                 "bytes)",
                 static_cast<int>(tlv.length), static_cast<int>(QUIL_VSDP_EA_SIZE));
        return;
    }
    std::memcpy(s.peer_ea, tlv.value, tlv.length);
    s.peer_ea_length = tlv.length;
    VSDP_LOG(QUIL_EVENT_LEVEL_INFO, 0, "[3]Peer Endpoint Advertisement Info: %u bytes", tlv.length);
    VSDP_LOG(QUIL_EVENT_LEVEL_INFO, 0,
             "(peer_endpoint_advertisement_info): ------>>>  Start of peer endpoint "
             "advertisement received from peer: -----");
    // Informational only: an advertisement that does not decode logs why and is kept.
    if (!quil_mgmt_vorna_ea_is_initialized()) return;
    quil_ea_record record{};
    std::memcpy(record.data, s.peer_ea, s.peer_ea_length);
    record.length = s.peer_ea_length;
    (void)quil_mgmt_vorna_ea_dump_protobuf_blob(&record,
                                                "Peer Endpoint Type:", QUIL_EVENT_CAT_VSDP);
    VSDP_LOG(QUIL_EVENT_LEVEL_INFO, 0,
             "(peer_endpoint_advertisement_info): ------>>>  End of peer endpoint "
             "advertisement received from peer: -----");
}

int32_t readEncodings(quil_interop_ctxt& n, const Tlv& tlv) {
    if (tlv.length > QUIL_VSDP_LIST_MAX) {
        return reject("Number of Vorna encodings", tlv.length, 100, ">=");
    }
    for (uint32_t i = 0; i < tlv.length; ++i) {
        const uint8_t code = tlv.value[i];
        if (code == 0) {
            n.encodings_present = 1;
            n.data_1 = 1;
            VSDP_TRACE("[3]Found Vorna encoding: vorna_data_1");
        } else if (code == 1) {
            n.data_2_supported = 1;
            n.data_2_enabled = 1;
            VSDP_TRACE("[3]Found Vorna encoding: vorna_data_2");
        } else {
            VSDP_TRACE("[3]Unknown Vorna encoding: 0x%x", code);
        }
    }
    return 0;
}

int32_t readEncapsulations(quil_interop_ctxt& n, const Tlv& tlv) {
    static constexpr const char* kNames[] = {"IP", "UDP", "TCP"};
    if (tlv.length > QUIL_VSDP_LIST_MAX) {
        return reject("Number of Vorna encapsulations", tlv.length, 100, ">=");
    }
    for (uint32_t i = 0; i < tlv.length; ++i) {
        const uint8_t code = tlv.value[i];
        if (code > 2) {
            VSDP_TRACE("[3]Unknown Vorna encapsulation: 0x%x", code);
            continue;
        }
        n.encapsulations_present = 1;
        (code == 0 ? n.encap_ip : code == 1 ? n.encap_udp : n.encap_tcp) = 1;
        VSDP_TRACE("[3]Found Vorna encapsulation: %s", kNames[code]);
    }
    return 0;
}

const char* const kCipherNames[] = {"NULL", "AES-128-GCM", "AES-256-GCM", "Salsa20-256-round12"};

// Packet preferences: triples {weight, encapsulation, encryption}, kept by weight, gaps closed.
void keepPreferences(quil_interop_ctxt& n, const Tlv& tlv) {
    const uint32_t count = tlv.length / 3;
    VSDP_TRACE("[3]Number of Vorna packet preferences: %d", static_cast<int>(count));
    struct Slot {
        bool used;
        quil_vsdp_preference preference;
    } slots[QUIL_VSDP_PREFERENCES] = {};
    for (uint32_t j = 0; j < count; ++j) {
        const uint8_t weight = tlv.value[3 * j], encapsulation = tlv.value[3 * j + 1],
                      encryption = tlv.value[3 * j + 2];
        const int index = static_cast<int>(j);
        bool valid = true;
        if (weight < 1 || weight > count) {
            VSDP_TRACE("[3]Invalid Vorna packet preference[%d] weight: %d", index, weight);
            valid = false;
        } else if (slots[weight - 1].used) {
            VSDP_TRACE("[3]Duplicate Vorna packet preference[%d] weight: %d", index, weight);
            valid = false;
        } else {
            VSDP_TRACE("[3]Found Vorna packet preference[%d] weight: %d", index, weight);
        }
        if (valid && encapsulation > 1) {
            VSDP_TRACE("[3]Unknown Vorna packet preference[%d] encapsulation: 0x%x", index,
                       encapsulation);
            valid = false;
        } else if (valid) {
            VSDP_TRACE("[3]Found Vorna packet preference[%d] encapsulation: %s", index,
                       encapsulation == 0 ? "IP" : "UDP");
        }
        if (valid && encryption > QUIL_VSDP_SEC_SALSA20) {
            VSDP_TRACE("[3]Unknown Vorna packet preference[%d] encryption: 0x%x", index,
                       encryption);
            valid = false;
        } else if (valid) {
            VSDP_TRACE("[3]Found Vorna packet preference[%d] encryption: %s", index,
                       kCipherNames[encryption]);
        }
        if (!valid) {
            VSDP_TRACE("[3]Discarding Vorna packet preference[%d]", index);
            continue;
        }
        slots[weight - 1] = {true, {encapsulation, encryption}};
        VSDP_TRACE("[3]Packet preference[%d] valid", index);
    }
    n.preferences_present = 0;
    n.preference_count = 0;
    std::memset(n.preferences, 0, sizeof n.preferences);
    for (const Slot& slot : slots) {  // the used slots in weight order, gaps closed
        if (slot.used) n.preferences[n.preference_count++] = slot.preference;
    }
    n.preferences_present = n.preference_count != 0;
}

// An overlong list is logged and passed over; one of broken triples refuses the answer.
int32_t readPreferences(quil_interop_ctxt& n, const Tlv& tlv) {
    const uint32_t len = tlv.length;
    if (len > QUIL_VSDP_PPRF_MAX_BYTES) {
        VSDP_LOG(QUIL_EVENT_LEVEL_ERROR, 0, "Number of Vorna packet preference bytes: %d > %d",
                 static_cast<int>(len), static_cast<int>(QUIL_VSDP_PPRF_MAX_BYTES));
        return 0;
    }
    if (len % 3 != 0) {
        VSDP_REJECT(QUIL_VSDP_ERR_REJECTED,
                    "Number of Vorna packet preference bytes: %d is not a multiple of %d!",
                    static_cast<int>(len), 3);
        return QUIL_VSDP_ERR_REJECTED;
    }
    keepPreferences(n, tlv);
    return 0;
}

int32_t readByte(const Tlv& tlv, const char* what, uint8_t& present, uint8_t& value) {
    if (tlv.length != 1) return reject(what, tlv.length, 1);
    present = 1;
    value = tlv.value[0];
    return 0;
}

int32_t readWord(const Tlv& tlv, const char* what, uint8_t& present, uint32_t& value) {
    if (tlv.length != 4) return reject(what, tlv.length, 4);
    present = 1;
    value = readU32(tlv.value);
    return 0;
}

// The connection's own address, MAC, PRI address and tag are checked and traced, not kept.
int32_t readConnectionAddress(const Tlv& tlv) {
    if (tlv.length >= QUIL_VSDP_ADDRESS_SIZE) {
        return reject("Connection IP address length", tlv.length, 256, ">=");
    }
    VSDP_TRACE("[3]Connection IP address: %.*s", static_cast<int>(tlv.length),
               reinterpret_cast<const char*>(tlv.value));
    return 0;
}

int32_t readConnectionMac(const Tlv& tlv) {
    if (tlv.length != 6) return reject("Connection MAC address length", tlv.length, 6);
    const uint8_t* m = tlv.value;
    VSDP_TRACE("[3]Connection MAC address: %02X-%02X-%02X-%02X-%02X-%02X", m[0], m[1], m[2], m[3],
               m[4], m[5]);
    return 0;
}

int32_t readConnectionPri(const Tlv& tlv) {
    if (tlv.length != 4) return reject("Unexpected connection PRI address Length", tlv.length, 4);
    VSDP_TRACE("[3]Connection PRI address: %d", static_cast<int>(readU32(tlv.value)));
    return 0;
}

int32_t readConnectionTag(const Tlv& tlv) {
    if (tlv.length >= QUIL_VSDP_TAG_SIZE) {
        return reject("Connection tag length", tlv.length, 128, ">=");
    }
    return 0;
}

int32_t readPeerPort(quil_interop_ctxt& p, const Tlv& tlv) {
    if (tlv.length != 2) return reject("Unexpected connection port Length", tlv.length, 2);
    p.udp_port_present = 1;
    p.udp_port = readU16(tlv.value);
    VSDP_TRACE("[3]Connection port: %d", p.udp_port);
    return 0;
}

int32_t readPeerAes256Key(quil_interop_ctxt& p, const Tlv& tlv) {
    if (tlv.length != QUIL_VSDP_PCA2_SIZE) {
        return reject("Unexpected crypto AES-256-GCM Length", tlv.length, QUIL_VSDP_PCA2_SIZE);
    }
    p.pca2_present = 1;
    std::memcpy(p.pca2, tlv.value, QUIL_VSDP_PCA2_SIZE);
    return 0;
}

int32_t readSubsessionTag(quil_interop_ctxt& n, const Tlv& tlv) {
    if (tlv.length != QUIL_VSDP_STAG_SIZE) {
        return reject("Unexpected Vorna subsession tag  Length", tlv.length, QUIL_VSDP_STAG_SIZE);
    }
    n.stag_present = 1;
    std::memcpy(n.stag, tlv.value, QUIL_VSDP_STAG_SIZE);
    VSDP_TRACE("[3] Subsession Tag: <recvd>");
    return 0;
}

// ---- transport options: one byte or one word each, traced once read ----

int32_t readTransportHeader(quil_interop_ctxt& n, const Tlv& tlv) {
    const int32_t rc = readByte(tlv, "Unexpected Vorna transport header Length",
                                n.transport_header_present, n.transport_header);
    if (rc != 0) return rc;
    VSDP_TRACE("[3]Transport header supported: %d", n.transport_header_present);
    VSDP_TRACE("[3]Transport header enabled: %d", n.transport_header);
    return 0;
}

int32_t readPriority(quil_interop_ctxt& n, const Tlv& tlv) {
    const int32_t rc = readByte(tlv, "Unexpected Vorna transport session priority length",
                                n.priority_present, n.priority);
    if (rc != 0) return rc;
    VSDP_TRACE("[3]Transport session priority: %d", n.priority);
    return 0;
}

int32_t readSelectiveAck(quil_interop_ctxt& n, const Tlv& tlv) {
    const int32_t rc = readByte(tlv, "Unexpected Vorna selective ACK Length",
                                n.selective_ack_present, n.selective_ack);
    if (rc != 0) return rc;
    VSDP_TRACE("[3]Vorna Selective ACK supported: %d", n.selective_ack_present);
    VSDP_TRACE("[3]Vorna Selective ACK enabled: %d", n.selective_ack);
    return 0;
}

int32_t readRetryTimeout(quil_interop_ctxt& n, const Tlv& tlv) {
    const int32_t rc = readWord(tlv, "Unexpected Vorna retry timeout length Length",
                                n.retry_timeout_present, n.retry_timeout);
    if (rc != 0) return rc;
    VSDP_TRACE("[3]Session retry timeout: %d", static_cast<int>(n.retry_timeout));
    return 0;
}

int32_t readLinkRate(quil_interop_ctxt& n, const Tlv& tlv) {
    const int32_t rc =
        readWord(tlv, "Unexpected Vorna link rate Length", n.link_rate_present, n.link_rate);
    if (rc != 0) return rc;
    VSDP_TRACE("[3]Link rate: %d", static_cast<int>(n.link_rate));
    return 0;
}

int32_t readMtu(quil_interop_ctxt& n, const Tlv& tlv) {
    const int32_t rc = readWord(tlv, "Unexpected Vorna MTU size Length", n.mtu_present, n.mtu);
    if (rc != 0) return rc;
    VSDP_TRACE("[3]MTU size: %d", static_cast<int>(n.mtu));
    return 0;
}

int32_t readGeneralTlv(quil_vsdp_session& s, const Tlv& tlv) {
    quil_interop_ctxt& n = s.negotiated;
    quil_interop_ctxt& p = s.peer;
    switch (tlv.type) {
        case fourcc("eadv"):
            readAdvertisement(s, tlv);
            return 0;
        case fourcc("cipa"):
            return readConnectionAddress(tlv);
        case fourcc("cmac"):
            return readConnectionMac(tlv);
        case fourcc("cpri"):
            return readConnectionPri(tlv);
        case fourcc("ctag"):
            return readConnectionTag(tlv);
        case fourcc("cprt"):
            return readPeerPort(p, tlv);
        case fourcc("pca2"):
            return readPeerAes256Key(p, tlv);
        case fourcc("penc"):
            return readEncodings(n, tlv);
        case fourcc("pcap"):
            return readEncapsulations(n, tlv);
        case fourcc("pclr"):
            return readTransportHeader(n, tlv);
        case fourcc("pspr"):
            return readPriority(n, tlv);
        case fourcc("psak"):
            return readSelectiveAck(n, tlv);
        case fourcc("pprf"):
            return readPreferences(n, tlv);
        case fourcc("psrp"):
            return readRetryTimeout(n, tlv);
        case fourcc("stag"):
            return readSubsessionTag(n, tlv);
        case fourcc("plnk"):
            return readLinkRate(n, tlv);
        case fourcc("pmtu"):
            return readMtu(n, tlv);
        default:
            VSDP_TRACE("[3]Unknown Type %s", fourChars(tlv.type).text);
            return 0;
    }
}

// ---- encryption section -------------------------------------------------------------------

int32_t readWrappedKey(quil_vsdp_session& s, const Tlv& tlv, uint8_t* key) {
    if (s.broker_key_present == 0) {
        VSDP_REJECT(QUIL_VSDP_ERR_REJECTED, "Decryption failed: no broker session key provided");
        return QUIL_VSDP_ERR_REJECTED;
    }
    vorna::transport::crypto::Bytes plain, brokerKey;
    try {
        brokerKey.assign(s.broker_key, s.broker_key + 32);
        const vorna::transport::crypto::SessionKey sessionKey =
            vorna::transport::crypto::sessionKeyFromBytes(brokerKey);
        plain = vorna::transport::crypto::decryptAesGcm(
            sessionKey, vorna::transport::crypto::Bytes(tlv.value, tlv.value + tlv.length));
    } catch (const std::exception&) {
        plain.clear();
    }
    quil_secure_wipe(brokerKey.data(), brokerKey.size());
    const size_t size = plain.size();
    if (size == QUIL_VSDP_KEY_SIZE) std::memcpy(key, plain.data(), QUIL_VSDP_KEY_SIZE);
    quil_secure_wipe(plain.data(), plain.size());
    if (size != QUIL_VSDP_KEY_SIZE) {
        VSDP_REJECT(QUIL_VSDP_ERR_REJECTED, "Decrypted AES 256 key length: %lu != %d",
                    static_cast<unsigned long>(size), 32);
        return QUIL_VSDP_ERR_REJECTED;
    }
    return 0;
}

int32_t readSalt(const Tlv& tlv, const char* what, uint32_t& out) {
    if (tlv.length != 4) return reject(what, tlv.length, 4);
    out = readU32(tlv.value);
    return 0;
}

int32_t readSpi(const Tlv& tlv, const char* what, uint32_t& out) {
    if (tlv.length != 4) return reject(what, tlv.length, 4);
    out = readU32(tlv.value);
    VSDP_TRACE("[3]Found Type (value = %lu)", static_cast<unsigned long>(out));
    return 0;
}

// A key given in the clear, which enables its cipher.
int32_t readKey(const Tlv& tlv, const char* what, uint32_t size, uint8_t* key, uint8_t& enabled) {
    if (tlv.length != size) return reject(what, tlv.length, size);
    std::memcpy(key, tlv.value, size);
    enabled = 1;
    return 0;
}

int32_t readEncryptionTlv(quil_vsdp_session& s, const Tlv& tlv) {
    quil_interop_ctxt& n = s.negotiated;
    quil_interop_ctxt& p = s.peer;
    const uint32_t len = tlv.length;
    switch (tlv.type) {
        case fourcc("psec"): {
            if (len != 4) return reject("Unexpected security type Length", len, 4);
            const uint32_t security = readU32(tlv.value);
            n.encryption_present = 1;
            if (security > QUIL_VSDP_SEC_SALSA20) {
                VSDP_TRACE("[3]Unknown encryption: 0x%x", security);
                return 0;
            }
            uint8_t* chosen[] = {&n.null_cipher, &n.aes128.enabled, &n.aes256.enabled,
                                 &n.salsa20.enabled};
            *chosen[security] = 1;
            VSDP_TRACE("[3]Encryption: %s", kCipherNames[security]);
            return 0;
        }
        case fourcc("1key"):
            return readKey(tlv, "AES 128 key length", 16, p.aes128.key, p.aes128.enabled);
        case fourcc("1slt"):
            return readSalt(tlv, "Unexpected AES 128 salt Length", p.aes128.salt);
        case fourcc("1spi"):
            return readSpi(tlv, "Unexpected AES 128 spi Length", p.aes128.spi);
        case fourcc("2key"):
            if (len == QUIL_VSDP_KEY_SIZE) {
                std::memcpy(p.aes256.key, tlv.value, QUIL_VSDP_KEY_SIZE);
                p.aes256.enabled = 1;
                return 0;
            }
            if (len == QUIL_VSDP_WRAPPED_KEY_SIZE) {
                const int32_t rc = readWrappedKey(s, tlv, p.aes256.key);
                if (rc == 0) p.aes256.enabled = 1;
                return rc;
            }
            VSDP_REJECT(QUIL_VSDP_ERR_REJECTED, "AES 256 key length: %d != %d or %lu",
                        static_cast<int>(len), 32, 64ul);
            return QUIL_VSDP_ERR_REJECTED;
        case fourcc("2slt"):
            return readSalt(tlv, "Unexpected AES 256 salt Length", p.aes256.salt);
        case fourcc("2spi"):
            return readSpi(tlv, "Unexpected AES 256 spi Length", p.aes256.spi);
        case fourcc("s12k"):
            return readKey(tlv, "Salsa20-256-round12 key length", 32, p.salsa20.key,
                           p.salsa20.enabled);
        case fourcc("s12s"):
            return readSalt(tlv, "Unexpected Salsa20-256-round12 salt Length", p.salsa20.salt);
        case fourcc("s12t"):
            return readSalt(tlv, "Unexpected Salsa20-256-round12 spi Length", p.salsa20.spi);
        default:
            VSDP_TRACE("[3]Unknown Type %s", fourChars(tlv.type).text);
            return 0;
    }
}

// A cipher the host chose travels under the key it sent: without one the media would be
// opened under an all-zero key that anyone can forge packets with.
int32_t checkChosenKeys(const quil_vsdp_session& s) {
    const struct {
        const quil_vsdp_cipher& chosen;
        const quil_vsdp_cipher& peer;
        uint32_t security;
    } ciphers[] = {{s.negotiated.aes128, s.peer.aes128, QUIL_VSDP_SEC_AES128},
                   {s.negotiated.aes256, s.peer.aes256, QUIL_VSDP_SEC_AES256},
                   {s.negotiated.salsa20, s.peer.salsa20, QUIL_VSDP_SEC_SALSA20}};
    for (const auto& cipher : ciphers) {
        if (cipher.chosen.enabled == 0 || cipher.peer.enabled != 0) continue;
        VSDP_REJECT(QUIL_VSDP_ERR_REJECTED, "Encryption %s chosen without its key",
                    kCipherNames[cipher.security]);
        return QUIL_VSDP_ERR_REJECTED;
    }
    return 0;
}

bool scramblingOn(const quil_interop_ctxt& local) {
    return local.scramble_values_valid != 0 && local.scrambling_enabled != 0;
}

void unscrambleKeys(quil_vsdp_session& s) {
    const uint8_t* pad = s.local.answer_pad;
    quil_interop_ctxt& p = s.peer;
    const quil_interop_ctxt& n = s.negotiated;
    auto xorKey = [pad](uint8_t* key, uint32_t length) {
        for (uint32_t i = 0; i < length; ++i) key[i] ^= pad[i];
    };
    if (n.aes128.enabled != 0) xorKey(p.aes128.key, 16);
    if (n.aes256.enabled != 0) xorKey(p.aes256.key, 32);
    if (n.salsa20.enabled != 0) xorKey(p.salsa20.key, 32);
}

// Clears what an answer fills in, its keys above all.
void forgetAnswer(quil_vsdp_session& s) {
    quil_secure_wipe(&s.negotiated, sizeof s.negotiated);
    quil_secure_wipe(&s.peer, sizeof s.peer);
    quil_secure_wipe(s.peer_ea, sizeof s.peer_ea);
    s.peer_ea_length = 0;
}

// A rejected answer keeps none of the keys read before the fault.
int32_t rejected(quil_vsdp_session& s, int32_t rc) {
    forgetAnswer(s);
    return rc;
}

// Reads records until `stop` (or the end) with `readOne`.
template <typename ReadOne>
int32_t readSection(Reader& r, quil_vsdp_session& s, uint32_t stopA, uint32_t stopB,
                    ReadOne readOne) {
    uint32_t type = 0;
    while (r.peek(&type) && type != stopA && type != stopB) {
        Tlv tlv{};
        (void)r.next(&tlv);
        const int32_t rc = readOne(s, tlv);
        if (rc != 0) return rc;
    }
    return r.truncated ? QUIL_VSDP_ERR_REJECTED : 0;
}

}  // namespace
}  // namespace vorna::vsdp

using namespace vorna::vsdp;

int32_t quil_vsdp_parse_answer(quil_vsdp_session* session, const uint8_t* answer, uint32_t length) {
    if (session == nullptr || (answer == nullptr && length != 0)) return QUIL_ERR_NULL_PTR;
    quil_vsdp_session& s = *session;
    forgetAnswer(s);
    VSDP_TRACE("[1]VSDP parse(answer): START");
    Reader r{answer, length};
    int32_t rc = readSection(r, s, kPsec, kMtyp, readGeneralTlv);
    if (rc != 0) return rejected(s, rc);
    const bool scrambled = scramblingOn(s.local);
    if (scrambled && s.peer.pca2_present != 0) {
        for (uint32_t i = 0; i < QUIL_VSDP_PAD_SIZE; ++i) s.peer.pca2[i] ^= s.local.answer_pad[i];
    }
    rc = readSection(r, s, kMtyp, kMtyp, readEncryptionTlv);
    if (rc == 0) rc = checkChosenKeys(s);
    if (rc != 0) return rejected(s, rc);
    if (s.negotiated.encryption_present != 0 && scrambled) unscrambleKeys(s);
    rc = readMedia(r, s.negotiated);
    if (rc == 0 && r.truncated) rc = QUIL_VSDP_ERR_REJECTED;
    if (rc != 0) return rejected(s, rc);
    VSDP_TRACE("[1]VSDP parse(answer): END");
    return 0;
}
