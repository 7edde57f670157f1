// The socket layer's module: counted sockets, registrations and the select thread.
#include "core/transport/sock.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <vector>

#include "core/runtime/event_log.h"
#include "core/runtime/rtos.h"
#include "core/runtime/rtos_thread_names.h"
#include "core/transport/sock_internal.h"

static_assert(QUIL_SOL_SOCKET == SOL_SOCKET && QUIL_SO_REUSEADDR == SO_REUSEADDR &&
              QUIL_SO_ERROR == SO_ERROR && QUIL_SO_BROADCAST == SO_BROADCAST &&
              QUIL_SO_SNDBUF == SO_SNDBUF && QUIL_SO_RCVBUF == SO_RCVBUF &&
              QUIL_SO_KEEPALIVE == SO_KEEPALIVE && QUIL_TCP_NODELAY == TCP_NODELAY &&
              QUIL_IP_TOS == IP_TOS && QUIL_IP_TTL == IP_TTL && QUIL_IPV6_V6ONLY == IPV6_V6ONLY);
static_assert(QUIL_FIONREAD == FIONREAD && QUIL_FIONBIO == FIONBIO);
static_assert(int{QUIL_SOCK_STREAM} == int{SOCK_STREAM} &&
              int{QUIL_SOCK_DGRAM} == int{SOCK_DGRAM} && int{QUIL_SOCK_RAW} == int{SOCK_RAW} &&
              int{QUIL_IPPROTO_ICMP} == int{IPPROTO_ICMP});

using vorna::transport::SocketUse;

namespace {

constexpr uint32_t kPollWakeFlag = 0x1;
constexpr uint32_t kIdleWaitMs = 50;
constexpr uint32_t kPassPauseMs = 5;
constexpr int kSelectTimeoutMs = 1000;

struct Registration {
    quil_sock_callback read_callback = nullptr;
    void* read_context = nullptr;
    quil_sock_callback write_callback = nullptr;
    void* write_context = nullptr;
};

struct PendingRegistration {
    quil_socket socket;
    uint32_t events;
    quil_sock_callback callback;
    void* context;
};

struct PendingUnregistration {
    quil_socket socket;
    uint32_t events;
};

struct SockModule {
    bool initialised = false;
    bool started = false;
    std::atomic<bool> run{false};
    quil_rtos_thread thread = nullptr;
    quil_rtos_mutex socket_map = nullptr;
    quil_rtos_mutex pending_list = nullptr;
    quil_rtos_event sock_events = nullptr;
    int wake_fd = -1;  // wakes a poll in progress when the sets change or the layer stops

    std::map<quil_socket, Registration> registrations;
    std::vector<PendingRegistration> pending_registrations;
    std::vector<PendingUnregistration> pending_unregistrations;
    uint32_t registered_count = 0;
    quil_socket highest = 0;
    bool polling = false;
    quil_fd_set read_set{};
    quil_fd_set write_set{};
};

SockModule g_sock;
std::atomic<uint32_t> g_socket_count{0};
std::atomic<void (*)(void*)> g_ready_hook{nullptr};
std::atomic<void*> g_ready_hook_context{nullptr};

#define SOCK_CHECK(condition)                                                         \
    do {                                                                              \
        if (!(condition)) quil_assert(QUIL_EVENT_LEVEL_CRITICAL, __func__, __LINE__); \
    } while (0)

#define SOCK_LOG(level, code, ...) \
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_COMMON, level, code, __VA_ARGS__)

// True on the socket thread while it runs callbacks under "socket_map": (un)registrations
// made there are queued and applied at the end of the pass.
thread_local bool t_dispatching = false;

void lockMutex(quil_rtos_mutex mutex) {
    SOCK_CHECK(quil_rtos_mutex_get(mutex, QUIL_WAIT_FOREVER) == QUIL_OK);
}
void unlockMutex(quil_rtos_mutex mutex) {
    SOCK_CHECK(quil_rtos_mutex_put(mutex) == QUIL_OK);
}

void wakePoll() {
    if (g_sock.wake_fd < 0) return;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(g_sock.wake_fd, &one, sizeof one);
}

bool setHas(const quil_fd_set& set, quil_socket socket) {
    return std::find(set.sockets, set.sockets + set.count, socket) != set.sockets + set.count;
}

void setRemove(quil_fd_set& set, quil_socket socket) {
    auto* end = std::remove(set.sockets, set.sockets + set.count, socket);  // closes the gap
    set.count = static_cast<uint32_t>(end - set.sockets);
}

bool setFull(const quil_fd_set& set, quil_socket socket) {
    return !setHas(set, socket) && set.count >= QUIL_FD_SETSIZE;
}

void setAdd(quil_fd_set& set, quil_socket socket) {
    if (!setHas(set, socket)) set.sockets[set.count++] = socket;
}

// Caller holds "socket_map".
int32_t registerWithoutMutex(quil_socket socket, uint32_t events, quil_sock_callback callback,
                             void* context) {
    if (g_sock.registrations.count(socket) != 0) {
        SOCK_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                 "%s: Trying to register callback function for a socket %d that already has "
                 "attached function",
                 __func__, static_cast<int>(socket));
        return QUIL_ERR_FAILURE;
    }
    // A socket the watched sets cannot hold would never be called back: refuse it.
    if (((events & QUIL_SOCK_EVENT_READ) && setFull(g_sock.read_set, socket)) ||
        ((events & QUIL_SOCK_EVENT_WRITE) && setFull(g_sock.write_set, socket))) {
        SOCK_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_NO_ROOM,
                 "%s: cannot watch socket %d - %u sockets already watched for that event", __func__,
                 static_cast<int>(socket), static_cast<unsigned>(QUIL_FD_SETSIZE));
        return QUIL_ERR_NO_ROOM;
    }
    // Called with the layer's locks held by hand: a failure must come back as a result.
    try {
        g_sock.registrations[socket] = Registration{callback, context, callback, context};
    } catch (const std::bad_alloc&) {
        SOCK_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                 "%s: no memory to register a callback function for socket %d", __func__,
                 static_cast<int>(socket));
        return QUIL_ERR_FAILURE;
    }
    ++g_sock.registered_count;
    g_sock.highest = std::max(g_sock.highest, socket);
    if (events & QUIL_SOCK_EVENT_READ) setAdd(g_sock.read_set, socket);
    if (events & QUIL_SOCK_EVENT_WRITE) setAdd(g_sock.write_set, socket);
    if (!g_sock.polling) {
        g_sock.polling = true;
        if (const int32_t result =
                quil_rtos_event_set(g_sock.sock_events, kPollWakeFlag, QUIL_RTOS_EVENT_OR);
            result != QUIL_OK) {
            // The wake-up below still reaches a poll in progress.
            SOCK_LOG(QUIL_EVENT_LEVEL_ERROR, result,
                     "SOCKET_TRACE: %s() - quil_rtos_event_set failed", __func__);
        }
    }
    wakePoll();
    return QUIL_OK;
}

// Caller holds "socket_map".
int32_t unregisterWithoutMutex(quil_socket socket, uint32_t events) {
    auto it = g_sock.registrations.find(socket);
    if (it == g_sock.registrations.end()) {
        SOCK_LOG(QUIL_EVENT_LEVEL_DEBUG, QUIL_ERR_FAILURE,
                 "quil_sock_unregister_cback_by_event failed - socket not found!");
        return QUIL_ERR_FAILURE;
    }
    Registration& r = it->second;
    if (events & QUIL_SOCK_EVENT_READ) {
        setRemove(g_sock.read_set, socket);
        r.read_callback = nullptr;
        r.read_context = nullptr;
        SOCK_LOG(QUIL_EVENT_LEVEL_DEBUG, 0,
                 "quil_sock_unregister_cback_by_event removed read callback for sock %d",
                 static_cast<int>(socket));
    }
    if (events & QUIL_SOCK_EVENT_WRITE) {
        setRemove(g_sock.write_set, socket);
        r.write_callback = nullptr;
        r.write_context = nullptr;
        SOCK_LOG(QUIL_EVENT_LEVEL_DEBUG, 0,
                 "quil_sock_unregister_cback_by_event removed write callback for sock %d",
                 static_cast<int>(socket));
    }
    if (r.read_callback == nullptr && r.write_callback == nullptr) {
        --g_sock.registered_count;
        g_sock.registrations.erase(it);
        SOCK_LOG(QUIL_EVENT_LEVEL_DEBUG, 0,
                 "quil_sock_unregister_cback_by_event all callbacks removed -- %d listening "
                 "sockets remaining",
                 static_cast<int>(g_sock.registered_count));
    }
    g_sock.highest = g_sock.registrations.empty() ? 0 : g_sock.registrations.rbegin()->first;
    if (g_sock.registrations.empty()) {
        SOCK_LOG(QUIL_EVENT_LEVEL_DEBUG, 0,
                 "quil_sock_unregister_cback_by_event: no sockets to listen for; so no polling");
        g_sock.polling = false;
    }
    wakePoll();
    return QUIL_OK;
}

bool validEvents(uint32_t events) {
    return events != 0 && events <= QUIL_SOCK_EVENT_BOTH;
}

// Whether any socket is watched; read under the lock its writers hold.
bool pollingNow() {
    lockMutex(g_sock.socket_map);
    const bool polling = g_sock.polling;
    unlockMutex(g_sock.socket_map);
    return polling;
}

// Copies of the watched sets; false when nothing is to be polled.
bool watchedSets(quil_fd_set& read_set, quil_fd_set& write_set) {
    lockMutex(g_sock.socket_map);
    read_set = g_sock.read_set;
    write_set = g_sock.write_set;
    const bool polling = g_sock.polling;
    unlockMutex(g_sock.socket_map);
    return polling;
}

// The descriptors of one pass. Each watched socket is held open for the pass, so its
// descriptor cannot be reused under the poll; a close meanwhile shuts it down and the poll
// returns at once.
struct PollPass {
    std::vector<std::unique_ptr<SocketUse>> uses;
    std::vector<pollfd> fds;
    std::vector<quil_socket> handles;

    void add(const quil_fd_set& set, short events) {
        for (uint32_t i = 0; i < set.count; ++i) {
            auto use = std::make_unique<SocketUse>(set.sockets[i]);
            if (!use->valid()) continue;
            fds.push_back({use->fd(), events, 0});
            handles.push_back(set.sockets[i]);
            uses.push_back(std::move(use));
        }
    }
};

// poll, again after a signal while the layer runs: its count, or below 0 with errno set.
int waitForEvents(std::vector<pollfd>& fds) {
    int n = 0;
    do {
        n = ::poll(fds.data(), fds.size(), kSelectTimeoutMs);
    } while (n < 0 && errno == EINTR && g_sock.run.load());
    return n;
}

// A failed poll is a failure of the pass, unless polling was switched off meanwhile.
int32_t pollFailed(int error) {
    int32_t code = quil_sock_error_from_errno(error);
    if (!pollingNow()) {
        SOCK_LOG(QUIL_EVENT_LEVEL_DEBUG, code,
                 "quil_sock_select() failed and polling is disabled - %s (code %d)",
                 quil_sock_error_name(code), code);
        return 0;
    }
    SOCK_LOG(QUIL_EVENT_LEVEL_ERROR, code, "quil_sock_select() failed - %s",
             quil_sock_error_name(code));
    return QUIL_ERR_FAILURE;
}

void drainWake(const pollfd& wake) {
    if (wake.revents & POLLIN) {
        uint64_t drained = 0;
        [[maybe_unused]] ssize_t r = ::read(g_sock.wake_fd, &drained, sizeof drained);
    }
}

// The ready read and write sets, as select would have returned them; how many in all.
int32_t readySets(const PollPass& pass, quil_fd_set& ready_read, quil_fd_set& ready_write) {
    int32_t ready = 0;
    for (size_t i = 0; i < pass.fds.size(); ++i) {
        short got = pass.fds[i].revents;
        if (pass.fds[i].events == POLLIN && (got & (POLLIN | POLLHUP | POLLERR))) {
            ready_read.sockets[ready_read.count++] = pass.handles[i];
            ++ready;
        } else if (pass.fds[i].events == POLLOUT && (got & (POLLOUT | POLLERR | POLLHUP))) {
            ready_write.sockets[ready_write.count++] = pass.handles[i];
            ++ready;
        }
    }
    return ready;
}

// Runs the callbacks of the ready sockets under "socket_map"; how many of the ready were not
// reached, their sockets no longer registered.
int32_t dispatchReady(const quil_fd_set& ready_read, const quil_fd_set& ready_write,
                      int32_t ready) {
    lockMutex(g_sock.socket_map);
    t_dispatching = true;
    int32_t remaining = ready;
    for (auto& [socket, registration] : g_sock.registrations) {
        if (remaining == 0) break;
        if (setHas(ready_read, socket)) {
            if (registration.read_callback != nullptr)
                registration.read_callback(registration.read_context, socket, 1);
            --remaining;
        }
        if (remaining > 0 && setHas(ready_write, socket)) {
            if (registration.write_callback != nullptr) {
                registration.write_callback(registration.write_context, socket, 2);
            }
            --remaining;
        }
    }
    t_dispatching = false;
    quil_sock_update_from_pending();
    unlockMutex(g_sock.socket_map);
    return remaining;
}

// One select pass over copies of the watched sets.
int32_t pollSockets() {
    quil_fd_set read_set;
    quil_fd_set write_set;
    if (!watchedSets(read_set, write_set)) return 0;

    PollPass pass;
    pass.add(read_set, POLLIN);
    pass.add(write_set, POLLOUT);
    pass.fds.push_back({g_sock.wake_fd, POLLIN, 0});
    if (waitForEvents(pass.fds) < 0) return pollFailed(errno);
    drainWake(pass.fds.back());
    pass.fds.pop_back();
    pass.uses.clear();

    quil_fd_set ready_read{};
    quil_fd_set ready_write{};
    const int32_t ready = readySets(pass, ready_read, ready_write);
    if (ready == 0) return 0;
    if (auto hook = g_ready_hook.load()) hook(g_ready_hook_context.load());
    const int32_t remaining = dispatchReady(ready_read, ready_write, ready);
    if (remaining > 0) {
        // Sockets unregistered while the poll waited get no callback; the pass says so.
        SOCK_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                 "poll_sockets failed to generate %d callbacks!", remaining);
        return QUIL_ERR_FAILURE;
    }
    return 0;
}

void sockThreadEntry(void*) {
    quil_rtos_thread_set_name(QUIL_THREAD_NAME_SOCKET);
    while (g_sock.run.load()) {
        if (!pollingNow()) {
            uint32_t actual = 0;
            int32_t rc = quil_rtos_event_get(g_sock.sock_events, kPollWakeFlag,
                                             QUIL_RTOS_EVENT_OR_CLEAR, &actual, kIdleWaitMs);
            if (rc == QUIL_ERR_ABORT) break;
            SOCK_CHECK(rc == QUIL_OK || rc == QUIL_ERR_TIMEOUT);
            continue;
        }
        pollSockets();
        int32_t rc = quil_rtos_thread_sleep(kPassPauseMs);
        if (rc == QUIL_ERR_ABORT) break;
        SOCK_CHECK(rc == QUIL_OK);
    }
}

// Caller holds the registration locks, or the layer has not started yet.
void resetRegistrationState() {
    g_sock.registrations.clear();
    g_sock.pending_registrations.clear();
    g_sock.pending_unregistrations.clear();
    g_sock.read_set.count = 0;
    g_sock.write_set.count = 0;
    g_sock.registered_count = 0;
    g_sock.highest = 0;
    g_sock.polling = false;
}

// Caller holds nothing. Empties every registration.
void clearRegistrations() {
    lockMutex(g_sock.socket_map);
    lockMutex(g_sock.pending_list);
    resetRegistrationState();
    unlockMutex(g_sock.pending_list);
    unlockMutex(g_sock.socket_map);
}

void countSocket(const char* function, quil_socket socket) {
    uint32_t now = g_socket_count.fetch_add(1) + 1;
    SOCK_LOG(QUIL_EVENT_LEVEL_INFO, 0, "SOCKET_TRACE: %s() added socket %d - currently %d sockets.",
             function, static_cast<int>(socket), static_cast<int>(now));
}

}  // namespace

void vorna::transport::setSocketsReadyHook(void (*hook)(void* context), void* context) {
    g_ready_hook_context = context;
    g_ready_hook = hook;
}

int32_t quil_sock_init() {
    if (g_sock.started) {
        quil_sock_reinit();
        return QUIL_OK;
    }
    // The system's part of the start, made first so that its refusal (no descriptor left)
    // leaves nothing to undo: it fails the start, as the platform's socket start-up would.
    g_sock.wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (g_sock.wake_fd < 0) {
        const int32_t code = quil_sock_error_from_errno(errno);
        SOCK_LOG(QUIL_EVENT_LEVEL_ERROR, code, "%s: cannot create the wake-up descriptor - %s",
                 __func__, quil_sock_error_name(code));
        return code;
    }
    resetRegistrationState();
    SOCK_CHECK(quil_rtos_mutex_create(&g_sock.socket_map, "socket_map", 0) == QUIL_OK);
    SOCK_CHECK(quil_rtos_mutex_create(&g_sock.pending_list, "pending_list", 0) == QUIL_OK);
    SOCK_CHECK(quil_rtos_event_create(&g_sock.sock_events, "sock") == QUIL_OK);
    g_sock.run.store(true);
    quil_rtos_thread_attr attr{"sock", 5, 2048, sockThreadEntry, nullptr, 0, 1};
    SOCK_CHECK(quil_rtos_thread_create(&g_sock.thread, &attr) == QUIL_OK);
    g_sock.started = true;
    SOCK_LOG(QUIL_EVENT_LEVEL_INFO, 0, "Initializing Winsock2");
    SOCK_LOG(QUIL_EVENT_LEVEL_INFO, 0, "Complete...");
    g_sock.initialised = true;
    return QUIL_OK;
}

void quil_sock_reinit() {
    SOCK_CHECK(g_sock.started);
    uint32_t open = g_socket_count.load();
    if (open != 0) {
        SOCK_LOG(QUIL_EVENT_LEVEL_INFO, 0,
                 "SOCKET_TRACE: Not reinitializing - currently %d sockets in use.",
                 static_cast<int>(open));
        return;
    }
    clearRegistrations();
}

void quil_sock_exit() {
    if (!g_sock.started) return;
    g_sock.initialised = false;
    SOCK_LOG(QUIL_EVENT_LEVEL_INFO, 0, "SOCKET_TRACE: %s() - currently %d sockets.", __func__,
             static_cast<int>(g_socket_count.load()));
    g_sock.run.store(false);
    wakePoll();
    if (const int32_t result =
            quil_rtos_event_set(g_sock.sock_events, kPollWakeFlag, QUIL_RTOS_EVENT_OR);
        result != QUIL_OK) {
        // The wake-up above still ends the poll.
        SOCK_LOG(QUIL_EVENT_LEVEL_ERROR, result, "SOCKET_TRACE: %s() - quil_rtos_event_set failed",
                 __func__);
    }
    // Before the layer opens the thread has not started, and a join would wait for ever.
    int32_t stopped = quil_rtos_is_open() ? quil_rtos_thread_join(g_sock.thread) : QUIL_OK;
    if (stopped == QUIL_OK) stopped = quil_rtos_thread_delete(g_sock.thread);
    if (stopped != QUIL_OK) {
        // The thread still runs (the layer's exit joins it): its event, locks and wake-up
        // descriptor stay.
        SOCK_LOG(QUIL_EVENT_LEVEL_CRITICAL, stopped,
                 "SOCKET_TRACE: %s() - the socket thread did not stop", __func__);
        return;
    }
    // Teardown of objects no thread uses any more: a failure loses only the object.
    (void)quil_rtos_event_delete(g_sock.sock_events);
    (void)quil_rtos_mutex_delete(g_sock.pending_list);
    (void)quil_rtos_mutex_delete(g_sock.socket_map);
    ::close(g_sock.wake_fd);
    g_sock.wake_fd = -1;
    g_sock.thread = nullptr;
    g_sock.sock_events = nullptr;
    g_sock.pending_list = nullptr;
    g_sock.socket_map = nullptr;
    g_sock.registrations.clear();
    g_sock.pending_registrations.clear();
    g_sock.pending_unregistrations.clear();
    g_sock.read_set.count = 0;
    g_sock.write_set.count = 0;
    g_sock.polling = false;
    g_sock.started = false;
}

int32_t quil_sock_register_cback(quil_socket socket, uint32_t events, quil_sock_callback callback,
                                 void* context) {
    if (!validEvents(events) || callback == nullptr) return QUIL_ERR_INVALID_ARG;
    if (!g_sock.started) return QUIL_ERR_FAILURE;
    // Another thread waits out a running dispatch, so its answer is the real one (a full set
    // must not read as success); only a callback, inside the dispatch, queues its request.
    if (!t_dispatching) {
        lockMutex(g_sock.socket_map);
        int32_t rc = registerWithoutMutex(socket, events, callback, context);
        quil_sock_update_from_pending();
        unlockMutex(g_sock.socket_map);
        return rc;
    }
    // Queued inside a dispatch, on the layer's thread: without memory the request fails.
    lockMutex(g_sock.pending_list);
    int32_t rc = QUIL_OK;
    try {
        g_sock.pending_registrations.push_back({socket, events, callback, context});
    } catch (const std::bad_alloc&) {
        SOCK_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                 "%s: no memory to queue the registration of socket %d", __func__,
                 static_cast<int>(socket));
        rc = QUIL_ERR_FAILURE;
    }
    unlockMutex(g_sock.pending_list);
    return rc;
}

int32_t quil_sock_unregister_cback_by_event(quil_socket socket, uint32_t events) {
    if (!validEvents(events)) return QUIL_ERR_INVALID_ARG;
    if (!g_sock.started) return QUIL_ERR_FAILURE;
    if (!t_dispatching) {
        lockMutex(g_sock.socket_map);
        int32_t rc = unregisterWithoutMutex(socket, events);
        quil_sock_update_from_pending();
        unlockMutex(g_sock.socket_map);
        return rc;
    }
    // Inside the dispatch this thread holds "socket_map". A socket without a record has
    // nothing to drop: queued, the request would be applied after this pass's registrations
    // and drop one the callback made after it.
    if (g_sock.registrations.count(socket) == 0) return QUIL_OK;
    // Queued inside a dispatch, on the layer's thread: without memory the request fails.
    lockMutex(g_sock.pending_list);
    int32_t rc = QUIL_OK;
    try {
        g_sock.pending_unregistrations.push_back({socket, events});
    } catch (const std::bad_alloc&) {
        SOCK_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                 "%s: no memory to queue the unregistration of socket %d", __func__,
                 static_cast<int>(socket));
        rc = QUIL_ERR_FAILURE;
    }
    unlockMutex(g_sock.pending_list);
    return rc;
}

int32_t quil_sock_unregister_cback(quil_socket socket) {
    return quil_sock_unregister_cback_by_event(socket, QUIL_SOCK_EVENT_BOTH);
}

void quil_sock_update_from_pending() {
    lockMutex(g_sock.pending_list);
    for (const PendingRegistration& p : g_sock.pending_registrations) {
        registerWithoutMutex(p.socket, p.events, p.callback, p.context);
    }
    for (const PendingUnregistration& p : g_sock.pending_unregistrations) {
        unregisterWithoutMutex(p.socket, p.events);
    }
    g_sock.pending_registrations.clear();
    g_sock.pending_unregistrations.clear();
    unlockMutex(g_sock.pending_list);
}

uint32_t quil_sock_count() {
    return g_socket_count.load();
}

int32_t quil_sock_socket(int32_t family, int32_t type, int32_t protocol, quil_socket* out) {
    if (out == nullptr) return QUIL_WSAEFAULT;
    *out = static_cast<quil_socket>(QUIL_INVALID_SOCKET);
    int system_family = vorna::transport::systemFamily(family);
    if (system_family < 0 || system_family == AF_UNSPEC) return QUIL_WSAEAFNOSUPPORT;
    int fd = ::socket(system_family, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) return quil_sock_error_from_errno(errno);
    quil_socket socket = vorna::transport::registerDescriptor(fd);
    if (socket == static_cast<quil_socket>(QUIL_INVALID_SOCKET)) return QUIL_WSAEMFILE;
    *out = socket;
    countSocket(__func__, socket);
    return 0;
}

int32_t quil_sock_accept(quil_socket listener, quil_socket* out, quil_sockaddr* address,
                         int32_t* address_len) {
    if (out == nullptr) return QUIL_ERR_INVALID_ARG;
    *out = static_cast<quil_socket>(QUIL_INVALID_SOCKET);
    SocketUse use(listener);
    if (!use.valid()) return QUIL_WSAENOTSOCK;
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    // A handled signal leaves the connection queued: the accept waits on for it.
    const int fd = vorna::transport::callOnThroughSignals(use, [&] {
        len = sizeof sa;
        return ::accept4(use.fd(), reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
    });
    if (fd < 0) {
        int32_t code = quil_sock_error_from_errno(errno);
        return use.closedMeanwhile() ? QUIL_WSAEINTR : code;
    }
    quil_sockaddr peer;
    int32_t peer_len = 0;
    vorna::transport::fromSystemAddress(sa, &peer, &peer_len);
    if (address != nullptr && peer_len != static_cast<int32_t>(QUIL_SOCKADDR_IN_LEN) &&
        (address_len == nullptr || *address_len < peer_len)) {
        // The caller gets no socket, so none may stay open behind its back.
        ::close(fd);
        return QUIL_ERR_INVALID_ARG;
    }
    quil_socket socket = vorna::transport::registerDescriptor(fd);
    if (socket == static_cast<quil_socket>(QUIL_INVALID_SOCKET)) return QUIL_WSAEMFILE;
    countSocket(__func__, socket);
    *out = socket;
    if (address != nullptr) std::memcpy(address, &peer, static_cast<size_t>(peer_len));
    if (address_len != nullptr) *address_len = peer_len;
    return 0;
}

int32_t quil_sock_socket_close(quil_socket socket) {
    if (g_sock.started) {
        lockMutex(g_sock.socket_map);
        quil_sock_update_from_pending();
        unlockMutex(g_sock.socket_map);
    }
    if (socket == static_cast<quil_socket>(QUIL_INVALID_SOCKET)) {
        SOCK_LOG(QUIL_EVENT_LEVEL_INFO, 0,
                 "SOCKET_TRACE: %s() called with invalid socket, ignoring - currently %d sockets.",
                 __func__, static_cast<int>(g_socket_count.load()));
        return 0;
    }
    int32_t rc = vorna::transport::closeHandle(socket);
    if (rc == QUIL_WSAENOTSOCK) {
        SOCK_LOG(QUIL_EVENT_LEVEL_ERROR, rc,
                 "quil_sock_socket_close() failed - %s (code %d); treating socket as closed.",
                 quil_sock_error_name(rc), rc);
        return 0;
    }
    // Any other failure still released the descriptor (Linux frees it even then).
    uint32_t now = g_socket_count.fetch_sub(1) - 1;
    if (rc != 0) return rc;
    SOCK_LOG(QUIL_EVENT_LEVEL_INFO, 0,
             "SOCKET_TRACE: %s() closed socket %d - currently %d sockets.", __func__,
             static_cast<int>(socket), static_cast<int>(now));
    return 0;
}
