// A whole session through the shipped core library against the loopback test host: the walk
// program (vorna_session_walk.cpp) loads libvorna_core by name and uses only its exports; this
// test starts the host, runs the walk against it and reads both sides' accounts.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "testing/support/child_process.h"
#include "testing/support/temp_folder.h"

namespace {

using vorna::testing::ChildProcess;
using vorna::testing::TempFolder;

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

bool hasLine(const std::vector<std::string>& lines, const std::string& wanted) {
    for (const std::string& line : lines)
        if (line == wanted) return true;
    return false;
}

bool hasLineStarting(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const std::string& line : lines)
        if (line.rfind(prefix, 0) == 0) return true;
    return false;
}

// A host SPI of this test's own: the client drops datagrams under any other, so a host of
// another test still sending to a reused local port cannot reach this session.
uint32_t ownSpi() {
    std::random_device random;
    return std::uniform_int_distribution<uint32_t>(0x1000, 0x7FFFFFFF)(random);
}

class VornaSessionEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        const char* root = std::getenv("VORNA_SOURCE_DIR");
        ASSERT_NE(root, nullptr) << "VORNA_SOURCE_DIR is not set";
        host_.emplace(
            std::vector<std::string>{
                "/usr/bin/python3", std::string(root) + "/testing/host/signal_host.py", "--mode",
                "trusted", "--workdir", folder_.str(), "--media", "--answer-media", "none",
                "--answer-spi", std::to_string(ownSpi())},
            ChildProcess::Options{{}, folder_.file("host.out"), folder_.file("host.err"), false});
        ASSERT_TRUE(host_->waitForOutput("PORT ", std::chrono::seconds(30)))
            << "the test host did not start";
        for (const std::string& line : linesOf(host_->output())) {
            if (line.rfind("TAG ", 0) == 0) tag_ = line.substr(4);
            if (line.rfind("PORT ", 0) == 0) port_ = line.substr(5);
        }
        ASSERT_FALSE(tag_.empty() || port_.empty());
    }

    void TearDown() override {
        if (host_) host_->stop();
    }

    // Runs the walk to its end; its exit status, and its printed lines in walkLines_.
    std::optional<int> runWalk() {
        ChildProcess walk(
            {VORNA_SESSION_WALK, VORNA_CORE_LIBRARY, "127.0.0.1", port_, tag_, "localhost"},
            ChildProcess::Options{{"HOME=" + folder_.str()},
                                  folder_.file("walk.out"),
                                  folder_.file("walk.err"),
                                  false});
        const std::optional<int> status = walk.waitFor(std::chrono::seconds(150));
        const std::string output = walk.output();
        std::printf("%s", output.c_str());  // the states the session passed
        walkLines_ = linesOf(output);
        return status;
    }

    TempFolder folder_{"vorna-session-e2e"};
    std::optional<ChildProcess> host_;
    std::string tag_;
    std::string port_;
    std::vector<std::string> walkLines_;
};

// The milestone: TLS signalling, the encrypted media connection, ACTIVE, one APDU on the
// control channel answered by the host, and the teardown by vorna_client_disconnect.
TEST_F(VornaSessionEndToEnd, ASessionBecomesActiveExchangesAnApduAndIsTornDown) {
    const std::optional<int> status = runWalk();
    ASSERT_TRUE(status.has_value()) << "the walk did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    for (const char* line :
         {"init 0", "state INIT: transition 1 to SIGNALING_CHANNEL",
          "state SIGNALING_CHANNEL: transition 3 into OPEN_VORNA",
          "state OPEN_VORNA: transition 10 into OPEN_MEDIA",
          "state OPEN_MEDIA: transition 5 into OPEN",
          "state OPEN.MEDIA_ACTIVATION: transition 34 into OPEN.ACTIVE", "state SESSION ACTIVE",
          "walk active", "connection CONNECTED cause 0", "fcc sent 00a4040005766f726e61",
          "fcc answer 00a4040005766f726e61", "connection UNCONNECTED cause 768", "exit"}) {
        EXPECT_TRUE(hasLine(walkLines_, line)) << line;
    }

    host_->stop();
    const std::vector<std::string> hostLines = linesOf(host_->output());
    for (const char* line :
         {"APDU INVITE", "APDU ACK", "media invite", "media invite_ok sent", "scp fcc user 5 open",
          "scp fcc user 5 apdu 00a4040005766f726e61", "bye received 768", "bye_ok sent"}) {
        EXPECT_TRUE(hasLine(hostLines, line)) << line;
    }
    EXPECT_TRUE(hasLineStarting(hostLines, "HELLO ok"));
}

}  // namespace
