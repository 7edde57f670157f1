#include "core/runtime/perf_manager.h"

#include <atomic>
#include <new>

namespace {

std::atomic<quil_perf_counter_sink> g_counter_sink{nullptr};

}  // namespace

void quil_perf_counter_sink_set(quil_perf_counter_sink sink) {
    g_counter_sink.store(sink, std::memory_order_release);
}

void quil_perf_counter_report(int32_t category, int32_t counter, const void* value) {
    if (quil_perf_counter_sink sink = g_counter_sink.load(std::memory_order_acquire)) {
        sink(category, counter, value);
    }
}

namespace vorna::performance {

std::unique_ptr<IPerfManager::ICancellableCheckpoint> NOPPerfManager::startCancellableCheckpoint(
    const std::string&, const CheckpointContext&, const uint64_t*) {
    return makeNopCheckpoint();
}

std::unique_ptr<IPerfManager> makeNopPerfManager() {
    return std::unique_ptr<IPerfManager>(new (std::nothrow) NOPPerfManager());
}

std::unique_ptr<NOPPerfManager::NOPCancellableCheckpoint> makeNopCheckpoint() {
    return std::make_unique<NOPPerfManager::NOPCancellableCheckpoint>();
}

}  // namespace vorna::performance
