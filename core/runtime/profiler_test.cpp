#include "core/runtime/profiler.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include "core/runtime/rtos.h"
#include "core/runtime/rtos_clock.h"
#include "testing/support/allocation_failure_control.h"
#include "testing/support/blocked_threads.h"
#include "testing/support/eventually.h"
#include "testing/support/heap_growth.h"
#include "testing/support/open_descriptors.h"
#include "testing/support/temp_folder.h"
#include "testing/support/thread_limit.h"

namespace vorna::performance {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kAbsent = 0xFFFFFFFFu;

// Hands the profiler a stream whose text the test can still read after the profiler is gone.
struct Trace {
    std::shared_ptr<std::ostringstream> text = std::make_shared<std::ostringstream>();
    std::unique_ptr<std::ostream> stream() {
        struct Borrowed : std::ostream {
            explicit Borrowed(std::shared_ptr<std::ostringstream> s)
                : std::ostream(s->rdbuf()), keep(std::move(s)) {}
            std::shared_ptr<std::ostringstream> keep;
        };
        return std::make_unique<Borrowed>(text);
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(text->str());
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
};

// Everything after the time and thread columns.
std::string tail(const std::string& line) {
    size_t second = line.find(", ", line.find(", ") + 2);
    return line.substr(second + 2);
}

TEST(Profiler, LineFormatCoversContextsAndValues) {
    struct Case {
        const char* name;
        CheckpointContext context;
        uint64_t value;
        const char* expected;
    } cases[] = {
        {"n", {3, kAbsent, kAbsent}, 0xFFFFFFFFull, "\"n\", \"{3}\""},
        {"n", {kAbsent, 7, kAbsent}, 0xFFFFFFFFFFFFFFFFull, "\"n\", \"{4294967295:7}\""},
        {"n", {kAbsent, kAbsent, kAbsent}, 0, "\"n\", \"{}\", 0"},
        {"n", {3, 0, 0}, 12, "\"n\", \"{3:0:0}\", 12"},
        {"KIC2::Port::updateFrame...start",
         {1, 0, 0},
         0xFFFFFFFFFFFFFFFFull,
         "\"KIC2::Port::updateFrame...start\", \"{1:0:0}\""},
        {"say \"hi\"", {0, kAbsent, 5}, 7, "\"say \"hi\"\", \"{0:4294967295:5}\", 7"},
    };
    for (const auto& c : cases) {
        PerfEntry entry{4412, 2'500'000 + 1000, c.name, c.context, c.value};
        std::string line = Profiler::formatLine(entry, 1000);
        EXPECT_EQ(line, "2500, 4412, " + std::string(c.expected) + "\n");
    }
}

TEST(Profiler, CancellableCheckpointWritesStartAndEndUnlessCancelled) {
    Trace trace;
    {
        auto profiler = std::make_shared<Profiler>(trace.stream(), 0ns);
        uint64_t frame = 5;
        {
            auto checkpoint =
                profiler->startCancellableCheckpoint("KIC2::Port::updateFrame", {1, 0, 0}, &frame);
            frame = 6;
        }
        {
            auto cancelled = profiler->startCancellableCheckpoint("dropped", {}, nullptr);
            EXPECT_FALSE(cancelled->cancel());
            EXPECT_TRUE(cancelled->cancel());
        }
    }
    auto lines = trace.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(tail(lines[0]), "\"KIC2::Port::updateFrame...start\", \"{1:0:0}\", 5");
    EXPECT_EQ(tail(lines[1]), "\"KIC2::Port::updateFrame...end\", \"{1:0:0}\", 6");
}

TEST(Profiler, CheckpointOutlivingItsProfilerRecordsNothing) {
    Trace trace;
    std::unique_ptr<IPerfManager::ICancellableCheckpoint> late;
    {
        auto profiler = std::make_shared<Profiler>(trace.stream(), 0ns);
        late = profiler->startCancellableCheckpoint("late", {}, nullptr);
    }
    late.reset();
    EXPECT_TRUE(trace.lines().empty());
}

TEST(Profiler, UnownedProfilerRefusesCancellableCheckpoints) {
    Trace trace;
    Profiler profiler(trace.stream(), 0ns);
    EXPECT_THROW(profiler.startCancellableCheckpoint("x", {}, nullptr), std::bad_weak_ptr);
}

struct Replace final : IPerfManager::IFilter {
    bool result;
    int produce;
    Replace(bool r, int p) : result(r), produce(p) {}
    bool filter(const PerfEntry& entry, std::vector<PerfEntry>& out) override {
        for (int i = 0; i < produce; ++i) {
            PerfEntry copy = entry;
            copy.name += "#" + std::to_string(i);
            out.push_back(copy);
        }
        return result;
    }
};

TEST(Profiler, FiltersReplaceOrSuppressEntries) {
    Trace suppressed;
    {
        auto profiler = std::make_shared<Profiler>(suppressed.stream(), 0ns);
        profiler->addFilter(std::make_unique<Replace>(true, 0));
        profiler->checkpoint("gone", {}, nullptr);
    }
    EXPECT_TRUE(suppressed.lines().empty());

    Trace added;
    {
        auto profiler = std::make_shared<Profiler>(added.stream(), 0ns);
        profiler->addFilter(std::make_unique<Replace>(false, 2));
        profiler->addFilter(nullptr);
        profiler->checkpoint("e", {}, nullptr);
    }
    auto lines = added.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(tail(lines[0]), "\"e#0\", \"{}\"");
    EXPECT_EQ(tail(lines[1]), "\"e#1\", \"{}\"");
    EXPECT_EQ(tail(lines[2]), "\"e\", \"{}\"");
}

// Records a checkpoint for every entry it sees and keeps what each call answered, so every
// flush leaves one more entry for the next, up to the final flush of the destructor.
struct Echo : Profiler::IFilter {
    Echo(Profiler* owner, std::vector<bool>* answers) : owner(owner), answers(answers) {}
    bool filter(const PerfEntry&, std::vector<PerfEntry>&) override {
        answers->push_back(owner->checkpoint("echo", {}, nullptr));
        return false;
    }
    Profiler* owner;
    std::vector<bool>* answers;  // written by one flush at a time; read after destruction
};

TEST(Profiler, CheckpointAnswersWhetherTheProfilerStillRuns) {
    Trace trace;
    std::vector<bool> answers;
    {
        auto profiler = std::make_shared<Profiler>(trace.stream(), 0ns);
        profiler->addFilter(std::make_unique<Echo>(profiler.get(), &answers));
        EXPECT_TRUE(profiler->checkpoint("seed", {}, nullptr));
    }
    ASSERT_FALSE(answers.empty());
    EXPECT_FALSE(answers.back());  // the destructor's flush: the profiler is stopping
    // A flush under way when the stop began may see it too; once stopping, never running again.
    EXPECT_TRUE(std::is_partitioned(answers.begin(), answers.end(), [](bool b) { return b; }));
}

TEST(Profiler, ConcurrentRecordersProduceWholeLines) {
    Trace trace;
    constexpr int kThreads = 4;
    constexpr int kEach = 2000;
    {
        auto profiler = std::make_shared<Profiler>(trace.stream(), 1ms);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) {
                    uint64_t value = static_cast<uint64_t>(i);
                    profiler->checkpoint("thread" + std::to_string(t),
                                         {static_cast<uint32_t>(t), kAbsent, kAbsent}, &value);
                }
            });
        }
        for (auto& thread : threads) thread.join();
    }
    auto lines = trace.lines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach));
    for (const auto& line : lines) {
        ASSERT_EQ(std::count(line.begin(), line.end(), '"'), 4) << line;
    }
}

// The thread column names the recording thread as the system knows it (its kernel thread id).
TEST(Profiler, ThreadColumnIsTheRecordingThreadsSystemId) {
    Trace trace;
    pid_t recorder = 0;
    {
        auto profiler = std::make_shared<Profiler>(trace.stream(), 0ns);
        profiler->checkpoint("here", {}, nullptr);
        std::thread([&] {
            recorder = gettid();
            profiler->checkpoint("there", {}, nullptr);
        }).join();
    }
    auto lines = trace.lines();
    ASSERT_EQ(lines.size(), 2u);
    auto thread = [](const std::string& line) {
        const size_t from = line.find(", ") + 2;
        return line.substr(from, line.find(", ", from) - from);
    };
    EXPECT_EQ(thread(lines[0]), std::to_string(gettid()));
    EXPECT_EQ(thread(lines[1]), std::to_string(recorder));
}

TEST(Profiler, TraceFileIsTruncatedAndWrittenAtDestruction) {
    std::string path =
        (std::filesystem::temp_directory_path() /
         ("profiler_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
          "_" + std::to_string(reinterpret_cast<uintptr_t>(&path)) + ".csv"))
            .string();
    std::ofstream(path) << "old contents\n";
    {
        auto profiler = std::make_shared<Profiler>(path, 1ms);
        uint64_t value = 9;
        profiler->checkpoint("Port::updateFrame ChangedFrameNumberFromMetaData", {2, 41, 0},
                             &value);
    }
    std::ifstream in(path);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(tail(line), "\"Port::updateFrame ChangedFrameNumberFromMetaData\", \"{2:41:0}\", 9");
    EXPECT_FALSE(std::getline(in, line));
    std::filesystem::remove(path);
}

// A trace file that cannot be made (its folder is missing) leaves the profiler running without
// output: checkpoints are taken and dropped, and no file turns up.
TEST(Profiler, TraceFileThatCannotBeMadeDropsTheCheckpoints) {
    const vorna::testing::TempFolder folder;
    const std::filesystem::path path = folder.path() / "missing" / "trace.csv";
    {
        auto profiler = std::make_shared<Profiler>(path.string(), 1ms);
        uint64_t value = 3;
        EXPECT_TRUE(profiler->checkpoint("Port::updateFrame", {2, 41, 0}, &value));
    }
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(std::filesystem::exists(path.parent_path()));
}

// The trace file stays open for the profiler's life: a program the application starts meanwhile
// does not get it.
TEST(Profiler, AProgramStartedMeanwhileDoesNotInheritTheTraceFile) {
    const vorna::testing::TempFolder folder;
    const std::string path = (std::filesystem::canonical(folder.path()) / "trace.csv").string();
    auto profiler = std::make_shared<Profiler>(path, 1ms);
    ASSERT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(vorna::testing::inheritableDescriptorsOn(path), 0);
}

// A stream whose text the test reads while the writer thread may write to it.
class WatchedTrace : public std::streambuf {
public:
    // True once the text holds `wanted`, within `limit` of real time.
    bool shows(const std::string& wanted, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return grown_.wait_for(lock, limit,
                               [&] { return text_.find(wanted) != std::string::npos; });
    }

private:
    int_type overflow(int_type c) override {
        if (c == traits_type::eof()) return traits_type::not_eof(c);
        const char one = traits_type::to_char_type(c);
        xsputn(&one, 1);
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        {
            std::lock_guard lock(mutex_);
            text_.append(s, static_cast<size_t>(n));
        }
        grown_.notify_all();
        return n;
    }

    std::mutex mutex_;
    std::condition_variable grown_;
    std::string text_;
};

class ProfilerOnTestClock : public ::testing::Test {
protected:
    void SetUp() override { quil_rtos_test_clock_install(nullptr); }
    void TearDown() override { quil_rtos_test_clock_reset(); }
};

// The trace is written once per interval of the runtime's clock, so the test clock drives it;
// and the profiler stops at once, not after the interval under way.
TEST_F(ProfilerOnTestClock, WritesOncePerIntervalOfTheRuntimesClock) {
    WatchedTrace trace;
    {
        auto profiler = std::make_shared<Profiler>(std::make_unique<std::ostream>(&trace), 1s);
        profiler->checkpoint("first", {1, kAbsent, kAbsent}, nullptr);
        ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_waiters(1, 5000))
            << "the writer does not wait on the runtime's clock";
        quil_rtos_test_clock_advance(999);
        EXPECT_FALSE(trace.shows("\"first\"", 50ms)) << "written before the interval ended";
        quil_rtos_test_clock_advance(1);
        EXPECT_TRUE(trace.shows("\"first\"", 10s));
        profiler->checkpoint("last", {1, kAbsent, kAbsent}, nullptr);
    }
    EXPECT_TRUE(trace.shows("\"last\"", 0ms)) << "the destruction writes what is left";
}

// The threads of this process by kernel id.
std::set<pid_t> threadIds() {
    std::set<pid_t> ids;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        ids.insert(static_cast<pid_t>(std::stol(task.path().filename().string())));
    }
    return ids;
}

// Nanoseconds thread `tid` of this process has run on a processor (the kernel's own count,
// which stands still while the thread is blocked).
uint64_t cpuNanoseconds(pid_t tid) {
    std::ifstream schedstat("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    uint64_t ran = 0;
    schedstat >> ran;
    return ran;
}

// An interval of no length waits the shortest one, 1 ms of the runtime's clock: a writer that
// did not wait at all would flush back to back and keep a processor busy for as long as the
// profiler lives.
TEST_F(ProfilerOnTestClock, AnIntervalOfNoLengthStillWaitsBetweenFlushes) {
    for (const std::chrono::nanoseconds interval :
         {std::chrono::nanoseconds(0ns), -std::chrono::nanoseconds(5ms)}) {
        SCOPED_TRACE(interval.count());
        WatchedTrace trace;
        const std::set<pid_t> before = threadIds();
        auto profiler =
            std::make_shared<Profiler>(std::make_unique<std::ostream>(&trace), interval);
        std::vector<pid_t> started;
        for (pid_t tid : threadIds()) {
            if (before.count(tid) == 0) started.push_back(tid);
        }
        ASSERT_EQ(started.size(), 1u) << "the writer thread is not the one new thread";
        const pid_t writer = started.front();
        ASSERT_TRUE(vorna::testing::eventually(
            [&] { return vorna::testing::threadWaitsIn(writer, SYS_futex); }, 5000ms))
            << "the writer never blocks";
        // While the clock stands still the writer waits, whatever is recorded meanwhile.
        const uint64_t parked = cpuNanoseconds(writer);
        for (int i = 0; i < 1000; ++i) profiler->checkpoint("held", {1, kAbsent, kAbsent}, nullptr);
        EXPECT_TRUE(vorna::testing::threadWaitsIn(writer, SYS_futex));
        EXPECT_EQ(cpuNanoseconds(writer), parked) << "the writer ran while the clock stood still";
        quil_rtos_test_clock_advance(1);
        EXPECT_TRUE(trace.shows("\"held\"", 10s)) << "not written once the interval ended";
    }
}

// A profiler without memory for its writer thread cannot start that thread either: it throws
// std::system_error, as documented for a thread the system cannot give, and keeps nothing,
// the real-time event it made for the writer included.
TEST(ProfilerWithoutMemory, NoMemoryForTheWriterThreadThrowsAsNoThreadAndKeepsNothing) {
    if (!vorna::testing::allocationFailuresCanBeMade()) {
        GTEST_SKIP() << "the sanitizer's allocator cannot be made to fail";
    }
    // The writer's event comes first; its blocks are all kept while it lives, so their count
    // is the count of its allocations. The next allocation is the writer thread's.
    quil_rtos_event probe = nullptr;
    const long eventAllocations = vorna::testing::blocksKeptBy(
        [&] { ASSERT_EQ(quil_rtos_event_create(&probe, "profiler"), QUIL_OK); });
    ASSERT_EQ(quil_rtos_event_delete(probe), QUIL_OK);
    ASSERT_GT(eventAllocations, 0);
    auto output = std::make_unique<std::ostringstream>();
    const char* outcome = "started";
    const long kept = vorna::testing::blocksKeptBy([&] {
        vorna::testing::failAllocationNumber(eventAllocations + 1);
        try {
            Profiler profiler(std::move(output), 1s);
        } catch (const std::system_error&) {
            outcome = "refused";
        } catch (const std::bad_alloc&) {
            outcome = "threw std::bad_alloc";
        }
        EXPECT_TRUE(vorna::testing::stopFailingAllocations());
    });
    EXPECT_STREQ(outcome, "refused");
    EXPECT_EQ(kept, -1) << "only the output, made before and freed with the profiler, is gone";
}

// In the child: profilers whose writer thread cannot start, and the heap bytes they kept.
void makeProfilersWithoutThreads() {
    vorna::testing::reportStartsWithoutThreads(
        [] { std::make_shared<Profiler>(std::make_unique<std::ostringstream>(), 1s); });
}

// A profiler whose writer thread the system cannot give throws, as documented; trying again
// must not lose the real-time event each attempt made for its writer.
TEST(ProfilerDeathTest, AProfilerWithoutItsWriterThreadKeepsNothingBehind) {
    VORNA_STAGE_THREAD_SHORTAGE_OR_SKIP();
    if (!vorna::testing::kHeapCountable) {
        GTEST_SKIP() << "the sanitizer's heap is not the one mallinfo2 counts";
    }
    EXPECT_EXIT(makeProfilersWithoutThreads(), ::testing::ExitedWithCode(0),
                "refused 101, kept nothing\n");
}

}  // namespace
}  // namespace vorna::performance
