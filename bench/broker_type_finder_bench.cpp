// Cancelling a broker-type search from another thread while its probe waits in a TLS handshake
// that a loopback listener never answers. Target: the search polls in 10 ms steps, so the
// cancel takes effect within one step (Cancel: from the cancel call until the search returns;
// max_ms is the worst of the run).
//
//   build/bench/broker_type_finder_bench

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "broker/api/vorna_broker.h"
#include "testing/support/loopback.h"

namespace {

using Clock = std::chrono::steady_clock;

void Cancel(benchmark::State& state) {
    uint16_t port = 0;
    const int listener = vorna::testing::listen_loopback(64, &port);  // accepts, never speaks
    const std::string portText = std::to_string(port);
    vorna_broker_type_finder_t finder = nullptr;
    if (vorna_broker_create_type_finder(&finder) != VORNA_BROKER_ERROR_NONE) std::abort();
    double worst = 0;
    int phase = 0;
    for (auto _ : state) {
        std::atomic<Clock::rep> cancelledAt{0};
        std::thread canceller([&, wait = phase++ * 3 % 30 + 20] {
            std::this_thread::sleep_for(std::chrono::milliseconds(wait));
            cancelledAt.store(Clock::now().time_since_epoch().count());
            vorna_broker_cancel_find_type(finder);
        });
        uint32_t type = 0;
        (void)vorna_broker_find_type(finder, "127.0.0.1", portText.c_str(), &type);
        const auto returned = Clock::now();
        canceller.join();
        const double seconds =
            std::chrono::duration<double>(returned -
                                          Clock::time_point(Clock::duration(cancelledAt.load())))
                .count();
        state.SetIterationTime(seconds);
        worst = std::max(worst, seconds * 1000);
    }
    state.counters["max_ms"] = worst;
    vorna_broker_free_type_finder(finder);
    ::close(listener);
}
BENCHMARK(Cancel)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
