// A whole session through the shipped core library against the loopback test host: the walk
// program (vorna_session_walk.cpp) loads libvorna_core by name and uses only its exports; this
// test starts the host, runs the walk against it and reads both sides' accounts.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "testing/e2e/loopback_host.h"
#include "testing/support/child_process.h"
#include "testing/support/temp_folder.h"

namespace {

using vorna::testing::ChildProcess;
using vorna::testing::e2eHasLine;
using vorna::testing::e2eHasLineStarting;
using vorna::testing::e2eLinesOf;
using vorna::testing::e2eRandom;
using vorna::testing::LoopbackTestHost;
using vorna::testing::TempFolder;

class VornaSessionEndToEnd : public ::testing::Test {
protected:
    void SetUp() override { host_.start(folder_, hostOptions()); }
    virtual std::vector<std::string> hostOptions() { return {}; }
    void TearDown() override { host_.stop(); }

    // Runs the walk to its end; its exit status, and its printed lines in walkLines_. With
    // `extra` connect text the walk reads the whole connect text from a file; `environment`
    // adds to the walk's environment.
    std::optional<int> runWalk(const std::string& extra = {},
                               std::vector<std::string> environment = {}) {
        std::vector<std::string> arguments{VORNA_SESSION_WALK, VORNA_CORE_LIBRARY, "127.0.0.1",
                                           host_.port(),       host_.tag(),        "localhost"};
        if (!extra.empty()) {
            const std::string text = "<target><ip-address>127.0.0.1</ip-address><port>" +
                                     host_.port() + "</port><sni>localhost</sni><connect-tag>" +
                                     host_.tag() + "</connect-tag></target>" + extra;
            arguments = {VORNA_SESSION_WALK, VORNA_CORE_LIBRARY, "--connect-file",
                         folder_.write("connect.xml", text).string()};
        }
        environment.push_back("HOME=" + folder_.str());
        ChildProcess walk(arguments, ChildProcess::Options{environment, folder_.file("walk.out"),
                                                           folder_.file("walk.err"), false});
        const std::optional<int> status = walk.waitFor(std::chrono::seconds(150));
        const std::string output = walk.output();
        std::printf("%s", output.c_str());  // the states the session passed
        walkLines_ = e2eLinesOf(output);
        return status;
    }

    TempFolder folder_{"vorna-session-e2e"};
    LoopbackTestHost host_;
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
          "walk active", "local address 127.0.0.1", "connection CONNECTED cause 0",
          "fcc sent 00a4040005766f726e61", "fcc answer 00a4040005766f726e61",
          "connection UNCONNECTED cause 768", "exit"}) {
        EXPECT_TRUE(e2eHasLine(walkLines_, line)) << line;
    }

    host_.stop();
    const std::vector<std::string> hostLines = host_.lines();
    for (const char* line :
         {"APDU INVITE", "APDU ACK", "media invite", "media invite_ok sent", "scp fcc user 5 open",
          "scp fcc user 5 apdu 00a4040005766f726e61", "bye received 768", "bye_ok sent"}) {
        EXPECT_TRUE(e2eHasLine(hostLines, line)) << line;
    }
    EXPECT_TRUE(e2eHasLineStarting(hostLines, "HELLO ok"));
}

// A host that names the SPI it wants in its VERSION stanza gets it in the offer, and the
// media must then carry that SPI: the host drops datagrams under any other.
class VornaSessionWithHostSpi : public VornaSessionEndToEnd {
protected:
    std::vector<std::string> hostOptions() override {
        return {"--version-spi", std::to_string(spi_)};
    }

    // The offer's SPI record as the host prints it: type, length and the value in hex.
    std::string offeredSpiRecord() const {
        char hex[9];
        std::snprintf(hex, sizeof hex, "%08x", spi_);
        return std::string("[\"2spi\", 4, \"") + hex + "\"]";
    }

    const uint32_t spi_ = e2eRandom();
};

TEST_F(VornaSessionWithHostSpi, TheMediaCarriesTheSpiTheHostAskedFor) {
    const std::optional<int> status = runWalk();
    ASSERT_TRUE(status.has_value()) << "the walk did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    for (const char* line : {"walk active", "fcc answer 00a4040005766f726e61", "exit"}) {
        EXPECT_TRUE(e2eHasLine(walkLines_, line)) << line;
    }
    host_.stop();
    const std::vector<std::string> hostLines = host_.lines();
    EXPECT_TRUE(e2eHasLine(hostLines, "media invite_ok sent"));
    EXPECT_FALSE(e2eHasLineStarting(hostLines, "media dropped spi"));
    // The host takes the SPI to expect from the offer, so the media alone cannot tell whether
    // the client heeded the host's wish: the offer must name it.
    bool offered = false;
    for (const std::string& line : hostLines) {
        if (line.rfind("OFFER ", 0) == 0) offered = line.find(offeredSpiRecord()) != line.npos;
    }
    EXPECT_TRUE(offered) << "the offer carries " << offeredSpiRecord();
}

// A brokered session's key wraps the media key in the offer and unwraps the host's key in
// the answer: a session the broker gave a key to reaches ACTIVE with wrapped keys both ways.
class VornaSessionWithBrokerKey : public VornaSessionEndToEnd {
protected:
    static constexpr const char* kKeyHex =
        "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
    static constexpr const char* kKeyBase64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
    std::vector<std::string> hostOptions() override {
        return {"--broker-key", kKeyHex, "--answer-wrap"};
    }
};

TEST_F(VornaSessionWithBrokerKey, TheMediaKeysTravelWrappedByTheBrokersKey) {
    const std::optional<int> status =
        runWalk(std::string("<broker-session-key>") + kKeyBase64 + "</broker-session-key>");
    ASSERT_TRUE(status.has_value()) << "the walk did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    for (const char* line : {"walk active", "fcc answer 00a4040005766f726e61", "exit"}) {
        EXPECT_TRUE(e2eHasLine(walkLines_, line)) << line;
    }
    host_.stop();
    bool wrapped_offer = false;
    for (const std::string& line : host_.lines()) {
        if (line.rfind("OFFER ", 0) == 0) wrapped_offer = line.find("[\"2key\", 64,") != line.npos;
    }
    EXPECT_TRUE(wrapped_offer) << "the offer's key is the 64-byte wrapped form";
}

// The library's exit while the session is up and the host still sends on the control
// channel: the exit ends the session itself and the library stops while APDUs are still
// arriving, without stopping the process.
class VornaSessionExitWhileSending : public VornaSessionEndToEnd {
protected:
    static constexpr int kApdus = 8;
    std::vector<std::string> hostOptions() override {
        const std::string apdu(2 * 4000, 'c');  // the largest control-channel APDU, in hex
        std::vector<std::string> options;
        for (int i = 0; i < kApdus; ++i) {
            options.push_back("--on");
            options.push_back("scp fcc user 5 apdu=send fcc 5 " + apdu);
        }
        return options;
    }
    std::string walkLog() const {
        std::ifstream in(folder_.file("walk.err"));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(VornaSessionExitWhileSending, TheExitEndsTheSessionAndStopsCleanly) {
    const std::optional<int> status = runWalk({}, {"VORNA_WALK_EXIT_ACTIVE=1"});
    ASSERT_TRUE(status.has_value()) << "the walk did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    for (const char* line : {"walk active", "fcc answer 00a4040005766f726e61", "exit"}) {
        EXPECT_TRUE(e2eHasLine(walkLines_, line)) << line;
    }
    EXPECT_NE(walkLog().find("exiting without disconnecting"), std::string::npos);
    host_.stop();
    EXPECT_TRUE(e2eHasLine(host_.lines(), "scp fcc user 5 sent 4000"));
}

}  // namespace
