#include "core/runtime/profiler.h"

#include <fcntl.h>
#include <unistd.h>
#include <ext/stdio_filebuf.h>

#include <algorithm>
#include <new>
#include <system_error>

#include "core/runtime/rtos.h"
#include "core/runtime/rtos_log.h"

namespace vorna::performance {
namespace {

constexpr uint32_t kAbsent = 0xFFFFFFFFu;
constexpr size_t kInitialRoom = 1024;
constexpr uint32_t kStopFlag = 1;

bool isNoValue(uint64_t value) {
    return value == 0xFFFFFFFFFFFFFFFFull || value == 0xFFFFFFFFull;
}

int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

uint64_t readValue(const uint64_t* data) {
    return data ? *data : 0xFFFFFFFFFFFFFFFFull;
}

std::string contextText(const CheckpointContext& context) {
    const uint32_t values[3] = {context.first, context.second, context.third};
    int last = 2;
    while (last >= 0 && values[last] == kAbsent) --last;
    std::string text = "{";
    for (int i = 0; i <= last; ++i) {
        if (i > 0) text += ':';
        text += std::to_string(values[i]);
    }
    return text + "}";
}

}  // namespace

uint32_t profilerThreadId() {
    return static_cast<uint32_t>(gettid());
}

class Profiler::CancellableCheckpoint final : public IPerfManager::ICancellableCheckpoint {
public:
    CancellableCheckpoint(std::weak_ptr<Profiler> owner, const std::string& name,
                          const CheckpointContext& context, const uint64_t* data)
        : owner_(std::move(owner)),
          startNs_(steadyNs()),
          context_(context),
          name_(name),
          data_(data),
          startValue_(readValue(data)) {}

    ~CancellableCheckpoint() override {
        int64_t endNs = steadyNs();
        if (cancelled_.load()) return;
        if (auto profiler = owner_.lock()) {
            profiler->record(startNs_, name_ + "...start", context_, startValue_);
            profiler->record(endNs, name_ + "...end", context_, readValue(data_));
        }
    }

    bool cancel() override { return cancelled_.exchange(true); }

private:
    std::weak_ptr<Profiler> owner_;
    int64_t startNs_;
    CheckpointContext context_;
    std::string name_;
    const uint64_t* data_;
    uint64_t startValue_;
    std::atomic<bool> cancelled_{false};
};

namespace {

// The trace file, truncated, as an output stream would open it but close-on-exec: it stays open
// for the profiler's life, and a program the application starts meanwhile must not hold it. A
// file that cannot be opened gives a stream that has failed, as such a stream would.
class TraceFile final : public std::ostream {
public:
    explicit TraceFile(const std::string& fileName)
        : std::ostream(nullptr),
          buffer_(::open(fileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666),
                  std::ios::out) {
        if (buffer_.is_open()) {
            rdbuf(&buffer_);
        } else {
            setstate(std::ios::badbit);
        }
    }

private:
    __gnu_cxx::stdio_filebuf<char> buffer_;  // closes the descriptor at the end
};

}  // namespace

Profiler::Profiler(const std::string& fileName, std::chrono::nanoseconds interval)
    : Profiler(std::make_unique<TraceFile>(fileName), interval) {}

Profiler::Profiler(std::unique_ptr<std::ostream> output, std::chrono::nanoseconds interval)
    : start_(std::chrono::steady_clock::now()), interval_(interval), output_(std::move(output)) {
    QUIL_RTOS_CHECK(quil_rtos_event_create(&wake_, "profiler") == QUIL_OK, "Profiler");
    try {
        writer_ = std::thread([this] { writerLoop(); });
    } catch (const std::system_error&) {
        // No destructor runs for a constructor that throws: the event goes here.
        (void)quil_rtos_event_delete(wake_);
        throw;
    } catch (const std::bad_alloc&) {
        // No memory for the thread's state is no thread either.
        (void)quil_rtos_event_delete(wake_);
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "no memory for the profiler's writer thread");
    }
}

Profiler::~Profiler() {
    running_.exchange(false);
    (void)quil_rtos_event_set(wake_, kStopFlag, QUIL_RTOS_EVENT_OR);
    if (writer_.joinable()) writer_.join();
    (void)quil_rtos_event_delete(wake_);
    flush();
}

bool Profiler::checkpoint(const std::string& name, const CheckpointContext& context,
                          const uint64_t* data) {
    record(steadyNs(), name, context, readValue(data));
    return running_.load();
}

std::unique_ptr<IPerfManager::ICancellableCheckpoint> Profiler::startCancellableCheckpoint(
    const std::string& name, const CheckpointContext& context, const uint64_t* data) {
    std::shared_ptr<Profiler> self = shared_from_this();  // throws std::bad_weak_ptr when unowned
    return std::make_unique<CancellableCheckpoint>(self, name, context, data);
}

void Profiler::addFilter(std::unique_ptr<IFilter> filter) {
    if (!filter) return;
    std::lock_guard lock(mutex_);
    filters_.push_back(std::shared_ptr<IFilter>(std::move(filter)));
}

void Profiler::record(int64_t timeNs, std::string name, const CheckpointContext& context,
                      uint64_t value) {
    uint32_t thread = profilerThreadId();
    std::lock_guard lock(mutex_);
    if (pending_.size() == pending_.capacity()) {
        pending_.reserve(std::max(kInitialRoom, pending_.size() * 2));
    }
    pending_.push_back(PerfEntry{thread, timeNs, std::move(name), context, value});
}

std::string Profiler::formatLine(const PerfEntry& entry, int64_t startNs) {
    std::string line = std::to_string((entry.time - startNs) / 1000);
    line += ", " + std::to_string(entry.thread);
    line += ", \"" + entry.name + "\"";
    line += ", \"" + contextText(entry.context) + "\"";
    if (!isNoValue(entry.value)) line += ", " + std::to_string(entry.value);
    return line + "\n";
}

void Profiler::flush() {
    std::vector<std::shared_ptr<IFilter>> filters;
    {
        std::lock_guard lock(mutex_);
        pending_.swap(writing_);
        filters = filters_;
    }
    int64_t startNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(start_.time_since_epoch()).count();
    std::vector<PerfEntry> lines;
    for (const PerfEntry& entry : writing_) {
        lines.clear();
        bool taken = false;
        for (const auto& filter : filters) {
            std::vector<PerfEntry> produced;
            taken |= filter->filter(entry, produced);
            lines.insert(lines.end(), produced.begin(), produced.end());
        }
        if (!taken) lines.push_back(entry);
        for (const PerfEntry& line : lines) {
            *output_ << formatLine(line, startNs) << std::flush;
        }
    }
    output_->flush();
    std::vector<PerfEntry>().swap(writing_);
}

// The interval is waited for on the runtime's clock (rounded up to whole milliseconds), so
// tests drive it; the stop flag ends the wait at once. An interval of no length waits 1 ms: not
// waiting at all would flush back to back and keep a processor busy.
void Profiler::writerLoop() {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(interval_).count();
    const uint32_t waitMs =
        static_cast<uint32_t>(std::clamp<int64_t>(ms, 1, QUIL_WAIT_FOREVER - 1));
    while (running_.load()) {
        uint32_t actual = 0;
        (void)quil_rtos_event_get(wake_, kStopFlag, QUIL_RTOS_EVENT_OR, &actual, waitMs);
        flush();
    }
}

}  // namespace vorna::performance
