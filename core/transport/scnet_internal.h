// Pieces of the TLS connection layer shared by its files.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "core/runtime/event_log.h"
#include "core/transport/cert_util.h"
#include "core/transport/scnet.h"
#include "core/transport/scnet_framing.h"
#include "core/transport/sock.h"

#define SCNET_LOG(level, code, ...) \
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_SCNET, level, code, __VA_ARGS__)

struct scnet_cblk {
    char peer_address[SCNET_TEXT_SIZE];
    char sni_host[SCNET_TEXT_SIZE];
    uint32_t family;
    uint16_t port;
    scnet_event_cback callback;
    void* user_data;
    quil_rtos_block_pool pool;
    quil_socket socket;
    BIO* bio;
    X509* peer_certificate;  // copy of the host's certificate, owned
    SSL* ssl;
    uint8_t session_id[SCNET_SESSION_ID_SIZE];
    uint8_t thumbprint_hash[SCNET_THUMBPRINT_HASH_SIZE];
    uint32_t classification;
    uint32_t state;
    scnet_cblk* self;
    scnet_framing rx;        // the unit being received
    uint32_t error_reports;  // failures reported since start-up
    bool loss_reported;      // this connection's loss is reported and its socket unwatched
    // A unit's write failed part-way: the TLS library holds the rest of its record for a
    // retry of that same write, so the stream can carry no other unit.
    bool send_broken;
    char legacy_cert_path[SCNET_TEXT_SIZE + 4];
    char legacy_key_path[SCNET_TEXT_SIZE + 4];
};

struct scnet_module {
    SSL_CTX* main_ctx = nullptr;
    SSL_CTX* legacy_ctx = nullptr;
    int cblk_index = -1;
    int store_ssl_index = -1;
    bool deny_legacy = false;
    bool has_expected_sha1 = false;
    uint8_t expected_sha1[SCNET_SHA1_SIZE] = {};
    char local_address[SCNET_TEXT_SIZE] = {};
    std::atomic<bool> open_in_progress{false};
    std::atomic<bool> abort_open{false};
    std::atomic<std::thread::id> opener;  // read by a reset from another thread
    // Resets running on a thread other than the opener's (one ending a hanging open, say). Each
    // gives the record back, idle and holding nothing, as it returns; until then no open starts
    // and the record is not judged free: the reset takes nothing of the next open's, and the
    // opener learns that the connection it opened holds the record no more.
    std::mutex foreign_reset_lock;
    std::condition_variable foreign_reset_done;
    uint32_t foreign_resets = 0;
    // The number of the latest open; it and open_in_progress change under foreign_reset_lock,
    // so a reset that names an open counts itself only while that open runs.
    uint64_t open_generation = 0;
    scnet_terminate_cback terminate = nullptr;
    std::atomic<void (*)(void*)> handshake_done_hook{nullptr};
    void* handshake_done_context = nullptr;
    std::atomic<void (*)(void*)> open_done_hook{nullptr};
    void* open_done_context = nullptr;
    std::atomic<uint32_t> failing_step{SCNET_TEST_FAIL_NOTHING};
    void* terminate_context = nullptr;
    // Guards the TLS object and socket of the connection: the select thread receives while
    // the manager thread sends, closes or publishes a new socket.
    std::mutex io;
    std::atomic<int32_t> last_socket_error{0};
    scnet_cblk cblk{};
};

scnet_module& scnet_state();
bool scnet_handle_valid(scnet_handle handle);

// A BIO that reads and writes the socket layer's handle; it never closes the socket.
BIO* scnet_socket_bio_new(quil_socket socket);

// Writes the TLS error line (and the error queue or socket error where it helps).
void scnet_log_ssl_error(int ssl_rv, const char* message, int ssl_error);
// One TLS read or write with the want-read/want-write retries; *ssl_error gets the
// library's error for a result of 0 or less.
int scnet_ssl_write(SSL* ssl, const void* data, int length, int* ssl_error);
int scnet_ssl_read(SSL* ssl, void* data, int length, int* ssl_error);

int32_t scnet_socket_cback(void* context, quil_socket socket, uint32_t event);
int32_t scnet_recv_pkt(scnet_cblk* cblk, scnet_data_buf** completed);
void scnet_release_rx(scnet_cblk* cblk);
void scnet_report(scnet_cblk* cblk, uint32_t event, scnet_data_buf* buffer);
