// What the broker library needs of the local smart-card resource manager (quil_iccrm): PC/SC
// contexts, card connections with their card edge (CoolKey, CAC, PIV), attributes, APDU exchange,
// and the card edge's certificate, PIN and signing services. A const table of these calls, each
// with the table's context, lets the library run over the real manager or a test fake.
// Results are PC/SC codes: 0 success, 0x8010xxxx and card-edge errors otherwise.
#pragma once

#include <cstdint>

struct quil_iccrm_card {
    uint64_t handle;     // the PC/SC card handle
    uint32_t card_edge;  // the card edge found at connect; 0 when none is known
};

enum : uint32_t {
    QUIL_ICCRM_SCOPE_USER = 0,
    QUIL_ICCRM_SHARE_EXCLUSIVE = 1,
    QUIL_ICCRM_SHARE_SHARED = 2,
    QUIL_ICCRM_SHARE_DIRECT = 3,
    QUIL_ICCRM_PROTOCOL_T0 = 1,
    QUIL_ICCRM_PROTOCOL_T1 = 2,
    QUIL_ICCRM_PROTOCOL_RAW = 4,
    QUIL_ICCRM_LEAVE_CARD = 0,
    QUIL_ICCRM_ATTR_ATR_STRING = 0x00090303,
    QUIL_ICCRM_PIN_TEXT = 0,
    QUIL_ICCRM_E_UNSUPPORTED_FEATURE = 0x80100022,
};

struct quil_iccrm_api {
    void* context;

    uint32_t (*scard_establish_context)(void* context, uint32_t scope, const void* reserved1,
                                        const void* reserved2, uint64_t* out_context);
    uint32_t (*scard_release_context)(void* context, uint64_t rm_context);
    uint32_t (*scard_connect)(void* context, uint64_t rm_context, const char* reader,
                              uint32_t share_mode, uint32_t preferred_protocols,
                              quil_iccrm_card* out_card, uint32_t* out_active_protocol,
                              uint32_t flags);
    uint32_t (*scard_disconnect)(void* context, const quil_iccrm_card* card, uint32_t disposition);
    uint32_t (*scard_get_attrib)(void* context, const quil_iccrm_card* card, uint32_t attribute,
                                 uint8_t* buffer, uint32_t* length);
    uint32_t (*scard_transmit)(void* context, const quil_iccrm_card* card, uint32_t protocol,
                               const uint8_t* send, uint32_t send_length, uint8_t* receive,
                               uint32_t* receive_length);
    uint32_t (*scard_csp_get_certificate_count)(void* context, const quil_iccrm_card* card,
                                                uint32_t* out_count);
    // In: *length is the buffer size. Out: DER length, the public key's size in bits and a format
    // value (0 = plain DER).
    uint32_t (*scard_csp_get_certificate)(void* context, const quil_iccrm_card* card,
                                          uint32_t index, uint8_t* buffer, uint32_t* length,
                                          uint32_t* out_key_bits, uint32_t* out_format);
    // Status 0 means verified; counter and indicator are the card edge's further PIN values.
    uint32_t (*scard_csp_verify)(void* context, const quil_iccrm_card* card,
                                 uint32_t certificate_index, uint32_t pin_kind, const uint8_t* pin,
                                 uint32_t pin_length, uint32_t* out_status, uint32_t* out_counter,
                                 uint8_t* out_indicator);
    // In: *out_length is the buffer size. Out: the signature's length.
    uint32_t (*scard_csp_sign_data)(void* context, const quil_iccrm_card* card,
                                    uint32_t certificate_index, uint32_t key_bits,
                                    uint32_t algorithm, const uint8_t* data, uint32_t length,
                                    uint8_t* out, uint32_t* out_length);
};

// The resource manager the broker library carries: PC/SC through the platform's smart-card
// subsystem. Its card-edge services answer QUIL_ICCRM_E_UNSUPPORTED_FEATURE until the card edges
// of the smart-card subsystem are built into the library.
const quil_iccrm_api& quil_iccrm_default_api();
