#include "platform/forked_program.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/support/blocked_threads.h"
#include "testing/support/child_end_signals.h"
#include "testing/support/eventually.h"

namespace vorna::platform {
namespace {

using namespace std::chrono_literals;

// Long enough for any loaded machine; a passing test never waits it out.
constexpr auto kLimit = 30s;

// `sh -c script`, started.
ForkedProgram shell(std::string script, void (*beforeExec)(void*) = nullptr,
                    void* context = nullptr) {
    std::string sh = "/bin/sh";
    std::string option = "-c";
    std::vector<char*> argv{sh.data(), option.data(), script.data(), nullptr};
    return startForked(argv.data(), beforeExec, context);
}

int exitCodeOf(const std::optional<int>& status) {
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

pid_t thisThread() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// Once thread `waiter` is blocked in system call `call` (or a wait for that has timed out),
// runs `then` on a thread of its own; the thread is joined when this ends.
class OnceBlocked {
public:
    template <typename Then>
    OnceBlocked(pid_t waiter, long call, Then then)
        : thread_([waiter, call, then] {
              (void)vorna::testing::eventually(
                  [&] { return vorna::testing::threadWaitsIn(waiter, call); });
              then();
          }) {}
    ~OnceBlocked() { thread_.join(); }
    OnceBlocked(const OnceBlocked&) = delete;
    OnceBlocked& operator=(const OnceBlocked&) = delete;

private:
    std::thread thread_;
};

TEST(ForkedProgram, RunsTheProgramAndGivesItsStatus) {
    const ForkedProgram program = shell("exit 5");
    ASSERT_GT(program.pid, 0) << std::strerror(program.startError);
    EXPECT_EQ(exitCodeOf(waitForEnd(program.pid, kLimit)), 5);
}

TEST(ForkedProgram, AProgramThatCannotBeExecutedIsNoProcessAndGivesTheError) {
    std::string missing = "/nonexistent/vorna-no-such-program";
    std::vector<char*> argv{missing.data(), nullptr};
    const ForkedProgram program = startForked(argv.data(), nullptr, nullptr);
    EXPECT_EQ(program.pid, -1);
    EXPECT_EQ(program.startError, ENOENT);
}

// Writes one byte to the descriptor it is given.
void sayStarted(void* fd) {
    [[maybe_unused]] const ssize_t written = ::write(*static_cast<int*>(fd), "s", 1);
}

TEST(ForkedProgram, RunsTheHookInTheChildBeforeExec) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const ForkedProgram program = shell("exit 0", sayStarted, &ends[1]);
    ::close(ends[1]);
    char said[2] = {};
    EXPECT_EQ(::read(ends[0], said, sizeof said), 1);
    ::close(ends[0]);
    EXPECT_EQ(said[0], 's');
    ASSERT_GT(program.pid, 0);
    EXPECT_EQ(exitCodeOf(waitForEnd(program.pid, kLimit)), 0);
}

TEST(ForkedProgram, AWaitWithALimitEndsWhileTheProgramRuns) {
    const ForkedProgram program = shell("exec sleep 600");
    ASSERT_GT(program.pid, 0);
    EXPECT_EQ(waitForEnd(program.pid, 0ms), std::nullopt);
    ::kill(program.pid, SIGKILL);
    const int status = reapedStatus(program.pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

// A limit longer than one poll can wait for (about 24 days), up to the longest a duration holds,
// is waited out in turns: the wait ends with the program, not at once as if the limit had passed.
TEST(ForkedProgram, AWaitWithALongLimitLastsUntilTheProgramEnds) {
    for (const std::chrono::milliseconds limit :
         {std::chrono::milliseconds((std::int64_t{1} << 32) + 1),
          std::chrono::milliseconds::max()}) {
        SCOPED_TRACE(limit.count());
        const ForkedProgram program = shell("exec sleep 600");
        ASSERT_GT(program.pid, 0);
        std::optional<int> status;
        {
            const OnceBlocked end(thisThread(), SYS_poll, [&] { ::kill(program.pid, SIGKILL); });
            status = waitForEnd(program.pid, limit);
        }
        if (!status) (void)reapedStatus(program.pid);
        EXPECT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL)
            << "the wait ended while the program ran";
    }
}

// Without process descriptors the status is looked at in steps: it comes once the program
// ends, and a limit that has passed ends the wait while it runs.
TEST(ForkedProgram, TheStepwiseWaitGivesTheStatusOrEndsAtItsLimit) {
    const ForkedProgram ending = shell("exit 6");
    ASSERT_GT(ending.pid, 0);
    EXPECT_EQ(exitCodeOf(pollForEnd(ending.pid, std::chrono::steady_clock::now() + kLimit)), 6);
    const ForkedProgram running = shell("exec sleep 600");
    ASSERT_GT(running.pid, 0);
    EXPECT_EQ(pollForEnd(running.pid, std::chrono::steady_clock::now()), std::nullopt);
    ::kill(running.pid, SIGKILL);
    EXPECT_TRUE(WIFSIGNALED(pollForEnd(running.pid, std::nullopt).value_or(0)));
}

// A caller that blocks SIGCHLD hands that mask on through exec; the end is still seen.
TEST(ForkedProgram, TheEndIsSeenWhenChildEndSignalsAreBlocked) {
    EXPECT_EQ(exitCodeOf(vorna::testing::withChildEndsBlocked([] {
                  const ForkedProgram program = shell("exit 3");
                  return program.pid > 0 ? waitForEnd(program.pid, kLimit) : std::nullopt;
              })),
              3);
}

// A caller that ignores SIGCHLD hands that on through exec; the status can still be read.
TEST(ForkedProgram, TheStatusIsReadWhenChildEndSignalsAreIgnored) {
    EXPECT_EQ(exitCodeOf(vorna::testing::withChildEndsIgnored([] {
                  const ForkedProgram program = shell("exit 4");
                  return program.pid > 0 ? waitForEnd(program.pid, kLimit) : std::nullopt;
              })),
              4);
}

}  // namespace
}  // namespace vorna::platform
