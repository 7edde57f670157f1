// The two sub-clients of the signalling channel. The client negotiation runs on a connection
// to a host that is not a legacy host: the XML version stage (HELLO and VERSION to a trusted
// host, REJECT and REJECTED to any other), then INVITE with the session description offer,
// INVITE_OK with the answer (or NOT_ACCEPTABLE), ACK, BYE and BYE_OK; the outcome reaches the
// session when the channel closes. The legacy client runs on a connection to a legacy host: it
// sends INVITE at once and, with data protocol version 1, keeps the connection for the
// session with PING and PONG until either side sends BYE.
//
// Both run on the signalling thread only. What they need of the session context comes
// through the table handed to quil_ssig_clients_init.
#pragma once

#include "core/runtime/quil_result.h"

#include <cstdint>

#include "core/transport/sig_channel.h"
#include "core/transport/vsdp.h"

// What the negotiation reads of the session context for one connection.
struct quil_ssig_client_params {
    uint8_t session_id[8];
    uint8_t thumbprint_hash[32];
    char sni_host[256];
    char session_tag[128];  // the whole tag: the HELLO is signed with it
    char target_host[256];
    char client_session_id[128];  // a secret: the log shows only a stand-in for it
    uint32_t pri_number;
};

struct quil_ssig_client_session {
    void* context;
    quil_vsdp_session* (*vsdp)(void* context);                         // required
    void (*read_params)(void* context, quil_ssig_client_params* out);  // required
    // The MAC address of vorna.mac_addr; a failure stops the process. Null: the variable.
    int32_t (*read_mac_address)(void* context, uint8_t mac[6]);
    // The host's VERSION was accepted: UDP key scrambling off, its SPI preference and whether
    // intermediaries are on the path. May be null.
    void (*version_accepted)(void* context, uint32_t spi_preference, uint8_t mitm_present);
    // Both ends speak version 2 of the media data protocol. May be null (version 1).
    bool (*data_protocol_v2)(void* context);
    // The text of a disconnect cause for the user message. May be null.
    const char* (*cause_text)(uint32_t cause);
};

// Misuse (a second init, a missing table entry) stops the process.
void quil_ssig_clients_init(const quil_ssig_client_session* session);
void quil_ssig_clients_exit();

// The channel's sub-client creators (quil_ssig_config's connect_client and legacy_client).
void mgmt_ssig_fsm_connect_client_create(quil_ssig_chan* chan, uint32_t event);
void mgmt_ssig_fsm_legacy_client_create(quil_ssig_chan* chan, uint32_t event);

// For tests: the send and receive the sub-clients make on the channel's connection in place of
// quil_mgmt_schan_send and quil_mgmt_schan_receive, so a test can play the host without a
// connection; null restores those, as does quil_ssig_clients_exit. Set while the signalling thread
// does not run.
typedef int32_t (*quil_ssig_client_send)(scdat_handle handle, const void* data, uint32_t length);
typedef int32_t (*quil_ssig_client_receive)(scdat_handle handle, void* buffer, uint32_t capacity,
                                            uint32_t* length, uint32_t* remaining, uint32_t* more);
void quil_ssig_clients_test_set_io(quil_ssig_client_send send, quil_ssig_client_receive receive);
