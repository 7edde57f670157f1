// The performance manager interface: named, time-stamped checkpoints recorded by components
// that can be profiled; and the manager that records nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Counters that the runtime's own modules report (the descriptor pools), handed to the
// performance monitor while one runs: it installs its counter setter when it starts and
// removes it (null) when it stops. Without one, reports go nowhere. The setter has the
// monitor's own signature; the monitor is one per process, so no context is passed.
typedef int32_t (*quil_perf_counter_sink)(int32_t category, int32_t counter, const void* value);
void quil_perf_counter_sink_set(quil_perf_counter_sink sink);
// value: a uint32_t for the descriptor counters.
void quil_perf_counter_report(int32_t category, int32_t counter, const void* value);

enum : int32_t {
    QUIL_PERF_CATEGORY_DESC = 5,  // descriptor management
};
enum : int32_t {
    QUIL_PERF_DESC_LARGE_FREE = 0,   // free descriptors of the large pool
    QUIL_PERF_DESC_NORMAL_FREE = 1,  // free descriptors of the normal pool
};

namespace vorna::performance {

// Identifies a checkpoint; 0xFFFFFFFF marks a value as absent.
struct CheckpointContext {
    uint32_t first = 0xFFFFFFFFu;
    uint32_t second = 0xFFFFFFFFu;
    uint32_t third = 0xFFFFFFFFu;
};

struct PerfEntry {
    uint32_t thread = 0;
    int64_t time = 0;  // steady clock, nanoseconds
    std::string name;
    CheckpointContext context;
    uint64_t value = 0;
};

class IPerfManager {
public:
    class ICancellableCheckpoint {
    public:
        virtual ~ICancellableCheckpoint() = default;
        virtual bool cancel() = 0;
    };

    class IFilter {
    public:
        virtual ~IFilter() = default;
        virtual bool filter(const PerfEntry& entry, std::vector<PerfEntry>& out) = 0;
    };

    virtual ~IPerfManager() = default;
    virtual bool checkpoint(const std::string& name, const CheckpointContext& context,
                            const uint64_t* data) = 0;
    virtual std::unique_ptr<ICancellableCheckpoint> startCancellableCheckpoint(
        const std::string& name, const CheckpointContext& context, const uint64_t* data) = 0;
    virtual void addFilter(std::unique_ptr<IFilter> filter) = 0;
};

class NOPPerfManager final : public IPerfManager {
public:
    class NOPCancellableCheckpoint final : public ICancellableCheckpoint {
    public:
        bool cancel() override { return false; }
    };

    bool checkpoint(const std::string&, const CheckpointContext&, const uint64_t*) override {
        return true;
    }
    std::unique_ptr<ICancellableCheckpoint> startCancellableCheckpoint(const std::string&,
                                                                       const CheckpointContext&,
                                                                       const uint64_t*) override;
    void addFilter(std::unique_ptr<IFilter> filter) override { filter.reset(); }
};

// Empty when the allocation fails.
std::unique_ptr<IPerfManager> makeNopPerfManager();
std::unique_ptr<NOPPerfManager::NOPCancellableCheckpoint> makeNopCheckpoint();

}  // namespace vorna::performance
