// When an asynchronous gateway provider hands its targets back, on the real clock, over a
// network seam whose gateways answer at once or hold. Targets: the provider returns after the
// first reachable gateway plus at most a 200 ms grace period, and a probe that finishes wakes
// the waiting collector at once rather than at the next 50 ms poll.
//   GraceAfterFirstReachable  one gateway answers, another holds: from the answer until the
//                             targets come back (about 200 ms; max_ms is the worst of the run)
//   LastAnswerInGrace         the second gateway answers 20 ms after the first: from the
//                             second answer until the targets come back (about 0)
//
//   build/bench/target_locator_bench

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/logger.h"
#include "core/runtime/rtos.h"
#include "core/transport/null_http_client_testing.h"
#include "core/transport/target_locator.h"

namespace {

using namespace vorna::transport;
using Clock = std::chrono::steady_clock;

// Every gateway is reachable: after `delay`, or, while held, once released. Notes when each
// one's answer was ready (its latency is taken just before the probe files its result).
class TimedNetwork final : public IGatewayNetwork {
public:
    void add(const std::string& host, std::chrono::milliseconds delay, bool held) {
        std::lock_guard lock(mutex_);
        gateways_[host] = {delay, held, {}};
    }
    void releaseAll() {
        std::lock_guard lock(mutex_);
        for (auto& [host, gateway] : gateways_) gateway.held = false;
        changed_.notify_all();
    }
    Clock::time_point answeredAt(const std::string& host) {
        std::lock_guard lock(mutex_);
        return gateways_[host].answered;
    }

    std::shared_ptr<IHttpClient> connect(const TargetConnectionParameters& target, int64_t,
                                         LocatingRun&) override {
        std::unique_lock lock(mutex_);
        const Gateway& gateway = gateways_[target.host()];
        changed_.wait(lock, [&] { return !gateway.held; });
        const auto delay = gateway.delay;
        lock.unlock();
        std::this_thread::sleep_for(delay);
        return std::make_shared<NullHttpClient>();
    }
    int64_t measureLatency(IHttpClient&, const TargetConnectionParameters& target,
                           vorna::logging::LoggerBase&) override {
        std::lock_guard lock(mutex_);
        gateways_[target.host()].answered = Clock::now();
        return 10;
    }
    AddConnectionResult addConnection(IHttpClient&, const TargetConnectionParameters&,
                                      vorna::logging::LoggerBase&) override {
        return {409, std::nullopt};
    }

private:
    struct Gateway {
        std::chrono::milliseconds delay{0};
        bool held = false;
        Clock::time_point answered;
    };
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Gateway> gateways_;
};

TargetConnectionParameters gatewayTo(const std::string& host) {
    TargetConnectionParameters target;
    target.gatewayEndpoint.hostname = host;
    target.gatewayEndpoint.port = "443";
    target.group = "G";
    return target;
}

// One asynchronous provider over two gateways per iteration; the time from `from`'s answer
// until the targets come back.
void timeProvider(benchmark::State& state, std::chrono::milliseconds secondDelay, bool secondHeld,
                  const std::string& from) {
    if (quil_rtos_init() != QUIL_OK || quil_rtos_open() != QUIL_OK) std::abort();
    double worst = 0;
    for (auto _ : state) {
        auto network = std::make_shared<TimedNetwork>();
        network->add("first", std::chrono::milliseconds(0), false);
        network->add("second", secondDelay, secondHeld);
        auto provider = std::make_unique<SessionGatewayListProvider>(
            GatewayGroup{"G", false, {gatewayTo("first"), gatewayTo("second")}}, true,
            vorna::logging::makeNopLogger(), network);
        const std::vector<TargetLocatorResult> targets =
            provider->getTargets(std::make_shared<LocatingRun>()).get();
        const auto returned = Clock::now();
        const double seconds =
            std::chrono::duration<double>(returned - network->answeredAt(from)).count();
        if (targets.empty()) {
            state.SkipWithError("no reachable target came back");
            break;
        }
        state.SetIterationTime(seconds);
        worst = std::max(worst, seconds * 1000);
        network->releaseAll();
        provider.reset();  // waits for the held probe
    }
    state.counters["max_ms"] = worst;
    (void)quil_rtos_exit();
}

void GraceAfterFirstReachable(benchmark::State& state) {
    timeProvider(state, std::chrono::milliseconds(0), true, "first");
}
BENCHMARK(GraceAfterFirstReachable)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void LastAnswerInGrace(benchmark::State& state) {
    timeProvider(state, std::chrono::milliseconds(20), false, "second");
}
BENCHMARK(LastAnswerInGrace)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
