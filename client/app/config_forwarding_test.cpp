#include "client/app/config_forwarding.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <sstream>

#include "testing/support/child_end_signals.h"
#include "testing/support/temp_folder.h"

namespace vorna::app {
namespace {

using namespace std::chrono_literals;

class ConfigForwarding : public ::testing::Test {
protected:
    // A stand-in for the settings tool: a shell script with the given body.
    QString tool(const std::string& body) {
        const auto path = folder_.write("tool.sh", "#!/bin/sh\n" + body + "\n");
        ::chmod(path.c_str(), 0700);
        return QString::fromStdString(path.string());
    }
    std::string read(const std::string& name) {
        std::ifstream in(folder_.file(name));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    int argc_ = 1;
    char name_[16] = "config_test";
    char* argv_[2] = {name_, nullptr};
    QCoreApplication application_{argc_, argv_};
    vorna::testing::TempFolder folder_;
    std::ostringstream err_;
};

TEST_F(ConfigForwarding, PassesTheArgumentsAfterConfigAndReturnsTheToolsCode) {
    const std::string out = folder_.file("args").string();
    const QString program = tool("printf '%s|' \"$@\" > " + out + "\nexit 7");
    EXPECT_EQ(forwardConfigCommand(program, {"vorna_client_cli", "config", "--group", "a b"}, err_),
              7);
    EXPECT_EQ(read("args"), "--group|a b|");
}

// Each argument reaches the tool as one argument, byte for byte: no shell splits, quotes or
// expands it, and an empty one is not dropped.
TEST_F(ConfigForwarding, HostileArgumentsReachTheToolUnchanged) {
    const std::string out = folder_.file("args").string();
    const QString program = tool("printf '%s\\0' \"$@\" > " + out);
    const QStringList hostile{"",
                              " lead ",
                              "line\nbreak\r\n",
                              "\"q\" 'a'",
                              "$(id) `id` $HOME",
                              "a\\b",
                              "*",
                              "--",
                              "-",
                              "k=v;#c[x]",
                              "caf\u00e9",
                              QString(4000, QLatin1Char('w'))};
    EXPECT_EQ(
        forwardConfigCommand(program, QStringList{"vorna_client_cli", "config"} + hostile, err_),
        0);
    std::string expected;
    for (const QString& argument : hostile) {
        expected += argument.toStdString();
        expected += '\0';
    }
    EXPECT_EQ(read("args"), expected);
}

// A tool that dies half-way may have written nothing: the caller must not read success.
TEST_F(ConfigForwarding, ToolThatCrashesGivesTheSignalAsTheShellsDo) {
    EXPECT_EQ(forwardConfigCommand(tool("kill -KILL $$"), {"vorna_client_cli", "config"}, err_),
              128 + SIGKILL);
    EXPECT_EQ(forwardConfigCommand(tool("kill -TERM $$"), {"vorna_client_cli", "config"}, err_),
              128 + SIGTERM);
}

// Nothing was done, so the caller must not read success either.
TEST_F(ConfigForwarding, ToolThatCannotStartIsAFailure) {
    std::ostringstream err;
    const QString missing = QString::fromStdString(folder_.file("missing").string());
    EXPECT_EQ(forwardConfigCommand(missing, {"vorna_client_cli", "config"}, err),
              kConfigToolNotStartedExitCode);
    EXPECT_EQ(kConfigToolNotStartedExitCode, -1);
    EXPECT_THAT(err.str(), ::testing::StartsWith("Fatal error: Cannot start the settings tool " +
                                                 missing.toStdString() + ": "));
}

// Stopped half-way, it may have written part of the file: reported as the stop it is.
TEST_F(ConfigForwarding, ToolStillRunningAfterTheLimitIsStoppedAndGivesItsSignal) {
    const QString program = tool("exec sleep 30");
    std::ostringstream err;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(forwardConfigCommand(program, {"vorna_client_cli", "config"}, err, 100ms),
              128 + SIGKILL);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(err.str(),
              "Fatal error: The settings tool did not end within 100 ms and was stopped\n");
    EXPECT_EQ(kConfigToolTimeLimit, 30s);
}

// A caller that blocks the signal of a child's end hands that mask on through exec. The tool's
// end is still seen as it comes, with its own exit code, not as a stop at the time limit.
TEST_F(ConfigForwarding, TheToolsEndIsSeenWhenChildEndSignalsAreBlocked) {
    const QString program = tool("exit 7");
    EXPECT_EQ(vorna::testing::withChildEndsBlocked([&] {
                  return forwardConfigCommand(program, {"vorna_client_cli", "config"}, err_);
              }),
              7);
    EXPECT_EQ(err_.str(), "");
}

// A caller that ignores SIGCHLD hands that on through exec, and the system would then reap the
// tool before its exit code could be read.
TEST_F(ConfigForwarding, TheToolsCodeComesBackWhenChildEndSignalsAreIgnored) {
    const QString program = tool("exit 7");
    EXPECT_EQ(vorna::testing::withChildEndsIgnored([&] {
                  return forwardConfigCommand(program, {"vorna_client_cli", "config"}, err_);
              }),
              7);
    EXPECT_EQ(err_.str(), "");
}

// Whether broken pipes are ignored in the tool: read from its SigIgn line (signal 13 is bit 12).
std::string toolIgnoresBrokenPipes() {
    return "while read -r name mask; do [ \"$name\" = SigIgn: ] && "
           "echo $(( 0x$mask >> 12 & 1 )); done < /proc/$$/status";
}

// Started by a caller that ignores broken pipes, the client hands that on to the tool, as exec
// would: the tool then reports a write to a closed output itself instead of being killed by it.
TEST_F(ConfigForwarding, TheToolHandlesBrokenPipesAsTheClientDoes) {
    const std::string out = folder_.file("ignored").string();
    const QString program = tool(toolIgnoresBrokenPipes() + " > " + out + "\nexit 0");
    for (const bool ignored : {true, false}) {
        SCOPED_TRACE(ignored ? "ignored" : "default");
        struct sigaction previous {};
        struct sigaction wanted {};
        wanted.sa_handler = ignored ? SIG_IGN : SIG_DFL;
        sigemptyset(&wanted.sa_mask);
        ASSERT_EQ(::sigaction(SIGPIPE, &wanted, &previous), 0);
        const int code = forwardConfigCommand(program, {"vorna_client_cli", "config"}, err_);
        ::sigaction(SIGPIPE, &previous, nullptr);
        EXPECT_EQ(code, 0);
        EXPECT_EQ(read("ignored"), ignored ? "1\n" : "0\n");
    }
}

// The tool reads the client's own standard input, as when it is started directly: an answer
// piped to "vorna_client_cli config" reaches it, and a tool that reads its input is not left
// waiting on a pipe nobody writes until the time limit stops it.
TEST_F(ConfigForwarding, TheToolReadsTheClientsInput) {
    const std::string input = folder_.write("input", std::string("answer\n")).string();
    const std::string out = folder_.file("read").string();
    const QString program = tool("read -r line; echo \"[$line]\" > " + out);
    const int saved = ::dup(STDIN_FILENO);
    ASSERT_GE(saved, 0);
    const int given = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(given, 0);
    ASSERT_EQ(::dup2(given, STDIN_FILENO), STDIN_FILENO);
    ::close(given);
    const int code = forwardConfigCommand(program, {"vorna_client_cli", "config"}, err_, 10s);
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    EXPECT_EQ(code, 0) << err_.str();
    EXPECT_EQ(read("read"), "[answer]\n");
}

TEST(ArgumentEquals, ComparesOneElementExactly) {
    const QStringList list{"prog", "config"};
    EXPECT_TRUE(argumentEquals(list, 0, "prog"));
    EXPECT_TRUE(argumentEquals(list, 1, "config"));
    EXPECT_FALSE(argumentEquals(list, 1, "Config"));
    EXPECT_FALSE(argumentEquals(list, 2, "config"));
    EXPECT_FALSE(argumentEquals(list, -1, "prog"));
}

// The tool's arguments are checked as the tool numbers them (its own name first), up to the
// count or the list's first null, whichever comes first.
TEST(ConfigArguments, TheFirstArgumentThatIsNoUtf8IsNamedByTheToolsNumber) {
    const char* const argv[] = {"prog", "config", "--group", "a\xff", nullptr, "b\xff"};
    EXPECT_EQ(nonUtf8ConfigArgument(4, argv), "Argument 2 is not UTF-8 text");
    EXPECT_EQ(nonUtf8ConfigArgument(3, argv), "");
    const char* const cut[] = {"prog", "config", "--group", nullptr, "b\xff"};
    EXPECT_EQ(nonUtf8ConfigArgument(5, cut), "");
}

}  // namespace
}  // namespace vorna::app
