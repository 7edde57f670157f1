// The media transport: moves every media packet of a session between the data manager and
// one UDP socket towards the host, protecting each with AES-256-GCM when the session
// negotiated encryption.
//
// Datagram (all fields big-endian), after an optional 4-byte transport header word:
//   SPI (4) | sequence number (4) | nonce counter (8) | ciphertext of
//   [media packet, 0..3 zero bytes, pad count, 0] | 16-byte GCM tag.
// The GCM nonce is the key set's 4-byte salt followed by the 8 counter bytes; SPI and
// sequence number are the additional authenticated data.
//
// Nonce counter: seeded from the key set's salt (low word the salt, high word the salt with
// its top four bits cleared) and stepped by one per packet, modulo 2^60. A salt of zero is as
// good a seed as any other, and because a transmit state refuses to go past sequence number
// 0xFFFFFFFF, the counter takes at most 2^32 distinct consecutive values under one key: a
// nonce never repeats. Once the last sequence number has gone out the transport stops
// sending with that state and reports VGMAC_CAUSE_KEY_EXHAUSTED through the socket-error
// callback; new keys need a new state.
//
// Packets travel as descriptor chains that begin with a 34-byte emulated Ethernet and IPv4
// prefix which never goes on the wire. Times are the runtime clock's tick count (ms).
#pragma once

#include <cstdint>

#include "core/runtime/desc.h"
#include "core/runtime/quil_result.h"

enum : uint32_t {
    VGMAC_PROTOCOL_UDP = 0,
    VGMAC_PROTOCOL_TCP = 1,
    VGMAC_ALGORITHM_NONE = 0,
    VGMAC_ALGORITHM_AES_256_GCM = 1,
    VGMAC_TX_BUFFER_SIZE = 1600,
    VGMAC_RX_DATAGRAM_MAX = 1564,
    VGMAC_HEADER_SIZE = 16,
    VGMAC_TAG_SIZE = 16,
    VGMAC_WIRE_OVERHEAD = 42,  // counted per datagram on top of its bytes
    VGMAC_RX_CLASSIFICATIONS = 11,
};

// Result of the receive checks for a packet of another SPI.
enum : int32_t { VGMAC_SPI_MISMATCH = QUIL_ERR_NO_DEVICE };

// Causes handed to the socket-error callback.
enum : int32_t {
    VGMAC_CAUSE_SOCKET = 0,         // the receive loop gave up on the socket
    VGMAC_CAUSE_KEY_EXHAUSTED = 1,  // the transmit state used its last sequence number
};

struct vgmac_key_set {
    uint32_t spi;  // 31 bits
    uint32_t salt;
    uint8_t key[32];
    uint8_t extra[8];
};
static_assert(sizeof(vgmac_key_set) == 48);

struct vgmac_crypt_state {
    uint8_t key_selector;  // non-zero: key set A, zero: key set B
    vgmac_key_set a;
    vgmac_key_set b;
    uint32_t header_spi;
    uint32_t sequence;
    uint32_t nonce_high;  // top four bits always zero
    uint32_t nonce_low;
    uint8_t exhausted;  // the last sequence number has been sent
};

struct vgmac_crypt_config {
    uint32_t first_word;
    uint32_t algorithm;
    vgmac_crypt_state* tx_state;
    vgmac_crypt_state* rx_state;
    uint32_t expected_spi;  // network byte order
};

struct vgmac_classifier_stage {
    uint32_t values[8];
};

// Called on the packet thread for every accepted packet: (chain, transport header word or 0,
// receive classification, datagram length + 42). The chain then belongs to the callee.
typedef int32_t (*vgmac_rx_callback)(quil_desc* chain, uint32_t transport_word,
                                     uint32_t classification, uint32_t length);
// (argument, cause): cause VGMAC_CAUSE_SOCKET or VGMAC_CAUSE_KEY_EXHAUSTED.
typedef void (*vgmac_socket_error_callback)(void* argument, int32_t cause);

// A fresh cipher state with random keys, or null. Free it with delete_vgmac_crypt_state.
vgmac_crypt_state* new_vgmac_crypt_state();
void delete_vgmac_crypt_state(vgmac_crypt_state* state);
// Sets the nonce counter from a salt.
void vgmac_seed_nonce(vgmac_crypt_state* state, uint32_t salt);

// ---- module --------------------------------------------------------------------------
QUIL_NODISCARD int32_t quil_gmac_init(const uint8_t* mac, uint32_t second_word, uint32_t protocol,
                                      vgmac_rx_callback callback);
// A receive thread the exit cannot end within the stop grace (the packet thread held in the
// receive callback) finishes on its own; the next exit deletes it.
void quil_gmac_exit();
QUIL_NODISCARD int32_t quil_vgmac_open();
QUIL_NODISCARD int32_t quil_vgmac_close();
// Once it returns, the cipher states configured before are out of use (see the release).
QUIL_NODISCARD int32_t quil_gmac_crypt_config(const vgmac_crypt_config* config);
// Takes the configured cipher states out of use, so that their owner may delete them: nothing
// is protected or accepted as protected until the next configuration, and a receive pass that
// was decrypting with them has ended when this returns. -503 when not initialised.
QUIL_NODISCARD int32_t quil_gmac_crypt_release();
QUIL_NODISCARD int32_t quil_gmac_enable_rx(uint8_t enable);
QUIL_NODISCARD int32_t quil_gmac_enable_tx(uint8_t enable);
QUIL_NODISCARD int32_t quil_gmac_set_mac_address(const uint8_t* mac);
QUIL_NODISCARD int32_t quil_gmac_get_mac_address(uint8_t* mac);
QUIL_NODISCARD int32_t quil_gmac_enable_transport_header(uint8_t enable);
QUIL_NODISCARD int32_t quil_gmac_classifier_stage0_config(const vgmac_classifier_stage* stage);
QUIL_NODISCARD int32_t quil_gmac_classifier_stage1_config(const vgmac_classifier_stage* stage);
QUIL_NODISCARD int32_t quil_gmac_classifier_stage2_config(const vgmac_classifier_stage* stage);
// Rates in bytes per millisecond: short-term (20 ms of burst) and long-term (60 ms of burst).
QUIL_NODISCARD int32_t quil_vgmac_set_tx_rate(uint32_t short_term, uint32_t long_term);
// Sends one media packet; *bytes receives the bytes put on the wire plus 42 per datagram.
// Inside the caller's transmit batch the datagram is built (copied, encrypted, its sequence
// number taken) and queued: *bytes is then what it will put on the wire plus 42, and its
// send's failure is reported by quil_vgmac_tx_batch_end. The chain stays the caller's.
QUIL_NODISCARD int32_t quil_vgmac_encrypt_and_send(quil_desc* chain, uint32_t transport_word,
                                                   uint32_t* bytes);
// Transmit batches (UDP): between begin and end, the calling thread's datagrams are queued
// and sent together with one system call: when 32 are queued, before pacing holds the sender
// back, before the socket closes or is pointed at another peer, before a send of another
// thread, and at the end. Call end before the thread waits for more work, so that no datagram
// sits unsent. QUIL_ERR_BUSY when another thread's batch is open (its sends then go at once).
QUIL_NODISCARD int32_t quil_vgmac_tx_batch_begin();
// Sends what is queued and closes the batch. QUIL_ERR_FAILURE when datagrams queued in it
// could not be sent (each logged); *unsent (may be null) receives their number. QUIL_ERR_BUSY,
// the batch left open, when another thread opened it.
QUIL_NODISCARD int32_t quil_vgmac_tx_batch_end(uint32_t* unsent);
void quil_vgmac_log_stats(uint64_t received, uint64_t lost_rx, uint64_t unused, uint64_t sent,
                          uint64_t lost_tx);
void quil_vgmac_log_session_stats(uint64_t seconds, uint64_t received, uint64_t lost_rx,
                                  uint64_t unused, uint64_t sent, uint64_t lost_tx);
QUIL_NODISCARD int32_t quil_vgmac_get_tcp_rate_estimate(uint32_t* rate);
void quil_vgmac_set_rx_idle_delay(uint32_t milliseconds);

// ---- media socket --------------------------------------------------------------------
// `family` is the peer's (QUIL_AF_INET or QUIL_AF_INET6). Without the address-given setting
// the socket binds the wildcard address, of the peer's family when `local_address` is one
// address.
QUIL_NODISCARD int32_t quil_vgmac_open_vorna_sock(uint16_t base_port, uint16_t range,
                                                  uint16_t* port_used, int32_t family,
                                                  const char* local_address,
                                                  vgmac_socket_error_callback callback,
                                                  void* argument);
QUIL_NODISCARD int32_t quil_vgmac_connect_vorna_sock(uint16_t peer_port, int32_t family,
                                                     const char* peer_address);
QUIL_NODISCARD int32_t quil_vgmac_close_vorna_sock();
QUIL_NODISCARD int32_t quil_vgmac_select_interface_for_peer(const char* peer_address);
QUIL_NODISCARD int32_t quil_vgmac_select_interface(int32_t family);
