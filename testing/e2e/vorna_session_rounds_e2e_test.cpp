// Sessions one after the other in one process, through the shipped core library against the
// loopback test host: rounds of init, session and exit (with the library loaded anew or not),
// and sessions after one another in one init, after a failed connect and with another host.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "testing/e2e/loopback_host.h"
#include "testing/e2e/session_walk_fixture.h"
#include "testing/support/loopback.h"
#include "testing/support/temp_folder.h"

namespace {

using vorna::testing::e2eHasLine;
using vorna::testing::LoopbackTestHost;
using vorna::testing::TempFolder;
using vorna::testing::VornaSessionEndToEnd;

// An application that signs out and in again: init, a whole session and exit, twice in one
// process. The second round must go as the first did, from the same figures after its init
// (nothing of the first session's statistics or information left), and its session must be
// a new one: no subsession tag of the first host's answer, a media key of its own.
class VornaSessionTwoRounds : public VornaSessionEndToEnd {
protected:
    // The walk's lines of one round, "round <n>" excluded.
    std::vector<std::string> roundLines(int round) const {
        const std::string start = "round " + std::to_string(round);
        const std::string next = "round " + std::to_string(round + 1);
        auto begin = std::find(walkLines_.begin(), walkLines_.end(), start);
        if (begin == walkLines_.end()) return {};
        auto end = std::find(begin, walkLines_.end(), next);
        return std::vector<std::string>(begin + 1, end);
    }

    static bool isTransition(const std::string& line) { return line.rfind("state ", 0) == 0; }
    static bool isConnectionReport(const std::string& line) {
        return line.rfind("connection ", 0) == 0;
    }
    static std::vector<std::string> walkSteps(std::vector<std::string> lines) {
        lines.erase(std::remove_if(lines.begin(), lines.end(),
                                   [](const std::string& line) {
                                       return isTransition(line) || isConnectionReport(line);
                                   }),
                    lines.end());
        return lines;
    }
    static std::vector<std::string> connectionReports(const std::vector<std::string>& lines) {
        std::vector<std::string> found;
        std::copy_if(lines.begin(), lines.end(), std::back_inserter(found), isConnectionReport);
        return found;
    }
    static std::vector<std::string> transitions(const std::vector<std::string>& lines) {
        std::vector<std::string> found;
        std::copy_if(lines.begin(), lines.end(), std::back_inserter(found), isTransition);
        std::sort(found.begin(), found.end());
        return found;
    }

    // The hexadecimal value of one record of each offer the host (null: the test's host) saw,
    // in order.
    std::vector<std::string> offeredRecords(const std::string& type,
                                            LoopbackTestHost* host = nullptr) {
        std::vector<std::string> values;
        for (const std::string& line : (host != nullptr ? *host : host_).lines()) {
            if (line.rfind("OFFER ", 0) != 0) continue;
            const size_t at = line.find("[\"" + type + "\", ");
            const size_t open = at == line.npos ? line.npos : line.find('"', at + type.size() + 4);
            const size_t close = open == line.npos ? line.npos : line.find('"', open + 1);
            values.push_back(close == line.npos ? "" : line.substr(open + 1, close - open - 1));
        }
        return values;
    }
};

TEST_F(VornaSessionTwoRounds, ASecondInitRunsTheSameSessionWithNothingOfTheFirst) {
    const std::optional<int> status = runWalk({}, {"VORNA_WALK_ROUNDS=2"});
    ASSERT_TRUE(status.has_value()) << "the walk did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    const std::vector<std::string> first = roundLines(1);
    const std::vector<std::string> second = roundLines(2);
    for (const char* line :
         {"init 0", "state SESSION ACTIVE", "walk active", "fcc answer 00a4040005766f726e61",
          "connection CONNECTED cause 0", "connection UNCONNECTED cause 768", "exit"}) {
        EXPECT_TRUE(e2eHasLine(first, line)) << line;
        EXPECT_TRUE(e2eHasLine(second, line)) << line;
    }
    // The same events: the figures after init and the walk's steps in the same order, the
    // connection reports in the same order, the same transitions. The reports come on the
    // library's thread and the session's and the management system's machines run on threads
    // of their own, so their lines may interleave with the walk's either way.
    EXPECT_EQ(walkSteps(first), walkSteps(second));
    EXPECT_EQ(connectionReports(first), connectionReports(second));
    EXPECT_EQ(transitions(first), transitions(second));

    host_.stop();
    const std::vector<std::string> tags = offeredRecords("stag");
    ASSERT_EQ(tags.size(), 2u);
    EXPECT_EQ(tags[0], std::string(64, '0'));
    EXPECT_EQ(tags[1], std::string(64, '0')) << "the second session is no resume of the first";
    const std::vector<std::string> keys = offeredRecords("2key");
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_FALSE(keys[0].empty());
    EXPECT_NE(keys[0], keys[1]) << "each session has a media key of its own";
    const std::vector<std::string> hostLines = host_.lines();
    EXPECT_EQ(std::count(hostLines.begin(), hostLines.end(), "bye_ok sent"), 2);
}

// An application that signs out and in again many times must not pile up what the library
// takes: once each exit has returned, the process holds the descriptors and threads it held
// after the first round's exit (a socket, timer or thread a session leaves behind would add
// one a round).
TEST_F(VornaSessionTwoRounds, EachExitGivesBackTheDescriptorsAndThreadsOfItsRound) {
    constexpr int kRounds = 4;
    const std::optional<int> status = runWalk({}, {"VORNA_WALK_ROUNDS=" + std::to_string(kRounds)});
    ASSERT_TRUE(status.has_value()) << "the walk did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    std::vector<std::string> resources;
    for (int round = 1; round <= kRounds; ++round) {
        const std::vector<std::string> lines = roundLines(round);
        const auto found = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.rfind("resources ", 0) == 0;
        });
        ASSERT_NE(found, lines.end()) << "round " << round;
        resources.push_back(*found);
    }
    EXPECT_EQ(resources.front().find("-1"), std::string::npos) << resources.front();
    for (int round = 2; round <= kRounds; ++round) {
        EXPECT_EQ(resources[round - 1], resources.front()) << "round " << round;
    }
}

// An application that loads the library only while it needs it: each round loads it, runs a
// whole session, exits and unloads it. The second load must run the session as the first did,
// and each unload must take the library out of the process and leave no thread, descriptor,
// timer or signal handler that was not there before the first load.
TEST_F(VornaSessionTwoRounds, ASessionAfterAnUnloadAndALoadGoesAsTheFirstAndLeavesNothing) {
    const std::optional<int> status = runWalk({}, {"VORNA_WALK_ROUNDS=2", "VORNA_WALK_RELOAD=1"});
    ASSERT_TRUE(status.has_value()) << "the walk did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    const std::vector<std::string> first = roundLines(1);
    const std::vector<std::string> second = roundLines(2);
    for (const std::vector<std::string>& round : {first, second}) {
        for (const char* line :
             {"init 0", "walk active", "fcc answer 00a4040005766f726e61",
              "connection UNCONNECTED cause 768", "exit", "unloaded yes", "left behind none"}) {
            EXPECT_TRUE(e2eHasLine(round, line)) << line;
        }
        for (const std::string& line : round) {
            EXPECT_TRUE(line.rfind("left behind ", 0) != 0 || line == "left behind none") << line;
        }
    }
    EXPECT_EQ(walkSteps(first), walkSteps(second));
    EXPECT_EQ(connectionReports(first), connectionReports(second));
    EXPECT_EQ(transitions(first), transitions(second));
}

// An application that connects again without an exit and init between: first where nothing
// answers, then two whole sessions with the host, one after the other. Each session is a new
// one: no subsession tag of an earlier answer, a media key and SPI of its own, and the same
// reports as the one before.
TEST_F(VornaSessionTwoRounds, SessionsAfterAFailedConnectInOneInitStartWithNothingOfTheFormer) {
    const vorna::testing::ClosedLoopbackPort refusing;  // no neighbour's server takes it
    const std::string refused =
        "<target><ip-address>127.0.0.1</ip-address><port>" + std::to_string(refusing.port()) +
        "</port><sni>localhost</sni><connect-tag>" + host_.tag() + "</connect-tag></target>";
    const std::optional<int> status =
        runWalk({}, {"VORNA_WALK_REFUSED=" + refused, "VORNA_WALK_CONNECTS=2"});
    ASSERT_TRUE(status.has_value()) << "the walk did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_EQ(connectionReports(walkLines_),
              (std::vector<std::string>{
                  "connection UNCONNECTED cause 1027", "connection CONNECTED cause 0",
                  "connection UNCONNECTED cause 768", "connection CONNECTED cause 0",
                  "connection UNCONNECTED cause 768"}));
    EXPECT_EQ(std::count(walkLines_.begin(), walkLines_.end(), "fcc answer 00a4040005766f726e61"),
              2);

    host_.stop();
    const std::vector<std::string> tags = offeredRecords("stag");
    ASSERT_EQ(tags.size(), 2u);
    for (const std::string& tag : tags) EXPECT_EQ(tag, std::string(64, '0'));
    for (const char* record : {"2key", "2spi", "2slt"}) {
        const std::vector<std::string> values = offeredRecords(record);
        ASSERT_EQ(values.size(), 2u) << record;
        EXPECT_NE(values[0], values[1]) << record << ": each session has one of its own";
    }
    const std::vector<std::string> hostLines = host_.lines();
    EXPECT_EQ(std::count(hostLines.begin(), hostLines.end(), "bye_ok sent"), 2);
}

// An application that goes on to another host in the same init: the next host has a port
// and tag of its own and is of the other address family, in either order. The next session
// goes as a first session with that host would: its media socket is of the new host's family,
// the local address is of it, each host sees one whole session and each offer carries a key,
// SPI and salt of its own.
class VornaSessionOnToAnotherHost : public VornaSessionTwoRounds,
                                    public ::testing::WithParamInterface<bool> {
protected:
    bool ipv6First() const { return GetParam(); }
    std::vector<std::string> hostOptions() override {
        return ipv6First() ? std::vector<std::string>{"--address", "::1"}
                           : std::vector<std::string>{};
    }
    std::string hostAddress() const override { return ipv6First() ? "::1" : "127.0.0.1"; }
    std::string otherAddress() const { return ipv6First() ? "127.0.0.1" : "::1"; }
};

// The address the offer names, as the host prints it: the text's bytes in hex.
std::string hexOf(const std::string& text) {
    std::string hex;
    for (unsigned char c : text) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", c);
        hex += pair;
    }
    return hex;
}

TEST_P(VornaSessionOnToAnotherHost, TheNextSessionGoesAsAFirstOneWithThatHost) {
    TempFolder otherFolder{"vorna-session-e2e-other"};
    LoopbackTestHost other;
    other.start(otherFolder, {"--address", otherAddress()});
    const std::string next = "<target><ip-address>" + otherAddress() + "</ip-address><port>" +
                             other.port() + "</port><sni>localhost</sni><connect-tag>" +
                             other.tag() + "</connect-tag></target>";
    const std::optional<int> status =
        runWalk({}, {"VORNA_WALK_CONNECTS=2", "VORNA_WALK_NEXT=" + next});
    ASSERT_TRUE(status.has_value()) << "the walk did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    std::vector<std::string> sessions;
    std::copy_if(walkLines_.begin(), walkLines_.end(), std::back_inserter(sessions),
                 [](const std::string& line) {
                     return line.rfind("walk ", 0) == 0 || line.rfind("local address ", 0) == 0;
                 });
    EXPECT_EQ(sessions, (std::vector<std::string>{"walk active", "local address " + hostAddress(),
                                                  "walk connects again", "walk active",
                                                  "local address " + otherAddress()}));
    EXPECT_EQ(connectionReports(walkLines_),
              (std::vector<std::string>{
                  "connection CONNECTED cause 0", "connection UNCONNECTED cause 768",
                  "connection CONNECTED cause 0", "connection UNCONNECTED cause 768"}));
    EXPECT_EQ(std::count(walkLines_.begin(), walkLines_.end(), "fcc answer 00a4040005766f726e61"),
              2);

    host_.stop();
    other.stop();
    // The invitation goes again when its answer is slow to come: one answered is enough.
    for (LoopbackTestHost* host : {&host_, &other}) {
        const std::vector<std::string> lines = host->lines();
        const char* which = host == &other ? " (the next host)" : " (the first host)";
        EXPECT_TRUE(e2eHasLine(lines, "media invite_ok sent")) << which;
        for (const char* line :
             {"scp fcc user 5 apdu 00a4040005766f726e61", "bye received 768", "bye_ok sent"}) {
            EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line << which;
        }
    }
    for (const char* record : {"2key", "2spi", "2slt"}) {
        const std::vector<std::string> first = offeredRecords(record);
        const std::vector<std::string> second = offeredRecords(record, &other);
        ASSERT_EQ(first.size(), 1u) << record;
        ASSERT_EQ(second.size(), 1u) << record;
        EXPECT_NE(first[0], second[0]) << record << ": each session has one of its own";
    }
    EXPECT_EQ(offeredRecords("cipa"), std::vector<std::string>{hexOf(hostAddress())});
    EXPECT_EQ(offeredRecords("cipa", &other), std::vector<std::string>{hexOf(otherAddress())})
        << "the next offer names the address its signalling went out from";
}

INSTANTIATE_TEST_SUITE_P(Families, VornaSessionOnToAnotherHost, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Ipv6ThenIpv4" : "Ipv4ThenIpv6";
                         });

}  // namespace
