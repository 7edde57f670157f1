// The event log's write path against a naive logger (one mutex, fprintf per line), both
// writing into a temporary folder that is removed afterwards. What they write is bounded: a
// file past kFileLimit is started afresh between timed batches, and the one-shot threaded
// runs write at most about 200,000 lines.
//
//   Enqueue100        one 100-character entry; per_entry is the time of one (target: median
//                     <= 1 us)
//   FilteredOut       an entry the filter rejects (target: <= 20 ns)
//   FourThreads/rate  4 paced threads for 150 ms; counters show what reached the file and
//                     what was dropped (target: >= 250,000 entries/s with nothing dropped)
//   Taken             one entry made while the writer is idle, until the writer takes it off
//                     the ring (target: within the writer's 5 ms drain cycle; max_ms is the
//                     worst of the run)
//   Delivery          the same until the writer starts the write of its line to the file
//   Naive*            the same work through the mutex-and-fprintf logger
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/event_log.h"
#include "core/runtime/event_log_testing.h"
#include "platform/async_file.h"
#include "testing/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kText100(100, 't');

// A file is started afresh once it grows past this, so no run fills the disk.
constexpr uintmax_t kFileLimit = 32u << 20;

// The event log opened into a temporary folder for one benchmark.
class LogSession {
public:
    LogSession() { open(); }
    ~LogSession() { quil_event_log_exit(); }
    LogSession(const LogSession&) = delete;
    LogSession& operator=(const LogSession&) = delete;

    // Between timed batches: replaces a file past kFileLimit by a new one.
    void startAfreshWhenLarge() {
        const std::string path = quil_event_get_log_file_path();
        std::error_code error;
        if (fs::file_size(path, error) <= kFileLimit || error) {
            return;
        }
        quil_event_log_exit();
        fs::remove(path, error);
        open();
    }
    // Stops the log and counts file lines and "dropped" notices.
    std::pair<int64_t, int64_t> closeAndCount() {
        std::string path = quil_event_get_log_file_path();
        quil_event_log_exit();
        std::ifstream in(path);
        int64_t lines = 0, dropped = 0;
        for (std::string line; std::getline(in, line); ++lines) {
            dropped += line.find("Event logger dropped") != std::string::npos;
        }
        return {lines, dropped};
    }

private:
    void open() {
        quil_event_init_params p{};
        p.app_name = "event_log_bench";
        p.log_folder = folder_.c_str();
        p.reopen = true;
        if (quil_event_init(&p) != QUIL_OK) std::abort();
    }

    vorna::testing::TempFolder temp_{"event_log_bench"};
    const std::string folder_ = temp_.str() + "/";
};

// Passes writes on to the log's real file and notes when each one starts.
class StampedFile : public vorna::platform::IAsyncFile {
public:
    explicit StampedFile(std::unique_ptr<vorna::platform::IAsyncFile> file)
        : file_(std::move(file)) {}
    vorna::platform::AsyncWriteStatus startAppend(
        std::span<const std::span<const char>> pieces) override {
        last_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        writes_.fetch_add(1, std::memory_order_release);
        return file_->startAppend(pieces);
    }
    vorna::platform::AsyncWriteStatus status() const override { return file_->status(); }
    vorna::platform::AsyncWriteStatus waitFor(std::chrono::milliseconds timeout) override {
        return file_->waitFor(timeout);
    }

    static uint64_t writes() { return writes_.load(std::memory_order_acquire); }
    static Clock::time_point last() {
        return Clock::time_point(Clock::duration(last_.load(std::memory_order_relaxed)));
    }

private:
    std::unique_ptr<vorna::platform::IAsyncFile> file_;
    static inline std::atomic<uint64_t> writes_{0};
    static inline std::atomic<Clock::rep> last_{0};
};

// One mutex around formatting and fprintf: what a simple logger does.
class NaiveLogger {
public:
    NaiveLogger() : file_(std::fopen(temp_.file("naive.txt").c_str(), "w")) {}
    ~NaiveLogger() { std::fclose(file_); }
    NaiveLogger(const NaiveLogger&) = delete;
    NaiveLogger& operator=(const NaiveLogger&) = delete;

    // Between timed batches: empties a file past kFileLimit.
    void startAfreshWhenLarge() {
        if (std::ftell(file_) <= static_cast<long>(kFileLimit)) {
            return;
        }
        std::fflush(file_);
        if (ftruncate(fileno(file_), 0) != 0) {
            std::abort();
        }
        std::rewind(file_);
    }
    void log(int category, int level, int code, const char* text) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        std::lock_guard lock(mutex_);
        struct tm utc {};
        gmtime_r(&now.tv_sec, &utc);
        std::fprintf(file_, "%d-%02d-%02dT%02d:%02d:%02d.%03ldZ %s LVL:%d RC:%4d %15d :%s\r\n",
                     utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                     utc.tm_sec, now.tv_nsec / 1000000, "00000000-0000-0000-0000-000000000000",
                     level, code, category, text);
    }

private:
    vorna::testing::TempFolder temp_{"event_log_bench"};
    std::FILE* file_;
    std::mutex mutex_;
};

// Each timed iteration is a batch of entries; the counter shows the time per entry.
constexpr int kBatch = 256;

benchmark::Counter perEntry() {
    return benchmark::Counter(
        kBatch, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void Enqueue100(benchmark::State& state) {
    LogSession session;
    for (auto _ : state) {
        auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_CLIENT, 2, 0, "%s", kText100.c_str());
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        quil_event_log_wait_ring_empty(10000);  // not timed: the ring has room for the next batch
        session.startAfreshWhenLarge();
    }
    state.counters["per_entry"] = perEntry();
}
BENCHMARK(Enqueue100)
    ->UseManualTime()
    ->Unit(benchmark::kNanosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Each iteration makes one entry at another point of the writer's 5 ms wait (the entry comes
// 0 to 7 ms after the previous one was handled) and times it until `seen` (a count) moves on;
// `at` gives the time it did. Reports the worst as max_ms.
template <typename Seen, typename At>
void timeDeliveries(benchmark::State& state, Seen seen, At at) {
    if (!quil_event_log_wait_ring_empty(10000)) std::abort();
    double worst = 0;
    int phase = 0;
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::microseconds(phase++ * 700 % 7000));
        const uint64_t before = seen();
        const auto start = Clock::now();
        mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_CLIENT, 2, 0, "%s", kText100.c_str());
        while (seen() == before) {
            std::this_thread::yield();
        }
        const double seconds = std::chrono::duration<double>(at() - start).count();
        state.SetIterationTime(seconds);
        worst = std::max(worst, seconds * 1000);
    }
    state.counters["max_ms"] = worst;
}

// Until the writer starts the write of the entry's line (behind a write still in flight, a
// line waits for the next pass).
void Delivery(benchmark::State& state) {
    quil_event_log_set_file_hook([](std::unique_ptr<vorna::platform::IAsyncFile> file) {
        return std::unique_ptr<vorna::platform::IAsyncFile>(new StampedFile(std::move(file)));
    });
    {
        LogSession session;
        timeDeliveries(state, StampedFile::writes, StampedFile::last);
    }
    quil_event_log_set_file_hook(nullptr);
}
BENCHMARK(Delivery)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

// With a log callback in place of the file: until the writer has taken the entry off the ring
// and handed it on, the drain alone.
std::atomic<uint64_t> gTaken{0};
std::atomic<Clock::rep> gTakenAt{0};

void Taken(benchmark::State& state) {
    vorna::testing::TempFolder temp{"event_log_bench"};
    const std::string folder = temp.str() + "/";
    quil_event_init_params p{};
    p.app_name = "event_log_bench";
    p.log_folder = folder.c_str();
    p.reopen = true;
    p.callback = [](const quil_event_log_record*, void*) {
        gTakenAt.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        gTaken.fetch_add(1, std::memory_order_release);
    };
    if (quil_event_init(&p) != QUIL_OK) std::abort();
    timeDeliveries(
        state, [] { return gTaken.load(std::memory_order_acquire); },
        [] { return Clock::time_point(Clock::duration(gTakenAt.load())); });
    quil_event_log_exit();
}
BENCHMARK(Taken)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

void NaiveEnqueue100(benchmark::State& state) {
    NaiveLogger naive;
    for (auto _ : state) {
        auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            naive.log(QUIL_EVENT_CAT_CLIENT, 2, 0, kText100.c_str());
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        naive.startAfreshWhenLarge();
    }
    state.counters["per_entry"] = perEntry();
}
BENCHMARK(NaiveEnqueue100)
    ->UseManualTime()
    ->Unit(benchmark::kNanosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void FilteredOut(benchmark::State& state) {
    LogSession session;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_CLIENT, 4, 0, "%s", kText100.c_str()));
    }
}
BENCHMARK(FilteredOut)->Repetitions(5)->ReportAggregatesOnly(true);

// Four threads paced to a total rate for 150 ms (at most 150,000 lines).
void FourThreads(benchmark::State& state) {
    const int64_t rate = state.range(0);
    constexpr int kThreads = 4;
    const auto duration = std::chrono::milliseconds(150);
    for (auto _ : state) {
        LogSession session;
        uint64_t droppedBefore = quil_event_log_dropped_entries();
        std::atomic<int64_t> sent{0};
        auto start = Clock::now();
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // Each thread sleeps between short bursts (an application's threads do not spin),
            // so the pace holds without taking the processor from the writer.
            threads.emplace_back([&, t] {
                const auto slot = std::chrono::microseconds(200);
                const double perSlot = static_cast<double>(rate) / kThreads * 200e-6;
                double due = 0;
                int64_t count = 0;
                for (auto next = start; next - start < duration; next += slot) {
                    std::this_thread::sleep_until(next);
                    for (due += perSlot; count < static_cast<int64_t>(due); ++count) {
                        mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_CLIENT, 2, 0, "thread %d %s", t,
                                                kText100.c_str());
                    }
                }
                sent += count;
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        auto [lines, droppedLines] = session.closeAndCount();
        state.SetIterationTime(seconds);
        state.counters["entries_per_s"] = static_cast<double>(sent) / seconds;
        state.counters["ring_dropped"] =
            static_cast<double>(quil_event_log_dropped_entries() - droppedBefore);
        state.counters["file_dropped_notices"] = static_cast<double>(droppedLines);
        state.counters["file_lines"] = static_cast<double>(lines);
    }
}
BENCHMARK(FourThreads)
    ->Arg(250'000)
    ->Arg(500'000)
    ->Arg(1'000'000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Four threads as fast as they can: what the naive logger sustains, and what ours drops.
void FourThreadsFlatOut(benchmark::State& state) {
    constexpr int kThreads = 4;
    constexpr int kEach = 50'000;
    for (auto _ : state) {
        LogSession session;
        uint64_t droppedBefore = quil_event_log_dropped_entries();
        auto start = Clock::now();
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t] {
                for (int i = 0; i < kEach; ++i) {
                    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_CLIENT, 2, 0, "thread %d %s", t,
                                            kText100.c_str());
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        state.counters["entries_per_s"] = kThreads * kEach / seconds;
        state.counters["ring_dropped"] =
            static_cast<double>(quil_event_log_dropped_entries() - droppedBefore);
    }
}
BENCHMARK(FourThreadsFlatOut)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void NaiveFourThreadsFlatOut(benchmark::State& state) {
    constexpr int kThreads = 4;
    constexpr int kEach = 50'000;
    for (auto _ : state) {
        NaiveLogger naive;
        auto start = Clock::now();
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&naive] {
                for (int i = 0; i < kEach; ++i) {
                    naive.log(QUIL_EVENT_CAT_CLIENT, 2, 0, kText100.c_str());
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        state.counters["entries_per_s"] = kThreads * kEach / seconds;
    }
}
BENCHMARK(NaiveFourThreadsFlatOut)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
