// The receive side of the media transport: "Vorna-VGMACRx" receives datagrams into large
// descriptors and queues them; "Vorna-VGMACPktProcr" authenticates, decrypts, checks and
// classifies each one and hands it to the receive callback.
#include <openssl/evp.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "core/runtime/event_log.h"
#include "core/runtime/rtos_clock.h"
#include "core/runtime/rtos_thread_names.h"
#include "core/runtime/secure_wipe.h"
#include "core/transport/media_transport_internal.h"

namespace {

constexpr uint32_t kWindowBehind = 1024;  // packets this far behind the highest still pass
constexpr uint32_t kMaxPad = 3;
constexpr int32_t kUnknownClassification = 0;
constexpr int32_t kWsaNetReset = 10052;
// Marks, in a received descriptor's length field, a datagram whose sender was found to be the
// peer: one taken while the protection was on was not checked.
constexpr uint16_t kSenderChecked = 0x8000;
static_assert(VGMAC_RX_DATAGRAM_MAX < kSenderChecked);

std::atomic<uint8_t> g_run{0};
std::atomic<uint32_t> g_rx_idle_delay_ms{500};
std::atomic<uint32_t> g_interrupted{0};
std::atomic<vgmac_cipher_update_fn> g_decrypt_update{nullptr};
std::atomic<vgmac_recvfrom_fn> g_recvfrom{nullptr};
vgmac_queue g_result_stage{};
vgmac_queue g_desc_stage{};

uint32_t get32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

struct vgmac_rx_result {
    uint32_t spi;
    uint32_t seq;
    uint32_t length;
    uint8_t authenticated;
    uint8_t* data;
};

using DecryptContext = vgmac_gcm_context<EVP_DecryptInit_ex>;

void freeChain(quil_desc* d) {
    (void)quil_desc_put(d);  // a descriptor of ours goes back; the pool checks the rest
}

void freeDescriptorStage() {
    quil_desc* d = nullptr;
    while (vgmac_queue_get(&g_desc_stage, &d) == QUIL_OK) freeChain(d);
}

void storeWord(quil_desc* d, uint32_t word) {
    std::memcpy(d->user_area + VGMAC_DESC_WORD_OFFSET, &word, sizeof word);
}

uint32_t storedWord(const quil_desc* d) {
    uint32_t word = 0;
    std::memcpy(&word, d->user_area + VGMAC_DESC_WORD_OFFSET, sizeof word);
    return word;
}

void storeReceiveTime(quil_desc* d) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t ns = static_cast<uint64_t>(now.tv_sec) * 1000000000u + now.tv_nsec;
    std::memcpy(d->user_area + VGMAC_DESC_TIME_OFFSET, &ns, sizeof ns);
}

}  // namespace

// ---- stage rings ------------------------------------------------------------------------

void vgmac_queue_init(vgmac_queue* queue, uint32_t element_size, int32_t capacity) {
    if (queue == nullptr || capacity <= 0)
        quil_assert(QUIL_EVENT_LEVEL_CRITICAL, "Queue_init", __LINE__);
    queue->storage = static_cast<uint8_t*>(calloc(static_cast<size_t>(capacity), element_size));
    if (queue->storage == nullptr) quil_assert(QUIL_EVENT_LEVEL_CRITICAL, "Queue_init", __LINE__);
    queue->head = -1;
    queue->tail = 0;
    queue->capacity = capacity;
    queue->element_size = element_size;
}

void vgmac_queue_destroy(vgmac_queue* queue) {
    free(queue->storage);
    *queue = {};
}

int32_t vgmac_queue_put(vgmac_queue* queue, const void* element) {
    if (queue == nullptr || element == nullptr) {
        quil_assert(QUIL_EVENT_LEVEL_CRITICAL, "Queue_put", __LINE__);
    }
    if (queue->tail == queue->head) return QUIL_ERR_FAILURE;
    std::memcpy(queue->storage + static_cast<size_t>(queue->tail) * queue->element_size, element,
                queue->element_size);
    if (queue->head == -1) queue->head = queue->tail;
    queue->tail = (queue->tail + 1) % queue->capacity;
    return QUIL_OK;
}

int32_t vgmac_queue_get(vgmac_queue* queue, void* element) {
    if (queue == nullptr || element == nullptr) {
        quil_assert(QUIL_EVENT_LEVEL_CRITICAL, "Queue_get", __LINE__);
    }
    if (queue->head == -1) return QUIL_ERR_POOL_EMPTY;
    std::memcpy(element, queue->storage + static_cast<size_t>(queue->head) * queue->element_size,
                queue->element_size);
    queue->head = (queue->head + 1) % queue->capacity;
    if (queue->head == queue->tail) queue->head = -1;
    return QUIL_OK;
}

int32_t vgmac_queue_size(const vgmac_queue* queue) {
    if (queue->head == -1) return 0;
    if (queue->head == queue->tail) return queue->capacity;
    return (queue->tail - queue->head + queue->capacity) % queue->capacity;
}

// ---- decryption and checks -----------------------------------------------------------------

void vgmac_test_set_decrypt_update(vgmac_cipher_update_fn update) {
    g_decrypt_update = update;
}

void vgmac_test_set_recvfrom(vgmac_recvfrom_fn receive) {
    g_recvfrom = receive;
}

uint8_t vgmac_decrypt_packet(const vgmac_crypt_state* state, uint8_t* packet, uint32_t* length) {
    thread_local DecryptContext context;
    const uint32_t total = *length;
    if (state == nullptr || reinterpret_cast<uintptr_t>(packet) % 4 != 0 || total % 16 != 0 ||
        total < VGMAC_HEADER_SIZE + VGMAC_TAG_SIZE) {
        return 0;
    }
    const vgmac_key_set& keys = state->key_selector != 0 ? state->a : state->b;
    uint8_t nonce[12];
    nonce[0] = static_cast<uint8_t>(keys.salt >> 24);
    nonce[1] = static_cast<uint8_t>(keys.salt >> 16);
    nonce[2] = static_cast<uint8_t>(keys.salt >> 8);
    nonce[3] = static_cast<uint8_t>(keys.salt);
    std::memcpy(nonce + 4, packet + 8, 8);
    uint8_t aad[8];
    std::memcpy(aad, packet, sizeof aad);
    uint8_t tag[VGMAC_TAG_SIZE];
    const uint32_t body = total - VGMAC_HEADER_SIZE - VGMAC_TAG_SIZE;
    std::memcpy(tag, packet + VGMAC_HEADER_SIZE + body, sizeof tag);
    int produced = 0;
    int final_bytes = 0;
    const vgmac_cipher_update_fn test_update = g_decrypt_update.load();
    const vgmac_cipher_update_fn update = test_update != nullptr ? test_update : &EVP_DecryptUpdate;
    // Decrypted where it lies: OpenSSL takes an output that is the input or apart from it, not
    // one that overlaps it in part, as the packet's start would. Then moved over the header.
    uint8_t* text = packet + VGMAC_HEADER_SIZE;
    const bool ok =
        context.prepare(keys.key) &&
        EVP_DecryptInit_ex(context.ctx, nullptr, nullptr, nullptr, nonce) == 1 &&
        update(context.ctx, nullptr, &produced, aad, sizeof aad) == 1 &&
        update(context.ctx, text, &produced, text, static_cast<int>(body)) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.ctx, EVP_CTRL_GCM_SET_TAG, VGMAC_TAG_SIZE, tag) == 1 &&
        EVP_DecryptFinal_ex(context.ctx, text + produced, &final_bytes) == 1;
    if (!ok) return 0;
    std::memmove(packet, text, body);
    *length = total - VGMAC_HEADER_SIZE - VGMAC_TAG_SIZE;
    return 1;
}

uint32_t vgmac_rx_classification(uint8_t channel) {
    switch (channel) {
        case 2:
            return 3;
        case 4:
        case 5:
            return 1;
        case 6:
            return 6;
        case 7:
            return 9;
        case 8:
            return 0;
        case 9:
            return 5;
        case 10:
            return 4;
        case 11:
            return 10;
        case 12:
            return 2;
        case 13:
            return 7;
        case 16:
            return 8;
        default:
            VGMAC_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                      "quil_vgmac_fsm thread_entry: Unknown media channel: %d!", channel);
            return kUnknownClassification;
    }
}

namespace {

// Whether seq lies ahead of the highest number received, in serial-number order: a host's
// number wraps at 2^32, and those after the wrap are ahead of the ones before it. A window
// just configured (0) has every number ahead, whatever number the host goes on from.
bool aheadOfWindow(uint32_t seq, uint32_t highest) {
    return highest == 0 ? seq != 0 : static_cast<int32_t>(seq - highest) > 0;
}

int32_t checkProtected(vgmac_cblk& cb, const uint8_t* data, uint32_t seq, uint32_t spi,
                       uint32_t* length) {
    // The configured SPI is kept in network byte order: its bytes in memory are big-endian.
    uint8_t spi_bytes[4];
    const uint32_t configured = cb.expected_spi.load();
    std::memcpy(spi_bytes, &configured, sizeof spi_bytes);
    const uint32_t expected = get32(spi_bytes);
    if (spi != expected) {
        if (cb.spi_mismatch_reported.exchange(1) == 0) {
            VGMAC_LOG(QUIL_EVENT_LEVEL_ERROR, VGMAC_SPI_MISMATCH,
                      "classify_decrypted_packets: spi mismatch => packet spi(0x%04x) vs expected "
                      "spi(0x%04x)",
                      spi, expected);
        }
        return VGMAC_SPI_MISMATCH;
    }
    // Raised by compare-exchange only. The packet thread checks under its pass, which a
    // configuration's reset waits for: the reset never lands within a check.
    uint32_t highest = cb.highest_rx_seq.load();
    vgmac_test_reached(VGMAC_TEST_WINDOW_READ);
    while (aheadOfWindow(seq, highest) && !cb.highest_rx_seq.compare_exchange_weak(highest, seq)) {
    }
    if (aheadOfWindow(seq, highest)) highest = seq;
    if (highest - seq > kWindowBehind) {  // how far behind, across the wrap too
        if (cb.negative_seq_reported.exchange(1) == 0) {
            VGMAC_LOG(
                QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                "Negative sequence number detected. packet_sequence_number(%d), highest received "
                "sequence number(%d).",
                seq, highest);
        }
        VGMAC_LOG(QUIL_EVENT_LEVEL_ERROR, 0, "Sequence number out of range: 0x%08X", seq);
        return QUIL_ERR_FAILURE;
    }
    if (*length < 2) return QUIL_ERR_FAILURE;
    const uint32_t pad = data[*length - 2];
    if (pad > kMaxPad || pad + 2 > *length) {
        VGMAC_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                  "Detected bad AES-GCM-256 crypted pkt, pad_size=%d", pad);
        return QUIL_ERR_FAILURE;
    }
    *length -= pad + 2;
    return QUIL_OK;
}

}  // namespace

int32_t classify_decrypted_packets(vgmac_cblk& cb, const uint8_t* data, uint32_t seq, uint32_t spi,
                                   uint32_t* length, uint32_t* classification) {
    if (cb.algorithm.load() == VGMAC_ALGORITHM_AES_256_GCM) {
        const int32_t rc = checkProtected(cb, data, seq, spi, length);
        if (rc != QUIL_OK) return rc;
    }
    if (*length == 0) return QUIL_ERR_FAILURE;
    *classification = vgmac_rx_classification(data[0]);
    cb.stats.rx_packets[*classification]++;
    return QUIL_OK;
}

// ---- receive thread -----------------------------------------------------------------------

uint32_t vgmac_test_rx_interrupted_count() {
    return g_interrupted.load();
}

namespace {

bool running() {
    return g_run.load() != 0 && !quil_rtos_thread_stop_requested();
}

// Waits (without a time-out: a stop request ends it) until `bit` is set in the group.
bool waitForBit(vgmac_cblk& cb, uint32_t bit) {
    while (running()) {
        uint32_t actual = 0;
        const int32_t rc =
            quil_rtos_event_get(cb.rx_events, bit, QUIL_RTOS_EVENT_OR, &actual, QUIL_WAIT_FOREVER);
        if (rc == QUIL_OK) return true;
        if (rc == QUIL_ERR_ABORT) return false;
    }
    return false;
}

// Whether the sender is the peer; *connection: the connection to it that this was found under.
bool fromPeer(vgmac_cblk& cb, const quil_sockaddr& from, int32_t from_len, uint32_t* connection) {
    vgmac_lock(cb, "process_rx_path_vorna_sock");
    const bool same =
        from_len == cb.peer_len && std::memcmp(&from, &cb.peer, static_cast<size_t>(from_len)) == 0;
    *connection = cb.connection;
    vgmac_unlock(cb, "process_rx_path_vorna_sock");
    return same;
}

// Queues a datagram for the packet thread, which the caller wakes; false when it was dropped.
bool queueDatagram(vgmac_cblk& cb, quil_desc* d) {
    if (!cb.rx_queue.put(d)) {
        VGMAC_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                  "%s: Packet queue full! Throwing away received packet ...",
                  "process_rx_path_vorna_sock");
        freeChain(d);
        return false;
    }
    return true;
}

void wakePacketThread(vgmac_cblk& cb) {
    (void)quil_rtos_event_set(cb.rx_events, VGMAC_RX_WORK_BIT,
                              QUIL_RTOS_EVENT_OR);  // a live group takes every set
}

// Gives up on `socket` after a failed read: with `close` (a connection reset) it leaves the
// control block and is closed; its owner is told. The owner may have closed it since the read
// failed and opened the next one, whose callback the control block now holds: the failure
// then stays with the socket that went. The report lock is held from the check to the end of
// the call, so such a close waits for a report under way. False when the socket had gone.
bool giveUpOnSocket(vgmac_cblk& cb, quil_socket socket, bool close) {
    std::lock_guard reporting(cb.report_mutex);
    vgmac_lock(cb, "process_rx_path_vorna_sock");
    const bool current = cb.media_socket.load() == socket;
    if (current && close) {
        cb.media_socket = QUIL_INVALID_SOCKET;
        cb.connected = 0;
    }
    const vgmac_socket_error_callback callback = cb.socket_error_callback;
    void* const argument = cb.socket_error_argument;
    vgmac_unlock(cb, "process_rx_path_vorna_sock");
    if (!current) {
        VGMAC_LOG(QUIL_EVENT_LEVEL_CRITICAL, 0, "%s() not receiving; UDP socket is closing.",
                  "process_rx_path_vorna_sock");
        return false;
    }
    if (close) {
        const int32_t rc = quil_sock_socket_close(socket);
        if (rc != 0) {
            VGMAC_LOG(QUIL_EVENT_LEVEL_ERROR, rc, "quil_sock_socket_close() failed - %s!",
                      quil_sock_error_name(rc));
        }
    }
    if (callback != nullptr) callback(argument, VGMAC_CAUSE_SOCKET);
    return true;
}

enum class Next { Continue, EndPass, GiveUp, Drained };

// A datagram longer than its receive buffer takes is dropped; the first after an open says so.
void reportTooLong(vgmac_cblk& cb, int32_t code) {
    if (cb.too_long_reported.exchange(1) == 0) {
        VGMAC_LOG(QUIL_EVENT_LEVEL_ERROR, code,
                  "%s: Dropping a datagram longer than its receive buffer (reported once per "
                  "open).",
                  "process_rx_path_vorna_sock");
    }
}

// What one receive error on `socket` means for the loop; the descriptor is already back in
// its pool.
Next onReceiveError(vgmac_cblk& cb, quil_socket socket, int32_t error) {
    switch (error) {
        case QUIL_WSAEINTR:
            g_interrupted++;
            (void)quil_rtos_thread_sleep(1);  // a stop request ends the loop anyway
            return Next::Continue;
        case QUIL_WSAEMSGSIZE:
            reportTooLong(cb, error);
            return Next::Continue;
        case QUIL_WSAENOTCONN:
            return Next::Continue;
        case kWsaNetReset:
            VGMAC_LOG(QUIL_EVENT_LEVEL_DEBUG, 0,
                      "Ignoring anomalous socket error returned on UDP recv, %s.",
                      quil_sock_error_name(error));
            return Next::Continue;
        case QUIL_WSAECONNREFUSED:
            VGMAC_LOG(QUIL_EVENT_LEVEL_INFO, 0, "Ignoring %s() fail with - %s (%d)",
                      "quil_sock_recvfrom", quil_sock_error_name(error), error);
            return Next::Continue;
        case QUIL_WSAEWOULDBLOCK:
            VGMAC_LOG(QUIL_EVENT_LEVEL_ERROR, 0,
                      "Peer has reset our connection.  Closing Vorna socket.");
            return Next::EndPass;
        case QUIL_WSAECONNRESET:
            VGMAC_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                      "Peer has reset our connection.  Closing UDP Vorna data socket.");
            return giveUpOnSocket(cb, socket, true) ? Next::GiveUp : Next::Continue;
        default:
            VGMAC_LOG(QUIL_EVENT_LEVEL_DEBUG, error, "%s() failed - %s (%d)!", "quil_sock_recvfrom",
                      quil_sock_error_name(error), error);
            return giveUpOnSocket(cb, socket, false) ? Next::GiveUp : Next::Continue;
    }
}

// The transport word setting may have changed while the read waited (a reconnection switches
// it while the receive thread already waits on the new socket): the datagram then moves to
// where the setting it arrived under places it. False when it would not fit the buffer.
bool followWordSetting(vgmac_cblk& cb, quil_desc* d, uint32_t buffer_size, uint32_t received,
                       uint8_t** into, bool* with_word) {
    const bool now = cb.transport_header_enabled.load() != 0;
    if (now == *with_word) return true;
    const uint32_t start = VGMAC_RX_HEADER_OFFSET - (now ? 4 : 0);
    if (start + received > buffer_size) return false;
    uint8_t* moved = d->buffer + start;
    std::memmove(moved, *into, received);
    *into = moved;
    *with_word = now;
    return true;
}

// Receives one datagram; Continue also when nothing was there, Drained when a read that does
// not wait (`flags` MSG_DONTWAIT) found the socket empty. *queued: it went to the packet thread.
Next receiveOne(vgmac_cblk& cb, quil_socket socket, int32_t flags, bool* queued) {
    *queued = false;
    quil_desc* d = nullptr;
    const int32_t got = quil_desc_get(QUIL_DESC_POOL_LARGE_ID, &d);
    if (got != QUIL_OK) {
        VGMAC_LOG(QUIL_EVENT_LEVEL_ERROR, got,
                  "%s: failed to allocate a large descriptor for UDP datagram",
                  "process_rx_path_vorna_sock");
        (void)quil_rtos_thread_sleep(1);
        return Next::Continue;
    }
    bool with_word = cb.transport_header_enabled.load() != 0;
    const uint32_t start = VGMAC_RX_HEADER_OFFSET - (with_word ? 4 : 0);
    // The read is bounded by the buffer: without the transport word the largest datagram taken
    // ends exactly at the buffer's end. MSG_TRUNC has the kernel give a longer datagram's real
    // length, so that it is seen and dropped whatever room was left.
    uint8_t* into = d->buffer + start;
    uint32_t buffer_size = 0;
    (void)quil_desc_bufsize(QUIL_DESC_POOL_LARGE_ID, &buffer_size);
    const uint32_t room = std::min<uint32_t>(VGMAC_RX_DATAGRAM_MAX + 1,
                                             buffer_size > start ? buffer_size - start : 0);
    int32_t received = 0;
    quil_sockaddr from{};
    int32_t from_len = sizeof from;
    const vgmac_recvfrom_fn test_receive = g_recvfrom.load();
    int32_t rc = (test_receive != nullptr ? test_receive : &quil_sock_recvfrom)(
        socket, into, static_cast<int32_t>(room), flags | MSG_TRUNC, &received, &from, &from_len);
    if (rc == QUIL_WSAEWOULDBLOCK && (flags & MSG_DONTWAIT) != 0) {
        freeChain(d);
        return Next::Drained;
    }
    storeReceiveTime(d);
    // Longer than the room left in the buffer: the socket cut it short, whatever it reports.
    if (rc == 0 && (received > static_cast<int32_t>(VGMAC_RX_DATAGRAM_MAX) ||
                    received > static_cast<int32_t>(room))) {
        rc = QUIL_WSAEMSGSIZE;
    }
    if (rc == 0 && received == 0) {
        freeChain(d);
        return Next::Continue;
    }
    if (rc != 0) {
        freeChain(d);
        // The socket closed after its handle was read (the handle then names no socket, or a
        // newer one): that ends this read as a close cut it short, not as a broken socket.
        if (rc != QUIL_WSAEINTR && cb.media_socket.load() != socket) {
            VGMAC_LOG(QUIL_EVENT_LEVEL_CRITICAL, rc, "%s() not receiving; UDP socket is closing.",
                      "process_rx_path_vorna_sock");
            rc = QUIL_WSAEINTR;
        }
        if (rc != QUIL_WSAEINTR) vgmac_test_reached(VGMAC_TEST_ERROR_JUDGED);
        return onReceiveError(cb, socket, rc);
    }
    if (!followWordSetting(cb, d, buffer_size, static_cast<uint32_t>(received), &into,
                           &with_word)) {
        reportTooLong(cb, QUIL_WSAEMSGSIZE);
        freeChain(d);
        return Next::Continue;
    }
    if (with_word && received < 4) {
        if (cb.too_short_reported.exchange(1) == 0) {
            VGMAC_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                      "%s: Dropping a datagram of %d bytes, shorter than its transport header "
                      "(reported once per open).",
                      "process_rx_path_vorna_sock", received);
        }
        freeChain(d);
        return Next::Continue;
    }
    const uint32_t length = static_cast<uint32_t>(received) - (with_word ? 4 : 0);
    const bool unprotected = cb.algorithm.load() == VGMAC_ALGORITHM_NONE;
    uint32_t connection = 0;
    if (unprotected && !fromPeer(cb, from, from_len, &connection)) {
        if (cb.foreign_sender_reported.exchange(1) == 0) {
            VGMAC_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                      "%s: Dropping an unprotected datagram from a sender other than the peer "
                      "(reported once per open).",
                      "process_rx_path_vorna_sock");
        }
        freeChain(d);
        return Next::Continue;
    }
    d->user_word = connection;
    d->data_start = d->buffer + VGMAC_RX_HEADER_OFFSET;
    d->data_end = d->data_start + length;
    d->user_field = static_cast<uint16_t>(received | (unprotected ? kSenderChecked : 0));
    storeWord(d, with_word ? get32(into) : 0);
    *queued = queueDatagram(cb, d);
    return Next::Continue;
}

// Receives what the socket holds, up to VGMAC_RX_BATCH datagrams: the first read waits, the
// others do not. The packet thread is woken once for them all, so that under load it handles
// a batch per wake-up instead of sleeping and waking (two thread switches) for every datagram.
Next receiveBatch(vgmac_cblk& cb, quil_socket socket) {
    Next next = Next::Continue;
    bool any = false;
    for (uint32_t i = 0; i < VGMAC_RX_BATCH && next == Next::Continue; ++i) {
        bool queued = false;
        if (i > 0) vgmac_test_reached(VGMAC_TEST_BETWEEN_READS);
        next = receiveOne(cb, socket, i == 0 ? 0 : MSG_DONTWAIT, &queued);
        if (!queued) break;  // nothing read, or a datagram dropped: errors are handled singly
        any = true;
    }
    if (any) wakePacketThread(cb);
    return next == Next::Drained ? Next::Continue : next;
}

}  // namespace

namespace {

int32_t process_rx_path_vorna_sock(vgmac_cblk& cb) {
    if (!waitForBit(cb, VGMAC_FIRST_SENT_BIT)) return QUIL_OK;
    VGMAC_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, "%s(): First message has been sent, start listening now.",
              "process_rx_path_vorna_sock");
    while (running()) {
        const quil_socket socket = cb.media_socket.load();
        if (socket == QUIL_INVALID_SOCKET) {
            (void)quil_rtos_thread_sleep(g_rx_idle_delay_ms.load());  // a stop request ends it
            continue;
        }
        const Next next = receiveBatch(cb, socket);
        if (next == Next::EndPass) return QUIL_OK;
        if (next == Next::GiveUp) return QUIL_ERR_FAILURE;
    }
    return QUIL_OK;
}

void rxThreadEntry(void* argument) {
    quil_rtos_thread_set_name(QUIL_THREAD_NAME_VGMAC_RX);
    vgmac_cblk& cb = *static_cast<vgmac_cblk*>(argument);
    if (cb.protocol != VGMAC_PROTOCOL_UDP) {
        (void)waitForBit(cb, 0x80000000u);  // stream mode has no receive loop: wait for the stop
        return;
    }
    if (!waitForBit(cb, VGMAC_RX_ENABLED_BIT)) return;
    while (running()) {
        const int32_t rc = process_rx_path_vorna_sock(cb);
        if (!running()) break;
        VGMAC_LOG(QUIL_EVENT_LEVEL_INFO, rc, "Vorna UDP Rx loop exited due to a socket error!");
        (void)quil_rtos_thread_sleep(1);
    }
}

// ---- packet thread ------------------------------------------------------------------------

struct LinkState {
    bool connected;
    bool configured;
    bool transport_word;
    const vgmac_crypt_state* rx_state;
    uint32_t algorithm;
    uint32_t connection;
};

LinkState readLinkState(vgmac_cblk& cb) {
    vgmac_lock(cb, "pkt_rx_process_thread_entry");
    LinkState s{cb.connected != 0,
                cb.protection_configured != 0,
                cb.transport_header_enabled.load() != 0,
                cb.crypt.rx_state,
                cb.crypt.algorithm,
                cb.connection};
    vgmac_unlock(cb, "pkt_rx_process_thread_entry");
    return s;
}

vgmac_rx_result openDatagram(const LinkState& link, quil_desc* d) {
    uint8_t* data = d->buffer + VGMAC_RX_HEADER_OFFSET;
    uint32_t length = static_cast<uint32_t>(d->data_end - d->data_start);
    vgmac_rx_result result{0, 0, length, 1, data};
    if (length >= 8) {
        result.spi = get32(data);
        result.seq = get32(data + 4);
    }
    if (link.algorithm == VGMAC_ALGORITHM_AES_256_GCM) {
        result.authenticated = vgmac_decrypt_packet(link.rx_state, data, &length);
        result.length = length;
    }
    return result;
}

// Checks the oldest datagram and hands it on. The pass is held over the checks, which belong
// to the configuration the datagram was decrypted under, and let go before the callback.
void deliver(vgmac_cblk& cb, const vgmac_rx_result& result, std::unique_lock<std::mutex>& pass) {
    quil_desc* d = nullptr;
    if (vgmac_queue_get(&g_desc_stage, &d) != QUIL_OK) return;
    if (!result.authenticated) {
        VGMAC_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE, "Failed to authenticate packet");
        freeChain(d);
        return;
    }
    const uint32_t word = cb.transport_header_enabled.load() != 0 ? storedWord(d) : 0;
    storeWord(d, word);
    d->user_word = 0;  // the connection number stays with the transport
    const uint32_t datagram = d->user_field & ~uint32_t{kSenderChecked};
    cb.stats.rx_bytes += datagram + VGMAC_WIRE_OVERHEAD;
    uint32_t length = result.length;
    uint32_t classification = 0;
    const int32_t rc = classify_decrypted_packets(cb, result.data, result.seq, result.spi, &length,
                                                  &classification);
    if (rc == VGMAC_SPI_MISMATCH) {
        freeChain(d);
        return;
    }
    if (rc != QUIL_OK) {
        VGMAC_LOG(QUIL_EVENT_LEVEL_ERROR, rc, "%s: classify_and_decrypt() failed!",
                  "pkt_rx_process_thread_entry");
        freeChain(d);
        return;
    }
    d->data_start = d->buffer + VGMAC_RX_PREFIX_OFFSET;
    d->data_end = d->data_start + VGMAC_RX_PREFIX_SIZE + length;
    d->buffer[25] = 50;  // the emulated IPv4 protocol byte
    const uint16_t ip_length = static_cast<uint16_t>(length + 20);
    std::memcpy(d->buffer + 18, &ip_length, sizeof ip_length);  // host byte order
    d->flags |= QUIL_DESC_FLAG_LAST;
    pass.unlock();
    (void)cb.rx_callback(d, word, classification, datagram + VGMAC_WIRE_OVERHEAD);  // ignored
}

// One pass; false when it found nothing to do.
bool packetPass(vgmac_cblk& cb) {
    quil_desc* d = nullptr;
    const bool took = cb.rx_queue.get(&d);
    if (took && vgmac_queue_put(&g_desc_stage, &d) != QUIL_OK) {
        VGMAC_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE, "Failed to enqueue packets");
        freeChain(d);
        return true;
    }
    // The receive state and window stay those of this pass until the datagram is decrypted and
    // checked (not while delivering).
    std::unique_lock pass(cb.rx_pass_mutex);
    const LinkState link = readLinkState(cb);
    if (took) vgmac_test_reached(VGMAC_TEST_LINK_READ);
    // Without protection only the sender's address vouches for a datagram: one that was taken
    // under protection is dropped, and so is one from the peer of an earlier connection.
    const bool vouched =
        took && (link.algorithm != VGMAC_ALGORITHM_NONE ||
                 ((d->user_field & kSenderChecked) != 0 && d->user_word == link.connection));
    const bool open = took && link.connected && link.configured && vouched;
    const vgmac_rx_result opened = open ? openDatagram(link, d) : vgmac_rx_result{};
    if (open && vgmac_queue_put(&g_result_stage, &opened) != QUIL_OK) {
        VGMAC_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE, "Failed to enqueue packets");
        freeDescriptorStage();
    } else if (took && !open) {
        if (!link.connected) {
            VGMAC_LOG(QUIL_EVENT_LEVEL_DEBUG, 0,
                      "Freeing descriptors for unhandled packets after a disconnect");
        }
        freeDescriptorStage();
    }
    vgmac_rx_result result{};
    if (vgmac_queue_get(&g_result_stage, &result) != QUIL_OK) return took;
    deliver(cb, result, pass);
    return true;
}

void packetThreadEntry(void* argument) {
    quil_rtos_thread_set_name(QUIL_THREAD_NAME_VGMAC_PKT_PROCR);
    vgmac_cblk& cb = *static_cast<vgmac_cblk*>(argument);
    while (running()) {
        if (packetPass(cb)) continue;
        // Nothing queued: wait for the receive thread's next datagram (or the stop).
        uint32_t actual = 0;
        (void)quil_rtos_event_get(cb.rx_events, VGMAC_RX_WORK_BIT, QUIL_RTOS_EVENT_OR_CLEAR,
                                  &actual, QUIL_WAIT_FOREVER);  // woken by work or the stop
    }
}

}  // namespace

void quil_vgmac_set_rx_idle_delay(uint32_t milliseconds) {
    g_rx_idle_delay_ms = milliseconds;
}

int32_t vgmac_rx_start(vgmac_cblk& cb) {
    g_run = 1;
    quil_rtos_thread_attr rx{"vgmac_rx", 5, 2048, rxThreadEntry, &cb, 0, 1};
    if (quil_rtos_thread_create(&cb.rx_thread, &rx) != QUIL_OK) {
        quil_assert(QUIL_EVENT_LEVEL_CRITICAL, "vgmac_init_fsm", __LINE__);
    }
    vgmac_queue_init(&g_result_stage, sizeof(vgmac_rx_result), VGMAC_STAGE_DEPTH);
    vgmac_queue_init(&g_desc_stage, sizeof(quil_desc*), VGMAC_STAGE_DEPTH);
    quil_rtos_thread_attr pkt{"vgmac_pkt_proc", 5, 2048, packetThreadEntry, &cb, 0, 1};
    if (quil_rtos_thread_create(&cb.pkt_thread, &pkt) != QUIL_OK) {
        quil_assert(QUIL_EVENT_LEVEL_CRITICAL, "vgmac_init_fsm", __LINE__);
    }
    return QUIL_OK;
}

namespace {

// Receive threads a stop could not end within the grace (the receive callback held the packet
// thread). Once they return they touch nothing of the transport, but their handles must still
// be deleted for the layer to free them: the next exit does that. Start and stop only.
std::vector<quil_rtos_thread> g_kept_threads;

void deleteOrKeep(quil_rtos_thread& thread, const char* failure) {
    if (thread == nullptr) return;
    if (quil_rtos_thread_delete(thread) != QUIL_OK) {
        VGMAC_LOG(QUIL_EVENT_LEVEL_CRITICAL, QUIL_ERR_FAILURE, "%s", failure);
        g_kept_threads.push_back(thread);
    }
    thread = nullptr;
}

}  // namespace

void vgmac_rx_delete_kept_threads() {
    std::erase_if(g_kept_threads, [](quil_rtos_thread thread) {
        return quil_rtos_thread_delete(thread) == QUIL_OK;
    });
}

void vgmac_rx_stop(vgmac_cblk& cb) {
    g_run = 0;
    deleteOrKeep(cb.pkt_thread, "vgmac packet thread did not end");
    freeDescriptorStage();
    vgmac_queue_destroy(&g_result_stage);
    vgmac_queue_destroy(&g_desc_stage);
    // A receive blocked in the socket returns once the socket is shut down.
    const quil_socket socket = cb.media_socket.load();
    if (socket != QUIL_INVALID_SOCKET)
        (void)quil_sock_shutdown(socket, QUIL_SD_BOTH);  // best effort
    deleteOrKeep(cb.rx_thread, "vgmac receive thread did not end");
    quil_desc* d = nullptr;
    while (cb.rx_queue.get(&d)) freeChain(d);
}
