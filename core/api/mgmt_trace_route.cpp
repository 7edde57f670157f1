#include "core/api/mgmt_trace_route.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/api/pri.h"
#include "core/runtime/event_log.h"
#include "core/runtime/quil_result.h"
#include "core/runtime/rtos.h"
#include "core/runtime/rtos_thread_names.h"
#include "core/transport/sock.h"
#include "core/transport/trace_route.h"

namespace {

// The trace the session asks for.
constexpr uint16_t kMaxHops = 30;
constexpr uint32_t kReportMode = TRACE_ROUTE_REPORT_LOG_INFO;
constexpr uint32_t kMessageSize = 32;
constexpr uint32_t kProbesPerHop = 3;
constexpr uint32_t kWaitMs = 3000;

constexpr uint32_t kBeginFlag = 0x1;
constexpr uint32_t kAnyFlag = 0xFFFFFFFFu;
constexpr uint32_t kPollMs = 20;

struct Callback {
    quil_mgmt_trace_route_cback function;
    void* context;
};

struct TraceRouteService {
    std::mutex mutex;  // the callbacks
    std::vector<Callback> callbacks;
    std::atomic<bool> initialized{false};
    std::atomic<bool> running{false};
    std::atomic<int> threadState{0};  // 0 not started, 1 in its loop, 2 ended
    quil_rtos_event flags = nullptr;
    quil_rtos_thread thread = nullptr;
    trace_route_context trace;
    trace_route_hop hops[kMaxHops];
};

TraceRouteService g_service;

#define TRACE_ROUTE_CHECK(condition)                                                  \
    do {                                                                              \
        if (!(condition)) quil_assert(QUIL_EVENT_LEVEL_CRITICAL, __func__, __LINE__); \
    } while (0)

int32_t traceToPeer() {
    char peer[QUIL_PRI_PEER_ADDRESS_SIZE];
    quil_pri_ctxt* ctxt = quil_pri_ctxt_get();
    TRACE_ROUTE_CHECK(ctxt != nullptr);
    quil_pri_ctxt_lock();
    std::memcpy(peer, ctxt->peer_address, sizeof peer);
    quil_pri_ctxt_unlock();
    peer[sizeof peer - 1] = '\0';
    if (quil_sock_inet_addr(peer) == 0xFFFFFFFFu) return QUIL_MGMT_TRACE_ROUTE_NOT_IPV4;
    const int32_t rc = trace_route(&g_service.trace, peer, g_service.hops, kMaxHops, kReportMode,
                                   kMessageSize, kProbesPerHop, kWaitMs);
    return rc == QUIL_OK ? QUIL_MGMT_TRACE_ROUTE_DONE : QUIL_MGMT_TRACE_ROUTE_FAILED;
}

void reportResult(int32_t result) {
    std::vector<Callback> callbacks;
    {
        std::lock_guard<std::mutex> lock(g_service.mutex);
        callbacks = g_service.callbacks;
    }
    const uint32_t zero = 0;
    for (const Callback& callback : callbacks) callback.function(callback.context, result, &zero);
}

void serviceThread(void*) {
    quil_rtos_thread_set_name(QUIL_THREAD_NAME_MGMT_TRACE_ROUTE);
    g_service.threadState.store(1);
    while (g_service.running.load()) {
        uint32_t actual = 0;
        const int32_t waited = quil_rtos_event_get(g_service.flags, kAnyFlag,
                                                   QUIL_RTOS_EVENT_OR_CLEAR, &actual, kPollMs);
        if (waited == QUIL_ERR_ABORT) break;
        if (waited != QUIL_OK) continue;
        const int32_t result = traceToPeer();
        // Requests made while the trace ran are answered by it.
        const int32_t taken = quil_rtos_event_get(g_service.flags, kAnyFlag,
                                                  QUIL_RTOS_EVENT_OR_CLEAR, &actual, QUIL_NO_WAIT);
        TRACE_ROUTE_CHECK(taken == QUIL_OK || taken == QUIL_ERR_TIMEOUT || taken == QUIL_ERR_ABORT);
        if (g_service.running.load()) reportResult(result);
    }
    g_service.threadState.store(2);
}

}  // namespace

int32_t quil_mgmt_trace_route_init() {
    // A thread an exit could not delete still runs on the flags: only a later exit may go on.
    if (g_service.initialized.load() || g_service.thread != nullptr) return QUIL_ERR_NOT_INIT;
    TRACE_ROUTE_CHECK(quil_rtos_event_create(&g_service.flags, "trace_route_event_flag") ==
                      QUIL_OK);
    g_service.running.store(true);
    g_service.threadState.store(0);
    quil_rtos_thread_attr attr{};
    attr.name = "mgmt_trace_route_thread";
    attr.priority = 5;
    attr.stack_size = 2048;
    attr.entry = serviceThread;
    attr.auto_start = 1;
    const int32_t rc = quil_rtos_thread_create(&g_service.thread, &attr);
    if (rc != QUIL_OK) {
        mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_MGMT_NET, QUIL_EVENT_LEVEL_CRITICAL, rc,
                                "Cannot create thread: %s!", attr.name);
        quil_assert(QUIL_EVENT_LEVEL_CRITICAL, __func__, __LINE__);
    }
    g_service.initialized.store(true);
    return QUIL_OK;
}

void quil_mgmt_trace_route_exit() {
    g_service.initialized.store(false);
    g_service.running.store(false);
    // Its wait for a request ends now rather than when its 20 ms run out.
    if (g_service.thread != nullptr) (void)quil_rtos_thread_terminate(g_service.thread);
    // A trace may start just after an interrupt; interrupt until the thread has left its loop.
    while (g_service.threadState.load() == 1) {
        trace_route_interrupt(&g_service.trace);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (g_service.thread != nullptr) {
        const int32_t rc = quil_rtos_thread_delete(g_service.thread);
        if (rc == QUIL_OK) {
            g_service.thread = nullptr;
        } else {
            // It still runs and may use the flags: both are kept, and a later exit tries again.
            mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_MGMT_NET, QUIL_EVENT_LEVEL_ERROR, rc,
                                    "Cannot delete thread: %s!", "mgmt_trace_route_thread");
        }
    }
    if (g_service.thread == nullptr && g_service.flags != nullptr) {
        TRACE_ROUTE_CHECK(quil_rtos_event_delete(g_service.flags) == QUIL_OK);
        g_service.flags = nullptr;
    }
    std::lock_guard<std::mutex> lock(g_service.mutex);
    g_service.callbacks.clear();
}

int32_t quil_mgmt_trace_route_register_cback(quil_mgmt_trace_route_cback callback, void* context) {
    if (!g_service.initialized.load()) return QUIL_ERR_NOT_INIT;
    std::lock_guard<std::mutex> lock(g_service.mutex);
    if (g_service.callbacks.size() >= QUIL_MGMT_TRACE_ROUTE_MAX_CBACKS) return QUIL_ERR_NO_ROOM;
    g_service.callbacks.push_back({callback, context});
    return QUIL_OK;
}

int32_t quil_mgmt_trace_route_begin() {
    if (!g_service.initialized.load()) return QUIL_ERR_NOT_INIT;
    return quil_rtos_event_set(g_service.flags, kBeginFlag, QUIL_RTOS_EVENT_OR);
}
