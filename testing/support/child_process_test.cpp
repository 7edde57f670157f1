#include "testing/support/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/support/blocked_threads.h"
#include "testing/support/eventually.h"
#include "testing/support/interrupting_signal.h"
#include "testing/support/temp_folder.h"

namespace vorna::testing {
namespace {

using namespace std::chrono_literals;

// Long enough for any loaded machine; a passing test never waits it out.
constexpr auto kLimit = 30s;

ChildProcess shell(const std::string& script, ChildProcessOptions options = {}) {
    return ChildProcess({"sh", "-c", script}, std::move(options));
}

int exitCodeOf(const std::optional<int>& status) {
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

TEST(ChildProcess, HandsOutTheOutputLineThatStartsWithAPrefix) {
    ChildProcess child = shell("echo starting; echo 'ACCEPT 127.0.0.1:4433'; echo after");
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.waitForLine("ACCEPT", kLimit), "ACCEPT 127.0.0.1:4433");
    EXPECT_EQ(child.waitForLine("after", kLimit), "after");
    EXPECT_EQ(child.waitForLine("never", kLimit), std::nullopt);  // the output ended
    EXPECT_EQ(exitCodeOf(child.waitFor(kLimit)), 0);
    EXPECT_EQ(child.output(), "starting\nACCEPT 127.0.0.1:4433\nafter\n");
}

// A signal caught by the test program (a handler an earlier test left) ends the poll for more
// output early: that is no end of the output, the wait for the line goes on.
TEST(ChildProcess, AHandledSignalDoesNotEndTheWaitForALine) {
    const vorna::testing::InterruptingSignal signal;  // the poll sees it
    ASSERT_TRUE(signal.installed());
    ChildProcess child = shell("read go; echo ready");
    ASSERT_TRUE(child.started());
    std::atomic<pid_t> tid{0};
    std::optional<std::string> line;
    std::thread waiting([&] {
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        line = child.waitForLine("ready", kLimit);
    });
    EXPECT_TRUE(eventually([&] { return tid != 0 && threadWaitsIn(tid, SYS_poll); }));
    EXPECT_EQ(pthread_kill(waiting.native_handle(), SIGUSR1), 0);
    EXPECT_TRUE(eventually([] { return vorna::testing::InterruptingSignal::caught(); }));
    EXPECT_TRUE(child.writeInput("go\n"));
    waiting.join();
    EXPECT_EQ(line, "ready");
}

TEST(ChildProcess, PassesExtraEnvironmentOverTheInheritedOne) {
    ChildProcessOptions options;
    options.environment = {"VORNA_CHILD_A=one", "HOME=/nowhere"};
    ChildProcess child = shell("echo \"$VORNA_CHILD_A $HOME ${PATH:+path}\"", options);
    EXPECT_TRUE(child.waitForOutput("one /nowhere path\n", kLimit)) << child.output();
}

TEST(ChildProcess, GivesTheExitStatusAndTheSameStatusAgain) {
    ChildProcess child = shell("exit 3");
    EXPECT_EQ(exitCodeOf(child.waitFor(kLimit)), 3);
    EXPECT_EQ(exitCodeOf(child.waitFor(0ms)), 3);
    EXPECT_FALSE(child.running());
}

TEST(ChildProcess, WaitingEndsAtTheDeadlineAndStopEndsTheProcess) {
    ChildProcess child({"sleep", "60"});
    EXPECT_EQ(child.waitFor(20ms), std::nullopt);
    EXPECT_TRUE(child.running());
    child.stop();
    const std::optional<int> status = child.waitFor(0ms);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
}

TEST(ChildProcess, StopKillsAProcessThatIgnoresTheRequestToEnd) {
    ChildProcess child = shell("trap '' TERM; echo ready; while :; do read line; done");
    ASSERT_TRUE(child.waitForLine("ready", kLimit));
    child.stop(50ms);
    const std::optional<int> status = child.waitFor(0ms);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
}

TEST(ChildProcess, KeepsStandardInputOpenUntilClosed) {
    ChildProcess child({"cat"});
    EXPECT_EQ(child.waitFor(20ms), std::nullopt);  // cat still waits for its input
    child.closeInput();
    EXPECT_EQ(exitCodeOf(child.waitFor(kLimit)), 0);
}

TEST(ChildProcess, WritesItsOutputToFiles) {
    TempFolder folder;
    struct Case {
        const char* name;
        bool errorToOutput;
        bool errorFile;
        std::string output;
        std::string error;
    };
    const Case cases[] = {
        {"both into the output file", true, false, "out\nerr\n", ""},
        {"error into a file of its own", false, true, "out\n", "err\n"},
        {"error dropped", false, false, "out\n", ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildProcessOptions options;
        options.outputFile = folder.file("out" + std::to_string(n));
        if (c.errorFile) options.errorFile = folder.file("err" + std::to_string(n));
        options.errorToOutput = c.errorToOutput;
        ++n;
        ChildProcess child = shell("echo out; echo err >&2", options);
        EXPECT_EQ(exitCodeOf(child.waitFor(kLimit)), 0);
        EXPECT_EQ(child.output(), c.output);
        EXPECT_TRUE(child.waitForOutput(c.output, kLimit));
        std::ifstream in(options.errorFile);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.error);
    }
}

// A test program started in the background (SIGINT and SIGQUIT ignored) or under nohup
// (SIGHUP ignored) does not pass that on: a test that signals its child sees the child's own
// answer, however the suite was started.
TEST(ChildProcess, StartsTheProgramWithTheStopSignalsAtTheirDefault) {
    for (const int number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        struct sigaction before {};
        ASSERT_EQ(sigaction(number, &ignore, &before), 0);
        ChildProcess child({"cat"});  // waits on its standard input, which stays open
        const std::optional<bool> ignored = signalIgnored(child.pid(), number);
        ASSERT_EQ(sigaction(number, &before, nullptr), 0);
        ASSERT_TRUE(child.started());
        EXPECT_EQ(ignored, false) << strsignal(number);
    }
}

// A caller that blocks a signal hands its mask on through exec; a test stands in for one.
TEST(ChildProcess, StartsTheProgramWithTheSignalsItIsToldToBlock) {
    // Whether the shell has SIGCHLD (17, bit 16) blocked, from its SigBlk line.
    const std::string childEndsBlocked =
        "while read -r name mask; do [ \"$name\" = SigBlk: ] && "
        "echo $(( 0x$mask >> 16 & 1 )); done < /proc/$$/status; true";
    ChildProcessOptions blocking;
    blocking.blockedSignals = {SIGCHLD};
    for (const bool blocked : {true, false}) {
        SCOPED_TRACE(blocked ? "blocked" : "default");
        ChildProcess child = shell(childEndsBlocked, blocked ? blocking : ChildProcessOptions{});
        EXPECT_EQ(exitCodeOf(child.waitFor(kLimit)), 0);
        EXPECT_EQ(child.output(), blocked ? "1\n" : "0\n");
    }
}

TEST(ChildProcess, AProgramThatCannotStartIsNoProcess) {
    ChildProcess child({"/nonexistent/vorna-no-such-program"});
    // posix_spawnp reports a missing program either at once or as exit status 127.
    if (child.started()) {
        EXPECT_EQ(exitCodeOf(child.waitFor(kLimit)), 127);
    } else {
        EXPECT_FALSE(child.running());
        EXPECT_EQ(child.waitFor(0ms), std::nullopt);
    }
}

TEST(RunCommand, GivesTheOutputAndTheExitStatus) {
    const CommandResult result = runCommand("echo one; echo two >&2; exit 4");
    EXPECT_EQ(result.status, 4);
    EXPECT_EQ(result.output, "one\n");
    EXPECT_EQ(runCommand("true").status, 0);
    EXPECT_EQ(runCommand("kill -9 $$").status, -1);  // no exit of its own
}

// A caught signal cuts the read of the command's output short; the rest of it is read all the
// same. The command waits on a named pipe until the test has delivered the signal.
TEST(RunCommand, AHandledSignalDoesNotCutTheOutputShort) {
    const vorna::testing::InterruptingSignal signal;  // the read sees it
    ASSERT_TRUE(signal.installed());
    const TempFolder folder("vorna-run-command");
    const std::filesystem::path fifo = folder.file("go");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    CommandResult result;
    std::thread running([&] { result = runCommand("cat '" + fifo.string() + "'"); });
    std::optional<pid_t> reading;
    EXPECT_TRUE(eventually([&] { return (reading = threadWaitingIn(SYS_read)).has_value(); }));
    if (reading) {
        EXPECT_TRUE(vorna::testing::InterruptingSignal::sendTo(*reading));
        EXPECT_TRUE(eventually([] { return vorna::testing::InterruptingSignal::caught(); }));
    }
    std::ofstream(fifo) << "done\n";
    running.join();
    EXPECT_EQ(result.output, "done\n");
    EXPECT_EQ(result.status, 0);
}

TEST(ThisProgram, IsTheRunningTestProgram) {
    EXPECT_EQ(std::filesystem::path(thisProgram()).filename(), "testing_support_test");
    EXPECT_EQ(runCommand("'" + thisProgram() + "' --gtest_list_tests --gtest_filter=ThisProgram.*")
                  .lines()
                  .back(),
              "  IsTheRunningTestProgram");
}

// The other half of the StartThisTest tests: says its name on standard error once told to go,
// and ends with the exit code it is given.
TEST(StartThisTestChild, SaysItsNameOnceTold) {
    const char* name = std::getenv("VORNA_CHILD_PROCESS_NAME");
    if (name == nullptr) GTEST_SKIP() << "run by the StartThisTest tests";
    std::string go;
    std::getline(std::cin, go);
    std::fprintf(stderr, "name %s\n", name);
    if (const char* code = std::getenv("VORNA_CHILD_PROCESS_EXIT")) std::exit(std::atoi(code));
}

constexpr const char* kSayingChild = "StartThisTestChild.SaysItsNameOnceTold";

TEST(StartThisTest, RunsTheTestInEveryChildAtOnceEachWithItsEnvironment) {
    auto children = startThisTest(kSayingChild,
                                  {{"VORNA_CHILD_PROCESS_NAME=a"}, {"VORNA_CHILD_PROCESS_NAME=b"}});
    ASSERT_EQ(children.size(), 2u);
    // Both wait for their word, side by side.
    for (auto& child : children) ASSERT_TRUE(child->running());
    for (auto& child : children) child->writeInput("go\n");
    EXPECT_EQ(childrenFailures(children, kLimit), "");
    EXPECT_NE(children[0]->output().find("name a\n"), std::string::npos);
    EXPECT_NE(children[1]->output().find("name b\n"), std::string::npos);
    EXPECT_EQ(children[1]->output().find("name a"), std::string::npos);
}

TEST(StartThisTest, FailuresNameEachChildThatDidNotEndWellWithItsOutput) {
    auto children =
        startThisTest(kSayingChild, {{"VORNA_CHILD_PROCESS_NAME=a"},
                                     {"VORNA_CHILD_PROCESS_NAME=b", "VORNA_CHILD_PROCESS_EXIT=3"}});
    ASSERT_EQ(children.size(), 2u);
    const std::string waiting = childrenFailures(children, 0ms);
    EXPECT_NE(waiting.find("child 0: still running\n"), std::string::npos) << waiting;
    EXPECT_NE(waiting.find("child 1: still running\n"), std::string::npos) << waiting;
    for (auto& child : children) child->writeInput("go\n");
    const std::string failures = childrenFailures(children, kLimit);
    EXPECT_EQ(failures.find("child 0"), std::string::npos) << failures;
    EXPECT_NE(failures.find("child 1: exit code 3\n"), std::string::npos) << failures;
    EXPECT_NE(failures.find("name b\n"), std::string::npos) << failures;
}

TEST(RunCommand, SplitsTheOutputIntoLines) {
    EXPECT_EQ(runCommand("printf 'a\\r\\n\\nb'").lines(), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(runCommand("printf 'a\\n'").lines(), std::vector<std::string>{"a"});
    EXPECT_TRUE(runCommand("true").lines().empty());
}

}  // namespace
}  // namespace vorna::testing
