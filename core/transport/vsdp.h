// The session description: the capability and transport negotiation the client sends inside
// INVITE (its offer) and the host returns inside INVITE_OK (its answer). A description is a
// flat run of TLV records in three sections recognised by type alone: general, encryption
// (from the first "psec") and media (from the first "mtyp").
//
// quil_interop_ctxt is the in-memory form of one description. The session holds three: the
// local one the modules fill for the offer, the peer one (the host's port, "pca2" and keys)
// and the negotiated one (the host's choices and capabilities). They live in a
// quil_vsdp_session record that the caller owns and hands to every call; nothing here keeps
// state between calls.
#pragma once

#include "core/runtime/quil_result.h"

#include <cstdint>

enum : uint32_t {
    QUIL_VSDP_OFFER_SIZE = 4000,  // the offer's room behind the 12-byte APDU header
    QUIL_VSDP_EA_SIZE = 1000,
    QUIL_VSDP_TAG_SIZE = 128,
    QUIL_VSDP_ADDRESS_SIZE = 256,
    QUIL_VSDP_MEDIA_TYPES = 10,
    QUIL_VSDP_ENCODINGS = 8,  // per media type
    QUIL_VSDP_LIST_MAX = 100,
    QUIL_VSDP_CODEC_SLOTS = 16,
    QUIL_VSDP_CODEC_PARAMS = 512,
    QUIL_VSDP_PREFERENCES = 32,
    QUIL_VSDP_PPRF_MAX_BYTES = 96,
    QUIL_VSDP_KEY_SIZE = 32,
    QUIL_VSDP_WRAPPED_KEY_SIZE = 64,
    QUIL_VSDP_PCA2_SIZE = 48,
    QUIL_VSDP_STAG_SIZE = 32,
    QUIL_VSDP_PAD_SIZE = 32,
};

enum : int32_t {
    QUIL_VSDP_ERR_REJECTED = -500,    // a TLV of the answer has a wrong length; key wrap failed
    QUIL_VSDP_ERR_NO_ROOM = -507,     // the offer does not fit its 4000 bytes
    QUIL_VSDP_ERR_DISCOVERY = -509,   // collaboration or smart-card capability of wrong length
    QUIL_VSDP_ERR_EMPTY_LIST = -501,  // a list the settings left empty cannot be offered
};

enum quil_vsdp_media_type : uint32_t {
    QUIL_VSDP_MEDIA_USB = 0,
    QUIL_VSDP_MEDIA_AUDIO = 1,
    QUIL_VSDP_MEDIA_VIDEO = 2,
    QUIL_VSDP_MEDIA_DDC = 3,
    QUIL_VSDP_MEDIA_KMP = 4,
    QUIL_VSDP_MEDIA_VCHAN = 5,
    QUIL_VSDP_MEDIA_UVCHAN = 6,
    QUIL_VSDP_MEDIA_COLLABORATION = 7,
    QUIL_VSDP_MEDIA_UHDC = 8,
    QUIL_VSDP_MEDIA_SMARTCARD = 9,
};

enum : uint32_t {
    QUIL_VSDP_SEC_NULL = 0,
    QUIL_VSDP_SEC_AES128 = 1,
    QUIL_VSDP_SEC_AES256 = 2,
    QUIL_VSDP_SEC_SALSA20 = 3,
};

// One cipher of the encryption part.
struct quil_vsdp_cipher {
    uint8_t enabled;                  // in the peer context: the answer carried this cipher's key
    uint8_t key[QUIL_VSDP_KEY_SIZE];  // AES-128-GCM uses the first 16 bytes
    uint32_t salt;
    uint32_t spi;
};

// One capability of one encoding. Scalars keep `value` in the width of their field (a byte, 16
// or 32 bits); lists keep their bytes, with `value` holding a bit per known code seen (bit n for
// code n) and `flag` the derived flag the media tables name (the image cache's option flag,
// decimation present).
struct quil_vsdp_cap {
    uint8_t present;
    uint8_t flag;
    uint8_t length;
    uint8_t bytes[QUIL_VSDP_LIST_MAX];
    uint32_t value;
};

struct quil_vsdp_codec_slot {
    uint8_t present;
    char name[4];
    uint8_t params_present;
    uint8_t params[QUIL_VSDP_CODEC_PARAMS];
    uint64_t params_length;
};

struct quil_vsdp_media {
    uint8_t present;
    uint8_t enable;
    uint8_t encodings_present;
    uint8_t encoding[QUIL_VSDP_ENCODINGS];  // USB EHCI (code 1) needs ehci_second as well
    uint8_t ehci_second;
};

struct quil_vsdp_preference {
    uint32_t encapsulation;  // 0 IP, 1 UDP
    uint32_t encryption;     // QUIL_VSDP_SEC_*
};

// The number of capability rows of the media tables (quil_vsdp_cap_index).
enum : uint32_t { QUIL_VSDP_CAP_COUNT = 96 };

struct quil_interop_ctxt {
    quil_vsdp_media media[QUIL_VSDP_MEDIA_TYPES];
    quil_vsdp_cap caps[QUIL_VSDP_CAP_COUNT];
    quil_vsdp_codec_slot codecs[QUIL_VSDP_CODEC_SLOTS];
    uint8_t codec_use_id_present, codec_use_id;
    uint8_t max_codecs_present, max_codecs;

    uint8_t encodings_present, data_1, data_2_supported, data_2_enabled;
    uint8_t encapsulations_present, encap_ip, encap_udp, encap_tcp;
    uint8_t link_rate_present;
    uint32_t link_rate;
    uint8_t mtu_present;
    uint32_t mtu;
    uint8_t encryption_present;
    uint8_t null_cipher;
    quil_vsdp_cipher aes128, aes256, salsa20;
    uint8_t preferences_present;
    uint32_t preference_count;
    quil_vsdp_preference preferences[QUIL_VSDP_PREFERENCES];
    uint8_t transport_header_present, transport_header;
    uint8_t priority_present, priority;
    uint8_t selective_ack_present, selective_ack;
    uint8_t retry_timeout_present;
    uint32_t retry_timeout;
    uint8_t stag_present;
    uint8_t stag[QUIL_VSDP_STAG_SIZE];
    uint8_t udp_port_present;
    uint16_t udp_port;
    uint8_t pca2_present;
    uint8_t pca2[QUIL_VSDP_PCA2_SIZE];
    // Key scrambling, local context only: the pads come from a version-1 session tag.
    uint8_t scramble_values_valid;
    uint8_t scrambling_enabled;
    uint8_t answer_pad[QUIL_VSDP_PAD_SIZE];
    uint8_t offer_pad[QUIL_VSDP_PAD_SIZE];
};

// What the session description reads and writes of the session context.
struct quil_vsdp_session {
    char ssig_tag[QUIL_VSDP_TAG_SIZE];     // "ctag": the tag the signalling channel uses
    char session_tag[QUIL_VSDP_TAG_SIZE];  // decides the extended offer
    uint8_t extended_offer;                // written by each offer
    uint32_t spi_preference;               // from the host's VERSION; 0 for none
    uint8_t local_ea[QUIL_VSDP_EA_SIZE];
    uint32_t local_ea_length;
    uint8_t peer_ea[QUIL_VSDP_EA_SIZE];
    uint32_t peer_ea_length;
    uint8_t broker_key_present;  // a brokered connection's session key wraps the media key
    uint8_t broker_key[QUIL_VSDP_KEY_SIZE];
    quil_interop_ctxt local;
    quil_interop_ctxt peer;
    quil_interop_ctxt negotiated;
    // Called with a non-zero SPI preference before the offer is written, after the local
    // context's AES SPIs took it (the data manager's crypto contexts follow); may be null.
    void (*set_external_aes_spi)(void* context, uint32_t spi);
    void* spi_context;
};

// The signalling client's part of the offer.
struct quil_vsdp_address {
    uint8_t mac[6];
    char local_address[QUIL_VSDP_ADDRESS_SIZE];
    uint32_t pri_address;  // 0
};

// Writes the offer into `buffer` (QUIL_VSDP_OFFER_SIZE bytes, cleared first). 0 with the
// length; -500 when the media key cannot be wrapped, -507 when the offer does not fit, -501
// when a list the local context marks present is empty. On failure nothing usable is in the
// buffer and the caller sends no INVITE. A local advertisement that is empty or longer than its
// record is left out of the offer.
QUIL_NODISCARD int32_t quil_vsdp_create_offer(quil_vsdp_session* session,
                                              const quil_vsdp_address* address, uint8_t* buffer,
                                              uint32_t* length);
// Reads an answer (the bytes behind the APDU header) into the negotiated and peer contexts
// and the peer advertisement: 0, -500 or -509. The negotiated context and the peer
// advertisement are cleared first, and so is the peer context: no value of an earlier
// session, its keys above all, survives into the next. An answer that chooses a cipher but
// carries no key for it is rejected (-500).
QUIL_NODISCARD int32_t quil_vsdp_parse_answer(quil_vsdp_session* session, const uint8_t* answer,
                                              uint32_t length);
// Logs a description 4 bytes a line (category VSDP, info); the values of keys and of the
// session and subsession tags are masked.
void quil_vsdp_dump(const uint8_t* description, uint32_t length);

// The extended-offer rule on a session tag text.
bool quil_vsdp_is_extended_tag(const char* session_tag);

// The row of a capability of the media tables, or -1 when the encoding has no such tag.
int32_t quil_vsdp_cap_index(uint32_t media, uint32_t encoding, uint32_t tag);
// The capability of a context, or null.
quil_vsdp_cap* quil_vsdp_cap_of(quil_interop_ctxt* ctxt, uint32_t media, uint32_t encoding,
                                uint32_t tag);
