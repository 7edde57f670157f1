// Time sources of the real-time layer: the real clocks or the test clock, the
// never-decreasing performance counter, its measured frequency and the monotonic clocks.
#include "core/runtime/rtos_clock.h"

#include <sched.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <mutex>

#include "core/runtime/rtos_log.h"
#include "core/runtime/rtos_wait.h"

namespace {

constexpr uint64_t kRealCounterFrequency = 1000000000;  // the counter counts nanoseconds
constexpr int64_t kMaxCounterStep = 250000000000000;
constexpr uint64_t kMaxMeasuredCounts = 7680000000000;
constexpr uint32_t kMeasureStartMs = 1000;
constexpr uint32_t kMeasureEndMs = 30000;

// ---- the active time source --------------------------------------------------------

struct TestClock {
    std::atomic<bool> installed{false};
    std::atomic<uint32_t> tick_start_ms{0};
    std::atomic<int64_t> wall_start_ms{0};
    std::atomic<uint64_t> frequency{0};
    std::atomic<uint64_t> counts_per_second{0};
    std::atomic<uint64_t> elapsed_ms{0};     // since installation
    std::atomic<int64_t> wall_offset_ms{0};  // from step_wall
};
TestClock g_test;
std::mutex g_test_mutex;  // serialises install, advance, step and reset
std::atomic<uint32_t> g_clock_epoch{0};

timespec readClock(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return ts;
}

// The tick count before it is cut to 32 bits: it does not wrap.
uint64_t sourceTick64() {
    if (g_test.installed.load(std::memory_order_acquire)) {
        return uint64_t{g_test.tick_start_ms.load()} + g_test.elapsed_ms.load();
    }
    timespec ts = readClock(CLOCK_MONOTONIC);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

uint32_t sourceTick() {
    return static_cast<uint32_t>(sourceTick64());
}

void sourceWall(quil_rtos_timespec* now) {
    if (g_test.installed.load(std::memory_order_acquire)) {
        int64_t ms = g_test.wall_start_ms.load() + static_cast<int64_t>(g_test.elapsed_ms.load()) +
                     g_test.wall_offset_ms.load();
        int64_t sec = ms / 1000;
        int64_t rem = ms % 1000;
        if (rem < 0) {
            rem += 1000;
            sec -= 1;
        }
        now->sec = sec;
        now->nsec = static_cast<int32_t>(rem * 1000000);
        return;
    }
    timespec ts = readClock(CLOCK_REALTIME);
    now->sec = ts.tv_sec;
    now->nsec = static_cast<int32_t>(ts.tv_nsec / 1000000 * 1000000);
}

uint64_t sourceCounter() {
    if (g_test.installed.load(std::memory_order_acquire)) {
        uint64_t cps = g_test.counts_per_second.load();
        unsigned __int128 counts =
            static_cast<unsigned __int128>(g_test.elapsed_ms.load()) * cps / 1000;
        return 1000000 + static_cast<uint64_t>(counts);  // a test counter never reads 0
    }
    timespec ts = readClock(CLOCK_MONOTONIC);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t sourceFrequency() {
    if (g_test.installed.load(std::memory_order_acquire)) {
        return g_test.frequency.load();
    }
    return kRealCounterFrequency;
}

// ---- counter, frequency and microsecond clock state ----------------------------------

struct CounterState {
    std::mutex mutex;
    bool started = false;
    uint64_t previous_raw = 0;
    uint64_t previous_result = 0;
};
CounterState g_counter;

struct FrequencyState {
    std::mutex mutex;  // the clock mutex
    std::atomic<bool> fixed{false};
    std::atomic<uint64_t> cached{0};
    bool measuring = false;
    uint64_t base_count = 0;
    uint32_t base_tick = 0;
    // continuity of the microsecond clock across re-measured frequencies
    std::atomic<int64_t> offset{0};
    uint64_t previous_count = 0;
    uint64_t previous_frequency = 0;
    std::atomic<bool> offset_settled{false};  // fixed, and the offset follows the final value
    std::atomic<uint64_t> last_us{0};
};
FrequencyState g_freq;
std::atomic<void (*)()> g_offset_hook{nullptr};

void resetClockState() {
    {
        std::lock_guard<std::mutex> lock(g_counter.mutex);
        g_counter.started = false;
        g_counter.previous_raw = 0;
        g_counter.previous_result = 0;
    }
    std::lock_guard<std::mutex> lock(g_freq.mutex);
    g_freq.fixed.store(false);
    g_freq.cached.store(0);
    g_freq.measuring = false;
    g_freq.base_count = 0;
    g_freq.base_tick = 0;
    g_freq.offset.store(0);
    g_freq.previous_count = 0;
    g_freq.previous_frequency = 0;
    g_freq.offset_settled.store(false);
    g_freq.last_us.store(0);
}

double toMHz(uint64_t frequency) {
    return static_cast<double>(frequency) / 1e6;
}

// Re-measures the frequency (clock mutex held).
void measureFrequency() {
    if (!g_freq.measuring) {
        g_freq.measuring = true;
        uint64_t frequency = sourceFrequency();
        uint64_t base = 0;
        // A missing counter reads 0, checked below; the result says only the same.
        (void)quil_query_performance_counter(&base);
        g_freq.base_count = base;
        g_freq.base_tick = quil_rtos_tick_count();
        if (base == 0 || frequency == 0) {
            QUIL_RTOS_LOG(QUIL_EVENT_CAT_RTOS, QUIL_EVENT_LEVEL_INFO, 0,
                          "quil_query_performance_frequency(): performance counter not supported");
            frequency = 0;
            g_freq.fixed.store(true, std::memory_order_release);
        }
        g_freq.cached.store(frequency, std::memory_order_release);
        QUIL_RTOS_LOG(QUIL_EVENT_CAT_RTOS, QUIL_EVENT_LEVEL_INFO, 0,
                      "quil_query_performance_frequency(): initializing - frequency = %lfMHz",
                      toMHz(frequency));
        return;
    }
    uint32_t elapsed = quil_rtos_tick_count() - g_freq.base_tick;
    if (elapsed <= kMeasureStartMs) {
        return;
    }
    uint64_t now = 0;
    (void)quil_query_performance_counter(&now);  // a count of 0 fails the range check below
    uint64_t counts = now - g_freq.base_count;
    if (counts > 100 && counts < kMaxMeasuredCounts) {
        double seconds = static_cast<double>(elapsed) / 1000.0;
        g_freq.cached.store(
            static_cast<uint64_t>(std::llround(static_cast<double>(counts) / seconds)),
            std::memory_order_release);
    }
    // Ends also when the counts were out of range (a second query hours after the first):
    // they never come back into it, and the value cached so far is kept.
    if (elapsed > kMeasureEndMs) {
        QUIL_RTOS_LOG(QUIL_EVENT_CAT_RTOS, QUIL_EVENT_LEVEL_INFO, 0,
                      "quil_query_performance_frequency(): frequency is %lfMHz",
                      toMHz(g_freq.cached.load()));
        g_freq.fixed.store(true, std::memory_order_release);
    }
}

// Keeps the time of the previous counter reading unchanged when the frequency changes
// (clock mutex held). The offset stays applied after the frequency is fixed, so the clock
// does not step at that moment.
int64_t continuityOffset(uint64_t frequency, uint64_t count) {
    uint64_t previous = g_freq.previous_frequency;
    if (previous != 0 && previous != frequency) {
        long double base = static_cast<long double>(g_freq.offset) +
                           static_cast<long double>(g_freq.previous_count);
        long double ratio =
            static_cast<long double>(frequency) / static_cast<long double>(previous);
        g_freq.offset.fetch_add(
            static_cast<int64_t>(std::llround(static_cast<double>(base * (ratio - 1.0L)))));
    }
    g_freq.previous_count = count;
    g_freq.previous_frequency = frequency;
    return g_freq.offset.load();
}

// Never report less than before: guards rounding and the frequency changes.
uint64_t monotonicUs(uint64_t candidate) {
    uint64_t last = g_freq.last_us.load(std::memory_order_relaxed);
    while (candidate > last) {
        if (g_freq.last_us.compare_exchange_weak(last, candidate, std::memory_order_relaxed)) {
            return candidate;
        }
    }
    return last;
}

}  // namespace

uint32_t quil_rtos_tick_count() {
    return sourceTick();
}

uint64_t quil_rtos_tick_count64() {
    return sourceTick64();
}

void quil_rtos_wall_clock(quil_rtos_timespec* now) {
    sourceWall(now);
}

int64_t quil_rtos_timespec_diff_ms(const quil_rtos_timespec& a, const quil_rtos_timespec& b) {
    int64_t ns = (b.sec - a.sec) * 1000000000 + (b.nsec - a.nsec);
    return ns / 1000000;
}

quil_rtos_timespec quil_rtos_timespec_add_ms(const quil_rtos_timespec& t, int64_t ms) {
    int64_t ns = static_cast<int64_t>(t.nsec) + (ms % 1000) * 1000000;
    int64_t sec = t.sec + ms / 1000 + ns / 1000000000;
    ns %= 1000000000;
    if (ns < 0) {
        ns += 1000000000;
        sec -= 1;
    }
    return quil_rtos_timespec{sec, static_cast<int32_t>(ns)};
}

int32_t quil_query_performance_counter(uint64_t* count) {
    uint64_t raw = sourceCounter();
    if (raw == 0) {
        *count = 0;
        return 0;
    }
    std::lock_guard<std::mutex> lock(g_counter.mutex);
    if (!g_counter.started) {
        g_counter.started = true;
        g_counter.previous_raw = raw - 1;
        g_counter.previous_result = 1;
        *count = 1;
        return 1;
    }
    int64_t step = static_cast<int64_t>(raw - g_counter.previous_raw);
    if (step < 0) {
        // Stepped back: one count a reading until the raw counter has caught up.
        g_counter.previous_result += 1;
        g_counter.previous_raw += 1;
    } else if (step > kMaxCounterStep) {
        // Too far ahead to be taken as counted: one count for the jump, then on from the new
        // reading (a raw reading that stays ahead would never be caught up with).
        g_counter.previous_result += 1;
        g_counter.previous_raw = raw;
    } else {
        g_counter.previous_result += static_cast<uint64_t>(step);
        g_counter.previous_raw = raw;
    }
    *count = g_counter.previous_result;
    return 1;
}

int32_t quil_query_performance_frequency(uint64_t* frequency) {
    if (g_freq.fixed.load(std::memory_order_acquire)) {
        *frequency = g_freq.cached.load(std::memory_order_acquire);
        return 1;
    }
    std::lock_guard<std::mutex> lock(g_freq.mutex);
    if (!g_freq.fixed.load(std::memory_order_acquire)) {
        measureFrequency();
    }
    *frequency = g_freq.cached.load(std::memory_order_acquire);
    return g_freq.fixed.load(std::memory_order_acquire) ? 1 : 0;
}

uint64_t quil_rtos_clock_get_us() {
    uint64_t frequency = 0;
    // The result only says whether the frequency is fixed yet; a frequency of 0 is checked.
    (void)quil_query_performance_frequency(&frequency);
    if (frequency == 0) {
        // The count that does not wrap: the 32-bit one falls back at 2^32 ms, and the clock,
        // which never goes back, would stand still for the next 49.7 days.
        return monotonicUs(quil_rtos_tick_count64() * 1000);
    }
    uint64_t count = 0;
    // 1 or 0: the frequency checked above already tells a missing counter.
    (void)quil_query_performance_counter(&count);
    int64_t offset = 0;
    if (g_freq.offset_settled.load(std::memory_order_acquire)) {
        offset = g_freq.offset.load(std::memory_order_relaxed);  // no longer written once settled
    } else {
        if (void (*hook)() = g_offset_hook.load()) hook();
        std::lock_guard<std::mutex> lock(g_freq.mutex);
        if (g_freq.offset_settled.load(std::memory_order_relaxed)) {  // set under this mutex
            // Settled since the test above: the frequency read before it may be one the
            // measurement has replaced, and working it in would shift the final offset.
            frequency = g_freq.cached.load();
            offset = g_freq.offset.load();
        } else {
            offset = continuityOffset(frequency, count);
            if (g_freq.fixed.load(std::memory_order_acquire) && g_freq.cached.load() == frequency) {
                g_freq.offset_settled.store(true, std::memory_order_release);
            }
        }
    }
    long double counts = static_cast<long double>(offset) + static_cast<long double>(count);
    long double us = counts / (static_cast<long double>(frequency) / 1000000.0L);
    return monotonicUs(us <= 0 ? 0 : static_cast<uint64_t>(std::llround(static_cast<double>(us))));
}

uint64_t quil_rtos_clock_get_ms() {
    return quil_rtos_clock_get_us() / 1000;
}

uint32_t quil_rtos_time_to_ms(quil_rtos_time time) {
    return time.seconds * 1000 + time.milliseconds;
}

// ---- test clock ---------------------------------------------------------------------

quil_rtos_test_clock_config quil_rtos_test_clock_defaults() {
    return quil_rtos_test_clock_config{1000000, 1767225600000, 10000000, 10000000};
}

void quil_rtos_test_clock_install(const quil_rtos_test_clock_config* config) {
    {
        std::lock_guard<std::mutex> lock(g_test_mutex);
        g_clock_epoch.fetch_add(1);  // odd: the source changes
        g_test.installed.store(false, std::memory_order_release);
        quil_rtos_test_clock_config c = config ? *config : quil_rtos_test_clock_defaults();
        g_test.tick_start_ms.store(c.tick_start_ms);
        g_test.wall_start_ms.store(c.wall_start_ms);
        g_test.frequency.store(c.frequency);
        g_test.counts_per_second.store(c.counts_per_second ? c.counts_per_second : c.frequency);
        g_test.elapsed_ms.store(0);
        g_test.wall_offset_ms.store(0);
        g_test.installed.store(true, std::memory_order_release);
        g_clock_epoch.fetch_add(1);
    }
    resetClockState();
    quil_rtos_wake_all_waits();
}

void quil_rtos_test_clock_advance(uint32_t ms) {
    quil_rtos_test_clock_advance_unannounced(ms);
    quil_rtos_wake_all_waits();
}

void quil_rtos_test_clock_advance_unannounced(uint32_t ms) {
    std::lock_guard<std::mutex> lock(g_test_mutex);
    g_test.elapsed_ms.fetch_add(ms);
}

void quil_rtos_test_clock_step_wall(int64_t delta_ms) {
    std::lock_guard<std::mutex> lock(g_test_mutex);
    g_test.wall_offset_ms.fetch_add(delta_ms);
}

void quil_rtos_test_clock_reset() {
    {
        std::lock_guard<std::mutex> lock(g_test_mutex);
        g_clock_epoch.fetch_add(1);  // odd: the source changes
        g_test.installed.store(false, std::memory_order_release);
        g_clock_epoch.fetch_add(1);
    }
    resetClockState();
    quil_rtos_wake_all_waits();
}

uint32_t quil_rtos_tick_count_and_epoch(uint32_t* epoch) {
    return static_cast<uint32_t>(quil_rtos_tick_count64_and_epoch(epoch));
}

uint64_t quil_rtos_tick_count64_and_epoch(uint32_t* epoch) {
    for (;;) {
        const uint32_t before = g_clock_epoch.load();
        const uint64_t tick = sourceTick64();
        // Odd while the source changes; a reading that overlaps a change is taken again.
        if ((before & 1u) == 0 && g_clock_epoch.load() == before) {
            *epoch = before;
            return tick;
        }
        sched_yield();
    }
}

bool quil_rtos_test_clock_installed() {
    return g_test.installed.load(std::memory_order_acquire);
}

void quil_rtos_clock_test_set_offset_hook(void (*hook)()) {
    g_offset_hook.store(hook);
}
