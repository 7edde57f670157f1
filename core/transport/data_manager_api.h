// The process-wide data manager: start-up and exit, the connection operations the session
// manager calls, configuration changes, and the statistics and auxiliary operations.
//
// What the data manager needs of the session context comes through the table handed to
// quil_mgmt_vorna_data_set_session (core/transport does not know the session's own types).
#pragma once

#include <cstdint>

#include "core/transport/data_manager.h"
#include "core/transport/data_manager_conn.h"
#include "core/transport/data_manager_stats.h"
#include "core/transport/vsdp.h"

struct quil_mgmt_vorna_data_session {
    void* context;
    // The session description record whose local offer the preparation fills and whose
    // negotiated and peer contexts the open reads. Required for prep_connection and open.
    quil_vsdp_session* (*vsdp)(void* context);
    // The session context's lock around those accesses; may be null.
    void (*lock)(void* context);
    void (*unlock)(void* context);
    // The negotiated capabilities that decide which media channels run; may be null (none).
    void (*read_capabilities)(void* context, vorna_media_capabilities* caps);
    // Sets a performance-monitor counter; may be null.
    void (*perf_counter)(void* context, int32_t category, int32_t counter, uint64_t value);
    // Resets the legacy audio compression state; may be null.
    void (*audio_reset)(void* context);
};
// Keeps a copy of the table (null: none). Call before quil_mgmt_vorna_data_init.
void quil_mgmt_vorna_data_set_session(const quil_mgmt_vorna_data_session* session);

// ---- life cycle --------------------------------------------------------------------------
// Starts the media transport, the packet layer with its threads, the state machine and the
// statistics timer. QUIL_ERR_NOT_INIT when already initialised.
QUIL_NODISCARD int32_t quil_mgmt_vorna_data_init();
// Safe at any point the start-up reached; joins every thread it started.
void quil_mgmt_vorna_data_exit();
// Port overrides written to vorna.udpport and vorna.udpport_range by the next init.
void quil_mgmt_vorna_data_set_udp_port(uint16_t port, uint16_t range);
// The configuration store's change callback.
void mgmt_vorna_data_env_cback(void* context, uint32_t event, const uint32_t* argument);
// The state machine of the process-wide data manager, or null before init.
vorna_data_conn* quil_mgmt_vorna_data_conn();

// ---- connection --------------------------------------------------------------------------
QUIL_NODISCARD int32_t quil_mgmt_vorna_data_register_session_cback(
    quil_mgmt_vorna_data_session_cback callback, void* argument);
// Prepares a connection to the peer address text: resets the packet layer, opens the media
// socket, draws new cipher states and fills the local offer. session_tag: 32 bytes.
QUIL_NODISCARD int32_t quil_mgmt_vorna_data_prep_connection(const char* peer_address,
                                                            uint8_t reopen,
                                                            const uint8_t* session_tag);
// Opens the connection after the session description has been negotiated.
QUIL_NODISCARD int32_t quil_mgmt_vorna_data_open(quil_mgmt_vorna_data_session_cback callback,
                                                 void* argument);
QUIL_NODISCARD int32_t quil_mgmt_vorna_data_activate();
QUIL_NODISCARD int32_t quil_mgmt_vorna_data_deactivate();
QUIL_NODISCARD int32_t quil_mgmt_vorna_data_reset(uint32_t cause);
QUIL_NODISCARD int32_t quil_mgmt_vorna_data_end_session();
QUIL_NODISCARD int32_t quil_mgmt_vorna_data_notify_peer();
QUIL_NODISCARD int32_t quil_mgmt_vorna_data_send_app_packet(uint32_t channel, uint32_t type,
                                                            uint32_t value);
// The media payload for an MTU: M - 79 less its remainder mod 16 less 4 (remainder above 12)
// or 20, rounded down to a multiple of 4 (1200 gives 1100, 1500 gives 1404), kept within
// VORNA_DATA_PAYLOAD_MIN..VORNA_DATA_PAYLOAD_MAX (logged when it was not).
uint32_t vorna_data_payload_for_mtu(uint32_t mtu);

// ---- statistics --------------------------------------------------------------------------
QUIL_NODISCARD int32_t quil_mgmt_vorna_data_register_api_statistics_cback(
    vorna_data_api_stats_cback callback, void* argument);
QUIL_NODISCARD int32_t quil_mgmt_vorna_data_register_rtt_cback(vorna_data_stat_sink callback,
                                                               uint32_t argument);
QUIL_NODISCARD int32_t quil_mgmt_vorna_data_register_bytes_received_cback(
    vorna_data_stat_sink callback, uint32_t argument);
// The sink of the packets lost over all channels.
QUIL_NODISCARD int32_t quil_mgmt_vorna_data_register_pkt_loss_cback(vorna_data_stat_sink callback,
                                                                    uint32_t argument);
// The sink of the packets received over all channels (logged under the same name).
QUIL_NODISCARD int32_t
quil_mgmt_vorna_data_register_pkt_received_cback(vorna_data_stat_sink callback, uint32_t argument);
// From now until the next init the API statistics callback is no longer called.
QUIL_NODISCARD int32_t quil_mgmt_vorna_data_suppress_api_stats();
// The session is being torn down: the API statistics callback is suppressed as above, so the
// application hears no more figures of a session that is ending. Logged and ignored before
// init.
void quil_mgmt_vorna_data_set_session_teardown();
QUIL_NODISCARD int32_t quil_mgmt_vorna_data_get_api_stats(vorna_data_api_stats* stats);
QUIL_NODISCARD int32_t quil_mgmt_vorna_data_get_stats(vorna_data_stats* stats);
QUIL_NODISCARD int32_t quil_mgmt_vorna_data_get_totals(vorna_data_totals* totals);
QUIL_NODISCARD int32_t quil_mgmt_vorna_data_set_totals(const vorna_data_totals* totals);
QUIL_NODISCARD int32_t quil_mgmt_vorna_data_get_channel_stats(vorna_data_channel_stats* stats,
                                                              uint32_t channel);
// The last round-trip time (ms) when `which` is non-zero, else the smoothed one.
uint32_t quil_mgmt_vorna_data_get_rtt(uint32_t which);
QUIL_NODISCARD int32_t quil_vorna_data_get_connection_quality(uint32_t* quality);
// The one-second statistics update: performance-monitor counters of the session.
void vorna_data_stats_update();

// ---- auxiliary ---------------------------------------------------------------------------
void quil_mgmt_vorna_data_set_external_aes_spi(uint32_t spi);
void quil_mgmt_vorna_data_set_external_udp_address(const char* address);
void quil_mgmt_vorna_data_set_external_udp_port(uint16_t port);
// The externally visible address (copied into `address`, `size` bytes) and port, with the
// port's presence flag, as last stored.
void quil_mgmt_vorna_data_get_external_udp(char* address, uint32_t size, uint16_t* port,
                                           uint8_t* port_present);
QUIL_NODISCARD int32_t quil_mgmt_vorna_data_force_ping_timeout();
QUIL_NODISCARD int32_t quil_mgmt_vorna_data_send_magic_packet(const uint8_t mac[6],
                                                              const char* address);
