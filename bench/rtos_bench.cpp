// How long the real-time layer's stops take on the real clock. Targets: the layer's exit joins
// the time-monitor thread within its 200 ms cycle (Exit: init and open, then the timed exit);
// deleting a timer that has a handler thread joins that thread within about 50 ms, its wait
// slice (DeleteTimerWithHandlerThread).
//
//   build/bench/rtos_bench

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/runtime/rtos.h"
#include "core/runtime/rtos_timer.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

void Exit(benchmark::State& state) {
    double worst = 0;
    int phase = 0;
    for (auto _ : state) {
        if (quil_rtos_init() != QUIL_OK || quil_rtos_open() != QUIL_OK) std::abort();
        // At another point of the monitor's cycle each time.
        std::this_thread::sleep_for(std::chrono::milliseconds(phase++ * 23 % 200));
        const auto start = Clock::now();
        if (quil_rtos_exit() != QUIL_OK) std::abort();
        const double took = seconds(Clock::now() - start);
        state.SetIterationTime(took);
        worst = std::max(worst, took * 1000);
    }
    state.counters["max_ms"] = worst;
}
BENCHMARK(Exit)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void never(void*) {}

void DeleteTimerWithHandlerThread(benchmark::State& state) {
    if (quil_rtos_init() != QUIL_OK || quil_rtos_open() != QUIL_OK) std::abort();
    double worst = 0;
    int phase = 0;
    for (auto _ : state) {
        quil_rtos_timer_attr attr{"bench", never, nullptr, 60'000, 0, 1, 1, 0};
        quil_rtos_timer timer = nullptr;
        if (quil_rtos_timer_create(&timer, &attr) != QUIL_OK) std::abort();
        std::this_thread::sleep_for(std::chrono::milliseconds(phase++ * 7 % 50));
        const auto start = Clock::now();
        if (quil_rtos_timer_delete(timer) != QUIL_OK) std::abort();
        const double took = seconds(Clock::now() - start);
        state.SetIterationTime(took);
        worst = std::max(worst, took * 1000);
    }
    state.counters["max_ms"] = worst;
    (void)quil_rtos_exit();
}
BENCHMARK(DeleteTimerWithHandlerThread)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

}  // namespace
