#include "core/transport/scdat.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "core/transport/scdat_internal.h"

namespace scdat_detail {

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

// Caller holds the connection array mutex.
conn_cblk* findByHandle(scdat_handle handle) {
    if (handle == nullptr) return nullptr;
    for (conn_cblk& conn : g_scdat.conns) {
        if (conn.in_use && conn.handle == handle) return &conn;
    }
    return nullptr;
}

}  // namespace scdat_detail

using namespace scdat_detail;

namespace {

constexpr auto kOpenStartPoll = std::chrono::milliseconds(1);

std::atomic<int32_t (*)(quil_rtos_block_pool)> g_tls_init{nullptr};
std::atomic<void (*)(void*)> g_forced_reset_hook{nullptr};
std::atomic<void*> g_forced_reset_context{nullptr};

int32_t initTls(quil_rtos_block_pool pool) {
    auto init = g_tls_init.load();
    return init != nullptr ? init(pool) : scnet_init(pool);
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

bool ready() {
    return g_scdat.ready.load();
}

void logUnknown(scdat_handle handle, const char* function) {
    SCDAT_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_NOT_INIT,
              "%s(): Could not find the connection handle 0x%08X", function,
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle)));
}

// Looks the handle up; logs "<function>(): Could not find ..." when it is unknown.
bool known(scdat_handle handle, const char* function) {
    lock(g_scdat.conn_mutex);
    const bool found = findByHandle(handle) != nullptr;
    unlock(g_scdat.conn_mutex);
    if (!found) logUnknown(handle, function);
    return found;
}

// The connection's state, read under the array mutex the manager thread changes it under;
// false, logged as by known(), when the handle is unknown.
bool stateOf(scdat_handle handle, const char* function, uint32_t* state) {
    lock(g_scdat.conn_mutex);
    const conn_cblk* conn = findByHandle(handle);
    if (conn != nullptr) *state = conn->state;
    unlock(g_scdat.conn_mutex);
    if (conn == nullptr) logUnknown(handle, function);
    return conn != nullptr;
}

// The TLS handle of a connection whose own open or reopen may be under way: a pending or
// an active one. A closing connection has reset the TLS layer's one connection, so an open
// under way is another's; the manager thread forgets the handle of an open that failed
// without taking that connection up. Null for those, and when the handle is gone.
scnet_handle openingTlsOf(scdat_handle handle) {
    lock(g_scdat.conn_mutex);
    const conn_cblk* conn = findByHandle(handle);
    const bool mayOpen =
        conn != nullptr && (conn->state == CONN_PENDING || conn->state == CONN_ACTIVE);
    scnet_handle tls = mayOpen ? conn->tls : nullptr;
    unlock(g_scdat.conn_mutex);
    return tls;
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

// The manager thread may be blocked in an open's connect or handshake, which a host that
// accepts but never answers holds for good: only a reset from another thread ends it, as for
// the user's reset, and the thread cannot see the cleared run flag before.
void endHangingOpen() {
    // An open the thread took up just before the run flag was cleared may not be under way
    // yet: the stop waits until it is, or is over, so that one which then hangs is ended too.
    while (g_scdat.open_starting.load() && !scnet_is_open_in_progress())
        std::this_thread::sleep_for(kOpenStartPoll);
    if (!scnet_is_open_in_progress()) return;
    scnet_handle tls = nullptr;
    lock(g_scdat.conn_mutex);
    for (const conn_cblk& conn : g_scdat.conns) {
        if (conn.in_use && conn.tls != nullptr) tls = conn.tls;
    }
    unlock(g_scdat.conn_mutex);
    if (tls == nullptr) return;
    SCDAT_LOG(QUIL_EVENT_LEVEL_INFO, 0, "%s: Forcing SCNET connection to reset", "scdat_exit");
    scnet_reset(tls, false);
}

// Deletes the mutexes, the pool and the queue and clears their handles; logs when one of them
// could not be deleted.
void deleteObjects(scdat_manager& m, const char* function) {
    bool deleted = true;
    for (slot_mutex& slot : m.slots) {
        deleted &= quil_rtos_mutex_delete(slot.mutex) == QUIL_OK;
        slot.mutex = nullptr;
    }
    deleted &= quil_rtos_mutex_delete(m.conn_mutex) == QUIL_OK;
    deleted &= quil_rtos_mutex_delete(m.group_mutex) == QUIL_OK;
    deleted &= quil_rtos_block_pool_delete(m.pool) == QUIL_OK;
    deleted &= quil_rtos_queue_delete(m.queue) == QUIL_OK;
    if (!deleted) {
        SCDAT_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                  "%s(): Failed to delete a mutex, the pool or the queue", function);
    }
    m.conn_mutex = nullptr;
    m.group_mutex = nullptr;
    m.pool = nullptr;
    m.queue = nullptr;
}

}  // namespace

int32_t scdat_init() {
    scdat_manager& m = g_scdat;
    m.in_use = 0;
    m.max_pending = 0;
    m.ordinary_queued = 0;
    m.lost_queued = nullptr;
    m.tls_record = nullptr;
    m.waiting_opens = 0;
    m.last_in_line = 0;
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
    int32_t rc = initTls(m.pool);
    if (rc != 0) {
        SCDAT_LOG(QUIL_EVENT_LEVEL_ERROR, rc, "scdat_init(): Failed scnet_init");
        // Nothing runs yet: what was made goes, so that a later start makes it afresh.
        deleteObjects(m, "scdat_init");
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
    // Its wait for a message ends now rather than when its 50 ms run out.
    if (quil_rtos_is_open()) (void)quil_rtos_thread_terminate(m.thread);
    endHangingOpen();
    // The join returns once the thread has ended, so the delete only frees it: neither fails
    // but on a caller error, and what follows frees what the thread used. Before the layer
    // opens the thread has not started, and a join would wait for ever: the delete frees it.
    if (quil_rtos_is_open()) SCDAT_CHECK(quil_rtos_thread_join(m.thread) == QUIL_OK);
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
    deleteObjects(m, "scdat_exit");
}

namespace {

// The first group or connection block not in use; null when all are.
template <typename Block, size_t N>
Block* firstFree(Block (&blocks)[N]) {
    for (Block& block : blocks) {
        if (!block.in_use) return &block;
    }
    return nullptr;
}

// Takes a free pair of blocks for one client connection, the connection pending with a fresh
// handle. Called with both block locks held.
conn_cblk* claimBlocks(scdat_manager& m, schan_event_cback callback, void* context) {
    group_cblk* group = firstFree(m.groups);
    conn_cblk* conn = group != nullptr ? firstFree(m.conns) : nullptr;
    if (conn == nullptr) {
        SCDAT_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_NO_ROOM,
                  group == nullptr
                      ? "scdat_client_open(): No empty group control block left."
                      : "scdat_client_open(): No empty connection control block left.");
        return nullptr;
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
    quil_list_init(&conn->rx_list);
    return conn;
}

// Gives back the blocks of an open that never started.
void releaseBlocks(scdat_manager& m, conn_cblk* conn) {
    group_cblk* group = conn->group;
    std::memset(conn, 0, sizeof *conn);
    std::memset(group, 0, sizeof *group);
    --m.in_use;
}

// The identity the peer's certificate is checked against; each part only when given.
void copyExpectedIdentity(conn_cblk& conn, const uint8_t* session_id,
                          const uint8_t* thumbprint_hash, const uint8_t* expected_sha1,
                          uint32_t expected_sha1_length) {
    if (session_id != nullptr) std::memcpy(conn.session_id, session_id, sizeof conn.session_id);
    if (thumbprint_hash != nullptr) {
        std::memcpy(conn.thumbprint_hash, thumbprint_hash, sizeof conn.thumbprint_hash);
    }
    if (expected_sha1 != nullptr && expected_sha1_length != 0) {
        conn.expected_sha1_length = expected_sha1_length;
        std::memcpy(conn.expected_sha1, expected_sha1,
                    std::min<uint32_t>(expected_sha1_length, SCNET_SHA1_SIZE));
    }
}

}  // namespace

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
    conn_cblk* conn = claimBlocks(m, callback, context);
    if (conn == nullptr) {
        unlock(m.conn_mutex);
        unlock(m.group_mutex);
        return QUIL_ERR_NO_ROOM;
    }
    *out_handle = conn->handle;
    copyText(conn->sni_host, sizeof conn->sni_host, sni_host);
    copyText(conn->peer_address, sizeof conn->peer_address, peer_address);
    copyExpectedIdentity(*conn, session_id, thumbprint_hash, expected_sha1, expected_sha1_length);
    if (legacy_cert_path != nullptr && legacy_key_path != nullptr) {
        copyText(conn->legacy_cert_path, sizeof conn->legacy_cert_path, legacy_cert_path);
        copyText(conn->legacy_key_path, sizeof conn->legacy_key_path, legacy_key_path);
    }
    conn->miren = miren;
    conn->port = port;

    scdat_msg msg{};
    msg.kind = SCDAT_MSG_CLIENT_OPEN;
    msg.group = conn->group;
    msg.conn = conn;
    int32_t rc = post(msg);
    if (rc != QUIL_OK) {
        // Nothing will open this connection: its blocks go back and the caller is told.
        SCDAT_LOG(QUIL_EVENT_LEVEL_ERROR, rc, "scdat_client_open(): the open could not be queued.");
        releaseBlocks(m, conn);
        *out_handle = nullptr;
    }
    unlock(m.conn_mutex);
    unlock(m.group_mutex);
    return rc == QUIL_OK ? 0 : QUIL_ERR_NO_ROOM;
}

int32_t scdat_send(scdat_handle handle, const void* data, uint32_t length) {
    if (data == nullptr) return QUIL_ERR_NULL_PTR;
    if (!ready()) return QUIL_ERR_NOT_INIT;
    uint32_t state = CONN_CLOSED;
    if (!stateOf(handle, "scdat_send", &state) || state != CONN_ACTIVE) return QUIL_ERR_NOT_INIT;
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

namespace {

// Copies what is left of a received APDU, as much as fits; true when all of it was taken.
bool readApdu(scnet_data_buf* buffer, void* out, uint32_t capacity, uint32_t* length,
              uint32_t* remaining) {
    const uint32_t apdu = std::min<uint32_t>(scnet_apdu_length(buffer), SCNET_MAX_APDU);
    const uint32_t left = apdu - std::min(buffer->read_offset, apdu);
    if (capacity >= left) {
        std::memcpy(out, buffer->data + buffer->read_offset, left);
        *length = left;
        *remaining = 0;
        return true;
    }
    std::memcpy(out, buffer->data + buffer->read_offset, capacity);
    buffer->read_offset += capacity;
    *length = capacity;
    *remaining = apdu - buffer->read_offset;
    return false;
}

// Copies a received HTTP text, ended by a zero, whole or not at all.
int32_t readHttp(const uint8_t* unit, void* out, uint32_t capacity, uint32_t* length,
                 uint32_t* remaining, uint32_t* more) {
    const uint32_t n =
        static_cast<uint32_t>(strnlen(reinterpret_cast<const char*>(unit), SCNET_MAX_HTTP));
    if (n + 1 > capacity) {
        SCDAT_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                  "SCDAT: scdat_receive(): Too much XML data. %d expected, %d arrived",
                  static_cast<int>(capacity), static_cast<int>(n));
        return QUIL_ERR_FAILURE;
    }
    std::memcpy(out, unit, n);
    static_cast<char*>(out)[n] = '\0';
    *length = n;
    *remaining = 0;
    *more = 0;
    return 0;
}

}  // namespace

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
    // The manager thread holds the list only while it adds a unit or clears the block (under
    // the array mutex, taken first as here): a receive that comes meanwhile waits for it.
    slot_mutex* slot = conn->slot;
    lock(slot->mutex);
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
        release = readApdu(buffer, out, capacity, length, remaining);
    } else if (std::memcmp(unit, "HTTP", 4) == 0 || std::memcmp(unit, "POST", 4) == 0) {
        rc = readHttp(unit, out, capacity, length, remaining, more);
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
    if (!known(handle, "scdat_reset")) return QUIL_ERR_NOT_INIT;
    if (releaseIfLost(handle)) return QUIL_ERR_NOT_INIT;
    if (uint64_t open = 0; scnet_is_open_in_progress(&open)) {
        // Breaks a blocking connect or handshake on the manager thread. Only that open: one
        // over by the time the reset comes leaves the TLS connection to whoever holds it then.
        SCDAT_LOG(QUIL_EVENT_LEVEL_INFO, 0, "%s: Forcing SCNET connection to reset", "scdat_reset");
        if (auto hook = g_forced_reset_hook.load()) hook(g_forced_reset_context.load());
        scnet_reset_open(openingTlsOf(handle), open);
    }
    return queueReset(handle);
}

int32_t scdat_restart(scdat_handle handle) {
    if (!ready()) return QUIL_ERR_NOT_INIT;
    scdat_msg msg{};
    lock(g_scdat.conn_mutex);
    if (const conn_cblk* conn = findByHandle(handle); conn != nullptr) {
        msg.tls = conn->tls;
        msg.group = conn->group;
    }
    unlock(g_scdat.conn_mutex);
    if (msg.group == nullptr) {
        logUnknown(handle, "scdat_restart");
        return QUIL_ERR_NOT_INIT;
    }
    msg.kind = SCDAT_MSG_NEED_TO_RESTART;
    msg.handle = handle;
    return post(msg) == QUIL_OK ? 0 : QUIL_ERR_NO_ROOM;
}

int32_t scdat_register_terminate(scnet_terminate_cback callback, void* context) {
    if (!ready()) return QUIL_ERR_NOT_INIT;
    scnet_register_terminate_cback(callback, context);
    return 0;
}

void scdat_detail::scdat_test_set_tls_init(int32_t (*init)(quil_rtos_block_pool pool)) {
    g_tls_init = init;
}

void scdat_detail::scdat_test_set_forced_reset_hook(void (*hook)(void* context), void* context) {
    g_forced_reset_context = context;
    g_forced_reset_hook = hook;
}
