#include "core/transport/scdat.h"

#include <atomic>
#include <cstring>
#include <iterator>
#include <optional>

#include "core/runtime/event_log.h"
#include "core/runtime/rtos.h"
#include "core/runtime/rtos_queue.h"
#include "core/runtime/rtos_thread_names.h"

#define SCDAT_LOG(level, code, ...) \
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_MGMT_SCHAN, level, code, __VA_ARGS__)
#define SCDAT_CHECK(condition)                                                      \
    do {                                                                            \
        if (!(condition)) quil_assert(0, __func__, static_cast<int32_t>(__LINE__)); \
    } while (0)

namespace {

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
constexpr const char* kConnStateNames[] = {"CONN_PENDING", "CONN_ACTIVE", "CONN_CLOSE_PENDING",
                                           "CONN_LOST", "CONN_CLOSED"};
static_assert(std::size(kConnStateNames) == CONN_CLOSED + 1);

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
constexpr const char* kMsgNames[] = {
    "CLIENT_OPEN", "OPEN_COMPLETE",   "TX_DATA",     "RX_DATA", "CLOSE_COMPLETE",
    "LOST",        "NEED_TO_RESTART", "SSL_REBUILD", "RESET",   "FREE_LOST",
};
static_assert(std::size(kMsgNames) == SCDAT_MSG_FREE_LOST + 1);

template <size_t N>
const char* nameIn(const char* const (&names)[N], uint32_t value) {
    return value < N ? names[value] : "UNKNOWN";
}
const char* stateName(uint32_t state) {
    return nameIn(kConnStateNames, state);
}
const char* msgName(uint32_t kind) {
    return nameIn(kMsgNames, kind);
}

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
};

scdat_manager g_scdat;

void lock(quil_rtos_mutex mutex) {
    SCDAT_CHECK(quil_rtos_mutex_get(mutex, QUIL_WAIT_FOREVER) == QUIL_OK);
}
void unlock(quil_rtos_mutex mutex) {
    SCDAT_CHECK(quil_rtos_mutex_put(mutex) == QUIL_OK);
}

void copyText(char* to, size_t size, const char* from) {
    size_t length = strnlen(from, size - 1);
    std::memcpy(to, from, length);
    to[length] = '\0';
}

void releaseBuffer(scnet_data_buf* buffer) {
    if (scnet_release_unit(g_scdat.pool, buffer) != QUIL_OK) {
        SCDAT_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                  "SCDAT: release_buffer(): Failed to return a buffer to the pool");
    }
}

// Requests and received data: refused when the ordinary part of the queue is full (the
// buffer returned), so the caller learns that nothing will happen. The queue never waits.
int32_t post(scdat_msg msg) {
    scdat_manager& m = g_scdat;
    uint32_t queued = m.ordinary_queued.load();
    do {
        if (queued >= SCDAT_QUEUE_DEPTH) {
            SCDAT_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_NO_ROOM,
                      "SCDAT: message queue full, message %u refused", msg.kind);
            releaseBuffer(msg.buffer);
            return QUIL_ERR_NO_ROOM;
        }
    } while (!m.ordinary_queued.compare_exchange_weak(queued, queued + 1));
    msg.state_change = 0;
    if (quil_rtos_queue_put(m.queue, &msg, sizeof msg, QUIL_NO_WAIT) != QUIL_OK) {
        --m.ordinary_queued;
        SCDAT_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_NO_ROOM,
                  "SCDAT: message queue full, message %u refused", msg.kind);
        releaseBuffer(msg.buffer);
        return QUIL_ERR_NO_ROOM;
    }
    return QUIL_OK;
}

// A state change of the TLS connection (open, loss, close, rebuild) goes into the room
// reserved for it: losing one would leave a connection pending or open for ever.
int32_t postStateChange(scdat_msg msg) {
    msg.state_change = 1;
    int32_t rc = quil_rtos_queue_put(g_scdat.queue, &msg, sizeof msg, QUIL_NO_WAIT);
    if (rc != QUIL_OK) {
        SCDAT_LOG(QUIL_EVENT_LEVEL_CRITICAL, QUIL_ERR_NO_ROOM,
                  "SCDAT: no room left for state change %u even in the reserve: the connection's "
                  "end is lost",
                  msg.kind);
    }
    return rc;
}

// A loss already waiting in the queue for this group makes another one redundant: the TLS
// layer reports a connection's loss once, and a second report must not take reserved room.
bool lossAlreadyQueued(const group_cblk* group) {
    const group_cblk* none = nullptr;
    if (g_scdat.lost_queued.compare_exchange_strong(none, group)) return false;
    return none == group;
}

// The manager thread took `msg` off the queue.
void taken(const scdat_msg& msg) {
    scdat_manager& m = g_scdat;
    if (msg.state_change == 0) --m.ordinary_queued;
    if (msg.kind == SCDAT_MSG_LOST) {
        const group_cblk* group = msg.group;
        m.lost_queued.compare_exchange_strong(group, nullptr);
    }
}

// Caller holds the connection array mutex.
conn_cblk* findByHandle(scdat_handle handle) {
    if (handle == nullptr) return nullptr;
    for (conn_cblk& conn : g_scdat.conns) {
        if (conn.in_use && conn.handle == handle) return &conn;
    }
    return nullptr;
}

conn_cblk* findByTls(scnet_handle tls, const group_cblk* group) {
    for (conn_cblk& conn : g_scdat.conns) {
        if (conn.in_use && conn.tls == tls && conn.group == group) return &conn;
    }
    return nullptr;
}

bool groupValid(const group_cblk* group) {
    return group != nullptr && group->magic == kGroupMagic && group->in_use;
}

schan_event_record recordOf(const conn_cblk& conn, uint32_t classification = 0) {
    return {conn.peer_address, conn.port, conn.local_address, classification, conn.handle};
}

// The receive list is returned to the pool and the block zeroed; the slot keeps its mutex
// and generation.
// `copy` gets the block as it was, taken under the locks: a receive on the user's thread may
// be changing the list at the same time.
void clearConn(conn_cblk* conn, conn_cblk* copy) {
    lock(g_scdat.conn_mutex);
    slot_mutex* slot = conn->slot;
    lock(slot->mutex);
    *copy = *conn;
    while (auto* buffer = static_cast<scnet_data_buf*>(quil_list_get_first_data(&conn->rx_list))) {
        quil_list_remove(&buffer->link);
        releaseBuffer(buffer);
    }
    std::memset(conn, 0, sizeof *conn);
    --g_scdat.in_use;
    SCDAT_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, "SCDAT: clear_conn_cblk(%u): conn_cblk in use %d",
              static_cast<unsigned>(slot - g_scdat.slots), static_cast<int>(g_scdat.in_use));
    unlock(slot->mutex);
    unlock(g_scdat.conn_mutex);
}

void freeGroup(group_cblk* group) {
    lock(g_scdat.group_mutex);
    std::memset(group, 0, sizeof *group);
    unlock(g_scdat.group_mutex);
}

// Ends a connection for good: both blocks freed, then the user told with copies.
void finishConn(conn_cblk* conn, uint32_t event) {
    group_cblk group = *conn->group;
    conn_cblk copy{};
    clearConn(conn, &copy);
    freeGroup(copy.group);
    schan_event_record record = recordOf(copy);
    if (group.callback != nullptr) group.callback(group.context, event, &record);
}

// ---- transitions -----------------------------------------------------------------------------

unsigned slotOf(const conn_cblk& conn) {
    return static_cast<unsigned>(&conn - g_scdat.conns);
}

void logTransition(const conn_cblk& conn, uint32_t next, const scdat_msg& msg) {
    SCDAT_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, "SCDAT: connection %u: %s -> %s on %s", slotOf(conn),
              stateName(conn.state), stateName(next), msgName(msg.kind));
}

// The one place a connection changes state; every change is logged with the message that
// made it.
void enterState(conn_cblk& conn, uint32_t next, const scdat_msg& msg) {
    logTransition(conn, next, msg);
    conn.state = next;
}

// The connection ends in CONN_CLOSED: its blocks are freed and the user is told `event`. The
// state is only logged: the freed block reads as unused, not as closed.
void closeConn(conn_cblk* conn, const scdat_msg& msg, uint32_t event) {
    logTransition(*conn, CONN_CLOSED, msg);
    finishConn(conn, event);
}

// ---- the manager thread -----------------------------------------------------------------------

void scdat_scnet_conn_callback(void* user_data, uint32_t event, const scnet_event_record* record);

// Returns 1 when it consumed the message, 0 when the connection machine should have it,
// or a failure code (consumed).
int32_t masterReady(const scdat_msg& msg) {
    switch (msg.kind) {
        case SCDAT_MSG_CLIENT_OPEN: {
            conn_cblk* conn = msg.conn;
            int32_t rc = scnet_client_open(
                conn->sni_host, conn->peer_address, conn->port, conn->session_id,
                conn->thumbprint_hash, conn->expected_sha1_length ? conn->expected_sha1 : nullptr,
                conn->expected_sha1_length,
                conn->legacy_cert_path[0] ? conn->legacy_cert_path : nullptr,
                conn->legacy_key_path[0] ? conn->legacy_key_path : nullptr, conn->miren,
                scdat_scnet_conn_callback, msg.group, &conn->tls);
            if (rc != 0) {
                SCDAT_LOG(QUIL_EVENT_LEVEL_ERROR, rc,
                          "SCDAT: master_ready(): Failed scnet_client_open");
                return rc;
            }
            return 1;
        }
        case SCDAT_MSG_OPEN_COMPLETE: {
            if (!groupValid(msg.group)) break;
            conn_cblk* conn = findByTls(msg.tls, msg.group);
            if (conn == nullptr) {
                SCDAT_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                          "SCDAT: master_ready(): Invalid connection control block.");
                return 1;
            }
            enterState(*conn, CONN_ACTIVE, msg);
            copyText(conn->local_address, sizeof conn->local_address, msg.local_address);
            uint32_t classification = 0;
            scnet_get_peer_classification(conn->tls, &classification);
            schan_event_record record = recordOf(*conn, classification);
            if (conn->group->callback != nullptr)
                conn->group->callback(conn->group->context, SCHAN_EVENT_OPEN, &record);
            return 1;
        }
        case SCDAT_MSG_NEED_TO_RESTART: {
            SCDAT_LOG(
                QUIL_EVENT_LEVEL_INFO, 0,
                "SCDAT: master_ready(): msg_id = %d, scdat_handle = 0x%08X, scnet_handle = 0x%08X",
                static_cast<int>(msg.kind),
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(msg.handle)),
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(msg.tls)));
            if (!groupValid(msg.group)) break;
            lock(g_scdat.conn_mutex);
            conn_cblk* conn =
                msg.handle != nullptr ? findByHandle(msg.handle) : findByTls(msg.tls, msg.group);
            unlock(g_scdat.conn_mutex);
            if (conn == nullptr) {
                SCDAT_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                          "SCDAT: master_ready(): Invalid connection control block.");
                return 1;
            }
            schan_event_record record = recordOf(*conn);
            if (conn->group->callback != nullptr) {
                conn->group->callback(conn->group->context, SCHAN_EVENT_NEED_TO_RESTART, &record);
            }
            scnet_socket_close(conn->tls);
            return 1;
        }
        case SCDAT_MSG_SSL_REBUILD:
            if (!groupValid(msg.group)) break;
            scnet_client_reopen(msg.tls);
            return 1;
        default:
            return 0;
    }
    SCDAT_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
              "SCDAT: master_ready:scdat_check_group_cblk_ptr: Invalid group control block.");
    return 1;
}

// ---- the connection machine -------------------------------------------------------------------

// A state's answer to a message: its result, or nothing when the message means nothing there.
using Handled = std::optional<int32_t>;

Handled connPending(conn_cblk* conn, const scdat_msg& msg) {
    if (msg.kind != SCDAT_MSG_RESET) return std::nullopt;
    // A pending connection's TLS open failed or never started, so the TLS layer may hold no
    // callback for it: the close is reported here, not awaited.
    if (conn->tls != nullptr && scnet_reset(conn->tls, false) != 0) {
        SCDAT_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                  "SCDAT: conn_pending(%u): Failed scnet_reset", slotOf(*conn));
        SCDAT_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                  "%s(%u): Error in Connection Pending State.", "scdat_connection_fsm",
                  slotOf(*conn));
    }
    closeConn(conn, msg, SCHAN_EVENT_RESET);
    return 0;
}

int32_t sendUnit(const conn_cblk& conn, const scdat_msg& msg) {
    int32_t rc = scnet_send_pkt(conn.tls, msg.buffer);
    if (rc != 0) {
        SCDAT_LOG(QUIL_EVENT_LEVEL_ERROR, rc, "SCDAT: conn_active(%u): Failed scnet_send",
                  slotOf(conn));
        releaseBuffer(msg.buffer);
    }
    return rc;
}

void keepReceived(conn_cblk& conn, const scdat_msg& msg) {
    lock(conn.slot->mutex);
    quil_list_put_tail(&conn.rx_list, &msg.buffer->link, msg.buffer);
    unlock(conn.slot->mutex);
    schan_event_record record = recordOf(conn);
    if (conn.group->callback != nullptr)
        conn.group->callback(conn.group->context, SCHAN_EVENT_RX_DATA, &record);
}

// The user's reset of an open connection: the TLS layer closes it and reports when it has.
int32_t startClose(conn_cblk& conn, const scdat_msg& msg) {
    int32_t rc = scnet_reset(conn.tls, true);
    if (rc != 0) {
        SCDAT_LOG(QUIL_EVENT_LEVEL_ERROR, rc, "SCDAT: conn_active(%u): Failed scnet_reset",
                  slotOf(conn));
        return rc;
    }
    enterState(conn, CONN_CLOSE_PENDING, msg);
    return 0;
}

// An open connection's loss. Units the peer sent before it went have been announced to the
// user, whose thread may not have read them yet (a host's last answer, sent just before it
// closes): they stay readable, in order, and the block waits for them.
void endLost(conn_cblk* conn, const scdat_msg& msg) {
    lock(g_scdat.conn_mutex);
    lock(conn->slot->mutex);
    const bool unread = !quil_list_is_empty(&conn->rx_list);
    if (unread) {
        enterState(*conn, CONN_LOST, msg);
        conn->tls = nullptr;  // the TLS layer's connection is gone; its events are not ours
    }
    unlock(conn->slot->mutex);
    unlock(g_scdat.conn_mutex);
    if (!unread) {
        closeConn(conn, msg, SCHAN_EVENT_LOST);
        return;
    }
    schan_event_record record = recordOf(*conn);
    if (conn->group->callback != nullptr)
        conn->group->callback(conn->group->context, SCHAN_EVENT_LOST, &record);
}

// Caller holds the slot mutex of a CONN_LOST connection. Queued once, in the reserve: a
// block left behind would keep its slot and its units' buffers for ever.
void queueFreeOfLost(conn_cblk& conn) {
    if (conn.free_queued) return;
    conn.free_queued = 1;
    scdat_msg msg{};
    msg.kind = SCDAT_MSG_FREE_LOST;
    msg.handle = conn.handle;
    postStateChange(msg);
}

Handled connActive(conn_cblk* conn, const scdat_msg& msg) {
    switch (msg.kind) {
        case SCDAT_MSG_TX_DATA:
            return sendUnit(*conn, msg);
        case SCDAT_MSG_RX_DATA:
            keepReceived(*conn, msg);
            return 0;
        case MSG_CLOSE_COMPLETE:
            closeConn(conn, msg, SCHAN_EVENT_RESET);
            return 0;
        case SCDAT_MSG_LOST:
            scnet_reset(conn->tls, false);
            endLost(conn, msg);
            return 0;
        case SCDAT_MSG_RESET:
            return startClose(*conn, msg);
        default:
            return std::nullopt;
    }
}

Handled connClosePending(conn_cblk* conn, const scdat_msg& msg) {
    switch (msg.kind) {
        case SCDAT_MSG_LOST:
            closeConn(conn, msg, SCHAN_EVENT_LOST);
            return 0;
        case MSG_CLOSE_COMPLETE:
            closeConn(conn, msg, SCHAN_EVENT_RESET);
            return 0;
        default:
            return std::nullopt;
    }
}

// The loss was reported when the connection entered CONN_LOST, so its end reports nothing. A
// reset asked for before the loss was known ends it as well: nobody will read its units.
Handled connLost(conn_cblk* conn, const scdat_msg& msg) {
    if (msg.kind != SCDAT_MSG_FREE_LOST && msg.kind != SCDAT_MSG_RESET) return std::nullopt;
    logTransition(*conn, CONN_CLOSED, msg);
    conn_cblk copy{};
    clearConn(conn, &copy);
    freeGroup(copy.group);
    return 0;
}

// Indexed by conn_state; a closed connection has no block, so no handler.
using StateHandler = Handled (*)(conn_cblk* conn, const scdat_msg& msg);
constexpr StateHandler kStateHandlers[] = {connPending, connActive, connClosePending, connLost};
static_assert(std::size(kStateHandlers) == CONN_CLOSED);

// The connection a message is for: by the user's handle for its requests, by the TLS handle
// for the TLS layer's events. An unknown one is logged and the message's buffer returned.
conn_cblk* connectionOf(const scdat_msg& msg) {
    if (msg.kind == SCDAT_MSG_TX_DATA || msg.kind == SCDAT_MSG_RESET ||
        msg.kind == SCDAT_MSG_FREE_LOST) {
        lock(g_scdat.conn_mutex);
        conn_cblk* conn = findByHandle(msg.handle);
        if (conn != nullptr && msg.kind == SCDAT_MSG_RESET) conn->reset_queued = 0;
        unlock(g_scdat.conn_mutex);
        if (conn == nullptr) {
            SCDAT_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_NO_DEVICE,
                      "(%s): Could not find the SCDAT handle 0x%08X", "scdat_connection_fsm",
                      static_cast<unsigned>(reinterpret_cast<uintptr_t>(msg.handle)));
            releaseBuffer(msg.buffer);
        }
        return conn;
    }
    conn_cblk* conn = findByTls(msg.tls, msg.group);
    if (conn == nullptr) {
        SCDAT_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_NO_DEVICE,
                  "(%s): Could not find the SCNET handle 0x%08X, event %d", "scdat_connection_fsm",
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(msg.tls)),
                  static_cast<int>(msg.kind));
        releaseBuffer(msg.buffer);
    }
    return conn;
}

int32_t connectionFsm(const scdat_msg& msg) {
    conn_cblk* conn = connectionOf(msg);
    if (conn == nullptr) return QUIL_ERR_NO_DEVICE;
    const uint32_t state = conn->state;
    const Handled handled =
        state < std::size(kStateHandlers) ? kStateHandlers[state](conn, msg) : std::nullopt;
    if (handled) return *handled;
    SCDAT_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
              "%s(%u): Could not process Msg=%d in Connection State=%d", "scdat_connection_fsm",
              slotOf(*conn), static_cast<int>(msg.kind), static_cast<int>(state));
    releaseBuffer(msg.buffer);
    return 0;
}

void scdat_thread_entry(void*) {
    quil_rtos_thread_set_name(QUIL_THREAD_NAME_SCDAT_HNDLR);
    scdat_manager& m = g_scdat;
    while (m.run.load()) {
        scdat_msg msg{};
        uint32_t size = 0;
        int32_t rc = quil_rtos_queue_get(m.queue, &msg, sizeof msg, kQueueWaitMs, &size);
        if (rc == QUIL_ERR_ABORT) break;
        if (rc != QUIL_OK) continue;
        taken(msg);
        uint32_t pending = 0;
        // The count only feeds the statistics line: without it the message is still handled.
        if (quil_rtos_queue_num_msgs(m.queue, &pending) == QUIL_OK) {
            ++pending;  // this one
            if (pending > m.max_pending) m.max_pending = pending;
            SCDAT_LOG(QUIL_EVENT_LEVEL_PROMISCUOUS, 0,
                      "SCDAT: scdat_thread_entry(): %u Msgs to process, %u Msgs Max", pending,
                      m.max_pending);
        }
        rc = masterReady(msg);
        if (rc < 0) {
            SCDAT_LOG(QUIL_EVENT_LEVEL_ERROR, rc,
                      "SCDAT: scdat_thread_entry(): Error in Master READY State");
        } else if (rc == 0 && connectionFsm(msg) != 0) {
            SCDAT_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                      "SCDAT: scdat_thread_entry(): Error in Connection FSM");
        }
    }
}

// Runs on the TLS layer's threads: every event becomes a queued message.
void scdat_scnet_conn_callback(void* user_data, uint32_t event, const scnet_event_record* record) {
    auto* group = static_cast<group_cblk*>(user_data);
    struct Step {
        uint32_t bit;
        uint32_t kind;
        const char* name;
    };
    static const Step kSteps[] = {
        {SCNET_EVENT_OPEN, SCDAT_MSG_OPEN_COMPLETE, "SCNET_EVENT_OPEN"},
        {SCNET_EVENT_RESET, MSG_CLOSE_COMPLETE, "SCNET_EVENT_RESET"},
        {SCNET_EVENT_LOST, SCDAT_MSG_LOST, "SCNET_EVENT_LOST"},
        {SCNET_EVENT_NEED_TO_RETRY, SCDAT_MSG_NEED_TO_RESTART, "SCNET_EVENT_NEED_TO_RETRY"},
        {SCNET_EVENT_READY_TO_RESTART, SCDAT_MSG_SSL_REBUILD, "SCNET_EVENT_READY_TO_RESTART"},
        {SCNET_EVENT_RX_DATA, SCDAT_MSG_RX_DATA, "SCNET_EVENT_RX_DATA"},
    };
    uint32_t known = 0;
    for (const Step& step : kSteps) {
        known |= step.bit;
        if ((event & step.bit) == 0) continue;
        if (step.kind == SCDAT_MSG_LOST && lossAlreadyQueued(group)) {
            SCDAT_LOG(QUIL_EVENT_LEVEL_DEBUG, 0,
                      "SCDAT: scdat_scnet_conn_callback(): %s already queued", step.name);
            continue;
        }
        scdat_msg msg{};
        msg.kind = step.kind;
        msg.group = group;
        msg.tls = record->handle;
        if (step.kind == SCDAT_MSG_OPEN_COMPLETE && record->local_address != nullptr) {
            copyText(msg.local_address, sizeof msg.local_address, record->local_address);
        }
        if (step.kind == SCDAT_MSG_RX_DATA) {
            msg.buffer = record->buffer;
            post(msg);
        } else {
            postStateChange(msg);
        }
        // Logged once queued, so a reader of the log knows the manager has it.
        SCDAT_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, "SCDAT: scdat_scnet_conn_callback(): %s", step.name);
    }
    if ((event & ~known) != 0) {
        SCDAT_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                  "SCDAT: scdat_scnet_conn_callback(): Unexpected event Mask=%x", event);
        if ((event & SCNET_EVENT_RX_DATA) == 0) releaseBuffer(record->buffer);
    }
}

bool ready() {
    return g_scdat.ready.load();
}

// Looks the handle up; logs "<function>(): Could not find ..." when it is unknown.
conn_cblk* lookup(scdat_handle handle, const char* function) {
    lock(g_scdat.conn_mutex);
    conn_cblk* conn = findByHandle(handle);
    unlock(g_scdat.conn_mutex);
    if (conn == nullptr) {
        SCDAT_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_NOT_INIT,
                  "%s(): Could not find the connection handle 0x%08X", function,
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle)));
    }
    return conn;
}

// A reset of a connection already reported lost drops its unread units: the connection is
// gone, as the user was told.
bool releaseIfLost(scdat_handle handle) {
    lock(g_scdat.conn_mutex);
    conn_cblk* conn = findByHandle(handle);
    const bool lost = conn != nullptr && conn->state == CONN_LOST;
    if (lost) {
        lock(conn->slot->mutex);
        queueFreeOfLost(*conn);
        unlock(conn->slot->mutex);
    }
    unlock(g_scdat.conn_mutex);
    return lost;
}

// A reset is never refused: one that a full queue turned away would leave the connection
// open, and its user waiting for a close that nothing makes. One waits in the reserve at a
// time for each connection; a second one asks for nothing more.
int32_t queueReset(scdat_handle handle) {
    lock(g_scdat.conn_mutex);
    conn_cblk* conn = findByHandle(handle);
    int32_t rc = QUIL_ERR_NOT_INIT;  // gone since the caller's look-up
    if (conn != nullptr && conn->reset_queued) {
        rc = 0;
    } else if (conn != nullptr) {
        scdat_msg msg{};
        msg.kind = SCDAT_MSG_RESET;
        msg.handle = handle;
        rc = postStateChange(msg) == QUIL_OK ? 0 : QUIL_ERR_NO_ROOM;
        conn->reset_queued = rc == 0 ? 1 : 0;
    }
    unlock(g_scdat.conn_mutex);
    return rc;
}

}  // namespace

int32_t scdat_init() {
    scdat_manager& m = g_scdat;
    m.in_use = 0;
    m.max_pending = 0;
    m.ordinary_queued = 0;
    m.lost_queued = nullptr;
    std::memset(m.groups, 0, sizeof m.groups);
    std::memset(m.conns, 0, sizeof m.conns);
    SCDAT_CHECK(quil_rtos_queue_create(&m.queue, "scdat_msg_queue", sizeof(scdat_msg),
                                       SCDAT_QUEUE_DEPTH + kStateReserve) == QUIL_OK);
    SCDAT_CHECK(quil_rtos_block_pool_create(&m.pool, "scdat_data_buf_pool", sizeof(scnet_data_buf),
                                            SCDAT_POOL_BLOCKS) == QUIL_OK);
    SCDAT_CHECK(quil_rtos_mutex_create(&m.group_mutex, "group_cblk_array_mutex", 0) == QUIL_OK);
    SCDAT_CHECK(quil_rtos_mutex_create(&m.conn_mutex, "conn_cblk_array_mutex", 0) == QUIL_OK);
    for (slot_mutex& slot : m.slots) {
        SCDAT_CHECK(quil_rtos_mutex_create(&slot.mutex, "conn_cblk_mutex", 0) == QUIL_OK);
        slot.generation = 0;
    }
    int32_t rc = scnet_init(m.pool);
    if (rc != 0) {
        SCDAT_LOG(QUIL_EVENT_LEVEL_ERROR, rc, "scdat_init(): Failed scnet_init");
        return rc;
    }
    m.run = true;
    quil_rtos_thread_attr attr{
        "scdat_fsm_thread", kThreadPriority, kThreadStack, scdat_thread_entry, &m, 0, 1};
    SCDAT_CHECK(quil_rtos_thread_create(&m.thread, &attr) == QUIL_OK);
    m.ready = true;
    return 0;
}

void scdat_exit() {
    scdat_manager& m = g_scdat;
    if (m.thread == nullptr) return;
    m.ready = false;
    m.run = false;
    // The join returns once the thread has ended, so the delete only frees it: neither fails
    // but on a caller error, and what follows frees what the thread used.
    SCDAT_CHECK(quil_rtos_thread_join(m.thread) == QUIL_OK);
    SCDAT_CHECK(quil_rtos_thread_delete(m.thread) == QUIL_OK);
    m.thread = nullptr;
    scnet_exit();
    // Units still queued or listed go back before the pool does.
    scdat_msg msg{};
    uint32_t size = 0;
    while (quil_rtos_queue_get(m.queue, &msg, sizeof msg, QUIL_NO_WAIT, &size) == QUIL_OK)
        releaseBuffer(msg.buffer);
    for (conn_cblk& conn : m.conns) {
        if (!conn.in_use) continue;
        while (auto* buffer =
                   static_cast<scnet_data_buf*>(quil_list_get_first_data(&conn.rx_list))) {
            quil_list_remove(&buffer->link);
            releaseBuffer(buffer);
        }
    }
    std::memset(m.conns, 0, sizeof m.conns);
    std::memset(m.groups, 0, sizeof m.groups);
    bool deleted = true;
    for (slot_mutex& slot : m.slots) deleted &= quil_rtos_mutex_delete(slot.mutex) == QUIL_OK;
    deleted &= quil_rtos_mutex_delete(m.conn_mutex) == QUIL_OK;
    deleted &= quil_rtos_mutex_delete(m.group_mutex) == QUIL_OK;
    deleted &= quil_rtos_block_pool_delete(m.pool) == QUIL_OK;
    deleted &= quil_rtos_queue_delete(m.queue) == QUIL_OK;
    if (!deleted) {
        SCDAT_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                  "scdat_exit(): Failed to delete a mutex, the pool or the queue");
    }
    m.queue = nullptr;
    m.pool = nullptr;
}

int32_t scdat_client_open(const char* sni_host, const char* peer_address, uint16_t port,
                          const uint8_t* session_id, const uint8_t* thumbprint_hash,
                          const uint8_t* expected_sha1, uint32_t expected_sha1_length,
                          const char* legacy_cert_path, const char* legacy_key_path, uint16_t miren,
                          schan_event_cback callback, void* context, scdat_handle* out_handle) {
    if (sni_host == nullptr || peer_address == nullptr || out_handle == nullptr)
        return QUIL_ERR_NULL_PTR;
    if (!ready()) return QUIL_ERR_NOT_INIT;
    scdat_manager& m = g_scdat;
    lock(m.group_mutex);
    lock(m.conn_mutex);
    group_cblk* group = nullptr;
    for (group_cblk& g : m.groups) {
        if (!g.in_use) {
            group = &g;
            break;
        }
    }
    if (group == nullptr) {
        SCDAT_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_NO_ROOM,
                  "scdat_client_open(): No empty group control block left.");
        unlock(m.conn_mutex);
        unlock(m.group_mutex);
        return QUIL_ERR_NO_ROOM;
    }
    conn_cblk* conn = nullptr;
    for (conn_cblk& c : m.conns) {
        if (!c.in_use) {
            conn = &c;
            break;
        }
    }
    if (conn == nullptr) {
        SCDAT_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_NO_ROOM,
                  "scdat_client_open(): No empty connection control block left.");
        unlock(m.conn_mutex);
        unlock(m.group_mutex);
        return QUIL_ERR_NO_ROOM;
    }
    std::memset(group, 0, sizeof *group);
    std::memset(conn, 0, sizeof *conn);
    ++m.in_use;
    SCDAT_LOG(QUIL_EVENT_LEVEL_DEBUG, 0, "scdat_client_open(): conn_cblk in use %d",
              static_cast<int>(m.in_use));

    *group = {kGroupMagic, 1, &m, callback, context};
    const size_t index = static_cast<size_t>(conn - m.conns);
    slot_mutex* slot = &m.slots[index];
    conn->magic = kConnMagic;
    conn->in_use = 1;
    conn->manager = &m;
    conn->group = group;
    conn->state = CONN_PENDING;
    conn->slot = slot;
    // A handle stays inside its block's bytes and moves on with every open of the slot, so
    // a stale handle of an earlier connection no longer matches.
    conn->handle = reinterpret_cast<scdat_handle>(reinterpret_cast<uintptr_t>(conn) +
                                                  slot->generation % sizeof(conn_cblk));
    ++slot->generation;
    *out_handle = conn->handle;
    quil_list_init(&conn->rx_list);
    copyText(conn->sni_host, sizeof conn->sni_host, sni_host);
    copyText(conn->peer_address, sizeof conn->peer_address, peer_address);
    if (session_id != nullptr) std::memcpy(conn->session_id, session_id, sizeof conn->session_id);
    if (thumbprint_hash != nullptr)
        std::memcpy(conn->thumbprint_hash, thumbprint_hash, sizeof conn->thumbprint_hash);
    if (expected_sha1 != nullptr && expected_sha1_length != 0) {
        conn->expected_sha1_length = expected_sha1_length;
        std::memcpy(conn->expected_sha1, expected_sha1,
                    std::min<uint32_t>(expected_sha1_length, SCNET_SHA1_SIZE));
    }
    if (legacy_cert_path != nullptr && legacy_key_path != nullptr) {
        copyText(conn->legacy_cert_path, sizeof conn->legacy_cert_path, legacy_cert_path);
        copyText(conn->legacy_key_path, sizeof conn->legacy_key_path, legacy_key_path);
    }
    conn->miren = miren;
    conn->port = port;

    scdat_msg msg{};
    msg.kind = SCDAT_MSG_CLIENT_OPEN;
    msg.group = group;
    msg.conn = conn;
    int32_t rc = post(msg);
    if (rc != QUIL_OK) {
        // Nothing will open this connection: its blocks go back and the caller is told.
        SCDAT_LOG(QUIL_EVENT_LEVEL_ERROR, rc, "scdat_client_open(): the open could not be queued.");
        std::memset(conn, 0, sizeof *conn);
        std::memset(group, 0, sizeof *group);
        --m.in_use;
        *out_handle = nullptr;
    }
    unlock(m.conn_mutex);
    unlock(m.group_mutex);
    return rc == QUIL_OK ? 0 : QUIL_ERR_NO_ROOM;
}

int32_t scdat_send(scdat_handle handle, const void* data, uint32_t length) {
    if (data == nullptr) return QUIL_ERR_NULL_PTR;
    if (!ready()) return QUIL_ERR_NOT_INIT;
    conn_cblk* conn = lookup(handle, "scdat_send");
    if (conn == nullptr || conn->state != CONN_ACTIVE) return QUIL_ERR_NOT_INIT;
    if (length > SCDAT_MAX_SEND) return QUIL_ERR_NOT_SUPPORTED;
    void* block = nullptr;
    if (quil_rtos_block_pool_get(g_scdat.pool, &block, QUIL_NO_WAIT) != QUIL_OK ||
        block == nullptr) {
        SCDAT_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_NO_ROOM,
                  "scdat_send(): Failed quil_rtos_block_pool_get");
        return QUIL_ERR_NO_ROOM;
    }
    auto* buffer = static_cast<scnet_data_buf*>(block);
    std::memset(buffer, 0, sizeof *buffer);
    if (length >= 4 && std::memcmp(data, "ssig", 4) == 0) {
        scnet_set_apdu_length(buffer, length);
        std::memcpy(buffer->data, data, length);
    } else {
        std::memcpy(scnet_unit_bytes(buffer), data, length);
    }
    scdat_msg msg{};
    msg.kind = SCDAT_MSG_TX_DATA;
    msg.handle = handle;
    msg.buffer = buffer;
    return post(msg) == QUIL_OK ? 0 : QUIL_ERR_NO_ROOM;
}

int32_t scdat_receive(scdat_handle handle, void* out, uint32_t capacity, uint32_t* length,
                      uint32_t* remaining, uint32_t* more) {
    if (out == nullptr || length == nullptr || remaining == nullptr || more == nullptr)
        return QUIL_ERR_NULL_PTR;
    if (!ready()) return QUIL_ERR_NOT_INIT;
    scdat_manager& m = g_scdat;
    lock(m.conn_mutex);
    conn_cblk* conn = findByHandle(handle);
    if (conn == nullptr) {
        unlock(m.conn_mutex);
        SCDAT_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_NOT_INIT,
                  "scdat_receive(): Could not find the connection handle 0x%08X",
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle)));
        return QUIL_ERR_NOT_INIT;
    }
    // A connection enters CONN_LOST under both locks, so the state read here holds while the
    // slot mutex is held.
    const bool lost = conn->state == CONN_LOST;
    if (conn->state != CONN_ACTIVE && !lost) {
        unlock(m.conn_mutex);
        return QUIL_ERR_NOT_INIT;
    }
    slot_mutex* slot = conn->slot;
    if (quil_rtos_mutex_get(slot->mutex, QUIL_NO_WAIT) != QUIL_OK) {
        unlock(m.conn_mutex);
        SCDAT_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                  "scdat_receive(): failed to get conn cblk mutex");
        return QUIL_ERR_FAILURE;
    }
    unlock(m.conn_mutex);

    int32_t rc = 0;
    quil_list_node* first = quil_list_get_first(&conn->rx_list);
    if (first == nullptr) {
        SCDAT_LOG(QUIL_EVENT_LEVEL_DEBUG, QUIL_ERR_POOL_EMPTY,
                  "scdat_receive(): rx buffer list is empty");
        unlock(slot->mutex);
        return QUIL_ERR_POOL_EMPTY;
    }
    auto* buffer = static_cast<scnet_data_buf*>(first->data);
    *more = first->next != &conn->rx_list ? 1 : 0;
    const uint8_t* unit = scnet_unit_bytes(buffer);
    bool release = true;
    if (std::memcmp(unit, "\0\0\0\0", 4) == 0) {
        uint32_t apdu = std::min<uint32_t>(scnet_apdu_length(buffer), SCNET_MAX_APDU);
        uint32_t left = apdu - std::min(buffer->read_offset, apdu);
        if (capacity >= left) {
            std::memcpy(out, buffer->data + buffer->read_offset, left);
            *length = left;
            *remaining = 0;
        } else {
            std::memcpy(out, buffer->data + buffer->read_offset, capacity);
            buffer->read_offset += capacity;
            *length = capacity;
            *remaining = apdu - buffer->read_offset;
            release = false;
        }
    } else if (std::memcmp(unit, "HTTP", 4) == 0 || std::memcmp(unit, "POST", 4) == 0) {
        uint32_t n =
            static_cast<uint32_t>(strnlen(reinterpret_cast<const char*>(unit), SCNET_MAX_HTTP));
        if (n + 1 <= capacity) {
            std::memcpy(out, unit, n);
            static_cast<char*>(out)[n] = '\0';
            *length = n;
            *remaining = 0;
            *more = 0;
        } else {
            SCDAT_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                      "SCDAT: scdat_receive(): Too much XML data. %d expected, %d arrived",
                      static_cast<int>(capacity), static_cast<int>(n));
            rc = QUIL_ERR_FAILURE;
        }
    } else {
        SCDAT_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                  "SCDAT: scdat_receive(): Non-XML, non-SSIG-APDU data");
        rc = QUIL_ERR_FAILURE;
    }
    if (release) {
        quil_list_remove(&buffer->link);
        releaseBuffer(buffer);
    }
    if (lost && quil_list_is_empty(&conn->rx_list)) queueFreeOfLost(*conn);
    unlock(slot->mutex);
    return rc;
}

int32_t scdat_reset(scdat_handle handle) {
    if (!ready()) return QUIL_ERR_NOT_INIT;
    conn_cblk* conn = lookup(handle, "scdat_reset");
    if (conn == nullptr) return QUIL_ERR_NOT_INIT;
    if (releaseIfLost(handle)) return QUIL_ERR_NOT_INIT;
    if (scnet_is_open_in_progress()) {
        // Breaks a blocking connect or handshake on the manager thread.
        SCDAT_LOG(QUIL_EVENT_LEVEL_INFO, 0, "%s: Forcing SCNET connection to reset", "scdat_reset");
        scnet_reset(conn->tls, false);
    }
    return queueReset(handle);
}

int32_t scdat_restart(scdat_handle handle) {
    if (!ready()) return QUIL_ERR_NOT_INIT;
    conn_cblk* conn = lookup(handle, "scdat_restart");
    if (conn == nullptr) return QUIL_ERR_NOT_INIT;
    scdat_msg msg{};
    msg.kind = SCDAT_MSG_NEED_TO_RESTART;
    msg.handle = handle;
    msg.tls = conn->tls;
    msg.group = conn->group;
    return post(msg) == QUIL_OK ? 0 : QUIL_ERR_NO_ROOM;
}

int32_t scdat_register_terminate(scnet_terminate_cback callback, void* context) {
    if (!ready()) return QUIL_ERR_NOT_INIT;
    scnet_register_terminate_cback(callback, context);
    return 0;
}
