#include "core/api/perf_mon.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/runtime/event_log.h"
#include "core/runtime/mgmt_env.h"
#include "core/runtime/perf_manager.h"
#include "core/runtime/quil_result.h"
#include "core/runtime/rtos.h"

#define PERF_LOG(level, code, ...) \
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_MGMT_PERF_MON, (level), (code), __VA_ARGS__)
// The layer's event calls fail only on caller errors, which it asserts on itself.
#define PERF_CHECK(call)                                                                   \
    do {                                                                                   \
        if ((call) != QUIL_OK) quil_assert(QUIL_EVENT_LEVEL_CRITICAL, __func__, __LINE__); \
    } while (0)

namespace {

// How a counter is stored: into which logged slot, from a 64- or 32-bit value, added or set.
enum class Store { Ignore, Set64, Set32, Add64 };
struct Counter {
    Store store;
    int slot;  // index into the logged counters, or -1 (kept, not logged)
};

// The logged counters, in log order, with their labels.
constexpr const char* kLabels[] = {
    "General: Session Duration Seconds    ", "General: Bytes Received              ",
    "General: Bytes Sent                  ", "General: Packets Received            ",
    "General: Packets Sent                ", "General: RX Packets Lost             ",
    "General: TX Packets Lost             ", "Network: Round Trip Latency ms       ",
    "Network: RX BW kbit/sec              ", "Network: RX BW Peak kbit/sec         ",
    "Network: RX Packet Loss %            ", "Network: TX BW Active Limit kbit/sec ",
    "Network: TX BW kbit/sec              ", "Network: TX BW Limit kbit/sec        ",
    "Network: TX Packet Loss %            ", "Audio: Bytes Received                ",
    "Audio: Bytes Sent                    ", "Audio: RX BW kbit/sec                ",
    "Audio: TX BW kbit/sec                ", "Audio: TX BW Limit kbit/sec          ",
    "Imaging: Active Minimum Quality      ", "Imaging: quil2800 Offload            ",
    "Imaging: Bytes Received              ", "Imaging: Bytes Sent                  ",
    "Imaging: Decoder Capability kbit/sec ", "Imaging: Encoded Frames/sec          ",
    "Imaging: Megapixel/sec               ", "Imaging: Negative Acknowledgements   ",
    "Imaging: RX BW kbit/sec              ", "Imaging: SVGADevTap frames/sec       ",
    "Imaging: TX BW kbit/sec              ", "USB: Bytes Sent                      ",
    "USB: Bytes Received                  ", "USB: RX BW kbit/sec                  ",
    "USB: TX BW kbit/sec                  ",
};
constexpr int kLogged = sizeof(kLabels) / sizeof(kLabels[0]);
constexpr int kHidden = 8;  // descriptor management (2) and front-end (6): kept, not logged

constexpr Counter S64(int slot) {
    return {Store::Set64, slot};
}
constexpr Counter S32(int slot) {
    return {Store::Set32, slot};
}
constexpr Counter kIgnore{Store::Ignore, -1};

struct Category {
    const char* unknown;  // message for a counter out of range, completed by the counter
    int count;
    Counter counters[11];
};

const Category kCategories[] = {
    {"quil_mgmt_perf_mon_value_set: Unknown general category counter: ",
     7,
     {S64(0), S64(1), S64(2), S64(3), S64(4), S64(5), S64(6)}},
    {"quil_mgmt_perf_mon_value_set: Unknown network category counter: ",
     9,
     {S32(7), kIgnore, S32(9), kIgnore, {Store::Ignore, -2}, kIgnore, S32(11), S32(13), kIgnore}},
    {"quil_mgmt_perf_mon_value_set: Unknown audio category counter: ",
     5,
     {{Store::Add64, 15}, {Store::Add64, 16}, kIgnore, kIgnore, S64(19)}},
    {"quil_mgmt_perf_mon_value_set: Unknown imaging encoder category counter: ",
     11,
     {S64(22), S64(23), kIgnore, kIgnore, S32(25), S32(20), S32(24), S32(26), S32(29), S32(27),
      S32(21)}},
    {"quil_mgmt_perf_mon_value_set: Unknown usb category counter: ",
     4,
     {S64(32), S64(31), kIgnore, kIgnore}},
    {"quil_mgmt_perf_mon_value_set: Unknown descriptor management category counter: ",
     2,
     {S32(kLogged + 0), S32(kLogged + 1)}},
    {"quil_mgmt_perf_mon_value_set: Unknown frontend performance category counter: ",
     6,
     {S32(kLogged + 2), S32(kLogged + 3), S32(kLogged + 4), S32(kLogged + 5), S32(kLogged + 6),
      S32(kLogged + 7)}},
};

constexpr uint32_t kStopFlag = 1;

// The interval as a time-out of the layer. The setting has no upper bound: a product in 32
// bits would wrap to a short wait (or none), so it is capped at the longest finite wait.
uint32_t intervalWaitMs(uint32_t seconds) {
    constexpr uint64_t kLongestWaitMs = QUIL_WAIT_FOREVER - 1;
    return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{seconds} * 1000, kLongestWaitMs));
}

struct Monitor {
    std::atomic<bool> started{false};
    std::atomic<uint8_t> enabled{0};  // read by the data manager's threads
    std::mutex counter_lock;
    uint64_t counters[kLogged + kHidden] = {};
    std::atomic<bool> stop{false};
    quil_rtos_event wake = nullptr;  // waits on the layer's clock, so tests drive the interval
    std::thread thread;
};

Monitor& monitor() {
    static Monitor instance;
    return instance;
}

void logThread() {
    auto& m = monitor();
    PERF_LOG(QUIL_EVENT_LEVEL_INFO, QUIL_OK, "perf_log_thread: starting...");
    uint32_t interval = 5;
    for (;;) {
        uint32_t configured = 0;
        if (quil_mgmt_env_get_uint32_by_name("vorna.server_statistics_interval_seconds",
                                             &configured) == QUIL_OK &&
            configured != 0) {
            if (configured != interval) {
                PERF_LOG(
                    QUIL_EVENT_LEVEL_INFO, QUIL_OK,
                    "perf_log_thread: logging interval for session stats has become %d seconds.",
                    static_cast<int>(configured));
                interval = configured;
            }
            uint64_t copy[kLogged];
            {
                std::lock_guard lock(m.counter_lock);
                std::memcpy(copy, m.counters, sizeof copy);
            }
            for (int i = 0; i < kLogged; ++i) {
                PERF_LOG(QUIL_EVENT_LEVEL_INFO, QUIL_OK, "%s %llu", kLabels[i],
                         static_cast<unsigned long long>(copy[i]));
            }
        }
        uint32_t actual = 0;
        // The stop flag or the interval's end alike: m.stop says whether to go on.
        (void)quil_rtos_event_get(m.wake, kStopFlag, QUIL_RTOS_EVENT_OR, &actual,
                                  intervalWaitMs(interval));
        if (m.stop.load()) {
            PERF_LOG(QUIL_EVENT_LEVEL_INFO, QUIL_OK, "perf_log_thread: completed, exiting...");
            return;
        }
    }
}

}  // namespace

int32_t quil_mgmt_perf_mon_start(const char*) {
    auto& m = monitor();
    if (m.started.load()) {
        PERF_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                 "quil_mgmt_perf_mon_start: Perf Mon manager already initialized!");
        return QUIL_ERR_NOT_INIT;
    }
    // No terminal-services sessions here: the process runs in the user's one session.
    PERF_LOG(QUIL_EVENT_LEVEL_INFO, QUIL_OK, "quil_mgmt_perf_mon_start: setting session ID %d", 0);
    uint8_t enabled = 0;
    if (quil_mgmt_env_get_uint8_by_name("vorna.enable_perf_mon", &enabled) != QUIL_OK)
        enabled = 0;  // unset: off
    m.enabled = enabled;
    if (enabled == 0) {
        PERF_LOG(QUIL_EVENT_LEVEL_INFO, QUIL_OK,
                 "quil_mgmt_perf_mon_start: Vorna Session Statistics Performance Counter is "
                 "disabled by GPO setting");
    } else {
        m.stop.store(false);
        if (m.wake == nullptr) PERF_CHECK(quil_rtos_event_create(&m.wake, "perf_mon_wake"));
        PERF_CHECK(quil_rtos_event_set(m.wake, ~kStopFlag, QUIL_RTOS_EVENT_AND));
        PERF_LOG(
            QUIL_EVENT_LEVEL_INFO, QUIL_OK,
            "quil_mgmt_perf_mon_start: Vorna Session Statistics Performance Counter is Enabled");
        try {
            m.thread = std::thread(logThread);
        } catch (const std::system_error& e) {
            PERF_LOG(QUIL_EVENT_LEVEL_ERROR, e.code().value(),
                     "quil_mgmt_perf_mon_start: cannot start the logging thread");
            m.enabled = 0;  // counters handed in meanwhile are dropped as when it is off
            return QUIL_ERR_FAILURE;
        }
    }
    m.started.store(true);
    if (enabled != 0) quil_perf_counter_sink_set(quil_mgmt_perf_mon_value_set);  // descriptor pools
    return QUIL_OK;
}

int32_t quil_mgmt_perf_mon_stop() {
    auto& m = monitor();
    int32_t result = QUIL_OK;
    if (!m.started.load()) {
        PERF_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                 "quil_mgmt_perf_mon_stop: Perf Mon manager not initialized!");
        result = QUIL_ERR_NOT_INIT;
    }
    quil_perf_counter_sink_set(nullptr);
    m.started.store(false);
    m.stop.store(true);
    if (m.wake != nullptr) PERF_CHECK(quil_rtos_event_set(m.wake, kStopFlag, QUIL_RTOS_EVENT_OR));
    if (m.thread.joinable()) m.thread.join();
    // The monitor outlives no unload of the library: its event would be left on the heap.
    if (m.wake != nullptr) {
        PERF_CHECK(quil_rtos_event_delete(m.wake));
        m.wake = nullptr;
    }
    return result;
}

int32_t quil_mgmt_perf_mon_value_set(int32_t category, int32_t counter, const void* value) {
    auto& m = monitor();
    if (m.enabled == 0) return QUIL_OK;
    if (!m.started.load()) {
        PERF_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_INVALID_ARG,
                 "quil_mgmt_perf_mon_value_set: called while monitoring is disabled");
        return QUIL_ERR_NOT_INIT;
    }
    if (category < 0 ||
        category >= static_cast<int32_t>(sizeof kCategories / sizeof kCategories[0])) {
        PERF_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_INVALID_ARG,
                 "quil_mgmt_perf_mon_value_set: Unknown category: %d", category);
        return QUIL_ERR_INVALID_ARG;
    }
    const Category& c = kCategories[category];
    if (counter < 0 || counter >= c.count || c.counters[counter].slot == -2) {
        PERF_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_INVALID_ARG, "%s%d", c.unknown, counter);
        return QUIL_ERR_INVALID_ARG;
    }
    const Counter& target = c.counters[counter];
    if (target.store == Store::Ignore || value == nullptr) return QUIL_OK;
    std::lock_guard lock(m.counter_lock);
    uint64_t& slot = m.counters[target.slot];
    switch (target.store) {
        case Store::Set64:
            std::memcpy(&slot, value, sizeof(uint64_t));
            break;
        case Store::Add64: {
            uint64_t add = 0;
            std::memcpy(&add, value, sizeof add);
            slot += add;
            break;
        }
        case Store::Set32: {
            uint32_t v = 0;
            std::memcpy(&v, value, sizeof v);
            slot = v;
            break;
        }
        default:
            break;
    }
    return QUIL_OK;
}

void quil_mgmt_perf_mon_reset_for_test() {
    auto& m = monitor();
    std::lock_guard lock(m.counter_lock);
    std::memset(m.counters, 0, sizeof m.counters);
}
