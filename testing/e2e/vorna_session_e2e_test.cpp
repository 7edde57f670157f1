// A whole session through the shipped core library against the loopback test host: the walk
// program (vorna_session_walk.cpp) loads libvorna_core by name and uses only its exports; this
// test starts the host, runs the walk against it and reads both sides' accounts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "testing/e2e/loopback_host.h"
#include "testing/e2e/session_walk_fixture.h"
#include "testing/support/built_file.h"
#include "testing/support/child_process.h"
#include "testing/support/loopback.h"
#include "testing/support/open_descriptors.h"
#include "testing/support/private_home.h"
#include "testing/support/temp_folder.h"

namespace {

using vorna::testing::addPrivateHome;
using vorna::testing::builtFile;
using vorna::testing::ChildProcess;
using vorna::testing::e2eHasLine;
using vorna::testing::e2eHasLineStarting;
using vorna::testing::e2eLinesOf;
using vorna::testing::e2eRandom;
using vorna::testing::eventually;
using vorna::testing::LoopbackTestHost;
using vorna::testing::TempFolder;
using vorna::testing::VornaSessionEndToEnd;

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

// An application's status display polls the figure exports on a thread of its own while its UI
// thread connects, exchanges and disconnects: the session runs as it does alone.
// An application may hold more than a thousand descriptors before the library opens its
// first: every socket, timer and pipe of the session then has a number above 1024, past what
// a select() set or a table indexed by descriptor could hold.
TEST_F(VornaSessionEndToEnd, ASessionWhoseDescriptorsAreNumberedAbove1024) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 2048) {
        GTEST_SKIP() << "the hard descriptor limit is " << limit.rlim_max;
    }
    launcher_ = {"/bin/bash", "-c",
                 "ulimit -S -n 2048 && for i in {1..1500}; do exec {fd}</dev/null; done && "
                 "exec \"$0\" \"$@\""};
    const std::optional<int> status = runWalk();
    ASSERT_TRUE(status.has_value()) << "the walk did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    for (const char* line : {"state SESSION ACTIVE", "fcc answer 00a4040005766f726e61",
                             "connection UNCONNECTED cause 768", "exit"}) {
        EXPECT_TRUE(e2eHasLine(walkLines_, line)) << line;
    }
}

TEST_F(VornaSessionEndToEnd, FigureExportsPolledFromAnotherThreadLeaveTheSessionAsItWas) {
    const std::optional<int> status = runWalk({}, {"VORNA_WALK_POLL=1"});
    ASSERT_TRUE(status.has_value()) << "the walk did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    for (const char* line :
         {"init 0", "walk active", "connection CONNECTED cause 0",
          "fcc answer 00a4040005766f726e61", "connection UNCONNECTED cause 768", "exit"}) {
        EXPECT_TRUE(e2eHasLine(walkLines_, line)) << line;
    }
    EXPECT_TRUE(e2eHasLineStarting(walkLines_, "poll ")) << "the poller did not run";
    EXPECT_FALSE(e2eHasLine(walkLines_, "poll 0")) << "the poller made no call";
}

// Each point at which a connect can fail, and the one cause the application is told for it:
// the host's refusals and the signalling's own failures by their codes, a host that cannot be
// reached or gives the connection up by the secure channel's (1027), a name that does not
// resolve and a host that goes away once it has accepted with none.
class VornaSessionFailurePoints : public VornaSessionEndToEnd {
protected:
    void SetUp() override {}
    void TearDown() override {}

    // Runs the walk against `address` and `port` with `tag`; its lines in walkLines_.
    std::optional<int> walkTo(const std::string& address, const std::string& port,
                              const std::string& tag, std::vector<std::string> environment = {}) {
        std::filesystem::remove(folder_.file("walk.out"));  // this walk's account only
        addPrivateHome(environment, folder_.path());
        ChildProcess walk(
            {builtFile(VORNA_SESSION_WALK), builtFile(VORNA_CORE_LIBRARY), address, port, tag,
             "localhost"},
            ChildProcess::Options{
                environment, folder_.file("walk.out"), folder_.file("walk.err"), false, {}});
        const std::optional<int> status = walk.waitFor(std::chrono::seconds(150));
        walkLines_ = e2eLinesOf(walk.output());
        return status;
    }

    // The walk ended without a session, told of its end once, with `cause`.
    void expectEndedWith(const std::optional<int>& status, uint32_t cause) {
        expectReports(status, {"connection UNCONNECTED cause " + std::to_string(cause)});
        EXPECT_TRUE(e2eHasLine(walkLines_, "walk ended"));
    }

    // The walk failed, and the connection reports it got were `wanted`, in order.
    void expectReports(const std::optional<int>& status, const std::vector<std::string>& wanted) {
        ASSERT_TRUE(status.has_value()) << "the walk did not end";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
        std::vector<std::string> reports;
        for (const std::string& line : walkLines_)
            if (line.rfind("connection ", 0) == 0) reports.push_back(line);
        EXPECT_EQ(reports, wanted);
    }
};

TEST_F(VornaSessionFailurePoints, EachRefusalOfTheHostReachesTheApplicationWithItsCause) {
    struct Row {
        const char* point;
        std::vector<std::string> hostOptions;
        uint32_t cause;
    };
    const std::vector<Row> rows{
        {"the host answers the HELLO with FAIL", {"--hello-reply", "fail"}, 1036},
        {"the host's VERSION is signed for another tag", {"--version-tag", "another"}, 1035},
        {"the host answers the HELLO with no stanza", {"--hello-reply", "answer"}, 1032},
        {"an untrusted host answers the REJECT with VERSION",
         {"--mode", "untrusted", "--reject-reply", "version"},
         1032},
        {"an untrusted host answers every REJECT with REJECTED", {"--mode", "untrusted"}, 1037},
        {"the host answers the INVITE with NOT_ACCEPTABLE",
         {"--invite-reply", "not-acceptable"},
         1045},
        {"the host's INVITE_OK cannot be read", {"--answer-extra", "00"}, 1044},
        {"the host closes once it has accepted, before the BYE_OK", {"--bye-reply", "close"}, 0},
        // A refusal is often the host's last word before it closes.
        {"the host answers the HELLO with FAIL and closes",
         {"--hello-reply", "fail", "--after-refusal", "close"},
         1036},
        {"the host answers the HELLO with FAIL and resets the connection",
         {"--hello-reply", "fail", "--after-refusal", "reset"},
         1036},
        {"the host answers the INVITE with NOT_ACCEPTABLE and closes",
         {"--invite-reply", "not-acceptable", "--after-refusal", "close"},
         1045},
        {"the host answers the INVITE with NOT_ACCEPTABLE and shuts its writing side",
         {"--invite-reply", "not-acceptable", "--after-refusal", "half"},
         1045},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.point);
        TempFolder hostFolder("vorna-session-e2e-host");
        LoopbackTestHost host;
        ASSERT_NO_FATAL_FAILURE(host.start(hostFolder, row.hostOptions));
        const std::optional<int> status = walkTo("127.0.0.1", host.port(), host.tag());
        host.stop();
        expectEndedWith(status, row.cause);
    }
}

// A host that ends an active session with a BYE of its own: its cause reaches the
// application unchanged. The walk waits for a reconnection, so that it does not disconnect
// first.
TEST_F(VornaSessionFailurePoints, AHostThatEndsTheSessionReachesTheApplicationWithItsCause) {
    for (const uint32_t cause : {258u, 259u, 512u, 1280u}) {
        SCOPED_TRACE(cause);
        TempFolder hostFolder("vorna-session-e2e-host");
        LoopbackTestHost host;
        ASSERT_NO_FATAL_FAILURE(
            host.start(hostFolder, {"--on", "scp fcc user 5 sent=bye " + std::to_string(cause)}));
        const std::optional<int> status =
            walkTo("127.0.0.1", host.port(), host.tag(), {"VORNA_WALK_RESUME=cancel"});
        host.stop();
        expectReports(status, {"connection CONNECTED cause 0",
                               "connection UNCONNECTED cause " + std::to_string(cause)});
        EXPECT_TRUE(e2eHasLine(walkLines_, "walk not reconnecting"));
        EXPECT_TRUE(e2eHasLine(host.lines(), "bye sent " + std::to_string(cause)));
    }
}

TEST_F(VornaSessionFailurePoints, AHostThatCannotBeReachedReachesTheApplicationWithItsCause) {
    TempFolder hostFolder("vorna-session-e2e-host");
    LoopbackTestHost host;  // for a tag the library accepts
    ASSERT_NO_FATAL_FAILURE(host.start(hostFolder));
    host.stop();
    // Held shut for the walk: a port that was merely free may be taken meanwhile by a server of
    // a test running beside this one, and the walk would meet that server.
    const vorna::testing::ClosedLoopbackPort refusing;
    struct Row {
        const char* point;
        std::string address;
        std::string port;
        uint32_t cause;
    };
    const std::vector<Row> rows{
        {"nothing listens at the host's port", "127.0.0.1", std::to_string(refusing.port()), 1027},
        {"the host's name does not resolve", "no-such-host.invalid", "4172", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.point);
        expectEndedWith(walkTo(row.address, row.port, host.tag()), row.cause);
    }
}

// The same session with a host on the IPv6 loopback. Its media socket is opened before the
// signalling reaches the host, from the local address stored then (the default 0.0.0.0 when
// this machine's name has IPv4 addresses only): it must still be of the host's family, or no
// datagram reaches the host and the session never opens. The offer names the address the
// signalling went out from.
class VornaSessionOverIpv6 : public VornaSessionEndToEnd {
protected:
    std::vector<std::string> hostOptions() override { return {"--address", "::1"}; }
    std::string hostAddress() const override { return "::1"; }
};

TEST_F(VornaSessionOverIpv6, ASessionWithAnIpv6HostBecomesActiveExchangesAnApduAndIsTornDown) {
    const std::optional<int> status = runWalk();
    ASSERT_TRUE(status.has_value()) << "the walk did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    for (const char* line :
         {"init 0", "state OPEN_VORNA: transition 10 into OPEN_MEDIA", "state SESSION ACTIVE",
          "walk active", "local address ::1", "connection CONNECTED cause 0",
          "fcc answer 00a4040005766f726e61", "connection UNCONNECTED cause 768", "exit"}) {
        EXPECT_TRUE(e2eHasLine(walkLines_, line)) << line;
    }

    host_.stop();
    const std::vector<std::string> hostLines = host_.lines();
    for (const char* line :
         {"media invite", "media invite_ok sent", "scp fcc user 5 apdu 00a4040005766f726e61",
          "bye received 768", "bye_ok sent"}) {
        EXPECT_TRUE(e2eHasLine(hostLines, line)) << line;
    }
    bool offered = false;
    for (const std::string& line : hostLines) {
        if (line.rfind("OFFER ", 0) == 0)
            offered = line.find("[\"cipa\", 3, \"3a3a31\"]") != line.npos;
    }
    EXPECT_TRUE(offered) << "the offer's connection address is ::1";
}

// A local address pair in the library's settings (the dual mode) binds a media socket of each
// family: the media to an IPv6 host goes over the IPv6 one.
TEST_F(VornaSessionOverIpv6, AConfiguredAddressPairCarriesTheMediaOverTheHostsFamily) {
    const std::filesystem::path settings = folder_.file("data") / "Quillmar";
    std::filesystem::create_directories(settings);
    std::ofstream(settings / "vorna_client_settings.txt") << "vorna.ip_address = 127.0.0.1,::1\n";
    const std::optional<int> status =
        runWalk({}, {"XDG_DATA_HOME=" + folder_.file("data").string()});
    ASSERT_TRUE(status.has_value()) << "the walk did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    for (const char* line : {"walk active", "fcc answer 00a4040005766f726e61", "exit"}) {
        EXPECT_TRUE(e2eHasLine(walkLines_, line)) << line;
    }
    std::ifstream in(folder_.file("walk.err"));
    const std::string logged(std::istreambuf_iterator<char>(in), {});
    EXPECT_NE(logged.find("dual ip mode, ipv4:'127.0.0.1' and ipv6:'::1'"), std::string::npos)
        << "the session ran in the dual mode";
    host_.stop();
    EXPECT_TRUE(e2eHasLine(host_.lines(), "media invite_ok sent"));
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

// The media stops in the middle of a session whose host keeps it through a loss: the client
// notices the loss (the library's settings shorten its ping time-out to 5 s), reports
// RECONNECTING and resumes the session with the subsession tag of the host's answer, or ends
// it as the application or the resume window decides. The host stops sending once it has
// answered the walk's APDU.
class VornaSessionResume : public VornaSessionEndToEnd {
protected:
    std::vector<std::string> hostOptions() override {
        std::vector<std::string> options{"--on", "scp fcc user 5 sent=mute on", "--control-port",
                                         "0"};
        options.insert(options.end(), extraHostOptions_.begin(), extraHostOptions_.end());
        return options;
    }

    // The walk's environment: the resume step and the library's settings.
    std::vector<std::string> walkEnvironment(const std::string& mode) {
        const std::filesystem::path settings = folder_.file("data") / "Quillmar";
        std::filesystem::create_directories(settings);
        std::ofstream(settings / "vorna_client_settings.txt") << "vorna.session_timeout = 5\n";
        return {"VORNA_WALK_RESUME=" + mode, "XDG_DATA_HOME=" + folder_.file("data").string()};
    }

    // The subsession tag records of the client's offers, in order.
    std::vector<std::string> offeredSubsessionTags() {
        const std::string record = "[\"stag\", 32, \"";  // the hex value follows
        std::vector<std::string> tags;
        for (const std::string& line : host_.lines()) {
            if (line.rfind("OFFER ", 0) != 0) continue;
            const size_t at = line.find(record);
            tags.push_back(at == line.npos ? "" : line.substr(at + record.size(), 64));
        }
        return tags;
    }

    std::vector<std::string> extraHostOptions_;
};

TEST_F(VornaSessionResume, TheSessionResumesWithTheHostsSubsessionTagOnceTheMediaComesBack) {
    const std::optional<int> status =
        runWalk({}, walkEnvironment("await"), [this](ChildProcess& walk) {
            // The host sends again once the client is reconnecting, before its first attempt.
            ASSERT_TRUE(eventually(
                [&] { return walk.output().find("walk reconnecting\n") != std::string::npos; },
                std::chrono::seconds(60), std::chrono::milliseconds(20)));
            EXPECT_TRUE(host_.command("mute off"));
        });
    ASSERT_TRUE(status.has_value()) << "the walk did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    for (const char* line :
         {"walk active", "connection RECONNECTING cause 0", "walk reconnecting",
          "connection CONNECTED cause 0", "walk resumed", "connection UNCONNECTED cause 768"}) {
        EXPECT_TRUE(e2eHasLine(walkLines_, line)) << line;
    }
    EXPECT_EQ(std::count(walkLines_.begin(), walkLines_.end(), "fcc answer 00a4040005766f726e61"),
              2);  // the control channel works again in the resumed session

    host_.stop();
    // The first offer has no tag of the host's yet; every resume attempt hands back the
    // answer's (a slow machine may make an attempt before the host sends again).
    const std::vector<std::string> tags = offeredSubsessionTags();
    ASSERT_GE(tags.size(), 2u);
    EXPECT_EQ(tags[0], std::string(64, '0'));
    for (size_t i = 1; i < tags.size(); ++i) {
        EXPECT_EQ(tags[i], "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f")
            << "offer " << i;
    }
}

TEST_F(VornaSessionResume, CancellingTheReconnectionEndsTheSessionWithTheUsersCause) {
    const std::optional<int> status = runWalk({}, walkEnvironment("cancel"));
    ASSERT_TRUE(status.has_value()) << "the walk did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    for (const char* line : {"walk active", "connection RECONNECTING cause 0", "walk reconnecting",
                             "connection UNCONNECTED cause 1265", "walk cancelled", "exit"}) {
        EXPECT_TRUE(e2eHasLine(walkLines_, line)) << line;
    }
    // Nothing says CONNECTED once the session is reconnecting.
    const auto reconnecting =
        std::find(walkLines_.begin(), walkLines_.end(), "connection RECONNECTING cause 0");
    EXPECT_EQ(std::find(reconnecting, walkLines_.end(), "connection CONNECTED cause 0"),
              walkLines_.end());
}

// The library's exit while the session is reconnecting ends it without a disconnect of its
// own (there is no session up to disconnect) and stops cleanly.
TEST_F(VornaSessionResume, TheExitWhileReconnectingStopsCleanly) {
    const std::optional<int> status = runWalk({}, walkEnvironment("exit"));
    ASSERT_TRUE(status.has_value()) << "the walk did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    for (const char* line : {"walk active", "walk reconnecting", "exit"}) {
        EXPECT_TRUE(e2eHasLine(walkLines_, line)) << line;
    }
    std::ifstream log(folder_.file("walk.err"));
    const std::string text(std::istreambuf_iterator<char>(log), {});
    EXPECT_EQ(text.find("exiting without disconnecting"), std::string::npos);
}

// An application may end its process while the session reconnects, never calling the exit:
// the process keeps its exit code. Freed blocks are filled in a sanitized build.
TEST_F(VornaSessionResume, AnApplicationEndingWhileReconnectingKeepsItsExitCode) {
    std::vector<std::string> environment = walkEnvironment("leave");
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    environment.push_back(std::string("ASAN_OPTIONS=") + (sanitizer ? sanitizer : "") +
                          ":max_free_fill_size=4096:free_fill_byte=190");
    const std::optional<int> status = runWalk({}, environment);
    ASSERT_TRUE(status.has_value()) << "the walk did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_TRUE(e2eHasLine(walkLines_, "walk leaving"));
}

// A host that keeps the session for 12 s only (its answer's retry time-out, given twice: the
// later one counts), and stays silent: the attempts fail until the window has run out.
class VornaSessionResumeWindow : public VornaSessionResume {
protected:
    void SetUp() override {
        extraHostOptions_ = {"--answer-extra", "70737270000000040000000c"};  // "psrp" 12
        VornaSessionResume::SetUp();
    }
};

TEST_F(VornaSessionResumeWindow, ASilentHostEndsTheSessionWhenTheResumeWindowRunsOut) {
    const std::optional<int> status = runWalk({}, walkEnvironment("await"));
    ASSERT_TRUE(status.has_value()) << "the walk did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
    for (const char* line : {"walk active", "walk reconnecting",
                             "connection UNCONNECTED cause 1266", "walk not resumed", "exit"}) {
        EXPECT_TRUE(e2eHasLine(walkLines_, line)) << line;
    }
}

// A program the application starts while its session is active gets none of the library's
// descriptors (the signalling connection, the media sockets, its log and wake-up descriptors):
// the walk holds only what it was started with.
TEST_F(VornaSessionEndToEnd, AProgramStartedDuringASessionGetsNoneOfTheLibrarysDescriptors) {
    std::vector<int> handedToTheWalk = vorna::testing::inheritableDescriptorsOf("self");
    handedToTheWalk.insert(handedToTheWalk.end(), {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO});
    std::string leaked;  // "<fd> <what it is>" for each one the library left inheritable
    const std::optional<int> status = runWalk(
        {}, {"VORNA_WALK_HOLD=SESSION ACTIVE", "VORNA_WALK_STOP=wait"}, [&](ChildProcess& walk) {
            ASSERT_TRUE(walk.waitForOutput("walk holding\n", std::chrono::seconds(60)));
            const std::string pid = std::to_string(walk.pid());
            for (const int fd : vorna::testing::inheritableDescriptorsOf(pid)) {
                if (std::find(handedToTheWalk.begin(), handedToTheWalk.end(), fd) !=
                    handedToTheWalk.end()) {
                    continue;
                }
                std::error_code unread;
                leaked += std::to_string(fd) + " " +
                          std::filesystem::read_symlink(
                              "/proc/" + pid + "/fd/" + std::to_string(fd), unread)
                              .string() +
                          "\n";
            }
            walk.signal(SIGKILL);  // seen what it holds: how it ends is not the test
        });
    ASSERT_TRUE(status.has_value()) << "the walk did not end";
    EXPECT_TRUE(e2eHasLine(walkLines_, "walk held")) << "the session never became active";
    EXPECT_EQ(leaked, "");
}

// An application may end with its session still up, never calling the exit: the library stops
// the session as the process ends, and the process keeps the exit code it chose.
TEST_F(VornaSessionEndToEnd, AnApplicationEndingWithItsSessionActiveKeepsItsExitCode) {
    const std::optional<int> status =
        runWalk({}, {"VORNA_WALK_HOLD=SESSION ACTIVE", "VORNA_WALK_STOP=leave"});
    ASSERT_TRUE(status.has_value()) << "the walk did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_TRUE(e2eHasLine(walkLines_, "walk leaving"));
}

// A stop in each state the host can hold the session in: the library's exit while it is held,
// a disconnect of an active session, or the host going away (its process ended, or a silent
// listener closed) while it is held. Each way the round ends once: at most one UNCONNECTED
// report for an exit, exactly one for a disconnect or a host that went away, and a second round in
// the same process holds (or fails) the same way and gives back what the first gave back.
struct StopCase {
    const char* name;
    std::vector<std::string> hostOptions;
    const char* hold;             // the library's log line that says the session is held
    const char* stop;             // "exit", or "wait" for the host to go away
    bool silentListener = false;  // the client connects to a listener that never answers
    bool heldAgain = true;  // an exit or disconnect leaves the host to hold the next round too
};

void PrintTo(const StopCase& c, std::ostream* out) {
    *out << c.name;
}

class VornaSessionStops : public VornaSessionEndToEnd,
                          public ::testing::WithParamInterface<StopCase> {
protected:
    void SetUp() override {
        VornaSessionEndToEnd::SetUp();
        if (!GetParam().silentListener) return;
        listener_ = vorna::testing::listen_loopback(8, &silentPort_);
        // The walk must not inherit it: a copy there would keep it listening after the close.
        fcntl(listener_, F_SETFD, FD_CLOEXEC);
    }
    void TearDown() override {
        closeListener();
        VornaSessionEndToEnd::TearDown();
    }
    std::vector<std::string> hostOptions() override { return GetParam().hostOptions; }
    std::string hostPort() const override {
        return GetParam().silentListener ? std::to_string(silentPort_) : host_.port();
    }
    // Closing a listener resets the connections it never accepted.
    void closeListener() {
        if (listener_ >= 0) close(listener_);
        listener_ = -1;
    }
    // What follows "finals " or "resources " in one round's lines.
    std::string roundValue(int round, const std::string& label) const {
        const std::string start = "round " + std::to_string(round);
        auto line = std::find(walkLines_.begin(), walkLines_.end(), start);
        for (; line != walkLines_.end(); ++line) {
            if (line->rfind(label, 0) == 0) return line->substr(label.size());
            if (line->rfind("round ", 0) == 0 && *line != start) break;
        }
        return "none";
    }

    int listener_ = -1;
    uint16_t silentPort_ = 0;
};

TEST_P(VornaSessionStops, EndOnceAndGiveBackWhatTheyTook) {
    const StopCase& c = GetParam();
    const bool waits = std::string(c.stop) == "wait";
    const bool disconnects = std::string(c.stop) == "disconnect";
    const std::optional<int> status =
        runWalk({},
                {"VORNA_WALK_ROUNDS=2", std::string("VORNA_WALK_HOLD=") + c.hold,
                 std::string("VORNA_WALK_STOP=") + c.stop},
                [&](ChildProcess& walk) {
                    if (!waits) return;
                    ASSERT_TRUE(walk.waitForOutput("walk holding\n", std::chrono::seconds(60)));
                    if (c.silentListener) {
                        closeListener();
                    } else {
                        host_.stop();
                    }
                });
    ASSERT_TRUE(status.has_value()) << "the walk did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_EQ(roundValue(1, "walk "), "held");
    for (int round = 1; round <= 2; ++round) {
        EXPECT_TRUE(e2eHasLine(walkLines_, "exit")) << round;
        const std::string finals = roundValue(round, "finals ");
        if (waits || disconnects) {
            EXPECT_EQ(finals, "1") << "round " << round;
        } else {
            EXPECT_TRUE(finals == "0" || finals == "1") << "round " << round << ": " << finals;
        }
    }
    // An exit or disconnect of a held session holds the second one there again.
    if (!waits && c.heldAgain) {
        EXPECT_EQ(roundValue(2, "walk "), "held");
    }
    const std::string resources = roundValue(1, "resources ");
    EXPECT_EQ(resources.find("-1"), std::string::npos) << resources;
    EXPECT_NE(resources, "none");
    EXPECT_EQ(roundValue(2, "resources "), resources);
}

// An application may end its process in any held state without the library's exit: the
// library's end-of-process stop ends the session there, and the process keeps its exit code.
// In a sanitized build freed blocks are filled, so that a call through a static already gone
// crashes rather than finding its old contents.
TEST_P(VornaSessionStops, AnApplicationEndingWhileHeldKeepsItsExitCode) {
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    const std::string filled = std::string("ASAN_OPTIONS=") + (sanitizer ? sanitizer : "") +
                               ":max_free_fill_size=4096:free_fill_byte=190";
    const std::optional<int> status = runWalk(
        {}, {std::string("VORNA_WALK_HOLD=") + GetParam().hold, "VORNA_WALK_STOP=leave", filled});
    ASSERT_TRUE(status.has_value()) << "the walk did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_TRUE(e2eHasLine(walkLines_, "walk leaving"));
}

const StopCase kStopCases[] = {
    {"tls_handshake_exit", {}, "Opening SSL connection to", "exit", true},
    {"tls_handshake_listener_closed", {}, "Opening SSL connection to", "wait", true},
    {"hello_exit", {"--hello-reply", "none"}, "Sent VORNA_HELLO to peer", "exit"},
    {"hello_host_gone", {"--hello-reply", "none"}, "Sent VORNA_HELLO to peer", "wait"},
    {"invite_exit", {"--invite-reply", "none"}, "Sending INVITE APDU to peer", "exit"},
    {"invite_host_gone", {"--invite-reply", "none"}, "Sending INVITE APDU to peer", "wait"},
    // Signalling waits for the answer to its goodbye while the media opens.
    {"signalling_bye_exit", {"--bye-reply", "none"}, "transition into neg_complete", "exit"},
    {"signalling_bye_host_gone", {"--bye-reply", "none"}, "transition into neg_complete", "wait"},
    {"media_invite_exit", {"--on", "media ready=mute on"}, "Sent invite packet to peer", "exit"},
    {"media_invite_host_gone",
     {"--on", "media ready=mute on"},
     "Sent invite packet to peer",
     "wait"},
    {"active_exit", {}, "SESSION ACTIVE", "exit"},
    {"active_disconnect", {}, "SESSION ACTIVE", "disconnect"},
    // The host stays mute: the second round fails at its media invite.
    {"active_disconnect_bye_unanswered",
     {"--on", "media peer_notify sent=mute on"},
     "SESSION ACTIVE",
     "disconnect",
     false,
     false},
};

INSTANTIATE_TEST_SUITE_P(Session, VornaSessionStops, ::testing::ValuesIn(kStopCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
