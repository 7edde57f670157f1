// The recording performance manager: named, time-stamped checkpoints from any thread, written
// by a thread of its own as lines of a comma-separated trace file.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/perf_manager.h"
#include "core/runtime/rtos.h"

namespace vorna::performance {

class Profiler final : public IPerfManager, public std::enable_shared_from_this<Profiler> {
public:
    // Truncates the file; a file that cannot be opened loses its lines silently.
    Profiler(const std::string& fileName, std::chrono::nanoseconds interval);
    Profiler(std::unique_ptr<std::ostream> output, std::chrono::nanoseconds interval);
    // Stops the writer at once and writes every entry recorded before.
    ~Profiler() override;

    Profiler(const Profiler&) = delete;
    Profiler& operator=(const Profiler&) = delete;

    bool checkpoint(const std::string& name, const CheckpointContext& context,
                    const uint64_t* data) override;
    // Needs the profiler to be owned by a std::shared_ptr (throws std::bad_weak_ptr otherwise).
    std::unique_ptr<ICancellableCheckpoint> startCancellableCheckpoint(
        const std::string& name, const CheckpointContext& context, const uint64_t* data) override;
    void addFilter(std::unique_ptr<IFilter> filter) override;

    // One trace line, newline included.
    static std::string formatLine(const PerfEntry& entry, int64_t startNs);

private:
    class CancellableCheckpoint;

    void record(int64_t timeNs, std::string name, const CheckpointContext& context, uint64_t value);
    void flush();
    void writerLoop();

    const std::chrono::steady_clock::time_point start_;
    const std::chrono::nanoseconds interval_;
    std::unique_ptr<std::ostream> output_;
    std::mutex mutex_;
    std::vector<PerfEntry> pending_;
    std::vector<PerfEntry> writing_;
    std::vector<std::shared_ptr<IFilter>> filters_;
    std::atomic<bool> running_{true};
    quil_rtos_event wake_ = nullptr;  // the writer's interval wait; set to stop it
    std::thread writer_;
};

// The current thread's kernel id, as the trace shows it.
uint32_t profilerThreadId();

}  // namespace vorna::performance
