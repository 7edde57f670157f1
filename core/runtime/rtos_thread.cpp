// Lifecycle of the real-time layer, its thread registry, priorities and thread names.
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/runtime/rtos.h"
#include "core/runtime/rtos_internal.h"
#include "core/runtime/rtos_log.h"
#include "core/runtime/rtos_thread_names.h"
#include "core/runtime/rtos_wait.h"

// A registered thread. It is held by its creator's handle (until delete), by the registry
// (until it is joined) and by its running body, and freed when all have let go: no record is
// freed while its thread runs and a handle stays valid after exit. A thread that does not
// stop in time is never detached: it stays registered, the delete or exit reports the
// failure, and a later delete or exit joins it.
struct quil_rtos_thread_s {
    quil_rtos_thread_attr attr{};
    pthread_t handle{};
    bool started = false;  // guarded by the registry mutex
    std::atomic<bool> stop{false};
    std::atomic<int> refs{2};  // the creator's handle and the registry
    std::atomic<int32_t> platform_level{0};
    std::atomic<pid_t> kernel_id{0};
    pthread_mutex_t end_mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t end_cond{};  // on the monotonic clock
    bool ended = false;         // guarded by end_mutex
    bool joined = false;        // pthread_join done or under way; guarded by end_mutex
    bool orphaned = false;      // deleted by itself: joined by the layer once it has ended;
                                // guarded by the registry mutex
    quil_rtos_thread_s* next = nullptr;
};

namespace {

constexpr const char* kUnnamedThread = "unamed-thread";
constexpr uint32_t kDefaultStopGraceMs = 5000;
// Windows never gives a thread less than 64 KiB of stack; callers sized their 2048-byte
// requests on that, so small requests are raised to it.
constexpr size_t kMinimumStack = 64 * 1024;

std::atomic<uint32_t> g_stop_grace_ms{kDefaultStopGraceMs};
std::atomic<bool> g_initialized{false};
std::atomic<bool> g_opened{false};
pthread_mutex_t g_registry_mutex = PTHREAD_MUTEX_INITIALIZER;
quil_rtos_thread_s* g_registry_head = nullptr;
quil_rtos_thread_s* g_registry_tail = nullptr;

thread_local quil_rtos_thread_s* t_current = nullptr;
thread_local int32_t t_foreign_level = 0;  // level of a thread the layer did not create
thread_local bool t_named = false;         // named by quil_rtos_thread_set_name

void release(quil_rtos_thread_s* record) {
    if (record->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        pthread_cond_destroy(&record->end_cond);
        pthread_mutex_destroy(&record->end_mutex);
        delete record;
    }
}

// Linux threads of the normal policy are prioritised by their nice value. Raising a
// priority needs privileges; without them the thread keeps the nice value it has, and what
// is read back is the level in force, not the one asked for.
int niceOf(int32_t level) {
    switch (level) {
        case 15:
            return -10;
        case 2:
            return -5;
        case 1:
            return -2;
        case 0:
            return 0;
        case -1:
            return 2;
        case -2:
            return 5;
        default:
            return 19;
    }
}

// The platform level whose nice value band holds nice (the inverse of niceOf).
int32_t levelOfNice(int nice) {
    if (nice <= -10) return 15;
    if (nice <= -5) return 2;
    if (nice <= -2) return 1;
    if (nice <= 1) return 0;
    if (nice <= 4) return -1;
    if (nice <= 18) return -2;
    return -15;
}

std::atomic<bool> g_refusal_logged{false};

// Sets the level of a running thread and returns the level in force afterwards. A level the
// system refuses (no privilege to raise the priority) is logged, once per process.
int32_t applyLevel(pid_t kernel_id, int32_t level) {
    const auto who = static_cast<id_t>(kernel_id);
    const int wanted = niceOf(level);
    const int refused = setpriority(PRIO_PROCESS, who, wanted) == 0 ? 0 : errno;
    errno = 0;
    const int in_force = getpriority(PRIO_PROCESS, who);
    if (in_force == -1 && errno != 0) {
        return level;  // the thread has just ended: nothing is in force any more
    }
    if (refused != 0 && !g_refusal_logged.exchange(true)) {
        QUIL_RTOS_LOG(QUIL_EVENT_CAT_RTOS, QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_ACCESS_DENIED,
                      "quil_rtos_thread_set_priority: platform level %d (nice %d) cannot be "
                      "applied (%s); the thread keeps nice %d",
                      level, wanted, std::strerror(refused), in_force);
    }
    return levelOfNice(in_force);
}

void* threadBody(void* argument) {
    auto* record = static_cast<quil_rtos_thread_s*>(argument);
    t_current = record;
    quil_rtos_wait_bind_stop_flag(&record->stop);
    pthread_mutex_lock(&record->end_mutex);  // a set_priority meanwhile waits for this
    record->kernel_id.store(gettid());
    record->platform_level.store(applyLevel(gettid(), record->platform_level.load()));
    pthread_mutex_unlock(&record->end_mutex);

    record->attr.entry(record->attr.argument);

    quil_rtos_wait_bind_stop_flag(nullptr);
    t_current = nullptr;
    pthread_mutex_lock(&record->end_mutex);
    record->ended = true;
    pthread_cond_broadcast(&record->end_cond);
    pthread_mutex_unlock(&record->end_mutex);
    release(record);
    return nullptr;
}

size_t stackSizeFor(uint32_t requested) {
    size_t size = std::max<size_t>(requested, kMinimumStack);
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return (size + page - 1) / page * page;
}

// Starts a registered thread (registry mutex held).
void start(quil_rtos_thread_s* record) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (record->attr.stack_size != 0) {
        pthread_attr_setstacksize(&attr, stackSizeFor(record->attr.stack_size));
    }
    record->refs.fetch_add(1);
    int rc = pthread_create(&record->handle, &attr, threadBody, record);
    pthread_attr_destroy(&attr);
    QUIL_RTOS_CHECK(rc == 0, "create_thread");
    record->started = true;
}

void append(quil_rtos_thread_s* record) {
    if (g_registry_tail) {
        g_registry_tail->next = record;
    } else {
        g_registry_head = record;
    }
    g_registry_tail = record;
}

bool unlink(quil_rtos_thread_s* record) {
    quil_rtos_thread_s* previous = nullptr;
    for (quil_rtos_thread_s* r = g_registry_head; r; previous = r, r = r->next) {
        if (r == record) {
            (previous ? previous->next : g_registry_head) = r->next;
            if (g_registry_tail == r) {
                g_registry_tail = previous;
            }
            r->next = nullptr;
            return true;
        }
    }
    return false;
}

void requestStop(quil_rtos_thread_s* record) {
    record->stop.store(true, std::memory_order_release);
}

timespec monotonicAfter(uint32_t ms) {
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += ms / 1000;
    until.tv_nsec += static_cast<long>(ms % 1000) * 1000000;
    if (until.tv_nsec >= 1000000000) {
        until.tv_nsec -= 1000000000;
        until.tv_sec += 1;
    }
    return until;
}

// Waits until the thread's body has returned; false when it has not by `until` (real time:
// a stuck thread must not hold up shut-down on a test clock). Null waits without limit.
bool waitEnded(quil_rtos_thread_s* record, const timespec* until) {
    pthread_mutex_lock(&record->end_mutex);
    int rc = 0;
    while (!record->ended && rc == 0) {
        rc = until == nullptr ? pthread_cond_wait(&record->end_cond, &record->end_mutex)
                              : pthread_cond_clockwait(&record->end_cond, &record->end_mutex,
                                                       CLOCK_MONOTONIC, until);
    }
    bool ended = record->ended;
    pthread_mutex_unlock(&record->end_mutex);
    return ended;
}

bool hasEnded(quil_rtos_thread_s* record) {
    pthread_mutex_lock(&record->end_mutex);
    bool ended = record->ended;
    pthread_mutex_unlock(&record->end_mutex);
    return ended;
}

// Joins a started thread whose body has returned, exactly once.
void join(quil_rtos_thread_s* record) {
    pthread_mutex_lock(&record->end_mutex);
    bool first = !record->joined;
    record->joined = true;
    pthread_mutex_unlock(&record->end_mutex);
    if (first) {
        pthread_join(record->handle, nullptr);
    }
}

// Asks a started thread to stop and joins it; false when it has not ended by `until`.
bool stopAndJoin(quil_rtos_thread_s* record, const timespec& until) {
    requestStop(record);
    quil_rtos_wake_all_waits();
    if (!waitEnded(record, &until)) {
        return false;
    }
    join(record);
    return true;
}

void logNotJoined(const char* function) {
    QUIL_RTOS_LOG(QUIL_EVENT_CAT_RTOS, QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_TIMEOUT,
                  "%s: thread did not stop within %u ms; it stays registered to be joined later",
                  function, g_stop_grace_ms.load());
}

// Joins and lets go of the registered threads that deleted themselves and have ended since.
void joinEndedOrphans() {
    quil_rtos_thread_s* ended = nullptr;
    pthread_mutex_lock(&g_registry_mutex);
    for (bool found = true; found;) {
        found = false;
        for (quil_rtos_thread_s* r = g_registry_head; r; r = r->next) {
            if (r->orphaned && hasEnded(r)) {
                unlink(r);
                r->next = ended;
                ended = r;
                found = true;
                break;
            }
        }
    }
    pthread_mutex_unlock(&g_registry_mutex);
    while (ended) {
        quil_rtos_thread_s* next = ended->next;
        ended->next = nullptr;
        join(ended);
        release(ended);  // the registry's hold
        ended = next;
    }
}

// A thread deleting itself cannot join itself: it lets go of its handle and stays registered,
// and the layer joins it once it has ended (at the next create, delete or exit).
void disownSelf(quil_rtos_thread_s* record) {
    pthread_mutex_lock(&g_registry_mutex);
    record->orphaned = true;
    pthread_mutex_unlock(&g_registry_mutex);
    release(record);  // the creator's handle
}

// Takes the registered threads out of the registry, in their order; with started_only just
// those that have started, and the others stay registered for the next open.
quil_rtos_thread_s* detachRegistered(bool started_only) {
    quil_rtos_thread_s* list = nullptr;
    quil_rtos_thread_s** tail = &list;
    pthread_mutex_lock(&g_registry_mutex);
    for (quil_rtos_thread_s* r = g_registry_head; r;) {
        quil_rtos_thread_s* next = r->next;
        if (!started_only || r->started) {
            unlink(r);
            *tail = r;
            tail = &r->next;
        }
        r = next;
    }
    pthread_mutex_unlock(&g_registry_mutex);
    return list;
}

// Asks every registered thread to stop and joins each; those that do not end in time (or
// the calling thread itself) stay registered. A layer that was not opened keeps the threads
// that never started registered. Returns 0, or the failure of the first one that could not
// be joined.
int32_t stopRegisteredThreads(bool opened) {
    quil_rtos_thread_s* list = detachRegistered(!opened);
    // Ask all first, so they wind down together, then wait for each.
    for (quil_rtos_thread_s* r = list; r; r = r->next) {
        requestStop(r);
    }
    quil_rtos_wake_all_waits();
    const timespec until = monotonicAfter(g_stop_grace_ms.load());
    int32_t result = QUIL_OK;
    quil_rtos_thread_s* kept = nullptr;
    quil_rtos_thread_s** kept_tail = &kept;
    while (list) {
        quil_rtos_thread_s* next = list->next;
        list->next = nullptr;
        bool self = list == t_current;
        if (list->started && (self || !stopAndJoin(list, until))) {
            if (result == QUIL_OK) result = self ? QUIL_ERR_BUSY : QUIL_ERR_TIMEOUT;
            if (!self) logNotJoined("quil_rtos_exit");
            *kept_tail = list;
            kept_tail = &list->next;
        } else {
            release(list);  // the registry's hold; the creator's handle stays valid
        }
        list = next;
    }
    pthread_mutex_lock(&g_registry_mutex);
    for (quil_rtos_thread_s* r = kept; r;) {
        quil_rtos_thread_s* next = r->next;
        r->next = nullptr;
        r->orphaned = r->orphaned || r == t_current;
        append(r);
        r = next;
    }
    pthread_mutex_unlock(&g_registry_mutex);
    return result;
}

quil_rtos_thread_s* resolve(quil_rtos_thread thread) {
    return thread ? thread : t_current;
}

}  // namespace

// ---- lifecycle ----------------------------------------------------------------------

void quil_rtos_lifecycle_misuse(const char* message, const char* function) {
    std::printf("%s\n", message);
    std::fflush(stdout);
    QUIL_RTOS_FAIL(function);
}

int32_t quil_rtos_init() {
    if (g_initialized.exchange(true)) {
        quil_rtos_lifecycle_misuse("quil_rtos_init() can be only called once!", "quil_rtos_init");
    }
    g_opened.store(false);
    quil_rtos_timer_service_start();
    return QUIL_OK;
}

int32_t quil_rtos_open() {
    pthread_mutex_lock(&g_registry_mutex);
    if (!g_initialized.load() || g_opened.load()) {
        pthread_mutex_unlock(&g_registry_mutex);
        quil_rtos_lifecycle_misuse(
            "quil_rtos_open() can be only called once after calling quil_rtos_init()!",
            "quil_rtos_open");
    }
    for (quil_rtos_thread_s* r = g_registry_head; r; r = r->next) {
        if (!r->started) {
            start(r);
        }
    }
    g_opened.store(true);
    pthread_mutex_unlock(&g_registry_mutex);
    return QUIL_OK;
}

int32_t quil_rtos_exit() {
    // Also when the layer was not opened since: a thread an earlier exit could not join is
    // still registered, and this exit joins it or reports it again.
    int32_t result = stopRegisteredThreads(g_opened.exchange(false));
    if (g_initialized.exchange(false)) {
        quil_rtos_timer_service_stop();
    }
    return result;
}

bool quil_rtos_is_initialized() {
    return g_initialized.load();
}
bool quil_rtos_is_open() {
    return g_opened.load();
}

pthread_t quil_rtos_start_service_thread(void* (*body)(void*), void* argument) {
    pthread_t handle{};
    int rc = pthread_create(&handle, nullptr, body, argument);
    QUIL_RTOS_CHECK(rc == 0, "create_thread");
    return handle;
}

// ---- threads ------------------------------------------------------------------------

int32_t quil_rtos_thread_create(quil_rtos_thread* thread, const quil_rtos_thread_attr* attr) {
    if (!g_initialized.load()) {
        quil_rtos_lifecycle_misuse("quil_rtos_init() must be called before creating threads",
                                   "quil_rtos_thread_create");
    }
    QUIL_RTOS_CHECK(thread != nullptr && attr != nullptr && attr->entry != nullptr,
                    "quil_rtos_thread_create");
    joinEndedOrphans();
    auto* record = new (std::nothrow) quil_rtos_thread_s;
    QUIL_RTOS_CHECK(record != nullptr, "quil_rtos_thread_create");
    quil_rtos_cond_init(&record->end_cond);
    record->attr = *attr;
    record->attr.name = kUnnamedThread;
    record->platform_level.store(quil_rtos_priority_to_platform(attr->priority));
    *thread = record;

    pthread_mutex_lock(&g_registry_mutex);
    append(record);
    if (g_opened.load()) {
        start(record);
    }
    pthread_mutex_unlock(&g_registry_mutex);
    return QUIL_OK;
}

int32_t quil_rtos_thread_delete(quil_rtos_thread thread) {
    QUIL_RTOS_CHECK(thread != nullptr, "quil_rtos_thread_delete");
    if (thread == t_current) {
        disownSelf(thread);
        return QUIL_OK;
    }
    pthread_mutex_lock(&g_registry_mutex);
    bool started = thread->started;
    bool registered = !started && unlink(thread);  // never started: it never will
    pthread_mutex_unlock(&g_registry_mutex);
    if (started) {
        if (!stopAndJoin(thread, monotonicAfter(g_stop_grace_ms.load()))) {
            logNotJoined("quil_rtos_thread_delete");
            return QUIL_ERR_TIMEOUT;  // still registered; the handle stays valid
        }
        pthread_mutex_lock(&g_registry_mutex);
        registered = unlink(thread);
        pthread_mutex_unlock(&g_registry_mutex);
    }
    if (registered) {
        release(thread);
    }
    release(thread);
    joinEndedOrphans();
    return QUIL_OK;
}

int32_t quil_rtos_thread_join(quil_rtos_thread thread) {
    QUIL_RTOS_CHECK(thread != nullptr, "quil_rtos_thread_join");
    QUIL_RTOS_CHECK(thread != t_current, "quil_rtos_thread_join");
    waitEnded(thread, nullptr);  // also waits for a thread the open starts later
    join(thread);
    return QUIL_OK;
}

int32_t quil_rtos_thread_terminate(quil_rtos_thread thread) {
    QUIL_RTOS_CHECK(thread != nullptr, "quil_rtos_thread_terminate");
    requestStop(thread);
    quil_rtos_wake_all_waits();
    return QUIL_OK;
}

bool quil_rtos_thread_stop_requested() {
    return quil_rtos_stop_requested_for_current_thread();
}

int32_t quil_rtos_thread_sleep(uint32_t milliseconds) {
    if (milliseconds == 0) {
        sched_yield();
        return QUIL_OK;
    }
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond;
    quil_rtos_cond_init(&cond);
    pthread_mutex_lock(&mutex);
    quil_rtos_wait_deadline deadline = quil_rtos_wait_begin(milliseconds);
    int32_t rc = QUIL_OK;
    while ((rc = quil_rtos_wait(&cond, &mutex, &deadline)) == QUIL_OK) {
    }
    pthread_mutex_unlock(&mutex);
    pthread_cond_destroy(&cond);
    return rc == QUIL_ERR_ABORT ? QUIL_ERR_ABORT : QUIL_OK;
}

int32_t quil_rtos_thread_relinquish() {
    sched_yield();
    return QUIL_OK;
}

// The level in force: as last applied (a thread that has not run yet: as asked for).
int32_t quil_rtos_thread_get_priority(quil_rtos_thread thread, uint32_t* priority) {
    if (priority == nullptr) {
        return QUIL_ERR_NULL_PTR;
    }
    quil_rtos_thread_s* record = resolve(thread);
    int32_t level = record ? record->platform_level.load() : t_foreign_level;
    *priority = quil_rtos_priority_from_platform(level);
    return QUIL_OK;
}

int32_t quil_rtos_thread_set_priority(quil_rtos_thread thread, uint32_t priority) {
    int32_t level = quil_rtos_priority_to_platform(priority);
    quil_rtos_thread_s* record = resolve(thread);
    if (record == nullptr) {
        t_foreign_level = applyLevel(gettid(), level);
        return QUIL_OK;
    }
    pthread_mutex_lock(&record->end_mutex);
    pid_t kernel_id = record->kernel_id.load();
    if (kernel_id == 0 || record->ended) {
        record->platform_level.store(level);  // applied when it runs (or never)
    } else {
        record->platform_level.store(applyLevel(kernel_id, level));
    }
    pthread_mutex_unlock(&record->end_mutex);
    return QUIL_OK;
}

void quil_rtos_test_reset_priority_log() {
    g_refusal_logged.store(false);
}

int32_t quil_rtos_priority_to_platform(uint32_t priority) {
    if (priority == 0) return 15;
    if (priority <= 5) return 2;
    if (priority <= 10) return 1;
    if (priority <= 15) return 0;
    if (priority <= 20) return -1;
    if (priority <= 25) return -2;
    return -15;
}

uint32_t quil_rtos_priority_from_platform(int32_t level) {
    if (level >= 15) return 0;
    if (level >= 2) return 5;
    if (level == 1) return 10;
    if (level == 0) return 15;
    if (level == -1) return 20;
    if (level == -2) return 25;
    return 31;
}

// ---- thread names -------------------------------------------------------------------

void quil_rtos_thread_set_name(const char* name) {
    if (name == nullptr) {
        return;
    }
    char shown[16];  // the kernel keeps 15 characters and the terminator
    std::strncpy(shown, name, sizeof shown - 1);
    shown[sizeof shown - 1] = '\0';
    pthread_setname_np(pthread_self(), shown);
    t_named = true;
}

void quil_rtos_mark_library_thread() {
    t_named = true;
}

bool quil_rtos_in_library_thread() {
    return t_named || t_current != nullptr;
}

const char* const quil_rtos_thread_names[] = {
    QUIL_THREAD_NAME_RTOS_TIMER,  QUIL_THREAD_NAME_MGMT_ENV,
    QUIL_THREAD_NAME_ENV_MON,     QUIL_THREAD_NAME_MGMT_SYS,
    QUIL_THREAD_NAME_MGMT_SESS,   QUIL_THREAD_NAME_MGMT_TRACE_ROUTE,
    QUIL_THREAD_NAME_MGMT_STATS,  QUIL_THREAD_NAME_SOCKET,
    QUIL_THREAD_NAME_SCDAT_HNDLR, QUIL_THREAD_NAME_MGMT_SSIG,
    QUIL_THREAD_NAME_DATA_HNDLR,  QUIL_THREAD_NAME_DATA_TX,
    QUIL_THREAD_NAME_VGMAC_RX,    QUIL_THREAD_NAME_VGMAC_PKT_PROCR,
    QUIL_THREAD_NAME_VTIMER_HDLR, QUIL_THREAD_NAME_MGMT_FCC,
    QUIL_THREAD_NAME_MGMT_HDC,    QUIL_THREAD_NAME_MGMT_UFCC,
    QUIL_THREAD_NAME_MGMT_UHDC,   QUIL_THREAD_NAME_MGMT_DDC,
    QUIL_THREAD_NAME_MGMT_DESK,   QUIL_THREAD_NAME_MGMT_DESK_TOPO,
    QUIL_THREAD_NAME_MGMT_VH,     QUIL_THREAD_NAME_MGMT_KMP,
    QUIL_THREAD_NAME_MGMT_IMG,    QUIL_THREAD_NAME_GEN1_DEC,
    QUIL_THREAD_NAME_MGMT_HDA,    QUIL_THREAD_NAME_MGMT_USB,
    QUIL_THREAD_NAME_URBOIP_SM,   QUIL_THREAD_NAME_HOIP_CNTLR,
    QUIL_THREAD_NAME_MGMT_VCHAN,  QUIL_THREAD_NAME_VCHAN_WORKER,
    QUIL_THREAD_NAME_VCHAN_TX,    QUIL_THREAD_NAME_VCHAN_UTX,
    QUIL_THREAD_NAME_VCHAN_URX,   QUIL_THREAD_NAME_VCHAN_TRANS,
};
const size_t quil_rtos_thread_name_count =
    sizeof quil_rtos_thread_names / sizeof quil_rtos_thread_names[0];

void quil_rtos_test_set_stop_grace(uint32_t milliseconds) {
    g_stop_grace_ms.store(milliseconds != 0 ? milliseconds : kDefaultStopGraceMs);
}
