// The media transport's control block and the pieces its three files share: module
// operations and the transmit side, the receive side, and the media socket.
#pragma once

#include <openssl/evp.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/runtime/desc.h"
#include "core/runtime/event_log.h"
#include "core/runtime/rtos.h"
#include "core/runtime/secure_wipe.h"
#include "core/transport/media_transport.h"
#include "core/transport/sock.h"

#define VGMAC_LOG(level, code, ...) \
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_VGMAC, level, code, __VA_ARGS__)

enum : uint32_t {
    VGMAC_STATE_CLOSED = 0,
    VGMAC_STATE_OPEN = 3,
    VGMAC_RX_QUEUE_DEPTH = 2048,
    VGMAC_STAGE_DEPTH = 50,
    VGMAC_CONNECT_BIT = 0x1,
    // Bits of the receive side's event group.
    VGMAC_RX_ENABLED_BIT = 0x1,
    VGMAC_FIRST_SENT_BIT = 0x2,
    VGMAC_RX_WORK_BIT = 0x4,
    VGMAC_TX_BATCH = 32,  // datagrams of one transmit batch
    VGMAC_RX_BATCH = 16,  // datagrams read for one wake-up of the packet thread
};

// Where a received datagram lands in its descriptor's buffer: the transport header word (when
// enabled) right before the VGMAC header at offset 36, so that after decryption the media
// packet starts behind the 34-byte emulated prefix at offset 2.
enum : uint32_t {
    VGMAC_RX_HEADER_OFFSET = 36,
    VGMAC_RX_PREFIX_OFFSET = 2,
    VGMAC_RX_PREFIX_SIZE = 34,
    // Descriptor user area: transport header word (4 bytes), receive time in ns (8 bytes). The
    // user word holds the connection a datagram arrived under until it is delivered.
    VGMAC_DESC_WORD_OFFSET = 0,
    VGMAC_DESC_TIME_OFFSET = 4,
};

// The hand-over from the receive thread (the one producer) to the packet thread (the one
// consumer): a ring of descriptor pointers that neither side locks.
class vgmac_rx_ring {
public:
    bool put(quil_desc* d) {
        const uint32_t tail = tail_.load(std::memory_order_relaxed);
        if (tail - head_.load(std::memory_order_acquire) == VGMAC_RX_QUEUE_DEPTH) return false;
        slots_[tail % VGMAC_RX_QUEUE_DEPTH] = d;
        tail_.store(tail + 1, std::memory_order_release);
        return true;
    }
    bool get(quil_desc** d) {
        const uint32_t head = head_.load(std::memory_order_relaxed);
        if (head == tail_.load(std::memory_order_acquire)) return false;
        *d = slots_[head % VGMAC_RX_QUEUE_DEPTH];
        head_.store(head + 1, std::memory_order_release);
        return true;
    }
    // The datagrams waiting; exact only while neither side moves.
    uint32_t size() const {
        return tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_acquire);
    }

private:
    quil_desc* slots_[VGMAC_RX_QUEUE_DEPTH] = {};
    std::atomic<uint32_t> head_{0};
    std::atomic<uint32_t> tail_{0};
};

struct vgmac_stats {
    std::atomic<uint64_t> tx_bytes{0};
    std::atomic<uint64_t> rx_bytes{0};
    std::atomic<uint32_t> tx_frames[17] = {};
    std::atomic<uint32_t> rx_packets[VGMAC_RX_CLASSIFICATIONS] = {};
    // State of the periodic statistics line (guarded by the module lock).
    bool seen_first_call = false;
    uint64_t previous[4] = {};  // received, lost on receive, sent, lost on transmit
};

// Datagrams built but not yet sent: a transmit batch queues them here and sends them with one
// batched call (guarded by the module lock). Outside a batch each goes out at once.
struct vgmac_tx_batch {
    std::thread::id owner;  // the thread whose sends are queued while `open`
    bool open = false;
    uint32_t count = 0;
    uint32_t unsent = 0;  // datagrams of the open batch that failed to go out
    uint32_t lengths[VGMAC_TX_BATCH];
    alignas(16) uint8_t frames[VGMAC_TX_BATCH][VGMAC_TX_BUFFER_SIZE];
};

struct vgmac_cblk {
    quil_rtos_thread rx_thread = nullptr;
    quil_rtos_thread pkt_thread = nullptr;
    quil_rtos_mutex lock = nullptr;
    uint32_t state = VGMAC_STATE_CLOSED;
    quil_rtos_event connect_event = nullptr;
    quil_rtos_event rx_events = nullptr;
    uint32_t protocol = VGMAC_PROTOCOL_UDP;
    std::atomic<quil_socket> media_socket{QUIL_INVALID_SOCKET};
    // Dual mode: the socket of the family the peer is not of, bound to the media socket's port.
    quil_socket spare_socket = QUIL_INVALID_SOCKET;
    uint8_t dual_mode = 0;
    quil_socket tunnel_socket = QUIL_INVALID_SOCKET;
    uint32_t connected = 0;
    uint32_t protection_configured = 0;
    vgmac_socket_error_callback socket_error_callback = nullptr;
    void* socket_error_argument = nullptr;
    // Held while the socket-error callback runs (taken before the lock): a close waits for a
    // call under way, so that its owner may free what the callback uses once the close returns.
    // Recursive: a callback may close the socket itself.
    std::recursive_mutex report_mutex;
    vgmac_rx_callback rx_callback = nullptr;
    uint8_t mac[6] = {};
    vgmac_crypt_config crypt{};
    // Held by the packet thread from its read of the receive state to the end of the datagram's
    // receive checks (not while it is delivered), and by every change of the cipher states and
    // the receive window: a datagram is decrypted and checked under one configuration, and the
    // owner of the states configured before may delete them once the change returns.
    std::mutex rx_pass_mutex;
    // crypt.algorithm and crypt.expected_spi (network byte order) for the receive threads,
    // which read them without the lock.
    std::atomic<uint32_t> algorithm{VGMAC_ALGORITHM_NONE};
    std::atomic<uint32_t> expected_spi{0};
    uint8_t tx_enabled = 0;
    std::atomic<uint8_t> rx_enabled{0};
    std::atomic<uint8_t> first_datagram_sent{0};
    vgmac_tx_batch tx_batch;
    vgmac_classifier_stage stages[3] = {};
    std::atomic<uint32_t> highest_rx_seq{0};
    std::atomic<uint8_t> negative_seq_reported{0};
    std::atomic<uint8_t> transport_header_enabled{0};
    std::atomic<uint8_t> spi_mismatch_reported{0};
    // Datagrams the receive thread drops before they are queued, each cause logged once per
    // open: a foreign sender while the protection is off, one too long for the receive
    // buffer, one no longer than the transport word.
    std::atomic<uint8_t> foreign_sender_reported{0};
    std::atomic<uint8_t> too_long_reported{0};
    std::atomic<uint8_t> too_short_reported{0};
    vgmac_stats stats;
    quil_sockaddr peer{};
    int32_t peer_len = 0;
    // Numbers the connections to a peer (each connect takes the next): an unprotected datagram
    // found to be from the peer of one is not handed to a later one.
    uint32_t connection = 0;
    uint32_t short_rate = 0;
    uint32_t long_rate = 0;
    uint32_t short_tokens = 0;
    uint32_t long_tokens = 0;
    uint32_t last_refill = 0;
    uint32_t stream_rate[4] = {};  // last, average, highest, lowest (stream mode)
    vgmac_rx_ring rx_queue;
};

// The one control block of the process.
vgmac_cblk& vgmac_control_block();
bool vgmac_initialized();

void vgmac_lock(vgmac_cblk& cb, const char* operation);
void vgmac_unlock(vgmac_cblk& cb, const char* operation);
void vgmac_clear_statistics(vgmac_cblk& cb);
// Calls the socket-error callback with `cause` (module lock not held).
void vgmac_report(vgmac_cblk& cb, int32_t cause);

// ---- receive side --------------------------------------------------------------------

// A ring of fixed-size elements without a lock of its own (one thread uses it).
struct vgmac_queue {
    uint8_t* storage;
    int32_t head;  // -1 when empty
    int32_t tail;
    int32_t capacity;
    uint32_t element_size;
};
void vgmac_queue_init(vgmac_queue* queue, uint32_t element_size, int32_t capacity);
void vgmac_queue_destroy(vgmac_queue* queue);
// QUIL_ERR_FAILURE when full.
QUIL_NODISCARD int32_t vgmac_queue_put(vgmac_queue* queue, const void* element);
// QUIL_ERR_POOL_EMPTY when empty.
QUIL_NODISCARD int32_t vgmac_queue_get(vgmac_queue* queue, void* element);
int32_t vgmac_queue_size(const vgmac_queue* queue);

// Starts and stops both receive threads. A thread the stop cannot end within the grace is
// kept; vgmac_rx_delete_kept_threads deletes those that have ended since.
QUIL_NODISCARD int32_t vgmac_rx_start(vgmac_cblk& cb);
void vgmac_rx_stop(vgmac_cblk& cb);
void vgmac_rx_delete_kept_threads();

// Authenticates and decrypts a protected datagram in place (the plaintext moved over the
// header); 1 when the tag verified, *length then reduced by 32.
uint8_t vgmac_decrypt_packet(const vgmac_crypt_state* state, uint8_t* packet, uint32_t* length);
// Checks SPI, receive window and padding of a decrypted packet and classifies it.
// 0; QUIL_ERR_FAILURE (sequence or pad); VGMAC_SPI_MISMATCH.
QUIL_NODISCARD int32_t classify_decrypted_packets(vgmac_cblk& cb, const uint8_t* data, uint32_t seq,
                                                  uint32_t spi, uint32_t* length,
                                                  uint32_t* classification);
uint32_t vgmac_rx_classification(uint8_t channel);

// For tests: receive calls ended by a close of the socket (error 10004).
uint32_t vgmac_test_rx_interrupted_count();
// Points where a test may run code of its own, to hold a thread there or to act at that moment.
enum vgmac_test_point : uint32_t {
    VGMAC_TEST_BETWEEN_READS,  // receive thread: between two reads of one batch
    VGMAC_TEST_LINK_READ,      // packet thread: a datagram taken and the link state read
    VGMAC_TEST_WINDOW_READ,    // receive check: the highest sequence number read
    VGMAC_TEST_PASS_WAIT,      // cipher states taken out of use: before waiting for a pass
    VGMAC_TEST_ERROR_JUDGED,   // receive thread: a failed read found its socket open still
    VGMAC_TEST_POINTS,
};
typedef void (*vgmac_test_hook)(void* context);
// Sets (null: clears) the hook of a point.
void vgmac_test_set_hook(vgmac_test_point point, vgmac_test_hook hook, void* context);
void vgmac_test_reached(vgmac_test_point point);
// The cipher update of the receive side's decryption, replaceable by tests (null: OpenSSL's).
typedef int (*vgmac_cipher_update_fn)(EVP_CIPHER_CTX* ctx, unsigned char* out, int* out_length,
                                      const unsigned char* in, int in_length);
void vgmac_test_set_decrypt_update(vgmac_cipher_update_fn update);
// The receive call of the receive thread, replaceable by tests (null: the socket layer's).
typedef int32_t (*vgmac_recvfrom_fn)(quil_socket socket, void* buffer, int32_t length,
                                     int32_t flags, int32_t* received, quil_sockaddr* from,
                                     int32_t* from_len);
void vgmac_test_set_recvfrom(vgmac_recvfrom_fn receive);
// For tests: pacing sleeps begun.
uint32_t vgmac_test_pacing_sleeps();
// The batched send call of the transmit path, replaceable by tests (null: the socket layer's).
typedef int32_t (*vgmac_batch_send_fn)(quil_socket socket, const quil_sock_datagram* datagrams,
                                       uint32_t count, int32_t flags, uint32_t* sent,
                                       const quil_sockaddr* to, int32_t to_len);
void vgmac_test_set_batch_send(vgmac_batch_send_fn send);
// Sends what the batch holds (module lock held); the datagrams that went are counted.
void vgmac_flush_tx_batch(vgmac_cblk& cb);

// For tests: the GCM encryption of one frame in place ([header slot | plaintext]), as the
// transmit path runs it; QUIL_ERR_FAILURE when refused.
QUIL_NODISCARD int32_t vgmac_encrypt_packet(vgmac_crypt_state* state, uint8_t* frame,
                                            uint32_t protected_length);

// One AES-256-GCM context per thread and direction (EVP_EncryptInit_ex or EVP_DecryptInit_ex),
// keyed again only when the key changes: the key schedule costs more than a packet.
template <int (*Init)(EVP_CIPHER_CTX*, const EVP_CIPHER*, ENGINE*, const unsigned char*,
                      const unsigned char*)>
struct vgmac_gcm_context {
    EVP_CIPHER_CTX* ctx = nullptr;
    uint8_t key[32] = {};
    bool keyed = false;
    vgmac_gcm_context() = default;
    vgmac_gcm_context(const vgmac_gcm_context&) = delete;
    vgmac_gcm_context& operator=(const vgmac_gcm_context&) = delete;
    ~vgmac_gcm_context() {
        EVP_CIPHER_CTX_free(ctx);
        quil_secure_wipe(key, sizeof key);
    }
    bool prepare(const uint8_t* wanted) {
        if (ctx == nullptr) {
            ctx = EVP_CIPHER_CTX_new();
            if (ctx == nullptr || Init(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) {
                return false;
            }
        }
        if (keyed && std::memcmp(key, wanted, sizeof key) == 0) return true;
        keyed = Init(ctx, nullptr, nullptr, wanted, nullptr) == 1;
        std::memcpy(key, wanted, sizeof key);
        return keyed;
    }
};
