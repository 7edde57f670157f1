// The steps of the two signalling sub-clients that end by a timer, against the loopback test
// host (sig_clients_testing.h). The connection is made on the real clock; once the client waits
// at the step under test the clocks are held and moved on by the test, so no test waits for a
// timer in real time.
#include "core/transport/sig_clients.h"

#include "core/transport/sig_clients_testing.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "core/runtime/rtos_clock.h"
#include "core/transport/sig_channel.h"
#include "core/transport/vtimer.h"
#include "testing/support/eventually.h"

namespace {

using namespace vorna::transport::sig_clients_testing;

TEST_F(SigClients, LegacyHostKeepsTheSessionWithPingUntilItsBye) {
    const auto& fx = vorna::transport::testing::TlsFixtures::get();
    startHost(
        {"--mode", "legacy", "--cert", fx.clientCert, "--key", fx.clientKey, "--host-bye", "768"});
    ASSERT_EQ(quil_mgmt_ssig_client_open(onReport, nullptr), 0);
    const auto opened = waitReport();
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->mask, QUIL_SSIG_REPORT_OPEN);
    // No VERSION on a legacy host: the keys travel scrambled, the offer's with value A.
    const nlohmann::json decoded = offer();
    for (const auto& record : decoded["tlvs"]) EXPECT_NE(record[0], "psrp") << "no retry offer";
    EXPECT_EQ(fromHex(decoded["keys"]["2key"].get<std::string>()), localKey(session_->sdp));
    for (const auto& record : decoded["tlvs"]) {
        if (record[0] == "2key") {
            EXPECT_NE(record[2], decoded["keys"]["2key"]);
        }
    }
    // The answer's key came scrambled with value B; as it travelled it is gone from the
    // build buffer once the answer is read.
    EXPECT_EQ(Bytes(session_->sdp.peer.aes256.key, session_->sdp.peer.aes256.key + 32),
              Bytes(32, 0xA5));
    Bytes travelled(32, 0xA5);
    for (size_t i = 0; i < travelled.size(); ++i) travelled[i] ^= session_->sdp.local.answer_pad[i];
    EXPECT_FALSE(buildBufferHolds(travelled));
    EXPECT_TRUE(host_->waitForLine("APDU ACK", std::chrono::seconds(5)));

    // The PING goes out as the 10 s from the answer end.
    const quil_ssig_chan* chan = g_chan.load();
    ASSERT_NO_FATAL_FAILURE(holdTheKeepalive(chan));
    ASSERT_NO_FATAL_FAILURE(tickToThePing(*chan, keepaliveLeft_));
    EXPECT_TRUE(host_->waitForLine("APDU PING", std::chrono::seconds(5)));
    // The host's PONG and BYE: the client answers BYE_OK and gives the host a second to close.
    ASSERT_TRUE(nudgeUntil([&] { return hostSaid("APDU BYE_OK"); }));
    ASSERT_NO_FATAL_FAILURE(tickOutTheByeWait());
    ASSERT_TRUE(nudgeUntil([&] { return reports().size() == 2; }));
    EXPECT_EQ(reports()[1].mask, QUIL_SSIG_REPORT_CLOSED);
    EXPECT_EQ(reports()[1].cause, 768u);
    // The user hears of the session's start and of its end by the host, with the host's cause
    // (as its number: this session table gives no cause texts).
    for (const char* message :
         {"Session established successfully (127.0.0.1, 0A-1B-2C-3D-4E-F5, PRI: 0)",
          "Session closed remotely by peer (127.0.0.1, 0A-1B-2C-3D-4E-F5, PRI: 0)",
          "Session closure reason cause (768)"}) {
        EXPECT_EQ(debugLog_->closeAndFind(message).size(), 1u) << message;
    }
}

TEST_F(SigClients, LegacyHostsPongRestartsTheTenSecondWait) {
    ASSERT_NO_FATAL_FAILURE(openAgainstHost(true, false, {}));
    ASSERT_TRUE(host_->waitForLine("APDU ACK", std::chrono::seconds(30)));
    const quil_ssig_chan* chan = g_chan.load();
    ASSERT_NO_FATAL_FAILURE(holdTheKeepalive(chan));
    ASSERT_NO_FATAL_FAILURE(tickToThePing(*chan, keepaliveLeft_));
    ASSERT_TRUE(host_->waitForLine("APDU PING", std::chrono::seconds(5)));
    // The PONG is taken once the minute from the PING gives way to 10 s again. The channel's
    // own fields are read only once its thread is seen idle, which orders them after its
    // writes.
    ASSERT_TRUE(nudgeUntil([&] {
        const uint32_t waiting = ticksLeft(chan->ping_pong_timer);
        return quil_mgmt_ssig_test_idle() && waiting != 0 && waiting <= 100;
    })) << "the PONG was not taken";
    EXPECT_EQ(chan->ping_outstanding, 0);
    // 10 s again, less the ticks that passed while the socket layer was let go on.
    const uint32_t left = ticksLeft(chan->ping_pong_timer);
    EXPECT_LE(left, 100u);
    EXPECT_GT(left, 50u);
    ASSERT_NO_FATAL_FAILURE(tickToThePing(*chan, left));
    EXPECT_TRUE(host_->waitForLine("APDU PING", std::chrono::seconds(5)));
    EXPECT_EQ(reports().size(), 1u);
}

// No PONG within a minute of the PING: the client says BYE with cause 1024 and the session
// hears that it is lost. The invite timer, whose minute from the open ends on the way, was
// stopped by the answer and ends nothing.
TEST_F(SigClients, LegacyHostThatLeavesThePingUnansweredLosesTheSession) {
    ASSERT_NO_FATAL_FAILURE(openAgainstHost(true, false, {"--ping-reply", "none"}));
    ASSERT_TRUE(host_->waitForLine("APDU ACK", std::chrono::seconds(30)));
    const quil_ssig_chan* chan = g_chan.load();
    ASSERT_NO_FATAL_FAILURE(holdTheKeepalive(chan));
    EXPECT_FALSE(quil_vtimer_is_active(chan->invite_timer));
    ASSERT_NO_FATAL_FAILURE(tickToThePing(*chan, keepaliveLeft_));
    ASSERT_TRUE(host_->waitForLine("APDU PING", std::chrono::seconds(5)));
    const uint32_t left = ticksLeft(chan->ping_pong_timer);
    EXPECT_LE(left, 600u);
    EXPECT_GE(left, 599u);
    // The BYE arms the message timer, which the open session leaves alone.
    ASSERT_NO_FATAL_FAILURE(tickToTheEnd(left, [&] {
        return quil_vtimer_is_active(chan->msg_timer) || reports().size() != 1 ||
               quil_mgmt_ssig_test_state() != QUIL_SSIG_STATE_CONNECTED;
    }));
    EXPECT_TRUE(host_->waitForLine("APDU BYE 1024", std::chrono::seconds(5)));
    ASSERT_TRUE(nudgeUntil([&] {
        return reports().size() == 2 && quil_mgmt_ssig_test_state() == QUIL_SSIG_STATE_COMPLETE;
    }));
    EXPECT_EQ(reports()[0].mask, QUIL_SSIG_REPORT_OPEN);
    EXPECT_EQ(reports()[1].mask, QUIL_SSIG_REPORT_LOST);
    const std::vector<std::string> lost =
        debugLog_->closeAndFind("Session lost (127.0.0.1, 0A-1B-2C-3D-4E-F5, PRI: 0)!");
    EXPECT_EQ(lost.size(), 1u);
}

// After a failed keepalive the client has said BYE with cause 1024 and waits for BYE_OK; an
// APDU that has no place there ends the wait at once, but the session still hears, once, that
// it is lost: it took the open long ago. A repeated answer's key does not stay behind.
struct AfterLostBye {
    const char* name;
    const char* sent;  // what the host sends in place of BYE_OK
    uint32_t type;     // its APDU type, as the client logs it
};
void PrintTo(const AfterLostBye& c, std::ostream* out) {
    *out << c.name;
}

class SigClientsAfterLostBye : public SigClients,
                               public ::testing::WithParamInterface<AfterLostBye> {};

TEST_P(SigClientsAfterLostBye, EndsTheByeAndTheSessionHearsItIsLostOnce) {
    const AfterLostBye& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(openAgainstHost(
        true, false, {"--ping-reply", "none", "--bye-reply", "none", "--after-bye", c.sent}));
    ASSERT_TRUE(host_->waitForLine("APDU ACK", std::chrono::seconds(30)));
    const quil_ssig_chan* chan = g_chan.load();
    ASSERT_NO_FATAL_FAILURE(holdTheKeepalive(chan));
    ASSERT_NO_FATAL_FAILURE(tickToThePing(*chan, keepaliveLeft_));
    ASSERT_TRUE(host_->waitForLine("APDU PING", std::chrono::seconds(5)));
    ASSERT_NO_FATAL_FAILURE(tickToTheEnd(ticksLeft(chan->ping_pong_timer), [&] {
        return quil_vtimer_is_active(chan->msg_timer) || reports().size() != 1 ||
               quil_mgmt_ssig_test_state() != QUIL_SSIG_STATE_CONNECTED;
    }));
    const uint32_t byeAt = quil_rtos_tick_count();
    ASSERT_TRUE(host_->waitForLine("APDU BYE 1024", std::chrono::seconds(5)));
    ASSERT_TRUE(nudgeUntil([&] {
        return reports().size() == 2 && quil_mgmt_ssig_test_state() == QUIL_SSIG_STATE_COMPLETE;
    }));
    EXPECT_LT(quil_rtos_tick_count() - byeAt, 900u) << "ended by the message timer's second";
    EXPECT_TRUE(host_->waitForLine("CLOSED", std::chrono::seconds(30)));
    // The BYE's second, and a stray expiry of its timer, change nothing.
    ASSERT_NO_FATAL_FAILURE(tick(11));
    ASSERT_EQ(reports().size(), 2u);
    EXPECT_EQ(reports()[0].mask, QUIL_SSIG_REPORT_OPEN);
    EXPECT_EQ(reports()[1].mask, QUIL_SSIG_REPORT_LOST);
    EXPECT_EQ(reports()[1].cause, 0u);
    EXPECT_EQ(quil_mgmt_ssig_test_state(), QUIL_SSIG_STATE_COMPLETE);
    Bytes travelled(32, 0xA5);
    for (size_t i = 0; i < travelled.size(); ++i) travelled[i] ^= session_->sdp.local.answer_pad[i];
    EXPECT_FALSE(buildBufferHolds(travelled));
    // The APDU ended the wait, not the message timer.
    const std::string dropped =
        "(fsm_legacy_client_bye): Invalid Message or APDU = " + std::to_string(c.type);
    EXPECT_EQ(debugLog_->closeAndFind(dropped).size(), 1u) << dropped;
}

INSTANTIATE_TEST_SUITE_P(Apdus, SigClientsAfterLostBye,
                         ::testing::Values(AfterLostBye{"Invite", "apdu:INVITE", 0},
                                           AfterLostBye{"RepeatedAnswer", "answer", 1},
                                           AfterLostBye{"NotAcceptable", "apdu:NOT_ACCEPTABLE", 2},
                                           AfterLostBye{"Ack", "apdu:ACK", 3}),
                         [](const ::testing::TestParamInfo<AfterLostBye>& info) {
                             return info.param.name;
                         });

// The keepalive's answers: the PONG, and only the PONG, clears the outstanding PING and waits
// 10 s again; without it the minute from the PING runs on.
struct Keepalive {
    const char* name;
    const char* pingReply;  // what the host answers the client's PING with
    const char* settled;    // the host's line once the client has had the answer, if any
    uint8_t outstanding;
    uint32_t moreThanTicks, atMostTicks;  // what is left of the ping-pong timer, 100 ms ticks
};
void PrintTo(const Keepalive& c, std::ostream* out) {
    *out << c.name;
}

class SigClientsKeepalive : public SigClients, public ::testing::WithParamInterface<Keepalive> {};

TEST_P(SigClientsKeepalive, TimesTheWaitForThePong) {
    const Keepalive& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(openAgainstHost(true, false, {"--ping-reply", c.pingReply}));
    ASSERT_TRUE(host_->waitForLine("APDU ACK", std::chrono::seconds(30)));
    const quil_ssig_chan* chan = g_chan.load();
    ASSERT_NO_FATAL_FAILURE(holdTheKeepalive(chan));
    ASSERT_NO_FATAL_FAILURE(tickToThePing(*chan, keepaliveLeft_));
    ASSERT_TRUE(host_->waitForLine("APDU PING", std::chrono::seconds(5)));
    if (c.settled != nullptr) {
        ASSERT_TRUE(nudgeUntil([&] { return hostSaid(c.settled); })) << c.settled;
    }
    // Without a line to wait for, the wait the answer leads to is waited for; with one, the
    // state once the answer is handled is the one to look at. The channel's own fields are read
    // only once its thread is seen idle, which orders them after its writes.
    ASSERT_TRUE(nudgeUntil([&] {
        const uint32_t waiting = ticksLeft(chan->ping_pong_timer);
        return quil_mgmt_ssig_test_idle() &&
               (c.settled != nullptr || (waiting > c.moreThanTicks && waiting <= c.atMostTicks));
    }));
    EXPECT_EQ(chan->ping_outstanding, c.outstanding);
    const uint32_t left = ticksLeft(chan->ping_pong_timer);
    EXPECT_GT(left, c.moreThanTicks);
    EXPECT_LE(left, c.atMostTicks);
    ASSERT_EQ(quil_mgmt_ssig_reset(0x300), 0);
    ASSERT_TRUE(nudgeUntil([] { return quil_mgmt_ssig_test_state() == QUIL_SSIG_STATE_INIT; }));
}

INSTANTIATE_TEST_SUITE_P(
    Replies, SigClientsKeepalive,
    ::testing::Values(Keepalive{"Pong", "pong", nullptr, 0, 50, 100},
                      Keepalive{"Nothing", "none", nullptr, 1, 590, 600},
                      Keepalive{"PingOfItsOwn", "ping", "APDU PONG", 1, 590, 600},
                      // A PONG that keeps arriving a byte at a time answers nothing.
                      Keepalive{"TrickledPong", "trickle", "TRICKLING", 1, 590, 600}),
    [](const ::testing::TestParamInfo<Keepalive>& info) { return info.param.name; });

// A host that keeps quiet at a step the client times: once the client waits there, the clocks
// are held and moved on to the end of the step's timer. Nothing has ended a tick before it; by
// then the step has ended with its time-out outcome, which the session hears once the
// connection has closed.
struct TimedStep {
    const char* name;
    bool legacy;
    bool dataProtocolTwo;
    std::vector<std::string> options;  // what makes the host keep quiet at that step
    const char* reached;               // the host's line once the client is waiting there
    uint32_t expiry;                   // the event of the timer that times the step
    uint32_t seconds;                  // the timer's period
    std::vector<uint32_t> masks;       // what the session hears in all, in order
    uint32_t cause;                    // with the last of them
    const char* userMessage;           // a user message the time-out gives, if any
};
void PrintTo(const TimedStep& c, std::ostream* out) {
    *out << c.name;
}

class SigClientsStepTimeout : public SigClients, public ::testing::WithParamInterface<TimedStep> {
protected:
    static quil_vtimer timerOf(const quil_ssig_chan& chan, uint32_t expiry) {
        return expiry == QUIL_SSIG_EVENT_TIMER_INVITE_EXPIRY ? chan.invite_timer : chan.msg_timer;
    }
};

TEST_P(SigClientsStepTimeout, EndsTheStepWithItsTimeoutOutcome) {
    const TimedStep& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(openAgainstHost(c.legacy, c.dataProtocolTwo, c.options));
    // Held from the open, so that however slowly the machine runs, the timer loses only the
    // nudges the connection needed to reach the step.
    ASSERT_NO_FATAL_FAILURE(holdTheClock());
    ASSERT_TRUE(nudgeUntil([&] { return hostSaid(c.reached); })) << c.reached;
    ASSERT_TRUE(nudgeUntil([] { return quil_mgmt_ssig_test_idle(); }));
    const size_t heard = reports().size();  // an established legacy session's open
    const quil_ssig_chan* chan = g_chan.load();
    ASSERT_NE(chan, nullptr);
    const uint32_t left = ticksLeft(timerOf(*chan, c.expiry));
    ASSERT_LE(left, c.seconds * 10);
    ASSERT_GT(left, c.seconds * 10 / 2) << "the timer runs with its own period";
    ASSERT_NO_FATAL_FAILURE(tickToTheEnd(left, [&] {
        return reports().size() != heard ||
               quil_mgmt_ssig_test_state() != QUIL_SSIG_STATE_CONNECTED;
    }));
    ASSERT_TRUE(nudgeUntil([&] {
        return reports().size() == c.masks.size() &&
               quil_mgmt_ssig_test_state() == QUIL_SSIG_STATE_COMPLETE;
    }));
    std::vector<uint32_t> masks;
    for (const Report& report : reports()) masks.push_back(report.mask);
    EXPECT_EQ(masks, c.masks);
    EXPECT_EQ(reports().back().cause, c.cause);
    EXPECT_TRUE(host_->waitForLine("CLOSED", std::chrono::seconds(30)));
    if (c.userMessage != nullptr) {
        EXPECT_FALSE(debugLog_->closeAndFind(c.userMessage).empty()) << c.userMessage;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SigClientsStepTimeout,
    ::testing::Values(
        TimedStep{"Version",
                  false,
                  false,
                  {"--hello-reply", "none"},
                  "HELLO ok",
                  QUIL_SSIG_EVENT_TIMER_MSG_EXPIRY,
                  60,
                  {QUIL_SSIG_REPORT_OPEN_TIMEOUT},
                  0,
                  nullptr},
        // A VERSION that keeps arriving a byte at a time is no message: the step's time runs
        // on from the HELLO.
        TimedStep{"VersionTrickled",
                  false,
                  false,
                  {"--hello-reply", "trickle"},
                  "TRICKLING",
                  QUIL_SSIG_EVENT_TIMER_MSG_EXPIRY,
                  60,
                  {QUIL_SSIG_REPORT_OPEN_TIMEOUT},
                  0,
                  nullptr},
        // The mode given again: the last one counts.
        TimedStep{"Rejected",
                  false,
                  false,
                  {"--mode", "untrusted", "--reject-reply", "none"},
                  "REJECT",
                  QUIL_SSIG_EVENT_TIMER_MSG_EXPIRY,
                  60,
                  {QUIL_SSIG_REPORT_OPEN_TIMEOUT},
                  0,
                  nullptr},
        TimedStep{"Answer",
                  false,
                  false,
                  {"--invite-reply", "none"},
                  "OFFER ",
                  QUIL_SSIG_EVENT_TIMER_MSG_EXPIRY,
                  60,
                  {QUIL_SSIG_REPORT_OPEN_TIMEOUT},
                  0,
                  nullptr},
        // The time-out takes the place of the acceptance not yet told.
        TimedStep{"ByeOk",
                  false,
                  false,
                  {"--bye-reply", "none"},
                  "APDU BYE 1030",
                  QUIL_SSIG_EVENT_TIMER_MSG_EXPIRY,
                  60,
                  {QUIL_SSIG_REPORT_OPEN_TIMEOUT},
                  0,
                  nullptr},
        // The channel's invite timer, running since the open, times the legacy answer.
        TimedStep{"LegacyAnswer",
                  true,
                  false,
                  {"--invite-reply", "none"},
                  "OFFER ",
                  QUIL_SSIG_EVENT_TIMER_INVITE_EXPIRY,
                  60,
                  {QUIL_SSIG_REPORT_OPEN_TIMEOUT},
                  0,
                  "Session timeout (127.0.0.1)!"},
        // An answer the legacy client cannot use is dropped unacknowledged: the invite timer
        // still ends the wait, as if none had come.
        TimedStep{"LegacyUnusableAnswer",
                  true,
                  false,
                  {"--answer-extra", "636d6163000000080102030405060708"},
                  "OFFER ",
                  QUIL_SSIG_EVENT_TIMER_INVITE_EXPIRY,
                  60,
                  {QUIL_SSIG_REPORT_OPEN_TIMEOUT},
                  0,
                  "Session timeout (127.0.0.1)!"},
        // The BYE exchange is timed by one second; the acceptance is told as the channel closes.
        TimedStep{"LegacyByeOk",
                  true,
                  true,
                  {"--bye-reply", "none"},
                  "APDU BYE 1030",
                  QUIL_SSIG_EVENT_TIMER_MSG_EXPIRY,
                  1,
                  {QUIL_SSIG_REPORT_OPEN},
                  0,
                  nullptr},
        // After the host's BYE the client's BYE_OK waits a second for the connection to go.
        TimedStep{"LegacyHostBye",
                  true,
                  false,
                  {"--after-ack", "bye:768"},
                  "APDU BYE_OK",
                  QUIL_SSIG_EVENT_TIMER_MSG_EXPIRY,
                  1,
                  {QUIL_SSIG_REPORT_OPEN, QUIL_SSIG_REPORT_CLOSED},
                  768,
                  nullptr}),
    [](const ::testing::TestParamInfo<TimedStep>& info) { return info.param.name; });

// A reset while the legacy client waits for the answer leaves the wait to the invite timer the
// channel armed at the open: as it runs out the attempt ends timed out, and the channel goes
// back to idle and says so.
TEST_F(SigClients, LegacyResetWhileTheInviteIsOutstandingEndsAsTheInviteTimerRunsOut) {
    ASSERT_NO_FATAL_FAILURE(openAgainstHost(true, false, {"--invite-reply", "none"}));
    ASSERT_FALSE(offer().empty()) << "the host has the INVITE";
    ASSERT_EQ(quil_mgmt_ssig_reset(0x300), 0);
    ASSERT_TRUE(eventually([] { return quil_mgmt_ssig_test_idle(); }, std::chrono::seconds(30)));
    const quil_ssig_chan* chan = g_chan.load();
    ASSERT_NE(chan, nullptr);
    ASSERT_NO_FATAL_FAILURE(holdTheClock());
    const uint32_t left = ticksLeft(chan->invite_timer);
    ASSERT_GT(left, 300u);
    ASSERT_NO_FATAL_FAILURE(tickToTheEnd(left, [&] {
        return !reports().empty() || quil_mgmt_ssig_test_state() != QUIL_SSIG_STATE_CONNECTED;
    }));
    ASSERT_TRUE(nudgeUntil([&] {
        return reports().size() == 2 && quil_mgmt_ssig_test_state() == QUIL_SSIG_STATE_INIT;
    }));
    EXPECT_EQ(reports()[0].mask, QUIL_SSIG_REPORT_OPEN_TIMEOUT);
    EXPECT_EQ(reports()[1].mask, QUIL_SSIG_REPORT_RESET);
    EXPECT_TRUE(host_->waitForLine("CLOSED", std::chrono::seconds(30)));
}

}  // namespace
