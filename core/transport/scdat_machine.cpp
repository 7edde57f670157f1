// The secure data connections' manager thread and the machine each connection runs on it.
// Every call into the TLS layer is made here, and every event of the TLS layer comes here
// as a queued message.
#include <cstring>
#include <iterator>
#include <optional>

#include "core/runtime/rtos_thread_names.h"
#include "core/transport/scdat_internal.h"

namespace scdat_detail {
namespace {

constexpr const char* kConnStateNames[] = {"CONN_PENDING", "CONN_ACTIVE", "CONN_CLOSE_PENDING",
                                           "CONN_LOST", "CONN_CLOSED"};
static_assert(std::size(kConnStateNames) == CONN_CLOSED + 1);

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
// made it. The caller holds the connection array mutex: the users' calls read the state on
// their own threads under it.
void enterStateLocked(conn_cblk& conn, uint32_t next, const scdat_msg& msg) {
    logTransition(conn, next, msg);
    conn.state = next;
}

void enterState(conn_cblk& conn, uint32_t next, const scdat_msg& msg) {
    lock(g_scdat.conn_mutex);
    enterStateLocked(conn, next, msg);
    unlock(g_scdat.conn_mutex);
}

// The connection ends in CONN_CLOSED: its blocks are freed and the user is told `event`. The
// state is only logged: the freed block reads as unused, not as closed.
void closeConn(conn_cblk* conn, const scdat_msg& msg, uint32_t event) {
    logTransition(*conn, CONN_CLOSED, msg);
    finishConn(conn, event);
}

// ---- the manager thread -----------------------------------------------------------------------

void scdat_scnet_conn_callback(void* user_data, uint32_t event, const scnet_event_record* record);

std::atomic<void (*)(void*)> g_open_hook{nullptr};
std::atomic<void*> g_open_hook_context{nullptr};

// Runs an open or a reopen (its result in `rc`) unless the stop has begun: nothing would end
// one that hangs. False when it was not started.
template <typename Open>
bool startOpen(Open open, int32_t* rc) {
    scdat_manager& m = g_scdat;
    m.open_starting = true;
    const bool started = m.run.load();
    if (started) {
        if (auto hook = g_open_hook.load()) hook(g_open_hook_context.load());
        *rc = open();
    }
    m.open_starting = false;
    return started;
}

// The master's answers below return 1 when they consumed the message, or a failure code
// (consumed).

int32_t invalidGroup() {
    SCDAT_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
              "SCDAT: master_ready:scdat_check_group_cblk_ptr: Invalid group control block.");
    return 1;
}

int32_t invalidConnection() {
    SCDAT_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
              "SCDAT: master_ready(): Invalid connection control block.");
    return 1;
}

// True while a connection holds the TLS layer's one connection, which the layer refuses to
// another open until that connection's reset gives it back.
bool tlsHeld() {
    const scnet_handle record = g_scdat.tls_record;
    return record != nullptr && !scnet_is_free(record);
}

// Opens the connection's TLS connection: 1, or the open's failure (the connection stays
// pending; the TLS layer has told the session).
int32_t openTls(conn_cblk* conn) {
    int32_t rc = 0;
    const bool started = startOpen(
        [&] {
            return scnet_client_open(
                conn->sni_host, conn->peer_address, conn->port, conn->session_id,
                conn->thumbprint_hash, conn->expected_sha1_length ? conn->expected_sha1 : nullptr,
                conn->expected_sha1_length,
                conn->legacy_cert_path[0] ? conn->legacy_cert_path : nullptr,
                conn->legacy_key_path[0] ? conn->legacy_key_path : nullptr, conn->miren,
                scdat_scnet_conn_callback, conn->group, &conn->tls);
        },
        &rc);
    if (!started) return QUIL_ERR_NOT_INIT;
    if (conn->tls != nullptr) g_scdat.tls_record = conn->tls;
    if (rc != 0) {
        SCDAT_LOG(QUIL_EVENT_LEVEL_ERROR, rc, "SCDAT: master_ready(): Failed scnet_client_open");
    }
    // An open that failed before it took up the TLS layer's one connection (a host name for
    // an address, say) holds none, nor does one that a reset from the user's thread ended,
    // even as it succeeded: the next open may take it, and this connection's reset must not
    // end that one.
    if (conn->tls != nullptr && scnet_is_free(conn->tls)) {
        lock(g_scdat.conn_mutex);
        conn->tls = nullptr;
        unlock(g_scdat.conn_mutex);
    }
    return rc != 0 ? rc : 1;
}

void joinLine(conn_cblk* conn) {
    conn->waiting = ++g_scdat.last_in_line;
    ++g_scdat.waiting_opens;
    SCDAT_LOG(QUIL_EVENT_LEVEL_INFO, 0,
              "SCDAT: master_ready(): open of connection %u waits for the TLS connection",
              slotOf(*conn));
}

void leaveLine(conn_cblk* conn) {
    conn->waiting = 0;
    --g_scdat.waiting_opens;
}

// The open that has waited longest; null when none waits.
conn_cblk* firstInLine() {
    conn_cblk* first = nullptr;
    lock(g_scdat.conn_mutex);
    for (conn_cblk& conn : g_scdat.conns) {
        if (conn.in_use && conn.waiting != 0 &&
            (first == nullptr || conn.waiting < first->waiting)) {
            first = &conn;
        }
    }
    unlock(g_scdat.conn_mutex);
    return first;
}

// An open while another connection holds the TLS connection would be refused and never
// reported: it waits in line (behind any already waiting) until the holder gives it back.
int32_t masterClientOpen(const scdat_msg& msg) {
    if (g_scdat.waiting_opens != 0 || tlsHeld()) {
        joinLine(msg.conn);
        return 1;
    }
    return openTls(msg.conn);
}

int32_t masterOpenComplete(const scdat_msg& msg) {
    if (!groupValid(msg.group)) return invalidGroup();
    conn_cblk* conn = findByTls(msg.tls, msg.group);
    if (conn == nullptr) return invalidConnection();
    enterState(*conn, CONN_ACTIVE, msg);
    copyText(conn->local_address, sizeof conn->local_address, msg.local_address);
    uint32_t classification = 0;
    scnet_get_peer_classification(conn->tls, &classification);
    schan_event_record record = recordOf(*conn, classification);
    if (conn->group->callback != nullptr)
        conn->group->callback(conn->group->context, SCHAN_EVENT_OPEN, &record);
    return 1;
}

int32_t masterNeedToRestart(const scdat_msg& msg) {
    SCDAT_LOG(QUIL_EVENT_LEVEL_INFO, 0,
              "SCDAT: master_ready(): msg_id = %d, scdat_handle = 0x%08X, scnet_handle = 0x%08X",
              static_cast<int>(msg.kind),
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(msg.handle)),
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(msg.tls)));
    if (!groupValid(msg.group)) return invalidGroup();
    lock(g_scdat.conn_mutex);
    conn_cblk* conn =
        msg.handle != nullptr ? findByHandle(msg.handle) : findByTls(msg.tls, msg.group);
    unlock(g_scdat.conn_mutex);
    if (conn == nullptr) return invalidConnection();
    schan_event_record record = recordOf(*conn);
    if (conn->group->callback != nullptr) {
        conn->group->callback(conn->group->context, SCHAN_EVENT_NEED_TO_RESTART, &record);
    }
    scnet_socket_close(conn->tls);
    return 1;
}

int32_t masterSslRebuild(const scdat_msg& msg) {
    if (!groupValid(msg.group)) return invalidGroup();
    int32_t rc = 0;
    if (!startOpen([&] { return scnet_client_reopen(msg.tls); }, &rc)) return QUIL_ERR_NOT_INIT;
    return 1;
}

// Returns 1 when it consumed the message, 0 when the connection machine should have it,
// or a failure code (consumed).
int32_t masterReady(const scdat_msg& msg) {
    switch (msg.kind) {
        case SCDAT_MSG_CLIENT_OPEN:
            return masterClientOpen(msg);
        case SCDAT_MSG_OPEN_COMPLETE:
            return masterOpenComplete(msg);
        case SCDAT_MSG_NEED_TO_RESTART:
            return masterNeedToRestart(msg);
        case SCDAT_MSG_SSL_REBUILD:
            return masterSslRebuild(msg);
        default:
            return 0;
    }
}

// ---- the connection machine -------------------------------------------------------------------

// A state's answer to a message: its result, or nothing when the message means nothing there.
using Handled = std::optional<int32_t>;

Handled connPending(conn_cblk* conn, const scdat_msg& msg) {
    if (msg.kind != SCDAT_MSG_RESET) return std::nullopt;
    if (conn->waiting != 0) leaveLine(conn);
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
        enterStateLocked(*conn, CONN_LOST, msg);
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

// Once the TLS connection is free the waiting opens start in the order they were asked
// for, until one takes it up.
void startWaitingOpens() {
    while (g_scdat.waiting_opens != 0 && g_scdat.run.load() && !tlsHeld()) {
        conn_cblk* conn = firstInLine();
        if (conn == nullptr) return;
        leaveLine(conn);
        SCDAT_LOG(QUIL_EVENT_LEVEL_INFO, 0,
                  "SCDAT: master_ready(): the TLS connection is free, open of connection %u starts",
                  slotOf(*conn));
        (void)openTls(conn);
    }
}

}  // namespace

void scdat_test_set_open_hook(void (*hook)(void* context), void* context) {
    g_open_hook_context = context;
    g_open_hook = hook;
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
        startWaitingOpens();
    }
}

}  // namespace scdat_detail
