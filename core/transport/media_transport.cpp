#include "core/transport/media_transport.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <new>

#include "core/runtime/event_log.h"
#include "core/runtime/rtos_clock.h"
#include "core/runtime/secure_wipe.h"
#include "core/transport/media_transport_internal.h"

namespace {

constexpr uint32_t kSpiFloor = 256;
constexpr uint32_t kSpiScramble = 0xD0436F49u;
constexpr uint64_t kNonceMask = (uint64_t{1} << 60) - 1;
constexpr uint32_t kShortBurstMs = 20;
constexpr uint32_t kLongBurstMs = 60;
constexpr uint32_t kPacingSleepMs = 5;
constexpr uint32_t kMediaChannels = 17;

vgmac_cblk* g_cb = nullptr;
std::atomic<bool> g_initialized{false};
std::atomic<uint32_t> g_pacing_sleeps{0};
std::atomic<vgmac_batch_send_fn> g_batch_send{nullptr};
std::atomic<vgmac_test_hook> g_test_hooks[VGMAC_TEST_POINTS] = {};
std::atomic<void*> g_test_contexts[VGMAC_TEST_POINTS] = {};

void put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

using EncryptContext = vgmac_gcm_context<EVP_EncryptInit_ex>;

const vgmac_key_set& selectedKeys(const vgmac_crypt_state* state) {
    return state->key_selector != 0 ? state->a : state->b;
}

bool drawKeys(vgmac_key_set* keys) {
    if (RAND_bytes(reinterpret_cast<uint8_t*>(keys), sizeof *keys) != 1) return false;
    keys->spi &= 0x7FFFFFFFu;
    if (keys->spi < kSpiFloor) keys->spi = (keys->spi ^ kSpiScramble) & 0x7FFFFFFFu;
    return true;
}

void stepNonce(vgmac_crypt_state* state) {
    uint64_t counter = (uint64_t{state->nonce_high} << 32 | state->nonce_low) + 1;
    counter &= kNonceMask;
    state->nonce_high = static_cast<uint32_t>(counter >> 32);
    state->nonce_low = static_cast<uint32_t>(counter);
}

bool requireInitialized() {
    return g_initialized.load();
}

// With the module lock held: the state is written under it by the open and the close.
bool isOpenLocked(const vgmac_cblk& cb) {
    return cb.state == VGMAC_STATE_OPEN;
}

// Waits for a packet pass under way to end and keeps the next one from starting: a change
// made while this is held is seen by a pass as a whole, before it reads the link or after its
// checks.
std::unique_lock<std::mutex> holdPacketPasses(vgmac_cblk& cb) {
    vgmac_test_reached(VGMAC_TEST_PASS_WAIT);
    return std::unique_lock(cb.rx_pass_mutex);
}

}  // namespace

// ---- cipher states ---------------------------------------------------------------------

void vgmac_seed_nonce(vgmac_crypt_state* state, uint32_t salt) {
    state->nonce_low = salt;
    state->nonce_high = salt & 0x0FFFFFFFu;
}

vgmac_crypt_state* new_vgmac_crypt_state() {
    auto* state = new (std::nothrow) vgmac_crypt_state{};
    if (state == nullptr) return nullptr;
    if (!drawKeys(&state->b) || !drawKeys(&state->a)) {
        delete_vgmac_crypt_state(state);
        return nullptr;
    }
    state->key_selector = 0;
    state->header_spi = state->b.spi;
    state->sequence = 0;
    vgmac_seed_nonce(state, state->b.salt);
    return state;
}

void delete_vgmac_crypt_state(vgmac_crypt_state* state) {
    if (state == nullptr) return;
    quil_secure_wipe(state, sizeof *state);
    delete state;
}

int32_t vgmac_encrypt_packet(vgmac_crypt_state* state, uint8_t* frame, uint32_t protected_length) {
    thread_local EncryptContext context;
    if (reinterpret_cast<uintptr_t>(frame) % 4 != 0 || protected_length % 16 != 0 ||
        protected_length < VGMAC_HEADER_SIZE) {
        return QUIL_ERR_FAILURE;
    }
    if (state->exhausted != 0) return QUIL_ERR_FAILURE;
    const vgmac_key_set& keys = selectedKeys(state);
    put32(frame, state->header_spi);
    put32(frame + 4, state->sequence);
    put32(frame + 8, state->nonce_high);
    put32(frame + 12, state->nonce_low);
    uint8_t nonce[12];
    put32(nonce, keys.salt);
    std::memcpy(nonce + 4, frame + 8, 8);
    int produced = 0;
    const int body = static_cast<int>(protected_length - VGMAC_HEADER_SIZE);
    uint8_t* text = frame + VGMAC_HEADER_SIZE;
    if (!context.prepare(keys.key) ||
        EVP_EncryptInit_ex(context.ctx, nullptr, nullptr, nullptr, nonce) != 1 ||
        EVP_EncryptUpdate(context.ctx, nullptr, &produced, frame, 8) != 1 ||
        EVP_EncryptUpdate(context.ctx, text, &produced, text, body) != 1 ||
        EVP_EncryptFinal_ex(context.ctx, text + produced, &produced) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.ctx, EVP_CTRL_GCM_GET_TAG, VGMAC_TAG_SIZE,
                            frame + protected_length) != 1) {
        return QUIL_ERR_FAILURE;
    }
    // The last sequence number under these keys has gone: the next would wrap.
    if (state->sequence == UINT32_MAX) state->exhausted = 1;
    state->sequence++;
    stepNonce(state);
    return QUIL_OK;
}

// ---- control block ---------------------------------------------------------------------

vgmac_cblk& vgmac_control_block() {
    return *g_cb;
}

bool vgmac_initialized() {
    return g_initialized.load();
}

void vgmac_lock(vgmac_cblk& cb, const char* operation) {
    if (quil_rtos_mutex_get(cb.lock, QUIL_WAIT_FOREVER) != QUIL_OK) {
        VGMAC_LOG(QUIL_EVENT_LEVEL_CRITICAL, QUIL_ERR_FAILURE, "quil_rtos_mutex_get failed!");
        quil_assert(QUIL_EVENT_LEVEL_CRITICAL, operation, __LINE__);
    }
}

void vgmac_unlock(vgmac_cblk& cb, const char* operation) {
    if (quil_rtos_mutex_put(cb.lock) != QUIL_OK) {
        VGMAC_LOG(QUIL_EVENT_LEVEL_CRITICAL, QUIL_ERR_FAILURE, "quil_rtos_mutex_put failed!");
        quil_assert(QUIL_EVENT_LEVEL_CRITICAL, operation, __LINE__);
    }
}

void vgmac_report(vgmac_cblk& cb, int32_t cause) {
    std::lock_guard reporting(cb.report_mutex);
    vgmac_lock(cb, "vgmac_report");
    const vgmac_socket_error_callback callback = cb.socket_error_callback;
    void* const argument = cb.socket_error_argument;
    vgmac_unlock(cb, "vgmac_report");
    if (callback != nullptr) callback(argument, cause);
}

void vgmac_clear_statistics(vgmac_cblk& cb) {
    cb.stats.tx_bytes = 0;
    cb.stats.rx_bytes = 0;
    for (auto& n : cb.stats.tx_frames) n = 0;
    for (auto& n : cb.stats.rx_packets) n = 0;
    cb.stats.seen_first_call = false;
    for (auto& n : cb.stats.previous) n = 0;
}

namespace {

int32_t initFsm(vgmac_cblk& cb) {
    if (quil_rtos_mutex_create(&cb.lock, "vgmac", 0) != QUIL_OK) {
        VGMAC_LOG(QUIL_EVENT_LEVEL_CRITICAL, QUIL_ERR_FAILURE, "Failed to create cb mutex!");
        return QUIL_ERR_FAILURE;
    }
    if (quil_rtos_event_create(&cb.connect_event, "vgmac_tcp_connect") != QUIL_OK ||
        quil_rtos_event_create(&cb.rx_events, "vgmac_rx") != QUIL_OK) {
        VGMAC_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE, "Failed to create event!");
        return QUIL_ERR_FAILURE;
    }
    return vgmac_rx_start(cb);
}

void deleteKernelObjects(vgmac_cblk& cb) {
    if (cb.rx_events != nullptr) (void)quil_rtos_event_delete(cb.rx_events);  // exit goes on
    if (cb.connect_event != nullptr) (void)quil_rtos_event_delete(cb.connect_event);
    if (cb.lock != nullptr) (void)quil_rtos_mutex_delete(cb.lock);
}

}  // namespace

int32_t quil_gmac_init(const uint8_t*, uint32_t, uint32_t protocol, vgmac_rx_callback callback) {
    if (g_initialized.load()) return QUIL_ERR_NOT_INIT;
    if (protocol > VGMAC_PROTOCOL_TCP || callback == nullptr) {
        quil_assert(QUIL_EVENT_LEVEL_CRITICAL, "quil_gmac_init", __LINE__);
    }
    g_cb = new vgmac_cblk;
    g_cb->protocol = protocol;
    g_cb->rx_callback = callback;
    g_initialized = true;
    const int32_t rc = initFsm(*g_cb);
    if (rc != QUIL_OK) {
        VGMAC_LOG(QUIL_EVENT_LEVEL_ERROR, rc, "vgmac_init_fsm() failed!");
        g_initialized = false;
        deleteKernelObjects(*g_cb);
        delete g_cb;
        g_cb = nullptr;
    }
    return rc;
}

void quil_gmac_exit() {
    vgmac_rx_delete_kept_threads();  // an earlier exit's, when they have ended since
    if (!g_initialized.exchange(false)) return;
    vgmac_rx_stop(*g_cb);
    // A socket left open would keep its descriptor; the receive threads are gone by now.
    quil_socket sockets[] = {g_cb->media_socket.exchange(QUIL_INVALID_SOCKET), g_cb->spare_socket};
    for (quil_socket s : sockets) {
        if (s != QUIL_INVALID_SOCKET) (void)quil_sock_socket_close(s);  // nothing left to report to
    }
    deleteKernelObjects(*g_cb);
    delete g_cb;
    g_cb = nullptr;
}

int32_t quil_vgmac_open() {
    if (!g_initialized.load()) return QUIL_ERR_NOT_INIT;
    vgmac_cblk& cb = *g_cb;
    vgmac_lock(cb, "quil_vgmac_open");
    if (cb.state != VGMAC_STATE_CLOSED) {
        vgmac_unlock(cb, "quil_vgmac_open");
        return QUIL_ERR_NOT_INIT;
    }
    cb.short_tokens = 0;
    cb.long_tokens = 0;
    cb.last_refill = quil_rtos_tick_count();
    cb.spi_mismatch_reported = 0;
    cb.foreign_sender_reported = 0;
    cb.too_long_reported = 0;
    cb.too_short_reported = 0;
    cb.state = VGMAC_STATE_OPEN;
    vgmac_unlock(cb, "quil_vgmac_open");
    return QUIL_OK;
}

int32_t quil_vgmac_close() {
    if (!g_initialized.load()) return QUIL_ERR_NOT_INIT;
    vgmac_lock(*g_cb, "quil_vgmac_close");
    const bool was_open = g_cb->state == VGMAC_STATE_OPEN;
    g_cb->state = VGMAC_STATE_CLOSED;
    vgmac_unlock(*g_cb, "quil_vgmac_close");
    return was_open ? QUIL_OK : QUIL_ERR_NOT_INIT;
}

int32_t quil_gmac_crypt_config(const vgmac_crypt_config* config) {
    if (!requireInitialized()) return QUIL_ERR_NOT_INIT;
    if (config == nullptr) return QUIL_ERR_INVALID_ARG;
    if (config->algorithm > VGMAC_ALGORITHM_AES_256_GCM) return QUIL_ERR_NOT_SUPPORTED;
    vgmac_cblk& cb = *g_cb;
    // The states configured before are out of use once this returns, and a datagram they
    // decrypted is not judged by the new window (nor raises it after the reset).
    const auto passes = holdPacketPasses(cb);
    vgmac_lock(cb, "quil_gmac_crypt_config");
    cb.crypt = *config;
    cb.algorithm = config->algorithm;
    cb.expected_spi = config->expected_spi;
    if (config->algorithm == VGMAC_ALGORITHM_AES_256_GCM) {
        VGMAC_LOG(QUIL_EVENT_LEVEL_INFO, 0, "Setting encryption to AES-GCM-256.");
    } else {
        VGMAC_LOG(QUIL_EVENT_LEVEL_ERROR, 0, "Setting encryption to NONE (no encryption)!");
    }
    VGMAC_LOG(QUIL_EVENT_LEVEL_DEBUG, 0,
              "%s: checking rx_last_sn (%d) and rx_replay_attack_notifies (%s) before resetting.",
              "quil_gmac_crypt_config", cb.highest_rx_seq.load(),
              cb.negative_seq_reported.load() != 0 ? "true" : "false");
    cb.highest_rx_seq = 0;
    cb.negative_seq_reported = 0;
    cb.protection_configured = 1;
    vgmac_unlock(cb, "quil_gmac_crypt_config");
    return QUIL_OK;
}

int32_t quil_gmac_crypt_release() {
    if (!requireInitialized()) return QUIL_ERR_NOT_INIT;
    vgmac_cblk& cb = *g_cb;
    const auto passes = holdPacketPasses(cb);
    vgmac_lock(cb, "quil_gmac_crypt_release");
    cb.crypt.tx_state = nullptr;
    cb.crypt.rx_state = nullptr;
    cb.protection_configured = 0;
    vgmac_unlock(cb, "quil_gmac_crypt_release");
    return QUIL_OK;
}

int32_t quil_gmac_enable_rx(uint8_t enable) {
    if (!requireInitialized()) return QUIL_ERR_NOT_INIT;
    vgmac_lock(*g_cb, "quil_gmac_enable_rx");
    if (!isOpenLocked(*g_cb)) {
        vgmac_unlock(*g_cb, "quil_gmac_enable_rx");
        return QUIL_ERR_NOT_INIT;
    }
    g_cb->rx_enabled = enable;
    vgmac_unlock(*g_cb, "quil_gmac_enable_rx");
    if (enable != 0) {
        (void)quil_rtos_event_set(g_cb->rx_events, VGMAC_RX_ENABLED_BIT,
                                  QUIL_RTOS_EVENT_OR);  // a live group takes every set
    }
    return QUIL_OK;
}

int32_t quil_gmac_enable_tx(uint8_t enable) {
    if (!requireInitialized()) return QUIL_ERR_NOT_INIT;
    vgmac_lock(*g_cb, "quil_gmac_enable_tx");
    if (!isOpenLocked(*g_cb)) {
        vgmac_unlock(*g_cb, "quil_gmac_enable_tx");
        return QUIL_ERR_NOT_INIT;
    }
    g_cb->tx_enabled = enable;
    vgmac_unlock(*g_cb, "quil_gmac_enable_tx");
    return QUIL_OK;
}

int32_t quil_gmac_set_mac_address(const uint8_t* mac) {
    if (!requireInitialized()) return QUIL_ERR_NOT_INIT;
    if (mac == nullptr) return QUIL_ERR_INVALID_ARG;
    vgmac_lock(*g_cb, "quil_gmac_set_mac_address");
    std::memcpy(g_cb->mac, mac, sizeof g_cb->mac);
    vgmac_unlock(*g_cb, "quil_gmac_set_mac_address");
    return QUIL_OK;
}

int32_t quil_gmac_get_mac_address(uint8_t* mac) {
    if (!requireInitialized()) return QUIL_ERR_NOT_INIT;
    if (mac == nullptr) return QUIL_ERR_INVALID_ARG;
    vgmac_lock(*g_cb, "quil_gmac_get_mac_address");
    std::memcpy(mac, g_cb->mac, sizeof g_cb->mac);
    vgmac_unlock(*g_cb, "quil_gmac_get_mac_address");
    return QUIL_OK;
}

int32_t quil_gmac_enable_transport_header(uint8_t enable) {
    if (!requireInitialized()) return QUIL_ERR_NOT_INIT;
    g_cb->transport_header_enabled = enable;
    VGMAC_LOG(QUIL_EVENT_LEVEL_INFO, 0,
              enable != 0 ? "Vorna Transport Header Enabled" : "Vorna Transport Header Disabled");
    return QUIL_OK;
}

namespace {

int32_t storeStage(uint32_t index, const vgmac_classifier_stage* stage, const char* operation) {
    if (!requireInitialized()) return QUIL_ERR_NOT_INIT;
    if (stage == nullptr) return QUIL_ERR_INVALID_ARG;
    vgmac_lock(*g_cb, operation);
    g_cb->stages[index] = *stage;
    vgmac_unlock(*g_cb, operation);
    return QUIL_OK;
}

}  // namespace

int32_t quil_gmac_classifier_stage0_config(const vgmac_classifier_stage* stage) {
    return storeStage(0, stage, "quil_gmac_classifier_stage0_config");
}

int32_t quil_gmac_classifier_stage1_config(const vgmac_classifier_stage* stage) {
    return storeStage(1, stage, "quil_gmac_classifier_stage1_config");
}

int32_t quil_gmac_classifier_stage2_config(const vgmac_classifier_stage* stage) {
    return storeStage(2, stage, "quil_gmac_classifier_stage2_config");
}

int32_t quil_vgmac_set_tx_rate(uint32_t short_term, uint32_t long_term) {
    if (!requireInitialized()) return QUIL_ERR_NOT_INIT;
    vgmac_lock(*g_cb, "quil_vgmac_set_tx_rate");
    g_cb->short_rate = short_term;
    g_cb->long_rate = long_term;
    vgmac_unlock(*g_cb, "quil_vgmac_set_tx_rate");
    return QUIL_OK;
}

// ---- transmit --------------------------------------------------------------------------

namespace {

uint32_t chainLength(const quil_desc* chain) {
    uint32_t total = 0;
    for (const quil_desc* d = chain; d != nullptr;
         d = (d->flags & QUIL_DESC_FLAG_LAST) != 0 ? nullptr : d->next) {
        total += static_cast<uint32_t>(d->data_end - d->data_start);
    }
    return total;
}

// Copies `length` bytes of the chain after its first `skip` bytes; false when it is shorter.
bool copyFromChain(const quil_desc* chain, uint32_t skip, uint8_t* out, uint32_t length) {
    for (const quil_desc* d = chain; d != nullptr && length > 0;
         d = (d->flags & QUIL_DESC_FLAG_LAST) != 0 ? nullptr : d->next) {
        uint32_t size = static_cast<uint32_t>(d->data_end - d->data_start);
        if (skip >= size) {
            skip -= size;
            continue;
        }
        uint32_t take = std::min(size - skip, length);
        std::memcpy(out, d->data_start + skip, take);
        out += take;
        length -= take;
        skip = 0;
    }
    return length == 0;
}

uint8_t mediaChannelOf(const quil_desc* chain) {
    uint8_t channel = 0;
    if (!copyFromChain(chain, VGMAC_RX_PREFIX_SIZE, &channel, 1)) return 0;
    return channel < kMediaChannels ? channel : 0;
}

int32_t buildProtectedFrame(vgmac_cblk& cb, const quil_desc* chain, uint32_t media_length,
                            uint32_t transport_word, uint8_t* out, uint32_t* frame_length,
                            bool* exhausted_now) {
    const uint8_t channel = mediaChannelOf(chain);
    cb.stats.tx_frames[channel]++;
    const uint32_t protected_length = (media_length + 18 + 3) & ~3u;
    const uint32_t pad = protected_length - media_length - 18;
    uint32_t offset = 0;
    uint32_t frame = protected_length + VGMAC_TAG_SIZE;
    if (cb.transport_header_enabled != 0) {
        put32(out, transport_word | 0x80000000u);
        offset = 4;
        frame += 4;
    }
    if (frame > VGMAC_TX_BUFFER_SIZE) {
        VGMAC_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                  "tx_buf is too small! (%d pad=%d chan=%d)", frame, pad, channel);
        return QUIL_ERR_FAILURE;
    }
    uint8_t* body = out + offset;
    if (!copyFromChain(chain, VGMAC_RX_PREFIX_SIZE, body + VGMAC_HEADER_SIZE, media_length)) {
        VGMAC_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                  "quil_desc_copy_buffer() failed to copy partial!");
        return QUIL_ERR_FAILURE;
    }
    uint8_t* trailer = body + VGMAC_HEADER_SIZE + media_length;
    std::memset(trailer, 0, pad);
    trailer[pad] = static_cast<uint8_t>(pad);
    trailer[pad + 1] = 0;
    vgmac_crypt_state* state = cb.crypt.tx_state;
    if (state != nullptr && state->exhausted != 0) {
        VGMAC_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                  "Transmit keys used up: the sequence number would wrap; not sending.");
        return QUIL_ERR_FAILURE;
    }
    if (state == nullptr || vgmac_encrypt_packet(state, body, protected_length) != QUIL_OK) {
        VGMAC_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE, "AES encryption failed!");
        return QUIL_ERR_FAILURE;
    }
    *exhausted_now = state->exhausted != 0;
    *frame_length = frame;
    return QUIL_OK;
}

int32_t buildPlainFrame(vgmac_cblk& cb, const quil_desc* chain, uint32_t media_length,
                        uint32_t transport_word, uint8_t* out, uint32_t* frame_length) {
    uint32_t offset = 0;
    if (cb.transport_header_enabled != 0) {
        put32(out, transport_word | 0x80000000u);
        offset = 4;
    }
    if (offset + media_length > VGMAC_TX_BUFFER_SIZE) {
        VGMAC_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE, "tx_buf is too small! (%d)",
                  offset + media_length);
        return QUIL_ERR_FAILURE;
    }
    if (!copyFromChain(chain, VGMAC_RX_PREFIX_SIZE, out + offset, media_length)) {
        VGMAC_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                  "quil_desc_copy_buffer() failed to copy partial!");
        return QUIL_ERR_FAILURE;
    }
    *frame_length = offset + media_length;
    return QUIL_OK;
}

void logSendFailure(uint32_t length) {
    VGMAC_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
              "%s:  quil_sock_sendto failed - UDP datagram size to send is %d; number of bytes "
              "sent: 0",
              "quil_vgmac_copy_encrypt_and_send_desc", length);
}

// Sends every queued datagram in order, a failed one logged and skipped so that the rest
// still go; the bytes sent (plus the per-datagram overhead) and *failed, the datagrams lost.
uint32_t sendQueued(vgmac_cblk& cb, uint32_t* failed) {
    vgmac_tx_batch& batch = cb.tx_batch;
    const quil_socket socket = cb.media_socket.load();
    const vgmac_batch_send_fn test_send = g_batch_send.load();
    const vgmac_batch_send_fn send = test_send != nullptr ? test_send : &quil_sock_sendmmsg;
    quil_sock_datagram datagrams[VGMAC_TX_BATCH];
    for (uint32_t i = 0; i < batch.count; ++i) {
        datagrams[i] = {batch.frames[i], static_cast<int32_t>(batch.lengths[i])};
    }
    uint32_t bytes = 0;
    *failed = 0;
    for (uint32_t next = 0; next < batch.count;) {
        if (socket == QUIL_INVALID_SOCKET) {
            VGMAC_LOG(
                QUIL_EVENT_LEVEL_CRITICAL, QUIL_ERR_FAILURE,
                "quil_vgmac_copy_encrypt_and_send_desc() not sending; UDP socket is closing.");
            *failed += batch.count - next;
            break;
        }
        uint32_t went = 0;
        const int32_t rc =
            send(socket, datagrams + next, batch.count - next, 0, &went, &cb.peer, cb.peer_len);
        went = rc == 0 ? std::min(went, batch.count - next) : 0;
        for (uint32_t k = 0; k < went; ++k) bytes += batch.lengths[next + k] + VGMAC_WIRE_OVERHEAD;
        next += went;
        if (went == 0) {  // the datagram at `next` failed
            logSendFailure(batch.lengths[next]);
            ++*failed;
            ++next;
        }
    }
    batch.count = 0;
    cb.stats.tx_bytes += bytes;
    if (bytes != 0 && cb.first_datagram_sent.exchange(1) == 0) {
        (void)quil_rtos_event_set(cb.rx_events, VGMAC_FIRST_SENT_BIT,
                                  QUIL_RTOS_EVENT_OR);  // a live group takes every set
    }
    return bytes;
}

// Whether the caller's datagrams wait in its open batch; not while the socket is gone, so
// that such a send fails at once.
bool queuesForCaller(const vgmac_cblk& cb) {
    return cb.tx_batch.open && cb.tx_batch.owner == std::this_thread::get_id() &&
           cb.media_socket.load() != QUIL_INVALID_SOCKET;
}

// Builds the datagram into the batch, then sends it now (with whatever is queued) or leaves
// it queued for the caller's batch. *bytes: the bytes sent, or those the queued datagram
// will take, each plus the per-datagram overhead.
int32_t copyEncryptAndSend(vgmac_cblk& cb, const quil_desc* chain, uint32_t transport_word,
                           uint32_t* bytes, bool* exhausted_now) {
    if (chain == nullptr) return QUIL_ERR_NULL_PTR;
    const uint32_t total = chainLength(chain);
    if (total < VGMAC_RX_PREFIX_SIZE) {
        VGMAC_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                  "quil_desc_copy_buffer() failed to copy partial!");
        return QUIL_ERR_FAILURE;
    }
    const bool queue = queuesForCaller(cb);
    if (!queue) vgmac_flush_tx_batch(cb);  // what was queued before goes first
    vgmac_tx_batch& batch = cb.tx_batch;
    uint8_t* out = batch.frames[batch.count];
    const uint32_t media_length = total - VGMAC_RX_PREFIX_SIZE;
    const bool protect =
        (chain->user_word & 1u) != 0 && cb.crypt.algorithm == VGMAC_ALGORITHM_AES_256_GCM;
    uint32_t frame_length = 0;
    const int32_t rc =
        protect ? buildProtectedFrame(cb, chain, media_length, transport_word, out, &frame_length,
                                      exhausted_now)
                : buildPlainFrame(cb, chain, media_length, transport_word, out, &frame_length);
    if (rc != QUIL_OK) return rc;
    if (cb.protocol != VGMAC_PROTOCOL_UDP) {
        VGMAC_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                  "quil_vgmac_copy_encrypt_and_send_desc() not sending; TCP socket is closing.");
        return QUIL_ERR_FAILURE;
    }
    batch.lengths[batch.count++] = frame_length;
    if (!queue) {
        uint32_t failed = 0;
        *bytes = sendQueued(cb, &failed);
        return failed == 0 ? QUIL_OK : QUIL_ERR_FAILURE;
    }
    if (batch.count == VGMAC_TX_BATCH) vgmac_flush_tx_batch(cb);
    *bytes = frame_length + VGMAC_WIRE_OVERHEAD;
    return QUIL_OK;
}

void refill(vgmac_cblk& cb, uint32_t size) {
    const uint32_t now = quil_rtos_tick_count();
    if (now == cb.last_refill) return;
    const uint64_t elapsed = now - cb.last_refill;
    const uint64_t short_cap = std::max<uint64_t>(uint64_t{kShortBurstMs} * cb.short_rate, size);
    const uint64_t long_cap = std::max<uint64_t>(uint64_t{kLongBurstMs} * cb.long_rate, size);
    cb.short_tokens = static_cast<uint32_t>(
        std::min<uint64_t>(cb.short_tokens + elapsed * cb.short_rate, short_cap));
    cb.long_tokens = static_cast<uint32_t>(
        std::min<uint64_t>(cb.long_tokens + elapsed * cb.long_rate, long_cap));
    cb.last_refill = now;
}

bool paced(const vgmac_cblk& cb) {
    return cb.protocol == VGMAC_PROTOCOL_UDP && cb.short_rate != 0 && cb.long_rate != 0;
}

// Holds the sender back until both buckets cover `size` bytes, then takes them (lock held). A
// batch goes out before the wait, so that no datagram sits queued while the sender sleeps. The
// sender sleeps without the lock, which the receive threads take for every datagram; the rates
// may change meanwhile, and it looks at them again when it wakes.
void pace(vgmac_cblk& cb, uint32_t size) {
    if (!paced(cb)) return;
    refill(cb, size);
    if (cb.short_tokens < size || cb.long_tokens < size) vgmac_flush_tx_batch(cb);
    while (cb.short_tokens < size || cb.long_tokens < size) {
        g_pacing_sleeps++;
        vgmac_unlock(cb, "quil_vgmac_encrypt_and_send");
        const int32_t slept = quil_rtos_thread_sleep(kPacingSleepMs);
        vgmac_lock(cb, "quil_vgmac_encrypt_and_send");
        if (slept == QUIL_ERR_ABORT || !paced(cb)) return;
        refill(cb, size);
    }
    cb.short_tokens -= size;
    cb.long_tokens -= size;
}

}  // namespace

uint32_t vgmac_test_pacing_sleeps() {
    return g_pacing_sleeps.load();
}

void vgmac_test_set_batch_send(vgmac_batch_send_fn send) {
    g_batch_send = send;
}

void vgmac_test_set_hook(vgmac_test_point point, vgmac_test_hook hook, void* context) {
    g_test_hooks[point] = nullptr;
    g_test_contexts[point] = context;
    g_test_hooks[point] = hook;
}

void vgmac_test_reached(vgmac_test_point point) {
    const vgmac_test_hook hook = g_test_hooks[point].load();
    if (hook != nullptr) hook(g_test_contexts[point].load());
}

void vgmac_flush_tx_batch(vgmac_cblk& cb) {
    if (cb.tx_batch.count == 0) return;
    uint32_t failed = 0;
    (void)sendQueued(cb, &failed);  // counted in the statistics
    cb.tx_batch.unsent += failed;
}

int32_t quil_vgmac_tx_batch_begin() {
    if (!g_initialized.load()) return QUIL_ERR_NOT_INIT;
    vgmac_cblk& cb = *g_cb;
    vgmac_lock(cb, "quil_vgmac_tx_batch_begin");
    int32_t rc = QUIL_OK;
    if (!cb.tx_batch.open) {
        cb.tx_batch.open = true;
        cb.tx_batch.owner = std::this_thread::get_id();
        cb.tx_batch.unsent = 0;
    } else if (cb.tx_batch.owner != std::this_thread::get_id()) {
        rc = QUIL_ERR_BUSY;
    }
    vgmac_unlock(cb, "quil_vgmac_tx_batch_begin");
    return rc;
}

int32_t quil_vgmac_tx_batch_end(uint32_t* unsent) {
    if (unsent != nullptr) *unsent = 0;
    if (!g_initialized.load()) return QUIL_ERR_NOT_INIT;
    vgmac_cblk& cb = *g_cb;
    vgmac_lock(cb, "quil_vgmac_tx_batch_end");
    if (cb.tx_batch.open && cb.tx_batch.owner != std::this_thread::get_id()) {
        vgmac_unlock(cb, "quil_vgmac_tx_batch_end");
        return QUIL_ERR_BUSY;  // another thread's batch
    }
    vgmac_flush_tx_batch(cb);
    const uint32_t lost = cb.tx_batch.open ? cb.tx_batch.unsent : 0;
    cb.tx_batch.open = false;
    cb.tx_batch.unsent = 0;
    vgmac_unlock(cb, "quil_vgmac_tx_batch_end");
    if (unsent != nullptr) *unsent = lost;
    return lost == 0 ? QUIL_OK : QUIL_ERR_FAILURE;
}

int32_t quil_vgmac_encrypt_and_send(quil_desc* chain, uint32_t transport_word, uint32_t* bytes) {
    if (bytes == nullptr) return QUIL_ERR_NULL_PTR;
    *bytes = 0;
    if (!g_initialized.load()) return QUIL_ERR_NOT_INIT;
    vgmac_cblk& cb = *g_cb;
    vgmac_lock(cb, "quil_vgmac_encrypt_and_send");
    int32_t rc = QUIL_OK;
    bool exhausted_now = false;
    if (cb.connected != 0)
        rc = copyEncryptAndSend(cb, chain, transport_word, bytes, &exhausted_now);
    pace(cb, *bytes);
    vgmac_unlock(cb, "quil_vgmac_encrypt_and_send");
    if (exhausted_now) {
        VGMAC_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                  "Last sequence number under the transmit keys sent; the transport stops sending "
                  "until new keys are configured.");
        vgmac_report(cb, VGMAC_CAUSE_KEY_EXHAUSTED);
    }
    return rc;
}

// ---- statistics ------------------------------------------------------------------------

namespace {

double lossPercent(uint64_t lost, uint64_t base) {
    if (base == 0) return 0.0;
    const double percent = 100.0 * static_cast<double>(lost) / static_cast<double>(base);
    return percent > 100.0 ? 100.0 : percent;
}

uint32_t sumOf(const std::atomic<uint32_t>* counters, std::initializer_list<uint32_t> indexes) {
    uint32_t total = 0;
    for (uint32_t i : indexes) total += counters[i].load();
    return total;
}

}  // namespace

void quil_vgmac_log_stats(uint64_t received, uint64_t lost_rx, uint64_t, uint64_t sent,
                          uint64_t lost_tx) {
    if (!g_initialized.load()) return;
    vgmac_cblk& cb = *g_cb;
    const auto* rx = cb.stats.rx_packets;
    const auto* tx = cb.stats.tx_frames;
    const uint32_t rx_a = sumOf(rx, {2, 7});
    const uint32_t rx_i = sumOf(rx, {3});
    const uint32_t rx_o = sumOf(rx, {0, 1, 4, 5, 6, 9, 10});
    const uint32_t tx_a = sumOf(tx, {12, 13});
    const uint32_t tx_i = sumOf(tx, {2});
    const uint32_t tx_o = sumOf(tx, {4, 5, 6, 7, 8, 9, 10, 11, 16});
    vgmac_lock(cb, "quil_vgmac_log_stats");
    double rx_loss = 0.0;
    double tx_loss = 0.0;
    uint64_t* previous = cb.stats.previous;
    if (cb.stats.seen_first_call) {
        const uint64_t d_received = received - previous[0];
        const uint64_t d_lost_rx = lost_rx - previous[1];
        const uint64_t d_sent = sent - previous[2];
        const uint64_t d_lost_tx = lost_tx - previous[3];
        if (d_received != 0) rx_loss = lossPercent(d_lost_rx, d_received + d_lost_rx);
        tx_loss = lossPercent(d_lost_tx, d_sent);
    }
    cb.stats.seen_first_call = true;
    previous[0] = received;
    previous[1] = lost_rx;
    previous[2] = sent;
    previous[3] = lost_tx;
    vgmac_unlock(cb, "quil_vgmac_log_stats");
    VGMAC_LOG(
        QUIL_EVENT_LEVEL_ERROR, 0,
        "Stat frms: R=%6.6d/%6.6d/%6.6d  T=%6.6d/%6.6d/%6.6d (A/I/O) Loss=%4.2f%%/%4.2f%% (R/T)",
        rx_a, rx_i, rx_o, tx_a, tx_i, tx_o, rx_loss, tx_loss);
}

void quil_vgmac_log_session_stats(uint64_t seconds, uint64_t received, uint64_t lost_rx, uint64_t,
                                  uint64_t sent, uint64_t lost_tx) {
    if (!g_initialized.load() || seconds == 0) return;
    const double tx_mbps =
        static_cast<double>(g_cb->stats.tx_bytes.load()) * 8.0 / 1e6 / static_cast<double>(seconds);
    const double rx_mbps =
        static_cast<double>(g_cb->stats.rx_bytes.load()) * 8.0 / 1e6 / static_cast<double>(seconds);
    const double rx_loss = received != 0 ? lossPercent(lost_rx, received + lost_rx) : 0.0;
    const double tx_loss = sent != 0 ? lossPercent(lost_tx, sent + lost_tx) : 0.0;
    VGMAC_LOG(QUIL_EVENT_LEVEL_ERROR, 0,
              "Session stats: Average TX=%g average RX=%g (Mbps) Loss=%4.2f%%/%4.2f%% (R/T)",
              tx_mbps, rx_mbps, rx_loss, tx_loss);
}

int32_t quil_vgmac_get_tcp_rate_estimate(uint32_t* rate) {
    if (!g_initialized.load() || g_cb->protocol != VGMAC_PROTOCOL_TCP) return QUIL_ERR_NOT_INIT;
    if (rate == nullptr) return QUIL_ERR_INVALID_ARG;
    vgmac_lock(*g_cb, "quil_vgmac_get_tcp_rate_estimate");
    const uint32_t average = g_cb->stream_rate[1];
    const uint32_t highest = g_cb->stream_rate[2];
    vgmac_unlock(*g_cb, "quil_vgmac_get_tcp_rate_estimate");
    *rate = highest > 1374 && average >= 875 ? highest : (highest + average) / 2;
    return QUIL_OK;
}
