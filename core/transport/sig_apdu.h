// Signalling APDUs: the binary messages client and host exchange on the TLS signalling
// connection (INVITE with the session description offer, INVITE_OK with the answer,
// NOT_ACCEPTABLE, ACK, BYE with a disconnect cause, BYE_OK, PING, PONG). Each begins with a
// 12-byte header record "ssig" whose value is the APDU type; BYE adds a "byec" record.
// Writers zero what they write; readers never read past the length they are given and
// ignore bytes after the records they know.
#pragma once

#include "core/runtime/quil_result.h"

#include <cstdint>

#include "core/transport/vsdp.h"

enum : uint32_t {
    QUIL_SSIG_APDU_INVITE = 0,
    QUIL_SSIG_APDU_INVITE_OK = 1,
    QUIL_SSIG_APDU_NOT_ACCEPTABLE = 2,
    QUIL_SSIG_APDU_ACK = 3,
    QUIL_SSIG_APDU_BYE = 4,
    QUIL_SSIG_APDU_BYE_OK = 5,
    QUIL_SSIG_APDU_PING = 6,
    QUIL_SSIG_APDU_PONG = 7,
    QUIL_SSIG_APDU_TYPES = 8,
    QUIL_SSIG_APDU_HEADER_SIZE = 12,
    QUIL_SSIG_APDU_BYE_SIZE = 24,
    QUIL_SSIG_APDU_MAX = QUIL_SSIG_APDU_HEADER_SIZE + QUIL_VSDP_OFFER_SIZE,
};

enum : int32_t {
    QUIL_SSIG_APDU_ERR_BAD = -500,
    QUIL_SSIG_APDU_ERR_UNSUPPORTED = -511,
};

// Writers: `buffer` holds at least the APDU (QUIL_SSIG_APDU_MAX for INVITE).
QUIL_NODISCARD int32_t mgmt_ssig_apdu_set_invite(quil_vsdp_session* session,
                                                 const quil_vsdp_address* address, uint8_t* buffer,
                                                 uint32_t* length);
void mgmt_ssig_apdu_set_ack(uint8_t* buffer, uint32_t* length);
void mgmt_ssig_apdu_set_bye(uint32_t cause, uint8_t* buffer, uint32_t* length);
void mgmt_ssig_apdu_set_bye_ok(uint8_t* buffer, uint32_t* length);
void mgmt_ssig_apdu_set_ping(uint8_t* buffer, uint32_t* length);
void mgmt_ssig_apdu_set_pong(uint8_t* buffer, uint32_t* length);

// Readers: 0, -500 or -511 as each says.
QUIL_NODISCARD int32_t mgmt_ssig_apdu_get_type(const uint8_t* buffer, uint32_t length,
                                               uint32_t* type);
// The answer goes into the session's contexts; -500 for a wrong header, else the answer
// reader's result.
QUIL_NODISCARD int32_t mgmt_ssig_apdu_get_invite_ok(quil_vsdp_session* session,
                                                    const uint8_t* buffer, uint32_t length);
QUIL_NODISCARD int32_t mgmt_ssig_apdu_get_not_acceptable(const uint8_t* buffer, uint32_t length);
QUIL_NODISCARD int32_t mgmt_ssig_apdu_get_bye(const uint8_t* buffer, uint32_t length,
                                              uint32_t* cause);
QUIL_NODISCARD int32_t mgmt_ssig_apdu_get_bye_ok(const uint8_t* buffer, uint32_t length);
QUIL_NODISCARD int32_t mgmt_ssig_apdu_get_ping(const uint8_t* buffer, uint32_t length);
QUIL_NODISCARD int32_t mgmt_ssig_apdu_get_pong(const uint8_t* buffer, uint32_t length);
