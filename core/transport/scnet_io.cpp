// The TLS layer's stream: the socket BIO, TLS reads and writes, the receive framing on the
// select thread and sending on the manager thread.
#include <openssl/err.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>

#include "core/runtime/mgmt_env.h"
#include "core/runtime/rtos.h"
#include "core/runtime/rtos_clock.h"
#include "core/runtime/secure_wipe.h"
#include "core/transport/scnet_internal.h"

namespace {

constexpr uint64_t kRetryLimitMs = 5000;
constexpr int kErrorQueueStopReason = 174;
constexpr size_t kErrorTextSize = 256;

const char* sslErrorName(int error) {
    static const char* const kNames[] = {
        "SSL_ERROR_NONE",
        "SSL_ERROR_SSL",
        "SSL_ERROR_WANT_READ",
        "SSL_ERROR_WANT_WRITE",
        "SSL_ERROR_WANT_X509_LOOKUP",
        "SSL_ERROR_SYSCALL",
        "SSL_ERROR_ZERO_RETURN",
        "SSL_ERROR_WANT_CONNECT",
        "SSL_ERROR_WANT_ACCEPT",
    };
    return error >= 0 && error < static_cast<int>(std::size(kNames)) ? kNames[error]
                                                                     : "Unknown SSL error";
}

// ---- a BIO over the socket layer's handle -------------------------------------------------

quil_socket bioSocket(BIO* bio) {
    return static_cast<quil_socket>(reinterpret_cast<uintptr_t>(BIO_get_data(bio)));
}

int bioResult(BIO* bio, int32_t rc, int32_t count, bool writing) {
    if (rc == 0) return count;
    if (rc == QUIL_WSAEWOULDBLOCK) {
        writing ? BIO_set_retry_write(bio) : BIO_set_retry_read(bio);
    } else {
        scnet_state().last_socket_error = rc;
    }
    return -1;
}

int bioWrite(BIO* bio, const char* data, int length) {
    BIO_clear_retry_flags(bio);
    int32_t sent = 0;
    int32_t rc = quil_sock_send(bioSocket(bio), data, length, 0, &sent);
    return bioResult(bio, rc, sent, true);
}

int bioRead(BIO* bio, char* data, int length) {
    BIO_clear_retry_flags(bio);
    int32_t received = 0;
    int32_t rc = quil_sock_recv(bioSocket(bio), data, length, 0, &received);
    return bioResult(bio, rc, received, false);
}

long bioCtrl(BIO*, int command, long, void*) {
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int bioCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD* newSocketBioMethod() {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vorna socket");
    if (m == nullptr) return nullptr;
    if (BIO_meth_set_write(m, bioWrite) != 1 || BIO_meth_set_read(m, bioRead) != 1 ||
        BIO_meth_set_ctrl(m, bioCtrl) != 1 || BIO_meth_set_create(m, bioCreate) != 1) {
        BIO_meth_free(m);
        return nullptr;
    }
    return m;
}

// Freed with the library's static data: an application may load and unload the library
// many times, and each load makes its own. Held at namespace scope, so destroyed after the
// client holder made at the first init: a client the application left running is stopped at
// the process's end, and its connections still use the method until then. Null when it cannot
// be made (no memory), which fails the open; a later open tries again.
std::mutex gMethodMade;
std::unique_ptr<BIO_METHOD, decltype(&BIO_meth_free)> gMethod(nullptr, &BIO_meth_free);

const BIO_METHOD* socketBioMethod() {
    std::lock_guard<std::mutex> lock(gMethodMade);
    if (!gMethod) gMethod.reset(newSocketBioMethod());
    return gMethod.get();
}

// Waits (at most `limit`) until the socket can go on with what the TLS library wants; 0, or
// the socket layer's failure when the socket cannot be waited for.
int32_t waitForSocket(SSL* ssl, int error, std::chrono::milliseconds limit) {
    quil_socket socket = bioSocket(SSL_get_rbio(ssl));
    quil_fd_set set{1, {socket}};
    int32_t ready = 0;
    int32_t timeout = static_cast<int32_t>(std::min<int64_t>(limit.count(), 50));
    return quil_sock_select(0, error == SSL_ERROR_WANT_READ ? &set : nullptr,
                            error == SSL_ERROR_WANT_WRITE ? &set : nullptr, nullptr, timeout,
                            &ready);
}

// ---- receiving ----------------------------------------------------------------------------

// The framing's read function over the connection's TLS object.
int readTls(void* context, uint8_t* to, int length, scnet_rx_state state) {
    static const char* const kReadWhat[] = {"", "scnet_recv_pkt: SSL_read (header)",
                                            "scnet_recv_pkt: SSL_read (http)",
                                            "scnet_recv_pkt: SSL_read (payload)"};
    auto* cblk = static_cast<scnet_cblk*>(context);
    int error = 0;
    int rv = scnet_ssl_read(cblk->ssl, to, length, &error);
    if (rv > 0) return rv;
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
        return 0;  // the rest comes later
    scnet_log_ssl_error(
        rv, kReadWhat[state < std::size(kReadWhat) ? static_cast<size_t>(state) : 0], error);
    return -1;
}

void onSocketOpened(scnet_cblk* cblk) {
    scnet_module& m = scnet_state();
    cblk->state = SCNET_STATE_OPEN;
    cblk->loss_reported = false;
    scnet_release_rx(cblk);
    int32_t rc = quil_sock_unregister_cback_by_event(cblk->socket, QUIL_SOCK_EVENT_WRITE);
    if (rc != 0) {
        SCNET_LOG(QUIL_EVENT_LEVEL_ERROR, rc, "(%s): quil_sock_unregister_cback_by_event failed!",
                  "scnet_socket_cback");
    }
    char local[256] = {};
    uint16_t local_port = 0;
    if (quil_sock_getsockname(cblk->socket, local, &local_port) == 0) {
        std::memcpy(m.local_address, local, sizeof m.local_address);
        m.local_address[sizeof m.local_address - 1] = '\0';
        rc = quil_mgmt_env_set_string_by_name("vorna.ip_address", 1, m.local_address);
        if (rc != QUIL_OK) {
            SCNET_LOG(QUIL_EVENT_LEVEL_ERROR, rc, "(%s): Failed to set vorna.ip_address to %s",
                      "scnet_socket_cback", m.local_address);
        }
    }
    scnet_report(cblk, SCNET_EVENT_OPEN, nullptr);
}

void onSocketReadable(scnet_cblk* cblk) {
    for (;;) {
        scnet_data_buf* completed = nullptr;
        if (scnet_recv_pkt(cblk, &completed) != 0) {
            // Every connection's socket goes unwatched at its first failure: a closed stream
            // stays readable, and a watched one would be read and reported lost again and
            // again until the manager resets the connection.
            if (!cblk->loss_reported) {
                cblk->loss_reported = true;
                int32_t rc = quil_sock_unregister_cback(cblk->socket);
                if (rc != 0) {
                    SCNET_LOG(QUIL_EVENT_LEVEL_ERROR, rc,
                              "(%s): quil_sock_unregister_cback failed!", "scnet_socket_cback");
                }
            }
            scnet_release_rx(cblk);
            scnet_report(cblk, SCNET_EVENT_LOST, nullptr);
            ++cblk->error_reports;
            return;
        }
        if (completed != nullptr) scnet_report(cblk, SCNET_EVENT_RX_DATA, completed);
        bool more = scnet_framing_has_carry(&cblk->rx) ||
                    (cblk->ssl != nullptr && SSL_pending(cblk->ssl) > 0);
        if (!more) return;
    }
}

}  // namespace

uint32_t scnet_apdu_length(const scnet_data_buf* buffer) {
    const uint8_t* b = buffer->apdu_length;
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

void scnet_set_apdu_length(scnet_data_buf* buffer, uint32_t length) {
    buffer->apdu_length[0] = static_cast<uint8_t>(length >> 24);
    buffer->apdu_length[1] = static_cast<uint8_t>(length >> 16);
    buffer->apdu_length[2] = static_cast<uint8_t>(length >> 8);
    buffer->apdu_length[3] = static_cast<uint8_t>(length);
}

int32_t scnet_release_unit(quil_rtos_block_pool pool, scnet_data_buf* buffer) {
    if (buffer == nullptr) return QUIL_OK;
    quil_secure_wipe(buffer, SCNET_UNIT_SIZE);
    return quil_rtos_block_pool_put(pool, buffer);
}

BIO* scnet_socket_bio_new(quil_socket socket) {
    if (scnet_test_fails(SCNET_TEST_FAIL_BIO_NEW)) return nullptr;
    const BIO_METHOD* method =
        scnet_test_fails(SCNET_TEST_FAIL_BIO_METHOD) ? nullptr : socketBioMethod();
    if (method == nullptr) return nullptr;
    BIO* bio = BIO_new(method);
    if (bio != nullptr) BIO_set_data(bio, reinterpret_cast<void*>(static_cast<uintptr_t>(socket)));
    return bio;
}

void scnet_log_ssl_error(int ssl_rv, const char* message, int ssl_error) {
    if (message == nullptr) message = "No message given";
    int32_t code =
        ssl_error == SSL_ERROR_NONE || ssl_error == SSL_ERROR_ZERO_RETURN ? 0 : QUIL_ERR_FAILURE;
    SCNET_LOG(QUIL_EVENT_LEVEL_DEBUG, code, "%s: ssl_rv=%d, rv=%d (%s)", message, ssl_rv, ssl_error,
              sslErrorName(ssl_error));
    if (ssl_error == SSL_ERROR_SSL || ssl_error == SSL_ERROR_SYSCALL) {
        while (unsigned long error = ERR_get_error()) {
            char text[kErrorTextSize];
            ERR_error_string_n(error, text, sizeof text);
            SCNET_LOG(QUIL_EVENT_LEVEL_DEBUG, QUIL_ERR_FAILURE, "SSL Error Queue: err=%d (%s)",
                      static_cast<int>(error), text);
            if (ERR_GET_REASON(error) == kErrorQueueStopReason) break;
        }
    }
    if (ssl_error == SSL_ERROR_SYSCALL) {
        int32_t last = scnet_state().last_socket_error.load();
        SCNET_LOG(QUIL_EVENT_LEVEL_DEBUG, QUIL_ERR_FAILURE, "Last socket error - %s (%dL)!",
                  quil_sock_error_name(last), last);
    }
}

int scnet_ssl_write(SSL* ssl, const void* data, int length, int* ssl_error) {
    std::optional<uint64_t> until;  // on the runtime's clock
    for (;;) {
        ERR_clear_error();
        int rv = SSL_write(ssl, data, length);
        if (rv > 0) return rv;
        *ssl_error = SSL_get_error(ssl, rv);
        if (*ssl_error != SSL_ERROR_WANT_READ && *ssl_error != SSL_ERROR_WANT_WRITE) return rv;
        SCNET_LOG(QUIL_EVENT_LEVEL_DEBUG, rv,
                  "SSL_ERROR_WANT_READ or SSL_ERROR_WANT_WRITE while writing");
        const uint64_t now = quil_rtos_clock_get_ms();
        if (!until) until = now + kRetryLimitMs;
        if (now >= *until) return rv;
        int32_t waited = waitForSocket(ssl, *ssl_error, std::chrono::milliseconds(*until - now));
        if (waited != 0) {
            // Retrying could not wait for the socket: the write fails as at the time limit.
            SCNET_LOG(QUIL_EVENT_LEVEL_DEBUG, waited, "(%s): quil_sock_select failed: %d - %s!",
                      "scnet_ssl_write", waited, quil_sock_error_name(waited));
            return rv;
        }
    }
}

// On the select thread a read that has to wait is not repeated: the next readable event
// resumes the unit, so a TLS record that carries no data (a session ticket) cannot stall
// every other socket.
int scnet_ssl_read(SSL* ssl, void* data, int length, int* ssl_error) {
    ERR_clear_error();
    int rv = SSL_read(ssl, data, length);
    if (rv > 0) return rv;
    *ssl_error = SSL_get_error(ssl, rv);
    if (*ssl_error == SSL_ERROR_WANT_READ || *ssl_error == SSL_ERROR_WANT_WRITE) {
        SCNET_LOG(QUIL_EVENT_LEVEL_DEBUG, rv,
                  "SSL_ERROR_WANT_READ or SSL_ERROR_WANT_WRITE while reading");
    }
    return rv;
}

void scnet_release_rx(scnet_cblk* cblk) {
    scnet_framing_reset(&cblk->rx, cblk->pool);
}

int32_t scnet_recv_pkt(scnet_cblk* cblk, scnet_data_buf** completed) {
    *completed = nullptr;
    if (cblk->ssl == nullptr) {
        SCNET_LOG(QUIL_EVENT_LEVEL_CRITICAL, QUIL_ERR_FAILURE,
                  "(%s): Cannot receive data from an SSL connection that was not initialized or "
                  "was closed down!",
                  "scnet_recv_pkt");
        return QUIL_ERR_FAILURE;
    }
    return scnet_framing_step(&cblk->rx, cblk->pool, readTls, cblk, completed);
}

int32_t scnet_socket_cback(void* context, quil_socket socket, uint32_t) {
    auto* cblk = static_cast<scnet_cblk*>(context);
    std::lock_guard<std::mutex> lock(scnet_state().io);
    // A dispatch that started before a close may still name the old socket; the record may
    // already carry the next connection's, which must not be taken for this one.
    if (socket != cblk->socket) {
        SCNET_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, "(%s): event of a closed socket ignored",
                  "scnet_socket_cback");
        return 0;
    }
    switch (cblk->state) {
        case SCNET_STATE_OPENING:
            onSocketOpened(cblk);
            break;
        case SCNET_STATE_OPEN:
            onSocketReadable(cblk);
            break;
        default:
            mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_CERTIFICATE, QUIL_EVENT_LEVEL_ERROR,
                                    QUIL_ERR_NOT_INIT, "%s: default %d", "scnet_socket_cback",
                                    static_cast<int>(cblk->state));
            scnet_report(cblk, SCNET_EVENT_UNEXPECTED_STATE, nullptr);
            break;
    }
    return 0;
}

int32_t scnet_send_pkt(scnet_handle handle, scnet_data_buf* buffer) {
    if (!scnet_handle_valid(handle) || buffer == nullptr) return QUIL_ERR_INVALID_ARG;
    scnet_cblk* cblk = handle;
    std::lock_guard<std::mutex> lock(scnet_state().io);
    if (cblk->state != SCNET_STATE_OPEN) return QUIL_ERR_NOT_INIT;
    if (cblk->ssl == nullptr) {
        SCNET_LOG(QUIL_EVENT_LEVEL_CRITICAL, QUIL_ERR_FAILURE,
                  "(%s): Cannot send data through an SSL connection that was not initialized or "
                  "was closed down!",
                  "scnet_send_pkt");
        return QUIL_ERR_NOT_INIT;
    }
    if (cblk->send_broken) {
        SCNET_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                  "(%s): An earlier unit was sent only in part; the connection sends no more",
                  "scnet_send_pkt");
        return QUIL_ERR_FAILURE;
    }
    const uint8_t* unit = scnet_unit_bytes(buffer);
    uint32_t length = 0;
    if (std::memcmp(unit, "\0\0\0\0", 4) == 0) {
        uint32_t apdu = scnet_apdu_length(buffer);
        if (apdu > SCNET_MAX_APDU) return QUIL_ERR_FAILURE;  // never read past the buffer
        length = SCNET_FRAME_HEADER + apdu;
    } else if (std::memcmp(unit, "HTTP", 4) == 0 || std::memcmp(unit, "POST", 4) == 0) {
        length =
            static_cast<uint32_t>(strnlen(reinterpret_cast<const char*>(unit), SCNET_UNIT_SIZE));
    } else {
        SCNET_LOG(
            QUIL_EVENT_LEVEL_CRITICAL, QUIL_ERR_FAILURE,
            "(%s): Cannot send data that is neigher XML-in-HTTP or SSIG-APDUs: %02x %02x %02x %02x",
            "scnet_send_pkt", unit[0], unit[1], unit[2], unit[3]);
        return QUIL_ERR_FAILURE;
    }
    uint32_t written = std::min(buffer->read_offset, length);
    while (written < length) {
        int error = 0;
        int rv =
            scnet_ssl_write(cblk->ssl, unit + written, static_cast<int>(length - written), &error);
        if (rv <= 0) {
            scnet_log_ssl_error(rv, "scnet_send_pkt: SSL_write", error);
            cblk->send_broken = true;
            return QUIL_ERR_FAILURE;
        }
        SCNET_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, "(%s): sent %d bytes of a %d byte pkt",
                  "scnet_send_pkt", rv, static_cast<int>(length));
        written += static_cast<uint32_t>(rv);
    }
    SCNET_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, "(%s): finished sending a %d byte pkt", "scnet_send_pkt",
              static_cast<int>(length));
    // The unit is sent: a buffer the pool does not take back is only logged.
    if (scnet_release_unit(cblk->pool, buffer) != QUIL_OK) {
        SCNET_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                  "(%s): Failed to return a buffer to the pool", "scnet_send_pkt");
    }
    return 0;
}
