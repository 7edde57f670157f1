// Virtual timers on the real clock. Targets: activating and deactivating a timer take constant
// time whatever the number of timers on the wheel (ActivateDeactivate/<timers on the wheel>
// stays flat); the wheel ticks every 100 ms and a timer fires no earlier than its tick count,
// late only by what the handler thread needs (PeriodicInterval: the mean interval of a
// one-tick periodic timer is 100 ms, max_late_ms is the worst lateness over a second;
// OneShotDelay/<ticks>: a timer of n ticks fires between (n - 1) and n ticks after it was
// activated, late_ms counting beyond n ticks).
//
//   build/bench/vtimer_bench

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "core/runtime/rtos.h"
#include "core/transport/vtimer.h"

namespace {

using Clock = std::chrono::steady_clock;

void never(void*) {}

// The real-time layer and the virtual timers started for one benchmark, with `idle` timers
// spread over the wheel (one to 100 ticks, far enough that none fires during the run).
class Wheel {
public:
    explicit Wheel(int64_t idle) {
        if (quil_rtos_init() != QUIL_OK || quil_rtos_open() != QUIL_OK ||
            quil_vtimer_init() != QUIL_OK) {
            std::abort();
        }
        for (int64_t i = 0; i < idle; ++i) {
            make(never, nullptr, 600 + uint32_t(i % 100), 0, true);
        }
    }
    ~Wheel() {
        for (quil_vtimer t : timers_) {
            if (quil_vtimer_delete(t) != QUIL_OK) std::abort();
        }
        quil_vtimer_exit();
        (void)quil_rtos_exit();
    }
    Wheel(const Wheel&) = delete;
    Wheel& operator=(const Wheel&) = delete;

    quil_vtimer make(quil_vtimer_callback callback, void* argument, uint32_t ticks, uint32_t period,
                     bool activate) {
        quil_vtimer_attr attr{"bench", callback, argument, ticks, period, uint8_t(activate)};
        quil_vtimer timer = nullptr;
        if (quil_vtimer_create(&timer, &attr) != QUIL_OK) std::abort();
        timers_.push_back(timer);
        return timer;
    }

private:
    std::vector<quil_vtimer> timers_;
};

void ActivateDeactivate(benchmark::State& state) {
    Wheel wheel(state.range(0));
    quil_vtimer timer = wheel.make(never, nullptr, 50, 0, false);
    for (auto _ : state) {
        if (quil_vtimer_activate(timer) != QUIL_OK || quil_vtimer_deactivate(timer) != QUIL_OK) {
            std::abort();
        }
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(ActivateDeactivate)->Arg(0)->Arg(1'000)->Arg(100'000);

// Expiry times of a timer, written by the handler thread.
struct Expiries {
    std::atomic<int> count{0};
    Clock::time_point at[64];
    static void record(void* argument) {
        auto* self = static_cast<Expiries*>(argument);
        int n = self->count.load(std::memory_order_relaxed);
        if (n < 64) self->at[n] = Clock::now();
        self->count.store(n + 1, std::memory_order_release);
    }
    void waitFor(int n) const {
        while (count.load(std::memory_order_acquire) < n) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// A one-tick periodic timer for 11 expiries (ten intervals, about a second).
void PeriodicInterval(benchmark::State& state) {
    for (auto _ : state) {
        Wheel wheel(0);
        Expiries expiries;
        wheel.make(Expiries::record, &expiries, 1, 1, true);
        expiries.waitFor(11);
        double maxLate = 0;
        for (int i = 1; i < 11; ++i) {
            maxLate = std::max(maxLate, ms(expiries.at[i] - expiries.at[0]) - 100.0 * i);
        }
        const double mean = ms(expiries.at[10] - expiries.at[0]) / 10;
        state.SetIterationTime(mean / 1000);
        state.counters["max_late_ms"] = maxLate;
    }
}
BENCHMARK(PeriodicInterval)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// A one-shot timer of n ticks, activated at 20 points spread over a tick.
void OneShotDelay(benchmark::State& state) {
    const uint32_t ticks = uint32_t(state.range(0));
    Wheel wheel(0);
    double early = 0, late = 0;
    int phase = 0;
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::milliseconds(phase++ * 5 % 100));
        Expiries expiries;
        quil_vtimer timer = wheel.make(Expiries::record, &expiries, ticks, 0, false);
        const auto start = Clock::now();
        if (quil_vtimer_activate(timer) != QUIL_OK) std::abort();
        expiries.waitFor(1);
        const double delay = ms(expiries.at[0] - start);
        state.SetIterationTime(delay / 1000);
        early = std::max(early, 100.0 * (ticks - 1) - delay);
        late = std::max(late, delay - 100.0 * ticks);
    }
    state.counters["early_ms"] = early;  // > 0: fired before n - 1 ticks had passed
    state.counters["late_ms"] = late;
}
BENCHMARK(OneShotDelay)
    ->Arg(1)
    ->Arg(5)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

}  // namespace
