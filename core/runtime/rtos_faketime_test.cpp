// One real wall-clock jump: the test runs itself again under libfaketime, with only the
// wall clock faked, and moves that clock by an hour each way while timers and a timed wait
// are running.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/runtime/rtos.h"
#include "core/runtime/rtos_clock.h"
#include "core/runtime/rtos_timer.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kFaketimeLibrary = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

// Replaced whole (libfaketime reads the file at every clock reading).
void setWallOffset(const std::string& file, const char* offset) {
    std::string next = file + ".next";
    std::ofstream(next, std::ios::trunc) << offset << "\n";
    std::filesystem::rename(next, file);
}

struct Shot {
    std::atomic<bool> fired{false};
    Clock::time_point at;
    static void expire(void* argument) {
        auto* self = static_cast<Shot*>(argument);
        self->at = Clock::now();
        self->fired.store(true);
    }
};

// Arms a 1500-ms timer, moves the wall clock 300 ms later and checks, on the monotonic
// clock, that the timer fired neither early nor late.
void expectTimerUnmoved(const std::string& file, const char* offset) {
    Shot shot;
    quil_rtos_timer timer = nullptr;
    quil_rtos_timer_attr attr{"jump", Shot::expire, &shot, 1500, 0, 1, 0, 15};
    auto start = Clock::now();
    quil_rtos_timer_create(&timer, &attr);
    std::this_thread::sleep_for(300ms);
    setWallOffset(file, offset);
    while (!shot.fired.load() && Clock::now() - start < 10s) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(shot.fired.load()) << offset;
    auto after = std::chrono::duration_cast<std::chrono::milliseconds>(shot.at - start).count();
    EXPECT_GE(after, 1450) << offset;
    EXPECT_LE(after, 2500) << offset;
    quil_rtos_timer_delete(timer);
}

TEST(FaketimeChild, DISABLED_RealWallClockJump) {
    const char* file = std::getenv("FAKETIME_TIMESTAMP_FILE");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(quil_rtos_init(), QUIL_OK);
    ASSERT_EQ(quil_rtos_open(), QUIL_OK);

    quil_rtos_timespec before{};
    quil_rtos_wall_clock(&before);
    expectTimerUnmoved(file, "+1h");
    quil_rtos_timespec after{};
    quil_rtos_wall_clock(&after);
    EXPECT_GT(quil_rtos_timespec_diff_ms(before, after), 3600 * 1000)
        << "libfaketime did not move the wall clock";
    expectTimerUnmoved(file, "+0");

    // A timed wait across a jump back lasts its time-out, not an hour more.
    setWallOffset(file, "+1h");
    quil_rtos_sem sem;
    quil_rtos_sem_create(&sem, "s", 0);
    std::thread jumper([&] {
        std::this_thread::sleep_for(200ms);
        setWallOffset(file, "+0");
    });
    auto start = Clock::now();
    EXPECT_EQ(quil_rtos_sem_get(sem, 1000), QUIL_ERR_TIMEOUT);
    auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    jumper.join();
    EXPECT_GE(waited, 990);  // whole-millisecond ticks may end a wait a little short
    EXPECT_LE(waited, 2000);
    quil_rtos_sem_delete(sem);
    quil_rtos_exit();
}

TEST(Faketime, TimersAndWaitsHoldThroughARealWallClockJump) {
    if (access(kFaketimeLibrary, R_OK) != 0) {
        GTEST_SKIP() << "libfaketime is not installed";
    }
    auto dir = std::filesystem::temp_directory_path() /
               ("vorna_faketime_" + std::to_string(getpid()) + "_" +
                std::to_string(Clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(dir);
    std::string file = (dir / "offset").string();
    setWallOffset(file, "+0");
    std::string command =
        "LD_PRELOAD=" + std::string(kFaketimeLibrary) +
        " FAKETIME_DONT_FAKE_MONOTONIC=1 FAKETIME_NO_CACHE=1 FAKETIME_TIMESTAMP_FILE=" + file +
        " /proc/" + std::to_string(getpid()) +
        "/exe --gtest_also_run_disabled_tests --gtest_filter=FaketimeChild.* > " +
        (dir / "child.txt").string() + " 2>&1";
    int status = std::system(command.c_str());
    std::ifstream output(dir / "child.txt");
    std::string text((std::istreambuf_iterator<char>(output)), std::istreambuf_iterator<char>());
    std::filesystem::remove_all(dir);
    EXPECT_EQ(status, 0) << text;
    EXPECT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos) << text;
}

}  // namespace
