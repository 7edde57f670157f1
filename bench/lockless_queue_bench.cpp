// The lock-free ring and the descriptor pools, against Boost.Lockfree's bounded queue.
// Each iteration is one put and one get (two operations); items/s counts operations.
// Run: build/bench/lockless_queue_bench   (targets: <= 50 ns uncontended, >= 5 M ops/s on 4
// threads)
#include <benchmark/benchmark.h>
#include <boost/lockfree/queue.hpp>

#include <cstdint>
#include <cstdlib>

#include "core/runtime/desc.h"
#include "core/runtime/lockless_queue.h"
#include "core/runtime/quil_result.h"

namespace {

constexpr uint32_t kDepth = 1024;

quil_lockless_queue sharedQueue() {
    static quil_lockless_queue queue = [] {
        quil_lockless_queue_attr attr{kDepth, sizeof(uint64_t)};
        quil_lockless_queue q = nullptr;
        if (quil_lockless_queue_create(&attr, &q) != QUIL_OK) std::abort();
        return q;
    }();
    return queue;
}

void BM_Lockless_PutGet(benchmark::State& state) {
    quil_lockless_queue queue = sharedQueue();
    uint64_t value = static_cast<uint64_t>(state.thread_index());
    for (auto _ : state) {
        benchmark::DoNotOptimize(quil_lockless_queue_put(queue, &value));
        benchmark::DoNotOptimize(quil_lockless_queue_get(queue, &value));
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_Lockless_PutGet)->Threads(1)->Threads(4)->UseRealTime();

boost::lockfree::queue<uint64_t, boost::lockfree::capacity<kDepth>>& boostQueue() {
    static boost::lockfree::queue<uint64_t, boost::lockfree::capacity<kDepth>> queue;
    return queue;
}

void BM_BoostLockfree_PutGet(benchmark::State& state) {
    auto& queue = boostQueue();
    uint64_t value = static_cast<uint64_t>(state.thread_index());
    for (auto _ : state) {
        benchmark::DoNotOptimize(queue.bounded_push(value));
        benchmark::DoNotOptimize(queue.pop(value));
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_BoostLockfree_PutGet)->Threads(1)->Threads(4)->UseRealTime();

void ensureDescriptors() {
    static bool ready = [] { return quil_desc_init(&QUIL_DESC_SYSTEM_CONFIG) == QUIL_OK; }();
    benchmark::DoNotOptimize(ready);
}

void BM_Desc_GetPut(benchmark::State& state) {
    ensureDescriptors();
    uint32_t pool = state.range(0) ? QUIL_DESC_POOL_LARGE_ID : QUIL_DESC_POOL_NORMAL_ID;
    for (auto _ : state) {
        quil_desc* d = nullptr;
        if (quil_desc_get(pool, &d) == QUIL_OK && quil_desc_put(d) != QUIL_OK) {
            state.SkipWithError("a descriptor could not be put back");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_Desc_GetPut)->Arg(0)->Arg(1)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
