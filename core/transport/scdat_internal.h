// What the secure data connections' calls and their manager thread share: the control blocks,
// the queue's messages and the few steps both sides take on them.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/runtime/event_log.h"
#include "core/runtime/rtos.h"
#include "core/runtime/rtos_queue.h"
#include "core/transport/scdat.h"

#define SCDAT_LOG(level, code, ...) \
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_MGMT_SCHAN, level, code, __VA_ARGS__)
#define SCDAT_CHECK(condition)                                                      \
    do {                                                                            \
        if (!(condition)) quil_assert(0, __func__, static_cast<int32_t>(__LINE__)); \
    } while (0)

namespace scdat_detail {

constexpr uint32_t kGroupMagic = 0xF6A9;
constexpr uint32_t kConnMagic = 0xD431;
constexpr uint32_t kQueueWaitMs = 50;
constexpr uint32_t kThreadPriority = 5;
constexpr uint32_t kThreadStack = 4096;
// Room kept in the queue beyond its depth for the TLS layer's state changes, which are never
// refused. There is one TLS connection, and each of its state changes answers a request or
// an earlier change that went through the queue before it, so the depth bounds them too. A
// lost connection's release goes there as well: there is one for each loss. So does the
// user's reset, one at a time for each connection.
constexpr uint32_t kStateReserve = SCDAT_QUEUE_DEPTH + SCDAT_MAX_CONNECTIONS;

// A connection's states. CONN_CLOSED is where a connection ends: its block is freed then, so
// no block is ever in it. CONN_LOST: the loss is reported, but units that arrived before it
// are still to be read; the block goes once they are read or the user resets it.
enum conn_state : uint32_t {
    CONN_PENDING = 0,
    CONN_ACTIVE = 1,
    CONN_CLOSE_PENDING = 2,
    CONN_LOST = 3,
    CONN_CLOSED = 4,
};

enum msg_kind : uint32_t {
    SCDAT_MSG_CLIENT_OPEN = 0,
    SCDAT_MSG_OPEN_COMPLETE = 1,
    SCDAT_MSG_TX_DATA = 2,
    SCDAT_MSG_RX_DATA = 3,
    MSG_CLOSE_COMPLETE = 4,
    SCDAT_MSG_LOST = 5,
    SCDAT_MSG_NEED_TO_RESTART = 6,
    SCDAT_MSG_SSL_REBUILD = 7,
    SCDAT_MSG_RESET = 8,
    // A lost connection's last unit was read, or the user reset it: its block can go.
    SCDAT_MSG_FREE_LOST = 9,
};

struct scdat_manager;

struct group_cblk {
    uint32_t magic;
    uint8_t in_use;
    scdat_manager* manager;
    schan_event_cback callback;
    void* context;
};

struct slot_mutex {
    quil_rtos_mutex mutex;
    uint32_t generation;
};

struct conn_cblk {
    uint32_t magic;
    uint8_t in_use;
    group_cblk* group;
    scdat_manager* manager;
    slot_mutex* slot;
    uint32_t state;
    quil_list_head rx_list;
    uint16_t port;
    char sni_host[SCNET_TEXT_SIZE];
    char peer_address[SCNET_TEXT_SIZE];
    char local_address[SCNET_TEXT_SIZE];
    uint8_t session_id[SCNET_SESSION_ID_SIZE];
    uint8_t thumbprint_hash[SCNET_THUMBPRINT_HASH_SIZE];
    // The caller's expected thumbprint is copied: its buffer need not outlive the call.
    uint8_t expected_sha1[SCNET_SHA1_SIZE];
    uint32_t expected_sha1_length;
    char legacy_cert_path[SCDAT_PATH_SIZE];
    char legacy_key_path[SCDAT_PATH_SIZE];
    uint16_t miren;
    scdat_handle handle;
    scnet_handle tls;
    uint8_t free_queued;   // CONN_LOST only: SCDAT_MSG_FREE_LOST is queued; under the slot mutex
    uint8_t reset_queued;  // the user's SCDAT_MSG_RESET waits in the queue; under the array mutex
    // CONN_PENDING only: the open waits for the TLS layer's one connection, which another
    // connection holds; its place in line (0: not waiting). The manager thread's alone.
    uint32_t waiting;
};

struct scdat_msg {
    uint32_t kind;
    group_cblk* group;
    conn_cblk* conn;
    scdat_handle handle;
    scnet_handle tls;
    scnet_data_buf* buffer;
    char local_address[SCNET_TEXT_SIZE];
    uint8_t state_change;  // 1: queued in the reserve, never refused
};

struct scdat_manager {
    std::atomic<bool> ready{false};
    quil_rtos_queue queue = nullptr;
    quil_rtos_block_pool pool = nullptr;
    group_cblk groups[SCDAT_MAX_CONNECTIONS] = {};
    quil_rtos_mutex group_mutex = nullptr;
    conn_cblk conns[SCDAT_MAX_CONNECTIONS] = {};
    quil_rtos_mutex conn_mutex = nullptr;
    slot_mutex slots[SCDAT_MAX_CONNECTIONS] = {};
    uint32_t in_use = 0;
    std::atomic<bool> run{false};
    quil_rtos_thread thread = nullptr;
    uint32_t max_pending = 0;
    // Requests and received data in the queue; they may fill SCDAT_QUEUE_DEPTH entries.
    std::atomic<uint32_t> ordinary_queued{0};
    // The group whose loss report waits in the queue: a loss is queued once.
    std::atomic<const group_cblk*> lost_queued{nullptr};
    // The manager thread has taken up an open or a reopen: set before it reads the run flag,
    // cleared once the open is over. The stop, which clears the flag first, thus either keeps
    // the open from starting or sees it and can end it once it is under way.
    std::atomic<bool> open_starting{false};
    // The TLS layer's one connection, once an open has named it, and the opens waiting for
    // it in line (see conn_cblk::waiting). The manager thread's alone.
    scnet_handle tls_record = nullptr;
    uint32_t waiting_opens = 0;
    uint32_t last_in_line = 0;
};

extern scdat_manager g_scdat;

void lock(quil_rtos_mutex mutex);
void unlock(quil_rtos_mutex mutex);
void copyText(char* to, size_t size, const char* from);
void releaseBuffer(scnet_data_buf* buffer);
int32_t post(scdat_msg msg);
int32_t postStateChange(scdat_msg msg);
conn_cblk* findByHandle(scdat_handle handle);

// The manager thread: takes the queue's messages and runs each connection's machine on them.
void scdat_thread_entry(void*);

// For tests: called on the manager thread when it has taken up an open or a reopen, just
// before the TLS layer starts it. Null removes it.
void scdat_test_set_open_hook(void (*hook)(void* context), void* context);
// For tests: called on the user's thread by a reset that found an open under way, just before
// it ends that open. Null removes it.
void scdat_test_set_forced_reset_hook(void (*hook)(void* context), void* context);
// For tests: the TLS layer's start-up that scdat_init calls, to make it fail. Null restores
// scnet_init.
void scdat_test_set_tls_init(int32_t (*init)(quil_rtos_block_pool pool));

}  // namespace scdat_detail
