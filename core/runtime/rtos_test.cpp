#include "core/runtime/rtos.h"
#include "testing/support/eventually.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/event_log_testing.h"
#include "core/runtime/rtos_clock.h"
#include "core/runtime/rtos_thread_names.h"
#include "core/runtime/rtos_wait.h"
#include "testing/support/event_log_capture.h"
#include "testing/support/runtime_test_clock.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_folder.h"

namespace {

using namespace std::chrono_literals;

using vorna::testing::eventually;

class Rtos : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(quil_rtos_init(), QUIL_OK); }
    void TearDown() override {
        EXPECT_EQ(QUIL_OK, quil_rtos_exit());
        quil_rtos_test_clock_reset();
    }

    // Stops the layer as it goes. Declared after the locals a test's threads use, it stops
    // those threads before the locals go, also when an assertion ends the test early: the
    // tear-down would stop them only after.
    struct LayerStop {
        ~LayerStop() { EXPECT_EQ(QUIL_OK, quil_rtos_exit()); }
    };

    static quil_rtos_thread spawn(quil_rtos_thread_entry entry, void* argument,
                                  uint32_t priority = 15, uint32_t stack = 0) {
        quil_rtos_thread thread = nullptr;
        quil_rtos_thread_attr attr{"test", priority, stack, entry, argument, 0, 1};
        EXPECT_EQ(quil_rtos_thread_create(&thread, &attr), QUIL_OK);
        return thread;
    }
};

// ---- lifecycle and threads ----------------------------------------------------------

struct StartLog {
    std::mutex mutex;
    std::vector<std::pair<int, pid_t>> started;  // index and kernel thread id
};

struct Starter {
    StartLog* log;
    int index;
};

void recordStart(void* argument) {
    auto* s = static_cast<Starter*>(argument);
    std::lock_guard<std::mutex> lock(s->log->mutex);
    s->log->started.emplace_back(s->index, gettid());
}

// True when `ids`, kernel thread ids in the order their threads were made, were handed out in
// that order. The kernel counts ids up and, at its largest id, starts again from the bottom, so
// a run of ids made in order rises throughout, or rises, falls once below its first id, and
// rises again.
bool handedOutInOrder(const std::vector<pid_t>& ids) {
    size_t falls = 0;
    for (size_t i = 1; i < ids.size(); ++i) falls += ids[i] < ids[i - 1] ? 1 : 0;
    return falls == 0 || (falls == 1 && ids.back() < ids.front());
}

TEST_F(Rtos, ThreadsCreatedBeforeOpenStartInCreationOrderWhenItOpens) {
    StartLog log;
    Starter starters[4] = {{&log, 0}, {&log, 1}, {&log, 2}, {&log, 3}};
    LayerStop stopBeforeTheStartersGo;
    quil_rtos_thread threads[4];
    for (int i = 0; i < 3; ++i) threads[i] = spawn(recordStart, &starters[i]);
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(log.started.empty());
    EXPECT_FALSE(quil_rtos_is_open());

    ASSERT_EQ(quil_rtos_open(), QUIL_OK);
    EXPECT_TRUE(quil_rtos_is_open());
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> l(log.mutex);
        return log.started.size() == 3;
    }));
    threads[3] = spawn(recordStart, &starters[3]);  // after the open: at once
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> l(log.mutex);
        return log.started.size() == 4;
    }));

    // Kernel thread ids are handed out in creation order.
    std::vector<pid_t> ids(4);
    for (auto& [index, id] : log.started) ids[index] = id;
    EXPECT_TRUE(handedOutInOrder(ids)) << ids[0] << ' ' << ids[1] << ' ' << ids[2] << ' ' << ids[3];
    for (auto* t : threads) EXPECT_EQ(quil_rtos_thread_join(t), QUIL_OK);
    for (auto* t : threads) EXPECT_EQ(quil_rtos_thread_delete(t), QUIL_OK);
}

TEST_F(Rtos, InitExitInitSucceeds) {
    EXPECT_TRUE(quil_rtos_is_initialized());
    ASSERT_EQ(QUIL_OK, quil_rtos_exit());
    EXPECT_FALSE(quil_rtos_is_initialized());
    EXPECT_EQ(quil_rtos_init(), QUIL_OK);
}

using RtosDeathTest = Rtos;

TEST_F(RtosDeathTest, LifecycleMisuseStopsWithItsMessage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            dup2(2, 1);
            (void)quil_rtos_init();  // stops the process: a second init
        },
        "quil_rtos_init\\(\\) can be only called once!");
    ASSERT_EQ(quil_rtos_open(), QUIL_OK);
    EXPECT_DEATH(
        {
            dup2(2, 1);
            (void)quil_rtos_open();  // stops the process: a second open
        },
        "quil_rtos_open\\(\\) can be only called once after calling quil_rtos_init\\(\\)!");
}

void createThreadWithStdoutOnStderr() {
    dup2(2, 1);
    quil_rtos_thread thread;
    quil_rtos_thread_attr attr{"t", 15, 0, [](void*) {}, nullptr, 0, 1};
    (void)quil_rtos_thread_create(&thread, &attr);  // stops the process: no init yet
}

TEST(RtosLifecycleDeathTest, ThreadCreationBeforeInitStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(createThreadWithStdoutOnStderr(),
                 "quil_rtos_init\\(\\) must be called before creating threads");
}

TEST(RtosLifecycleDeathTest, OpenBeforeInitStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            dup2(2, 1);
            (void)quil_rtos_open();  // stops the process: no init yet
        },
        "quil_rtos_open\\(\\) can be only called once after calling quil_rtos_init\\(\\)!");
}

void waitForever(void* argument) {
    auto* sem = static_cast<quil_rtos_sem>(argument);
    EXPECT_EQ(quil_rtos_sem_get(sem, QUIL_WAIT_FOREVER), QUIL_ERR_ABORT);
}

void sleepAnHour(void* argument) {
    EXPECT_EQ(quil_rtos_thread_sleep(3600 * 1000), QUIL_ERR_ABORT);
    static_cast<std::atomic<int>*>(argument)->fetch_add(1);
}

TEST_F(Rtos, ExitAsksBlockedThreadsToStopAndJoinsThem) {
    quil_rtos_sem sem;
    ASSERT_EQ(QUIL_OK, quil_rtos_sem_create(&sem, "s", 0));
    std::atomic<int> woke{0};
    LayerStop stopBeforeWokeGoes;
    ASSERT_EQ(quil_rtos_open(), QUIL_OK);
    quil_rtos_thread a = spawn(waitForever, sem);
    quil_rtos_thread b = spawn(sleepAnHour, &woke);
    // b is parked in its sleep; a stop request reaches a thread before or in its wait alike.
    ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_waiters(1, 10000));

    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_RTOS);
    ASSERT_EQ(QUIL_OK, quil_rtos_exit());
    EXPECT_EQ(woke.load(), 1);                                     // joined: its body has finished
    EXPECT_TRUE(log.closeAndFind("did not stop within").empty());  // neither was left behind
    // The handles stay valid after exit.
    EXPECT_EQ(quil_rtos_thread_delete(a), QUIL_OK);
    EXPECT_EQ(quil_rtos_thread_delete(b), QUIL_OK);
    ASSERT_EQ(QUIL_OK, quil_rtos_sem_delete(sem));
    ASSERT_EQ(quil_rtos_init(), QUIL_OK);
}

struct SingleWait {
    uint32_t timeout_ms;
    std::atomic<int32_t> result{QUIL_OK};
};

// One call of the layer's wait, nothing around it that would look at the stop request again.
void waitOnce(void* argument) {
    auto* wait = static_cast<SingleWait*>(argument);
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond;
    quil_rtos_cond_init(&cond);
    pthread_mutex_lock(&mutex);
    quil_rtos_wait_deadline deadline = quil_rtos_wait_begin(wait->timeout_ms);
    wait->result.store(quil_rtos_wait(&cond, &mutex, &deadline));
    pthread_mutex_unlock(&mutex);
    pthread_cond_destroy(&cond);
}

TEST_F(Rtos, AStopRequestEndsTheWaitItWakesWithAbort) {
    for (uint32_t timeout : {uint32_t{QUIL_WAIT_FOREVER}, uint32_t{3600 * 1000}}) {
        SCOPED_TRACE(timeout);
        {
            SingleWait wait{timeout};
            LayerStop stopBeforeTheWaitGoes;
            ASSERT_EQ(quil_rtos_open(), QUIL_OK);
            quil_rtos_thread thread = spawn(waitOnce, &wait);
            ASSERT_TRUE(quil_rtos_test_wait_for_blocked_waiters(1, 5000));
            EXPECT_EQ(quil_rtos_thread_terminate(thread), QUIL_OK);
            EXPECT_EQ(quil_rtos_thread_join(thread), QUIL_OK);
            EXPECT_EQ(wait.result.load(), QUIL_ERR_ABORT);
            EXPECT_EQ(quil_rtos_thread_delete(thread), QUIL_OK);
        }
        ASSERT_EQ(quil_rtos_init(), QUIL_OK);
    }
}

void loopUntilStopped(void* argument) {
    while (!quil_rtos_thread_stop_requested()) {
        // QUIL_ERR_ABORT once asked to stop, which the loop condition then sees.
        (void)quil_rtos_thread_sleep(5);
    }
    static_cast<std::atomic<bool>*>(argument)->store(true);
}

TEST_F(Rtos, DeleteStopsARunningThreadBeforeFreeingIt) {
    ASSERT_EQ(quil_rtos_open(), QUIL_OK);
    std::atomic<bool> finished{false};
    LayerStop stopBeforeFinishedGoes;
    quil_rtos_thread thread = spawn(loopUntilStopped, &finished);
    ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_waiters(1, 5000));  // it runs its loop
    EXPECT_EQ(quil_rtos_thread_delete(thread), QUIL_OK);
    EXPECT_TRUE(finished.load());
}

// A thread that waits outside the layer and so does not heed a stop request.
struct Stubborn {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> finished{false};

    static void body(void* argument) {
        auto* self = static_cast<Stubborn*>(argument);
        self->released.wait();
        self->finished.store(true);
    }
};

class RtosShortGrace : public Rtos {
protected:
    void SetUp() override {
        Rtos::SetUp();
        quil_rtos_test_set_stop_grace(50);
    }
    void TearDown() override {
        quil_rtos_test_set_stop_grace(0);
        Rtos::TearDown();
    }
    // Lets the stubborn thread go. The join that follows must succeed, so it gets the usual
    // grace: a thread woken just now may not run within 50 ms on a loaded machine.
    static void release(Stubborn& stubborn) {
        stubborn.release.set_value();
        quil_rtos_test_set_stop_grace(0);
    }
};

TEST_F(RtosShortGrace, DeleteReportsAThreadThatDoesNotStopAndJoinsItWhenTriedAgain) {
    ASSERT_EQ(quil_rtos_open(), QUIL_OK);
    Stubborn stubborn;
    quil_rtos_thread thread = spawn(Stubborn::body, &stubborn);
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_RTOS);
    EXPECT_EQ(quil_rtos_thread_delete(thread), QUIL_ERR_TIMEOUT);
    EXPECT_FALSE(stubborn.finished.load());
    release(stubborn);
    EXPECT_EQ(quil_rtos_thread_delete(thread), QUIL_OK);  // the handle stayed valid
    EXPECT_TRUE(stubborn.finished.load());                // joined: its body has returned
    EXPECT_FALSE(
        log.closeAndFind("quil_rtos_thread_delete: thread did not stop within 50 ms").empty());
}

TEST_F(RtosShortGrace, ExitReportsAThreadItCannotJoinAndTheNextExitJoinsIt) {
    ASSERT_EQ(quil_rtos_open(), QUIL_OK);
    Stubborn stubborn;
    quil_rtos_thread thread = spawn(Stubborn::body, &stubborn);
    EXPECT_EQ(quil_rtos_exit(), QUIL_ERR_TIMEOUT);
    EXPECT_FALSE(stubborn.finished.load());
    release(stubborn);

    ASSERT_EQ(quil_rtos_init(), QUIL_OK);
    ASSERT_EQ(quil_rtos_open(), QUIL_OK);
    EXPECT_EQ(quil_rtos_exit(), QUIL_OK);
    EXPECT_TRUE(stubborn.finished.load());
    EXPECT_EQ(quil_rtos_thread_delete(thread), QUIL_OK);
    ASSERT_EQ(quil_rtos_init(), QUIL_OK);
}

// A start-up that fails before it opens the layer exits it again: a thread the previous exit
// could not join must be reported again, and joined once it has ended.
TEST_F(RtosShortGrace, ExitOfALayerNotOpenedAgainReportsAndJoinsAThreadLeftRunning) {
    ASSERT_EQ(quil_rtos_open(), QUIL_OK);
    Stubborn stubborn;
    quil_rtos_thread thread = spawn(Stubborn::body, &stubborn);
    EXPECT_EQ(quil_rtos_exit(), QUIL_ERR_TIMEOUT);

    ASSERT_EQ(quil_rtos_init(), QUIL_OK);
    EXPECT_EQ(quil_rtos_exit(), QUIL_ERR_TIMEOUT);
    EXPECT_FALSE(stubborn.finished.load());
    release(stubborn);
    EXPECT_EQ(quil_rtos_exit(), QUIL_OK);
    EXPECT_TRUE(stubborn.finished.load());  // joined: its body has returned
    EXPECT_EQ(quil_rtos_thread_delete(thread), QUIL_OK);
    ASSERT_EQ(quil_rtos_init(), QUIL_OK);
}

void reportStopRequest(void* argument) {
    static_cast<std::promise<bool>*>(argument)->set_value(quil_rtos_thread_stop_requested());
}

TEST_F(Rtos, ExitBeforeOpenKeepsThreadsThatNeverStartedForTheNextOpen) {
    std::promise<bool> stop_requested;
    std::future<bool> seen = stop_requested.get_future();
    quil_rtos_thread thread = spawn(reportStopRequest, &stop_requested);
    EXPECT_EQ(quil_rtos_exit(), QUIL_OK);
    ASSERT_EQ(quil_rtos_init(), QUIL_OK);
    ASSERT_EQ(quil_rtos_open(), QUIL_OK);
    EXPECT_FALSE(seen.get());  // started by this open, and not asked to stop
    EXPECT_EQ(quil_rtos_thread_join(thread), QUIL_OK);
    EXPECT_EQ(quil_rtos_thread_delete(thread), QUIL_OK);
}

struct ExitFromInside {
    std::atomic<int32_t> result{1};
    static void body(void* argument) {
        static_cast<ExitFromInside*>(argument)->result.store(quil_rtos_exit());
    }
};

TEST_F(Rtos, ExitFromAThreadOfTheLayerReportsThatItCannotJoinItself) {
    ASSERT_EQ(quil_rtos_open(), QUIL_OK);
    ExitFromInside inside;
    LayerStop stopBeforeInsideGoes;
    quil_rtos_thread thread = spawn(ExitFromInside::body, &inside);
    ASSERT_EQ(QUIL_OK, quil_rtos_thread_join(thread));
    EXPECT_EQ(inside.result.load(), QUIL_ERR_BUSY);
    EXPECT_EQ(quil_rtos_thread_delete(thread), QUIL_OK);
    ASSERT_EQ(quil_rtos_init(), QUIL_OK);
}

struct SelfDeleter {
    quil_rtos_thread self = nullptr;
    std::promise<void> created;
    std::atomic<int32_t> result{1};
    static void body(void* argument) {
        auto* s = static_cast<SelfDeleter*>(argument);
        s->created.get_future().wait();
        s->result.store(quil_rtos_thread_delete(s->self));
    }
};

TEST_F(Rtos, ThreadDeletingItselfEndsAndIsJoinedByTheLayer) {
    ASSERT_EQ(quil_rtos_open(), QUIL_OK);
    SelfDeleter deleter;
    LayerStop stopBeforeTheDeleterGoes;
    deleter.self = spawn(SelfDeleter::body, &deleter);
    deleter.created.set_value();
    ASSERT_TRUE(eventually([&] { return deleter.result.load() != 1; }));
    EXPECT_EQ(deleter.result.load(), QUIL_OK);
    EXPECT_EQ(quil_rtos_exit(), QUIL_OK);
    ASSERT_EQ(quil_rtos_init(), QUIL_OK);
}

void deepStack(void* argument) {
    volatile char buffer[32 * 1024];
    std::memset(const_cast<char*>(buffer), 1, sizeof buffer);
    static_cast<std::atomic<int>*>(argument)->store(buffer[100] + buffer[sizeof buffer - 1]);
}

TEST_F(Rtos, SmallStackRequestsAreRaisedToAUsableSize) {
    ASSERT_EQ(quil_rtos_open(), QUIL_OK);
    std::atomic<int> result{0};
    LayerStop stopBeforeResultGoes;
    quil_rtos_thread thread = spawn(deepStack, &result, 15, 2048);
    ASSERT_EQ(QUIL_OK, quil_rtos_thread_join(thread));
    ASSERT_EQ(QUIL_OK, quil_rtos_thread_delete(thread));
    EXPECT_EQ(result.load(), 2);
}

struct StackSeen {
    std::atomic<size_t> bytes{0};
    static void body(void* argument) {
        pthread_attr_t attr;
        void* address = nullptr;
        size_t size = 0;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstack(&attr, &address, &size);
        pthread_attr_destroy(&attr);
        static_cast<StackSeen*>(argument)->bytes.store(size);
    }
};

// The sizes callers ask for were sized on Windows, which never gives less than 64 KiB; the
// code on those threads (TLS handshakes included) was measured against that floor.
TEST_F(Rtos, SmallStackRequestsAreRaisedToTheWindowsFloor) {
    ASSERT_EQ(quil_rtos_open(), QUIL_OK);
    const struct {
        uint32_t requested;
        size_t atLeast;
    } cases[] = {{2048, 64 * 1024}, {4096, 64 * 1024}, {8192, 64 * 1024}, {256 * 1024, 256 * 1024}};
    StackSeen seen[std::size(cases)];
    LayerStop stopBeforeSeenGoes;
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].requested);
        quil_rtos_thread thread = spawn(StackSeen::body, &seen[i], 15, cases[i].requested);
        ASSERT_EQ(QUIL_OK, quil_rtos_thread_join(thread));
        EXPECT_GE(seen[i].bytes.load(), cases[i].atLeast);
        EXPECT_EQ(quil_rtos_thread_delete(thread), QUIL_OK);
    }
}

TEST_F(Rtos, SleepFollowsTheTestClock) {
    quil_rtos_test_clock_install(nullptr);
    EXPECT_EQ(quil_rtos_thread_sleep(0), QUIL_OK);  // only yields: the clock need not move
    auto slept = std::async(std::launch::async, [] { return quil_rtos_thread_sleep(500); });
    ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_waiters(1, 5000));
    quil_rtos_test_clock_advance(499);
    EXPECT_EQ(slept.wait_for(20ms), std::future_status::timeout);
    quil_rtos_test_clock_advance(1);
    ASSERT_EQ(slept.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(slept.get(), QUIL_OK);
}

// ---- priorities ---------------------------------------------------------------------

TEST(RtosPriority, MapsToPlatformLevelsAndReadsBackTheBandsUpperEnd) {
    struct Case {
        uint32_t priority;
        int32_t level;
        uint32_t read_back;
    };
    const Case cases[] = {{0, 15, 0},   {1, 2, 5},    {3, 2, 5},     {5, 2, 5},     {6, 1, 10},
                          {10, 1, 10},  {11, 0, 15},  {15, 0, 15},   {16, -1, 20},  {20, -1, 20},
                          {21, -2, 25}, {25, -2, 25}, {26, -15, 31}, {30, -15, 31}, {31, -15, 31}};
    for (const Case& c : cases) {
        EXPECT_EQ(quil_rtos_priority_to_platform(c.priority), c.level) << c.priority;
        EXPECT_EQ(quil_rtos_priority_from_platform(c.level), c.read_back) << c.priority;
    }
    EXPECT_EQ(quil_rtos_priority_from_platform(14), 5u);
    EXPECT_EQ(quil_rtos_priority_from_platform(-3), 31u);
}

void setAndReadPriorities(void* argument) {
    auto* results = static_cast<std::vector<uint32_t>*>(argument);
    for (uint32_t p : {20u, 25u, 30u}) {  // lowering needs no privilege
        EXPECT_EQ(QUIL_OK, quil_rtos_thread_set_priority(nullptr, p));
        uint32_t read = 99;
        EXPECT_EQ(QUIL_OK, quil_rtos_thread_get_priority(nullptr, &read));
        results->push_back(read);
    }
}

TEST_F(Rtos, SetPriorityReadsBackThroughTheTable) {
    ASSERT_EQ(quil_rtos_open(), QUIL_OK);
    std::vector<uint32_t> results;
    LayerStop stopBeforeTheResultsGo;
    quil_rtos_thread thread = spawn(setAndReadPriorities, &results);
    ASSERT_EQ(QUIL_OK, quil_rtos_thread_join(thread));
    EXPECT_EQ(results, (std::vector<uint32_t>{20, 25, 31}));

    uint32_t read = 0;
    EXPECT_EQ(quil_rtos_thread_get_priority(thread, &read), QUIL_OK);
    EXPECT_EQ(read, 31u);
    EXPECT_EQ(quil_rtos_thread_get_priority(thread, nullptr), QUIL_ERR_NULL_PTR);
    ASSERT_EQ(QUIL_OK, quil_rtos_thread_delete(thread));
}

// A thread the layer did not create is set and read as the calling thread, starting at the
// level of 15; the system applies the level to that thread alone.
TEST(RtosPriority, AThreadTheLayerDidNotCreateSetsAndReadsItsOwnLevel) {
    uint32_t before = 99, after = 99;
    int nice = -100;
    std::thread([&] {
        EXPECT_EQ(quil_rtos_thread_get_priority(nullptr, &before), QUIL_OK);
        EXPECT_EQ(quil_rtos_thread_set_priority(nullptr, 25), QUIL_OK);  // lowering
        EXPECT_EQ(quil_rtos_thread_get_priority(nullptr, &after), QUIL_OK);
        errno = 0;
        nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    }).join();
    EXPECT_EQ(before, 15u);
    EXPECT_EQ(after, 25u);
    EXPECT_EQ(nice, 5);
}

void readOwnPriority(void* argument) {
    auto* read = static_cast<std::pair<uint32_t, int>*>(argument);
    EXPECT_EQ(quil_rtos_thread_get_priority(nullptr, &read->first), QUIL_OK);
    errno = 0;
    read->second = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
}

// A level set before the thread runs (the layer not yet open) is kept and read back as asked,
// and the thread starts at it.
TEST_F(Rtos, PrioritySetBeforeTheThreadRunsIsAppliedWhenItStarts) {
    std::pair<uint32_t, int> read{99, -100};
    quil_rtos_thread thread = spawn(readOwnPriority, &read);
    ASSERT_EQ(quil_rtos_thread_set_priority(thread, 25), QUIL_OK);
    uint32_t stored = 0;
    ASSERT_EQ(quil_rtos_thread_get_priority(thread, &stored), QUIL_OK);
    EXPECT_EQ(stored, 25u);
    LayerStop stopBeforeTheReadGoes;
    ASSERT_EQ(quil_rtos_open(), QUIL_OK);
    ASSERT_EQ(quil_rtos_thread_join(thread), QUIL_OK);
    EXPECT_EQ(read.first, 25u);
    EXPECT_EQ(read.second, 5);
    ASSERT_EQ(quil_rtos_thread_delete(thread), QUIL_OK);
}

// In a child process without the privilege to raise a priority (an unprivileged user with
// no nice allowance): a refused level is not reported as applied, and the first refusal is
// logged once. Prints what it saw and exits 0 when it is as expected.
struct PriorityReadBacks {
    std::vector<uint32_t> read;
};

void setRefusedAndAllowedPriorities(void* argument) {
    auto* readBacks = static_cast<PriorityReadBacks*>(argument);
    for (uint32_t p : {3u, 30u, 0u}) {  // raise (refused), lower, raise again (refused)
        EXPECT_EQ(QUIL_OK, quil_rtos_thread_set_priority(nullptr, p));
        uint32_t read = 99;
        EXPECT_EQ(QUIL_OK, quil_rtos_thread_get_priority(nullptr, &read));
        readBacks->read.push_back(read);
    }
}

void runWithoutPrivilegeToRaise() {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_RTOS);
    setpriority(PRIO_PROCESS, 0, 0);  // start from the default, whatever ran this test
    rlimit no_allowance{0, 0};
    setrlimit(RLIMIT_NICE, &no_allowance);
    if (getuid() == 0 && setresuid(65534, 65534, 65534) != 0) _exit(3);
    quil_rtos_test_reset_priority_log();
    ASSERT_EQ(QUIL_OK, quil_rtos_open());
    PriorityReadBacks readBacks;
    quil_rtos_thread thread = nullptr;
    quil_rtos_thread_attr attr{"t", 15, 0, setRefusedAndAllowedPriorities, &readBacks, 0, 1};
    ASSERT_EQ(QUIL_OK, quil_rtos_thread_create(&thread, &attr));
    ASSERT_EQ(QUIL_OK, quil_rtos_thread_join(thread));
    uint32_t after = 99;
    ASSERT_EQ(QUIL_OK, quil_rtos_thread_get_priority(thread, &after));
    size_t logged = log.closeAndFind("cannot be applied").size();
    std::fprintf(stderr, "read back %u %u %u, after end %u, logged %zu\n", readBacks.read[0],
                 readBacks.read[1], readBacks.read[2], after, logged);
    _exit(0);
}

TEST_F(RtosDeathTest, RefusedPriorityIsReadBackAsTheOneInForceAndLoggedOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child ends without unwinding, and as a user that could not remove its log folder
    // anyway: it makes that folder in one that this process removes.
    const vorna::testing::TempFolder childTemp;
    const vorna::testing::ScopedEnv childTempInForce("TMPDIR", childTemp.str().c_str());
    EXPECT_EXIT(runWithoutPrivilegeToRaise(), ::testing::ExitedWithCode(0),
                "read back 15 31 31, after end 31, logged 1\n");
}

// ---- thread names -------------------------------------------------------------------

// A thread the library named is one of the library's own, as is one marked so; a plain
// thread is not.
TEST(RtosThreadNames, ANamedOrMarkedThreadIsALibraryThread) {
    bool plain = true;
    bool named = false;
    bool marked = false;
    std::thread([&] { plain = quil_rtos_in_library_thread(); }).join();
    std::thread([&] {
        quil_rtos_thread_set_name("Vorna-Test");
        named = quil_rtos_in_library_thread();
    }).join();
    std::thread([&] {
        quil_rtos_mark_library_thread();
        marked = quil_rtos_in_library_thread();
    }).join();
    EXPECT_FALSE(plain);
    EXPECT_TRUE(named);
    EXPECT_TRUE(marked);
}

TEST(RtosThreadNames, TheOperatingSystemShowsTheFirstFifteenCharacters) {
    std::string shown;
    std::thread([&] {
        quil_rtos_thread_set_name(QUIL_THREAD_NAME_MGMT_TRACE_ROUTE);
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        shown = name;
    }).join();
    EXPECT_EQ(shown, "Vorna-MgmtTrace");
}

// No name leaves the thread's name as it was.
TEST(RtosThreadNames, NoNameKeepsTheNameShown) {
    std::string shown;
    std::thread([&] {
        quil_rtos_thread_set_name("Vorna-Before");
        quil_rtos_thread_set_name(nullptr);
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        shown = name;
    }).join();
    EXPECT_EQ(shown, "Vorna-Before");
}

TEST(RtosThreadNames, EveryNameIsAVornaName) {
    EXPECT_EQ(quil_rtos_thread_name_count, 36u);
    for (size_t i = 0; i < quil_rtos_thread_name_count; ++i) {
        EXPECT_EQ(std::string(quil_rtos_thread_names[i]).rfind("Vorna-", 0), 0u)
            << quil_rtos_thread_names[i];
    }
}

// ---- mutexes ------------------------------------------------------------------------

TEST_F(Rtos, MutexTryFailsAtOnceWhileAnotherThreadHoldsIt) {
    quil_rtos_mutex mutex;
    ASSERT_EQ(QUIL_OK, quil_rtos_mutex_create(&mutex, "m", 0));
    std::promise<void> locked, release;
    std::thread holder([&] {
        EXPECT_EQ(QUIL_OK, quil_rtos_mutex_get(mutex, QUIL_WAIT_FOREVER));
        locked.set_value();
        release.get_future().wait();
        EXPECT_EQ(QUIL_OK, quil_rtos_mutex_put(mutex));
    });
    locked.get_future().wait();
    EXPECT_EQ(quil_rtos_mutex_get(mutex, QUIL_NO_WAIT), QUIL_ERR_TIMEOUT);
    release.set_value();
    EXPECT_EQ(quil_rtos_mutex_get(mutex, QUIL_WAIT_FOREVER), QUIL_OK);
    holder.join();
    // A plain mutex is not taken again by its holder.
    EXPECT_EQ(quil_rtos_mutex_get(mutex, QUIL_NO_WAIT), QUIL_ERR_TIMEOUT);
    ASSERT_EQ(QUIL_OK, quil_rtos_mutex_put(mutex));
    ASSERT_EQ(QUIL_OK, quil_rtos_mutex_delete(mutex));
}

TEST_F(Rtos, RecursiveMutexIsReleasedAfterAsManyPuts) {
    quil_rtos_mutex mutex;
    ASSERT_EQ(QUIL_OK, quil_rtos_mutex_recursive_create(&mutex, "r", 0));
    EXPECT_EQ(quil_rtos_mutex_get(mutex, QUIL_WAIT_FOREVER), QUIL_OK);
    EXPECT_EQ(quil_rtos_mutex_get(mutex, QUIL_NO_WAIT), QUIL_OK);
    ASSERT_EQ(QUIL_OK, quil_rtos_mutex_put(mutex));
    int32_t other = 0;
    std::thread([&] { other = quil_rtos_mutex_get(mutex, QUIL_NO_WAIT); }).join();
    EXPECT_EQ(other, QUIL_ERR_TIMEOUT);
    ASSERT_EQ(QUIL_OK, quil_rtos_mutex_put(mutex));
    std::thread([&] {
        other = quil_rtos_mutex_get(mutex, QUIL_NO_WAIT);
        ASSERT_EQ(QUIL_OK, quil_rtos_mutex_put(mutex));
    }).join();
    EXPECT_EQ(other, QUIL_OK);
    ASSERT_EQ(QUIL_OK, quil_rtos_mutex_delete(mutex));
}

TEST_F(RtosDeathTest, TimedMutexGetStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    quil_rtos_mutex mutex;
    ASSERT_EQ(QUIL_OK, quil_rtos_mutex_create(&mutex, "m", 0));
    // The call stops the process, so its result is never seen: the caller error is logged in
    // the real-time layer's category, then the assertion names the call.
    EXPECT_DEATH(
        {
            vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_RTOS);
            log.echoToStandardError();
            quil_event_log_set_assert_sleep([](uint32_t) {});
            (void)quil_rtos_mutex_get(mutex, 100);
        },
        "Timed mutex locks not supported on this platform.*"
        "Assert in function quil_rtos_mutex_get at line");
    ASSERT_EQ(QUIL_OK, quil_rtos_mutex_delete(mutex));
}

// ---- semaphores ---------------------------------------------------------------------

TEST_F(Rtos, SemaphoreCountsAndTimesOutOnTheTestClock) {
    quil_rtos_test_clock_install(nullptr);
    quil_rtos_sem sem;
    ASSERT_EQ(QUIL_OK, quil_rtos_sem_create(&sem, "s", 1));
    EXPECT_EQ(quil_rtos_sem_get(sem, QUIL_NO_WAIT), QUIL_OK);
    EXPECT_EQ(quil_rtos_sem_get(sem, QUIL_NO_WAIT), QUIL_ERR_TIMEOUT);

    auto timed = std::async(std::launch::async, [&] { return quil_rtos_sem_get(sem, 8000); });
    ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_waiters(1, 5000));
    quil_rtos_test_clock_advance(8000);
    ASSERT_EQ(timed.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(timed.get(), QUIL_ERR_TIMEOUT);

    auto given = std::async(std::launch::async, [&] { return quil_rtos_sem_get(sem, 8000); });
    ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_waiters(1, 5000));
    ASSERT_EQ(QUIL_OK, quil_rtos_sem_put(sem));
    ASSERT_EQ(given.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(given.get(), QUIL_OK);
    ASSERT_EQ(QUIL_OK, quil_rtos_sem_delete(sem));
}

// A put lands just as the time-out of one waiter runs out, while a second waiter without a
// time-out sleeps: the put's wake-up may reach either, and whichever it reaches takes the
// count, so none sleeps while a count is there.
TEST_F(Rtos, PutLandingAsATimedWaitExpiresIsNeverLost) {
    quil_rtos_test_clock_install(nullptr);
    quil_rtos_sem sem;
    ASSERT_EQ(QUIL_OK, quil_rtos_sem_create(&sem, "s", 0));
    auto timed = std::async(std::launch::async, [&] { return quil_rtos_sem_get(sem, 100); });
    ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_waiters(1, 5000));
    auto untimed =
        std::async(std::launch::async, [&] { return quil_rtos_sem_get(sem, QUIL_WAIT_FOREVER); });
    ASSERT_TRUE(quil_rtos_test_wait_for_blocked_waiters(2, 5000));

    quil_rtos_test_clock_advance_unannounced(100);  // the timed wait's time is spent
    EXPECT_EQ(QUIL_OK, quil_rtos_sem_put(sem));
    auto ready = [](std::future<int32_t>& f) {
        return f.wait_for(0s) == std::future_status::ready;
    };
    if (!eventually([&] { return ready(timed) || ready(untimed); })) {
        ADD_FAILURE() << "a count is there and both waiters sleep";
        EXPECT_EQ(QUIL_OK, quil_rtos_sem_put(sem));  // lets both end
        quil_rtos_test_clock_advance(1);
        timed.get();
        untimed.get();
    } else if (ready(timed)) {
        EXPECT_EQ(timed.get(), QUIL_OK);
        EXPECT_FALSE(ready(untimed));
        EXPECT_EQ(QUIL_OK, quil_rtos_sem_put(sem));
        EXPECT_EQ(untimed.get(), QUIL_OK);
    } else {
        EXPECT_EQ(untimed.get(), QUIL_OK);
        quil_rtos_test_clock_advance(1);
        EXPECT_EQ(timed.get(), QUIL_ERR_TIMEOUT);
    }
    EXPECT_EQ(quil_rtos_sem_get(sem, QUIL_NO_WAIT), QUIL_ERR_TIMEOUT);
    ASSERT_EQ(QUIL_OK, quil_rtos_sem_delete(sem));
}

// ---- event-flag groups --------------------------------------------------------------

TEST_F(Rtos, EventOptionsTestAndClearAsAsked) {
    struct Case {
        uint32_t word, requested, option;
        int32_t result;
        uint32_t word_after;
    };
    const Case cases[] = {
        {0x6, 0x3, QUIL_RTOS_EVENT_OR, QUIL_OK, 0x6},
        {0x6, 0x3, QUIL_RTOS_EVENT_OR_CLEAR, QUIL_OK, 0x4},
        {0x6, 0x3, QUIL_RTOS_EVENT_AND, QUIL_ERR_TIMEOUT, 0x6},
        {0x7, 0x3, QUIL_RTOS_EVENT_AND, QUIL_OK, 0x7},
        {0xF, 0x5, QUIL_RTOS_EVENT_AND_CLEAR, QUIL_OK, 0xA},
        {0x8, 0x3, QUIL_RTOS_EVENT_OR_CLEAR, QUIL_ERR_TIMEOUT, 0x8},
        {0xF, 0x1, 7, QUIL_ERR_TIMEOUT, 0xF},
    };
    for (const Case& c : cases) {
        quil_rtos_event group;
        ASSERT_EQ(QUIL_OK, quil_rtos_event_create(&group, "e"));
        ASSERT_EQ(QUIL_OK, quil_rtos_event_set(group, c.word, QUIL_RTOS_EVENT_OR));
        uint32_t actual = 0;
        EXPECT_EQ(quil_rtos_event_get(group, c.requested, c.option, &actual, QUIL_NO_WAIT),
                  c.result)
            << c.option;
        EXPECT_EQ(actual, c.word) << "reports the word before clearing";
        uint32_t after = 0;
        ASSERT_EQ(QUIL_OK,
                  quil_rtos_event_get(group, 0, QUIL_RTOS_EVENT_AND, &after, QUIL_NO_WAIT));
        EXPECT_EQ(after, c.word_after) << c.option;
        ASSERT_EQ(QUIL_OK, quil_rtos_event_delete(group));
    }
}

TEST_F(Rtos, EventSetAndsToClear) {
    quil_rtos_event group;
    ASSERT_EQ(QUIL_OK, quil_rtos_event_create(&group, "e"));
    ASSERT_EQ(QUIL_OK, quil_rtos_event_set(group, 0xF, QUIL_RTOS_EVENT_OR));
    ASSERT_EQ(QUIL_OK, quil_rtos_event_set(group, ~0x5u, QUIL_RTOS_EVENT_AND));
    uint32_t word = 0;
    ASSERT_EQ(QUIL_OK, quil_rtos_event_get(group, 0, QUIL_RTOS_EVENT_AND, &word, QUIL_NO_WAIT));
    EXPECT_EQ(word, 0xAu);
    ASSERT_EQ(QUIL_OK, quil_rtos_event_delete(group));
}

TEST_F(Rtos, AllThenClearWaitsForBothBitsAndLeavesTheOthers) {
    quil_rtos_event group;
    ASSERT_EQ(QUIL_OK, quil_rtos_event_create(&group, "e"));
    ASSERT_EQ(QUIL_OK, quil_rtos_event_set(group, 0x10, QUIL_RTOS_EVENT_OR));
    uint32_t actual = 0;
    auto got = std::async(std::launch::async, [&] {
        return quil_rtos_event_get(group, 0x5, QUIL_RTOS_EVENT_AND_CLEAR, &actual,
                                   QUIL_WAIT_FOREVER);
    });
    ASSERT_EQ(QUIL_OK, quil_rtos_event_set(group, 0x1, QUIL_RTOS_EVENT_OR));
    EXPECT_EQ(got.wait_for(30ms), std::future_status::timeout);
    ASSERT_EQ(QUIL_OK, quil_rtos_event_set(group, 0x4, QUIL_RTOS_EVENT_OR));
    ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(got.get(), QUIL_OK);
    EXPECT_EQ(actual, 0x15u);
    uint32_t after = 0;
    ASSERT_EQ(QUIL_OK, quil_rtos_event_get(group, 0, QUIL_RTOS_EVENT_AND, &after, QUIL_NO_WAIT));
    EXPECT_EQ(after, 0x10u);
    ASSERT_EQ(QUIL_OK, quil_rtos_event_delete(group));
}

TEST_F(Rtos, TimedEventWaitIsNotExtendedByUnrelatedSets) {
    quil_rtos_test_clock_install(nullptr);
    quil_rtos_event group;
    ASSERT_EQ(QUIL_OK, quil_rtos_event_create(&group, "e"));
    uint32_t actual = 0;
    auto got = std::async(std::launch::async, [&] {
        return quil_rtos_event_get(group, 0x1, QUIL_RTOS_EVENT_OR, &actual, 1000);
    });
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_waiters(1, 5000));
        quil_rtos_test_clock_advance(400);
        ASSERT_EQ(QUIL_OK, quil_rtos_event_set(group, 0x2 << i, QUIL_RTOS_EVENT_OR));
    }
    ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_waiters(1, 5000));
    quil_rtos_test_clock_advance(199);
    EXPECT_EQ(got.wait_for(20ms), std::future_status::timeout);
    quil_rtos_test_clock_advance(1);
    ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(got.get(), QUIL_ERR_TIMEOUT);
    // The word as last examined: a waiter slow to wake may have last looked before either set.
    EXPECT_TRUE(actual == 0u || actual == 0x2u || actual == 0x6u) << actual;
    ASSERT_EQ(QUIL_OK, quil_rtos_event_delete(group));
}

// A wait "since" a tick counts its time-out from that tick, not from the call.
TEST_F(Rtos, EventWaitSinceATickEndsItsTimeOutAfterThatTick) {
    quil_rtos_test_clock_install(nullptr);
    quil_rtos_event group;
    ASSERT_EQ(QUIL_OK, quil_rtos_event_create(&group, "e"));
    const uint32_t start = quil_rtos_tick_count();
    quil_rtos_test_clock_advance(60);
    auto got = std::async(std::launch::async, [&] {
        return quil_rtos_event_get_since(group, 0x1, QUIL_RTOS_EVENT_OR, nullptr, start, 100);
    });
    ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_waiters(1, 5000));
    quil_rtos_test_clock_advance(39);
    EXPECT_EQ(got.wait_for(20ms), std::future_status::timeout);
    quil_rtos_test_clock_advance(1);
    bool ended = got.wait_for(10s) == std::future_status::ready;
    if (!ended) quil_rtos_test_clock_advance(60);  // counted from the call: end it for the test
    EXPECT_TRUE(ended);
    EXPECT_EQ(got.get(), QUIL_ERR_TIMEOUT);
    ASSERT_EQ(QUIL_OK, quil_rtos_event_delete(group));
}

// The longest time-outs (one less than forever, which the callers that clamp long waits ask
// for) end also when the waiter looks at the clock only after 2^32 ms have passed since its
// time-out began: a late wake-up, here a clock move past the time-out that nobody announces
// until a few milliseconds later. Measured in 32 bits that elapsed time wraps to the few
// milliseconds, and the wait would start over for another 49.7 days.
TEST_F(Rtos, LongestTimeOutsEndWhenTheWakeUpComesPastTwoToThe32) {
    struct Case {
        const char* name;
        uint32_t tick_start_ms;
        uint32_t timeout_ms;
        uint32_t late_ms;
        bool since;  // measured from a tick read 30 ms before the call
    };
    const Case cases[] = {
        {"2 ms late", 1000000, QUIL_WAIT_FOREVER - 1, 2, false},
        {"1 s late", 1000000, QUIL_WAIT_FOREVER - 1, 1000, false},
        {"begun just before the tick wraps", 0xFFFFFFFFu - 50, QUIL_WAIT_FOREVER - 1, 60, false},
        {"a few ms under forever", 0x7FFFFFFFu, QUIL_WAIT_FOREVER - 5, 9, false},
        {"since an earlier tick", 0xFFFFFFFFu - 10, QUIL_WAIT_FOREVER - 1, 5, true},
    };
    quil_rtos_event group;
    ASSERT_EQ(QUIL_OK, quil_rtos_event_create(&group, "e"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vorna::testing::installTestClockAt(c.tick_start_ms);
        const uint32_t start = quil_rtos_tick_count();
        uint32_t waited = c.timeout_ms;
        if (c.since) {
            quil_rtos_test_clock_advance(30);
            waited -= 30;
        }
        auto got = std::async(std::launch::async, [&] {
            return c.since ? quil_rtos_event_get_since(group, 0x1, QUIL_RTOS_EVENT_OR_CLEAR,
                                                       nullptr, start, c.timeout_ms)
                           : quil_rtos_event_get(group, 0x1, QUIL_RTOS_EVENT_OR_CLEAR, nullptr,
                                                 c.timeout_ms);
        });
        ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_wait_with(waited, 5000));
        quil_rtos_test_clock_advance(waited - 1);
        ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_wait_with(1, 5000));
        quil_rtos_test_clock_advance_unannounced(1 + c.late_ms);
        quil_rtos_test_clock_advance(0);
        const bool ended = got.wait_for(10s) == std::future_status::ready;
        if (!ended) {
            ASSERT_EQ(QUIL_OK, quil_rtos_event_set(group, 0x1, QUIL_RTOS_EVENT_OR));
        }
        EXPECT_TRUE(ended);
        EXPECT_EQ(got.get(), QUIL_ERR_TIMEOUT);
    }
    ASSERT_EQ(QUIL_OK, quil_rtos_event_delete(group));
}

// A set takes only OR or AND: any other option would change the word some third way.
TEST_F(RtosDeathTest, EventSetWithAnOptionOtherThanOrAndAndStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    quil_rtos_event group;
    ASSERT_EQ(QUIL_OK, quil_rtos_event_create(&group, "e"));
    EXPECT_DEATH((void)quil_rtos_event_set(group, 0x1, QUIL_RTOS_EVENT_OR_CLEAR), "");
    EXPECT_DEATH((void)quil_rtos_event_set(group, 0x1, QUIL_RTOS_EVENT_AND_CLEAR), "");
    ASSERT_EQ(QUIL_OK, quil_rtos_event_delete(group));
}

// ---- pools and memory ---------------------------------------------------------------

TEST_F(Rtos, BlockPoolHandsOutMoreBlocksThanItsCount) {
    quil_rtos_block_pool pool;
    ASSERT_EQ(QUIL_OK, quil_rtos_block_pool_create(&pool, "p", 64, 2));
    std::vector<void*> blocks(5);
    for (void*& b : blocks) {
        ASSERT_EQ(quil_rtos_block_pool_get(pool, &b, QUIL_NO_WAIT), QUIL_OK);
        quil_rtos_mem_set(b, 0xAB, 64);
    }
    for (void* b : blocks) ASSERT_EQ(QUIL_OK, quil_rtos_block_pool_put(pool, b));
    ASSERT_EQ(QUIL_OK, quil_rtos_block_pool_delete(pool));
}

TEST_F(Rtos, BytePoolAndMemoryFunctions) {
    quil_rtos_byte_pool pool = reinterpret_cast<quil_rtos_byte_pool>(0x1234);
    EXPECT_EQ(quil_rtos_byte_pool_create(&pool, "b", 4096), QUIL_OK);
    EXPECT_EQ(pool, reinterpret_cast<quil_rtos_byte_pool>(0x1234));  // not written
    void* memory = nullptr;
    ASSERT_EQ(quil_rtos_byte_pool_get(pool, &memory, 100, QUIL_NO_WAIT), QUIL_OK);
    quil_rtos_mem_set(memory, 7, 100);
    unsigned char expected[100];
    std::memset(expected, 7, sizeof expected);
    EXPECT_EQ(quil_rtos_mem_cmp(memory, expected, 100), 0);
    expected[99] = 8;
    EXPECT_LT(quil_rtos_mem_cmp(memory, expected, 100), 0);
    ASSERT_EQ(QUIL_OK, quil_rtos_byte_pool_put(pool, memory));
    void* block = quil_rtos_mem_alloc(16);
    ASSERT_NE(block, nullptr);
    quil_rtos_mem_free(block);
}

}  // namespace
