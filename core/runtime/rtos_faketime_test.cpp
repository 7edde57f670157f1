// One real wall-clock jump: the test runs itself again under libfaketime, with only the
// wall clock faked, and moves that clock by an hour each way while timers and a timed wait
// are running. Each jump is confirmed on the child's own wall clock before anything is
// judged; when libfaketime does not move the clock, or the machine is too slow to move it
// inside the timer or the wait, the test skips and says why instead of judging nothing.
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
#include "testing/support/sanitizer_build.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

constexpr const char* kFaketimeLibrary = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
// A sanitizer runtime must come first in the process, so it refuses libfaketime's preload
// (AddressSanitizer), or reports the races inside libfaketime itself (ThreadSanitizer).
constexpr bool kSanitizedBuild =
    vorna::testing::kAddressSanitized || vorna::testing::kThreadSanitized;
constexpr int64_t kHourMs = 3600 * 1000;
// Far below the hour a clock-bound timer or wait would be off by, far above any delay a
// loaded machine adds.
constexpr auto kLateLimit = 60s;
// The child's skip reason, found by the parent in the child's output.
constexpr const char* kSkipMarker = "faketime skip: ";

int64_t msSince(Clock::time_point start) {
    return duration_cast<milliseconds>(Clock::now() - start).count();
}

// Replaced whole (libfaketime reads the file at every clock reading).
void setWallOffset(const std::string& file, const char* offset) {
    std::string next = file + ".next";
    std::ofstream(next, std::ios::trunc) << offset << "\n";
    std::filesystem::rename(next, file);
}

// Wall clock less monotonic clock: constant until somebody sets the wall clock.
int64_t wallSkewMs() {
    quil_rtos_timespec wall{};
    quil_rtos_wall_clock(&wall);
    int64_t monotonic = duration_cast<milliseconds>(Clock::now().time_since_epoch()).count();
    return wall.sec * 1000 + wall.nsec / 1000000 - monotonic;
}

// Moves this process's wall clock through libfaketime's offset file.
class WallClock {
public:
    explicit WallClock(std::string file) : file_(std::move(file)) {
        setWallOffset(file_, "+0");
        base_skew_ms_ = wallSkewMs();
    }

    // Sets the offset and waits until the wall clock shows it; false when it does not.
    bool jump(const char* offset, int64_t offset_ms) {
        setWallOffset(file_, offset);
        const auto until = Clock::now() + 5s;
        while (std::llabs(wallSkewMs() - base_skew_ms_ - offset_ms) > 500) {
            if (Clock::now() > until) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

private:
    std::string file_;
    int64_t base_skew_ms_ = 0;
};

struct Shot {
    std::atomic<bool> fired{false};
    std::atomic<int64_t> after_ms{0};
    Clock::time_point start = Clock::now();
    static void expire(void* argument) {
        auto* self = static_cast<Shot*>(argument);
        self->after_ms.store(msSince(self->start));
        self->fired.store(true);
    }
};

// Arms a 1500-ms timer, moves the wall clock about 300 ms later and checks, on the
// monotonic clock, that the timer fired neither early (as after a forward jump) nor an
// hour late (as after a jump back). Returns why the jump could not be tried, else "".
std::string expectTimerUnmoved(WallClock& wall, const char* offset, int64_t offset_ms) {
    Shot shot;
    quil_rtos_timer timer = nullptr;
    quil_rtos_timer_attr attr{"jump", Shot::expire, &shot, 1500, 0, 1, 0, 15};
    EXPECT_EQ(QUIL_OK, quil_rtos_timer_create(&timer, &attr));
    std::this_thread::sleep_for(300ms);
    const bool jumped = wall.jump(offset, offset_ms);
    const int64_t jumped_at = msSince(shot.start);
    while (!shot.fired.load() && Clock::now() - shot.start < kLateLimit) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(QUIL_OK, quil_rtos_timer_delete(timer));
    if (!jumped) return "libfaketime did not move the wall clock";
    // A jump this close to the expiry cannot show a timer firing early.
    if (jumped_at > 1000)
        return "the wall clock moved only " + std::to_string(jumped_at) +
               " ms into a 1500-ms timer";
    EXPECT_TRUE(shot.fired.load()) << offset;
    EXPECT_GE(shot.after_ms.load(), 1450) << offset;
    return "";
}

// A 1000-ms timed wait across a jump back lasts its time-out, not an hour more.
std::string expectWaitUnmoved(WallClock& wall) {
    if (!wall.jump("+1h", kHourMs)) return "libfaketime did not move the wall clock";
    quil_rtos_sem sem;
    EXPECT_EQ(QUIL_OK, quil_rtos_sem_create(&sem, "s", 0));
    const auto start = Clock::now();
    std::atomic<bool> jumped{false};
    std::atomic<int64_t> jumped_at{0};
    std::thread jumper([&] {
        std::this_thread::sleep_for(200ms);
        jumped.store(wall.jump("+0", 0));
        jumped_at.store(msSince(start));
    });
    const int32_t rc = quil_rtos_sem_get(sem, 1000);
    const int64_t waited = msSince(start);
    jumper.join();
    EXPECT_EQ(QUIL_OK, quil_rtos_sem_delete(sem));
    if (!jumped.load()) return "libfaketime did not move the wall clock";
    if (jumped_at.load() >= waited) return "the wall clock moved only after the wait had ended";
    EXPECT_EQ(rc, QUIL_ERR_TIMEOUT);
    EXPECT_GE(waited, 990);  // whole-millisecond ticks may end a wait a little short
    EXPECT_LT(waited, duration_cast<milliseconds>(kLateLimit).count());
    return "";
}

TEST(FaketimeChild, DISABLED_RealWallClockJump) {
    const char* file = std::getenv("FAKETIME_TIMESTAMP_FILE");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(quil_rtos_init(), QUIL_OK);
    ASSERT_EQ(quil_rtos_open(), QUIL_OK);
    WallClock wall(file);
    std::string skipped = expectTimerUnmoved(wall, "+1h", kHourMs);
    if (skipped.empty()) skipped = expectTimerUnmoved(wall, "+0", 0);
    if (skipped.empty()) skipped = expectWaitUnmoved(wall);
    ASSERT_EQ(QUIL_OK, quil_rtos_exit());
    if (!skipped.empty()) GTEST_SKIP() << kSkipMarker << skipped;
}

std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(Faketime, TimersAndWaitsHoldThroughARealWallClockJump) {
    if (access(kFaketimeLibrary, R_OK) != 0) {
        GTEST_SKIP() << "libfaketime is not installed";
    }
    if (kSanitizedBuild) {
        GTEST_SKIP() << "libfaketime cannot be preloaded under a sanitizer runtime";
    }
    auto dir = std::filesystem::temp_directory_path() /
               ("vorna_faketime_" + std::to_string(getpid()) + "_" +
                std::to_string(Clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(dir);
    std::string file = (dir / "offset").string();
    setWallOffset(file, "+0");
    // `timeout` runs outside libfaketime; it ends a child whose wait lasts the hour.
    std::string command =
        "timeout 300 env LD_PRELOAD=" + std::string(kFaketimeLibrary) +
        " FAKETIME_DONT_FAKE_MONOTONIC=1 FAKETIME_NO_CACHE=1 FAKETIME_TIMESTAMP_FILE=" + file +
        " /proc/" + std::to_string(getpid()) +
        "/exe --gtest_also_run_disabled_tests --gtest_filter=FaketimeChild.* > " +
        (dir / "child.txt").string() + " 2>&1";
    int status = std::system(command.c_str());
    std::string text = fileText(dir / "child.txt");
    std::filesystem::remove_all(dir);
    ASSERT_EQ(status, 0) << text;
    if (auto at = text.find(kSkipMarker); at != std::string::npos) {
        GTEST_SKIP() << text.substr(at, text.find('\n', at) - at);
    }
    EXPECT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos) << text;
}

}  // namespace
