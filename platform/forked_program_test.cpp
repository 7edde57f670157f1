#include "platform/forked_program.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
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
#include "testing/support/deadline.h"
#include "testing/support/eventually.h"
#include "testing/support/interrupting_signal.h"
#include "testing/support/open_descriptors.h"
#include "testing/support/temp_folder.h"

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
// runs `then` on a thread of its own; the thread is joined when this ends, and the test fails
// when `waiter` was never seen in that call.
class OnceBlocked {
public:
    template <typename Then>
    OnceBlocked(pid_t waiter, long call, Then then)
        : call_(call), thread_([this, waiter, call, then] {
              seen_ = vorna::testing::eventually(
                  [&] { return vorna::testing::threadWaitsIn(waiter, call); });
              then();
          }) {}
    ~OnceBlocked() {
        thread_.join();
        EXPECT_TRUE(seen_) << "the wait was never blocked in system call " << call_;
    }
    OnceBlocked(const OnceBlocked&) = delete;
    OnceBlocked& operator=(const OnceBlocked&) = delete;

private:
    long call_;
    bool seen_ = false;
    std::thread thread_;
};

// The wait gives its process descriptor back.
TEST(ForkedProgram, RunsTheProgramAndGivesItsStatus) {
    const int before = vorna::testing::openDescriptorsOfThisProcess();
    const ForkedProgram program = shell("exit 5");
    ASSERT_GT(program.pid, 0) << std::strerror(program.startError);
    EXPECT_EQ(exitCodeOf(waitForEnd(program.pid, kLimit)), 5);
    EXPECT_EQ(vorna::testing::openDescriptorsOfThisProcess(), before);
}

TEST(ForkedProgram, AProgramThatCannotBeExecutedIsNoProcessAndGivesTheError) {
    std::string missing = "/nonexistent/vorna-no-such-program";
    std::vector<char*> argv{missing.data(), nullptr};
    const ForkedProgram program = startForked(argv.data(), nullptr, nullptr);
    EXPECT_EQ(program.pid, -1);
    EXPECT_EQ(program.startError, ENOENT);
}

// Each kind of program that cannot be executed gives its error, and leaves no child behind: the
// hook tells which process the child was.
void sayWhichProcess(void* fd) {
    const pid_t self = ::getpid();
    [[maybe_unused]] const ssize_t written = ::write(*static_cast<int*>(fd), &self, sizeof self);
}

TEST(ForkedProgram, EachProgramThatCannotBeExecutedGivesItsErrorAndLeavesNoChild) {
    struct Case {
        const char* name;
        std::string path;
        int error;
    };
    const vorna::testing::TempFolder folder("forked_program");
    const std::string plain = folder.write("plain", std::string("exit 0\n")).string();
    ASSERT_EQ(::chmod(plain.c_str(), 0600), 0);
    const Case cases[] = {
        {"missing", "/nonexistent/vorna-no-such-program", ENOENT},
        {"not executable", plain, EACCES},
        {"a folder", folder.str(), EACCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        std::string path = c.path;
        std::vector<char*> argv{path.data(), nullptr};
        const ForkedProgram program = startForked(argv.data(), sayWhichProcess, &ends[1]);
        ::close(ends[1]);
        pid_t child = -1;
        EXPECT_EQ(::read(ends[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
        ::close(ends[0]);
        EXPECT_EQ(program.pid, -1);
        EXPECT_EQ(program.startError, c.error);
        ASSERT_GT(child, 0);
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, WNOHANG), -1) << "the child was not reaped";
    }
}

// A process that is no child of this one (one already reaped) has no status to give: the waits
// end, and what they give is no success.
TEST(ForkedProgram, AProcessThatIsNoChildGivesAFailureAndEndsTheWaits) {
    const ForkedProgram program = shell("exit 0");
    ASSERT_GT(program.pid, 0);
    ASSERT_EQ(exitCodeOf(waitForEnd(program.pid, kLimit)), 0);
    const int status = reapedStatus(program.pid);
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::optional<int> stepwise = 0;
    vorna::testing::returnsWithin(kLimit, "pollForEnd",
                                  [&] { stepwise = pollForEnd(program.pid, std::nullopt); });
    EXPECT_EQ(stepwise, std::nullopt);
}

// A caller's own handler of child ends (Qt's, say) is left in place.
TEST(ForkedProgram, ACallersHandlerOfChildEndsIsKept) {
    struct sigaction own {};
    own.sa_handler = [](int) {};
    sigemptyset(&own.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGCHLD, &own, &previous), 0);
    const ForkedProgram program = shell("exit 2");
    struct sigaction after {};
    ::sigaction(SIGCHLD, nullptr, &after);
    ::sigaction(SIGCHLD, &previous, nullptr);
    ASSERT_GT(program.pid, 0);
    EXPECT_EQ(exitCodeOf(waitForEnd(program.pid, kLimit)), 2);
    EXPECT_EQ(after.sa_handler, own.sa_handler);
}

// Reads one byte from the descriptor it is given: the child goes on to exec once it comes.
void holdUntilWritten(void* fd) {
    char byte = 0;
    [[maybe_unused]] const ssize_t got = ::read(*static_cast<int*>(fd), &byte, 1);
}

// A signal caught without SA_RESTART while the start or a wait is blocked ends none of them
// early: the start still learns the exec failed, the waits still give the status.
TEST(ForkedProgram, ASignalCaughtWhileBlockedEndsNoWaitEarly) {
    const vorna::testing::InterruptingSignal interrupt;
    ASSERT_TRUE(interrupt.installed());
    const pid_t self = thisThread();
    const auto interruptThen = [self](auto then) {
        return [self, then] {
            vorna::testing::InterruptingSignal::clearCaught();
            vorna::testing::InterruptingSignal::sendTo(self);
            (void)vorna::testing::eventually(
                [] { return vorna::testing::InterruptingSignal::caught(); });
            then();
        };
    };
    {
        SCOPED_TRACE("the exec report");
        int hold[2];
        ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
        std::string missing = "/nonexistent/vorna-no-such-program";
        std::vector<char*> argv{missing.data(), nullptr};
        ForkedProgram program;
        {
            const OnceBlocked release(
                self, SYS_read, interruptThen([&] { EXPECT_EQ(::write(hold[1], "g", 1), 1); }));
            program = startForked(argv.data(), holdUntilWritten, &hold[0]);
        }
        ::close(hold[0]);
        ::close(hold[1]);
        EXPECT_TRUE(vorna::testing::InterruptingSignal::caught());
        EXPECT_EQ(program.pid, -1);
        EXPECT_EQ(program.startError, ENOENT);
        if (program.pid > 0) (void)reapedStatus(program.pid);
    }
    for (const long call : {SYS_wait4, SYS_poll}) {
        SCOPED_TRACE(call == SYS_poll ? "the wait for the end" : "the reap");
        const ForkedProgram program = shell("exec sleep 600");
        ASSERT_GT(program.pid, 0);
        std::optional<int> status;
        {
            const OnceBlocked end(self, call, interruptThen([&] { ::kill(program.pid, SIGKILL); }));
            status = call == SYS_poll ? waitForEnd(program.pid, kLimit)
                                      : std::optional<int>(reapedStatus(program.pid));
        }
        EXPECT_TRUE(vorna::testing::InterruptingSignal::caught());
        EXPECT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL)
            << status.value_or(-1);
        int rest = 0;
        (void)::waitpid(program.pid, &rest, 0);  // reaped here when the wait ended early
    }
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
