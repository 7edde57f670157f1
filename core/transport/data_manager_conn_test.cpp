#include "core/transport/data_manager_conn.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "core/runtime/rtos_timer.h"
#include "core/transport/capabilities_hold_testing.h"
#include "core/transport/data_manager_conn_testing.h"
#include "core/transport/data_manager_testing.h"
#include "testing/support/blocked_threads.h"
#include "testing/support/event_log_capture.h"
#include "testing/support/eventually.h"

namespace {

using vorna::testing::ConnSessionEvent;
using vorna::testing::DataManagerConn;

TEST_F(DataManagerConn, InviteGoesOutAtDoublingPeriodsAndTheAttemptEndsAfterTheEighth) {
    conn.peer_address = 0x0100007F;
    const uint32_t start = quil_rtos_tick_count();
    ASSERT_EQ(vorna_data_conn_begin(&conn, &onSession, this, 2), QUIL_OK);
    while (events.empty() && quil_rtos_tick_count() - start < 40000) advance(125);
    std::vector<uint32_t> times;
    for (const auto& sent : sentOf(VORNA_APP_TYPE_INVITE)) times.push_back(sent.first - start);
    EXPECT_EQ(times, (std::vector<uint32_t>{125, 375, 875, 1875, 3875, 7875, 15875, 31875}));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, VORNA_SESSION_OPEN_TIMEOUT);
    EXPECT_EQ(quil_rtos_tick_count() - start, 31875u);
    EXPECT_EQ(conn.state.load(), VORNA_CONN_INIT);
    EXPECT_EQ(conn.peer_address.load(), 0u);
}

TEST_F(DataManagerConn, InviteOkOpensTheConnectionOnceAndStopsTheInvitations) {
    ASSERT_EQ(vorna_data_conn_begin(&conn, &onSession, this, 2), QUIL_OK);
    EXPECT_EQ(a()->rx[VORNA_DATA_APP_CHANNEL].waiting_invite_ok.load(), 1);
    peerSends(VORNA_APP_TYPE_INVITE_OK);
    EXPECT_EQ(conn.state.load(), VORNA_CONN_OPEN);
    EXPECT_EQ(a()->rx[VORNA_DATA_APP_CHANNEL].waiting_invite_ok.load(), 0);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, VORNA_SESSION_OPEN);
    // A second INVITE_OK posts nothing.
    ASSERT_EQ(vorna_app_handler(&conn, VORNA_APP_TYPE_INVITE_OK, 0), QUIL_OK);
    uint32_t bits = 0;
    EXPECT_EQ(quil_rtos_event_get(conn.events, VORNA_CONN_EV_ALL, QUIL_RTOS_EVENT_OR, &bits, 0),
              QUIL_ERR_TIMEOUT);
    advance(1000);
    EXPECT_TRUE(sentOf(VORNA_APP_TYPE_INVITE).empty());
}

// An invitation expiry handled in the same pass as a late INVITE_OK restarts the timer
// before the connection opens; it must not keep running into OPEN, where it would send
// unasked peer notifications and, counting on from INIT, end the session.
TEST_F(DataManagerConn, AnInvitationExpiryInTheSamePassAsInviteOkLeavesNoTimerInOpen) {
    const uint32_t start = quil_rtos_tick_count();
    ASSERT_EQ(vorna_data_conn_begin(&conn, &onSession, this, 2), QUIL_OK);
    while (sentOf(VORNA_APP_TYPE_INVITE).size() < 6) advance(125);
    quil_rtos_test_clock_advance(15875 - (quil_rtos_tick_count() - start));
    ASSERT_TRUE(quil_rtos_timer_test_settle());  // the seventh expiry waits to be handled
    ASSERT_EQ(vorna_app_handler(&conn, VORNA_APP_TYPE_INVITE_OK, 0), QUIL_OK);
    settle();
    ASSERT_EQ(conn.state.load(), VORNA_CONN_OPEN);
    for (int i = 0; i < 320; ++i) {  // past the doubled period of 16 s, the peer pinging
        if (i % 16 == 0) peerSends(VORNA_APP_TYPE_PING);
        advance(125);
    }
    EXPECT_TRUE(sentOf(VORNA_APP_TYPE_PEER_NOTIFY).empty());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, VORNA_SESSION_OPEN);
}

// A connection that ends while its invitation timer runs (inviting in INIT, notifying the
// peer in OPEN) leaves no invitation behind: left running, the timer would go on inviting
// after the end and, at the eighth attempt, close the socket a new connection has prepared
// and report an open time-out to the session.
TEST_F(DataManagerConn, AnEndedConnectionLeavesNoInvitationRunning) {
    struct Case {
        const char* name;
        bool opened;  // ended in OPEN while notifying the peer, else in INIT while inviting
        uint32_t ending;
        uint32_t event;
    };
    for (const Case& c :
         {Case{"reset while inviting", false, VORNA_CONN_EV_RESET, VORNA_SESSION_RESET},
          Case{"peer reset while notifying", true, VORNA_CONN_EV_PEER_RESET, VORNA_SESSION_LOST}}) {
        SCOPED_TRACE(c.name);
        events.clear();
        sent.clear();
        if (c.opened) {
            open(1);
            ASSERT_EQ(vorna_data_conn_notify_peer(&conn), QUIL_OK);
        } else {
            ASSERT_EQ(vorna_data_conn_begin(&conn, &onSession, this, 1), QUIL_OK);
        }
        advance(125);
        advance(250);
        events.clear();
        ASSERT_EQ(quil_rtos_event_set(conn.events, c.ending, QUIL_RTOS_EVENT_OR), QUIL_OK);
        settle();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].event, c.event);
        EXPECT_EQ(conn.state.load(), VORNA_CONN_INIT);
        sent.clear();
        for (int i = 0; i < 400; ++i) advance(125);  // past the longest invitation
        EXPECT_TRUE(sentOf(VORNA_APP_TYPE_INVITE).empty());
        EXPECT_TRUE(sentOf(VORNA_APP_TYPE_PEER_NOTIFY).empty());
        EXPECT_EQ(events.size(), 1u) << "nothing reported after the end";
    }
}

// The media transport gave up on its socket (a peer reset) while the connection is still in
// INIT: that is logged and nothing else. No session event, no reset: an attempt under way goes
// on inviting and ends as its eighth invitation goes unanswered, closing the socket then; an
// answer in the same pass still opens the connection; an idle connection can still be opened.
TEST_F(DataManagerConn, APeerResetInInitIsLoggedAndEndsNothing) {
    struct Case {
        const char* name;
        bool inviting;  // an open under way, else idle
        bool answered;  // the peer's INVITE_OK is handled in the same pass
    };
    static std::atomic<uint32_t> sockets_closed{0};
    conn.hooks.close_socket = [](void*) {
        sockets_closed++;
        return int32_t{QUIL_OK};
    };
    for (const Case& c : {Case{"while inviting", true, false}, Case{"idle", false, false},
                          Case{"with the answer", true, true}}) {
        SCOPED_TRACE(c.name);
        events.clear();
        sent.clear();
        sockets_closed = 0;
        const uint32_t start = quil_rtos_tick_count();
        if (c.inviting) {
            ASSERT_EQ(vorna_data_conn_begin(&conn, &onSession, this, 1), QUIL_OK);
            advance(125);
            ASSERT_EQ(sentOf(VORNA_APP_TYPE_INVITE).size(), 1u);
        }
        vorna::testing::EventLogCapture capture(QUIL_EVENT_CAT_MGMT_VORNA_DATA);
        ASSERT_EQ(quil_rtos_event_set(conn.events, VORNA_CONN_EV_PEER_RESET, QUIL_RTOS_EVENT_OR),
                  QUIL_OK);
        if (c.answered) {
            ASSERT_EQ(vorna_app_handler(&conn, VORNA_APP_TYPE_INVITE_OK, 0), QUIL_OK);
        }
        settle();
        capture.close();
        EXPECT_EQ(capture.texts("INIT: Peer has reset our Vorna connection.  Aborting session ...")
                      .size(),
                  1u)
            << capture.allText();
        EXPECT_EQ(sockets_closed.load(), 0u);
        if (c.answered) {
            EXPECT_EQ(conn.state.load(), VORNA_CONN_OPEN);
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].event, VORNA_SESSION_OPEN);
            ASSERT_EQ(vorna_data_conn_reset(&conn, 0), QUIL_OK);
            settle();
            continue;
        }
        EXPECT_EQ(conn.state.load(), VORNA_CONN_INIT);
        EXPECT_TRUE(events.empty()) << "nothing reported";
        if (!c.inviting) {
            advance(1000);
            EXPECT_TRUE(sent.empty());
            continue;
        }
        while (events.empty() && quil_rtos_tick_count() - start < 40000) advance(125);
        std::vector<uint32_t> times;
        for (const auto& invite : sentOf(VORNA_APP_TYPE_INVITE)) {
            times.push_back(invite.first - start);
        }
        EXPECT_EQ(times, (std::vector<uint32_t>{125, 375, 875, 1875, 3875, 7875, 15875, 31875}));
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].event, VORNA_SESSION_OPEN_TIMEOUT);
        EXPECT_EQ(conn.state.load(), VORNA_CONN_INIT);
        EXPECT_EQ(sockets_closed.load(), 1u);
    }
}

// The answer to the last INVITE can be taken by the receive path just before the time-out's
// reset switches channel 9 off, or come in the pass of the eighth expiry. The attempt has
// ended: opening on it would report an open after the time-out and leave the connection in
// OPEN, refusing the next open, until the ping timer reports a loss.
TEST_F(DataManagerConn, AnInviteOkAfterTheOpenTimedOutOpensNothing) {
    struct Case {
        const char* name;
        bool same_pass;  // handled with the eighth expiry, else after its reset
    };
    for (const Case& c : {Case{"after the reset", false}, Case{"with the eighth expiry", true}}) {
        SCOPED_TRACE(c.name);
        events.clear();
        sent.clear();
        const uint32_t start = quil_rtos_tick_count();
        ASSERT_EQ(vorna_data_conn_begin(&conn, &onSession, this, 2), QUIL_OK);
        while (sentOf(VORNA_APP_TYPE_INVITE).size() < 7) advance(125);
        quil_rtos_test_clock_advance(31875 - (quil_rtos_tick_count() - start));
        if (c.same_pass) {
            ASSERT_TRUE(quil_rtos_timer_test_settle());  // the eighth expiry waits
            ASSERT_EQ(vorna_app_handler(&conn, VORNA_APP_TYPE_INVITE_OK, 0), QUIL_OK);
            settle();
        } else {
            settle();
            ASSERT_EQ(events.size(), 1u);
            ASSERT_EQ(vorna_app_handler(&conn, VORNA_APP_TYPE_INVITE_OK, 0), QUIL_OK);
            settle();
        }
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].event, VORNA_SESSION_OPEN_TIMEOUT);
        EXPECT_EQ(conn.state.load(), VORNA_CONN_INIT);
        advance(conn.ping_timeout_ms.load());
        EXPECT_EQ(events.size(), 1u) << "nothing reported after the end";
        ASSERT_EQ(vorna_data_conn_begin(&conn, &onSession, this, 2), QUIL_OK) << "opens again";
        peerSends(VORNA_APP_TYPE_INVITE_OK);
        ASSERT_EQ(conn.state.load(), VORNA_CONN_OPEN);
        ASSERT_EQ(vorna_data_conn_reset(&conn, 1), QUIL_OK);
        settle();
        peerSends(VORNA_APP_TYPE_BYE_OK);
        ASSERT_EQ(conn.state.load(), VORNA_CONN_INIT);
    }
}

// The peer answers every INVITE: with a slow round trip the answers to the later ones arrive
// after the connection has opened, while the invitation timer paces the peer notifications
// or the BYEs. Such a late INVITE_OK must leave that timer running.
TEST_F(DataManagerConn, ALateInviteOkKeepsRetransmittingWhatTheTimerPaces) {
    struct Case {
        const char* name;
        bool bye;  // a reset in OPEN: BYE until BYE_OK; else a peer notification
        uint32_t type;
        uint32_t event;  // what the session hears when the peer never answers
    };
    for (const Case& c :
         {Case{"peer notification", false, VORNA_APP_TYPE_PEER_NOTIFY, VORNA_SESSION_LOST},
          Case{"BYE", true, VORNA_APP_TYPE_BYE, VORNA_SESSION_RESET}}) {
        SCOPED_TRACE(c.name);
        open(2);
        events.clear();
        sent.clear();
        if (c.bye) {
            ASSERT_EQ(vorna_data_conn_reset(&conn, 7), QUIL_OK);
        } else {
            ASSERT_EQ(vorna_data_conn_notify_peer(&conn), QUIL_OK);
        }
        settle();
        ASSERT_EQ(sentOf(c.type).size(), 1u);
        ASSERT_EQ(vorna_app_handler(&conn, VORNA_APP_TYPE_INVITE_OK, 0), QUIL_OK);
        settle();
        for (uint32_t t = 0; t < 40000 && events.empty(); t += 25) {
            if (t % 2000 == 0) peerSends(VORNA_APP_TYPE_PING);  // alive, yet never answering
            advance(25);
        }
        EXPECT_EQ(sentOf(c.type).size(), 9u) << "the first and eight resent";
        ASSERT_EQ(events.size(), 1u) << "the connection ends instead of waiting for ever";
        EXPECT_EQ(events[0].event, c.event);
        EXPECT_EQ(conn.state.load(), VORNA_CONN_INIT);
    }
}

TEST_F(DataManagerConn, ResetInOpenSendsByeOnlyWithProtocolVersionTwo) {
    struct Case {
        uint8_t version;
        size_t byes;
        uint32_t event_after_reset;  // 0: none yet
    };
    for (const Case& c : {Case{1, 0, VORNA_SESSION_RESET}, Case{2, 1, 0}}) {
        SCOPED_TRACE(static_cast<int>(c.version));
        events.clear();
        sent.clear();
        open(c.version);
        events.clear();
        ASSERT_EQ(vorna_data_conn_reset(&conn, 0x1234), QUIL_OK);
        settle();
        const auto byes = sentOf(VORNA_APP_TYPE_BYE);
        ASSERT_EQ(byes.size(), c.byes);
        if (c.event_after_reset != 0) {
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].event, c.event_after_reset);
            EXPECT_EQ(conn.state.load(), VORNA_CONN_INIT);
            continue;
        }
        EXPECT_EQ(byes[0].second, 0x1234u) << "the cause given to the reset";
        EXPECT_TRUE(events.empty());
        EXPECT_EQ(conn.state.load(), VORNA_CONN_BYE);
        peerSends(VORNA_APP_TYPE_BYE_OK);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].event, VORNA_SESSION_CLOSED);
        EXPECT_FALSE(events[0].has_data);
        EXPECT_EQ(conn.state.load(), VORNA_CONN_INIT);
    }
}

TEST_F(DataManagerConn, PeerByeIsAnsweredByThreeByeOksBeforeTheSessionSeesTheCause) {
    open(2);
    events.clear();
    peerSends(VORNA_APP_TYPE_BYE, 0x2C);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, VORNA_SESSION_CLOSED);
    ASSERT_TRUE(events[0].has_data);
    EXPECT_EQ(events[0].data, 0x2Cu);
    EXPECT_EQ(events[0].bye_oks_queued, 3u);
    EXPECT_EQ(pauses, (std::vector<uint32_t>{100, 100}));
    EXPECT_EQ(sentOf(VORNA_APP_TYPE_BYE_OK).size(), 3u);
    EXPECT_EQ(conn.state.load(), VORNA_CONN_INIT);
}

TEST_F(DataManagerConn, ByeRetransmissionPeriodNeverExceedsHalfASecond) {
    open(2);
    events.clear();
    ASSERT_EQ(a()->bw.rto.load(), 1000u) << "no round trip measured yet";
    ASSERT_EQ(vorna_data_conn_reset(&conn, 7), QUIL_OK);
    settle();
    for (uint32_t t = 0; t < 10000 && events.empty(); t += 25) advance(25);
    const auto byes = sentOf(VORNA_APP_TYPE_BYE);
    ASSERT_EQ(byes.size(), 9u) << "the first and eight resent";
    for (size_t i = 1; i < byes.size(); ++i) {
        EXPECT_LE(byes[i].first - byes[i - 1].first, 500u) << i;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, VORNA_SESSION_RESET);
}

// The goodbye counts its own attempts: peer notifications left unanswered before the reset
// take none of the BYE's eight retries.
TEST_F(DataManagerConn, ByeAfterUnansweredPeerNotificationsStillResendsEightTimes) {
    open(2);
    ASSERT_EQ(vorna_data_conn_notify_peer(&conn), QUIL_OK);
    // The invitation timer resends the notification, at doubling periods: twice unanswered.
    for (uint32_t t = 0; t < 2000 && sentOf(VORNA_APP_TYPE_PEER_NOTIFY).size() < 3; t += 25) {
        advance(25);
    }
    ASSERT_EQ(sentOf(VORNA_APP_TYPE_PEER_NOTIFY).size(), 3u);
    ASSERT_EQ(conn.state.load(), VORNA_CONN_OPEN);
    events.clear();
    ASSERT_EQ(vorna_data_conn_reset(&conn, 7), QUIL_OK);
    settle();
    for (uint32_t t = 0; t < 10000 && events.empty(); t += 25) advance(25);
    EXPECT_EQ(sentOf(VORNA_APP_TYPE_BYE).size(), 9u) << "the first and eight resent";
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, VORNA_SESSION_RESET);
}

// Both ends said BYE at once: the peer's is answered with one BYE_OK, and the goodbye still
// waits for the peer's BYE_OK to its own.
TEST_F(DataManagerConn, APeerByeWhileSayingGoodbyeIsAnsweredAndTheGoodbyeGoesOn) {
    open(2);
    ASSERT_EQ(vorna_data_conn_reset(&conn, 7), QUIL_OK);
    settle();
    ASSERT_EQ(conn.state.load(), VORNA_CONN_BYE);
    events.clear();
    sent.clear();
    peerSends(VORNA_APP_TYPE_BYE, 0x2C);
    EXPECT_EQ(sentOf(VORNA_APP_TYPE_BYE_OK).size(), 1u);
    EXPECT_EQ(conn.state.load(), VORNA_CONN_BYE);
    EXPECT_TRUE(events.empty());
    peerSends(VORNA_APP_TYPE_BYE_OK);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, VORNA_SESSION_CLOSED);
    EXPECT_EQ(conn.state.load(), VORNA_CONN_INIT);
}

// An active connection resends an unanswered notification once and then leaves it: only an
// inactive one keeps asking, and only its silence ends the connection.
TEST_F(DataManagerConn, AnActiveConnectionResendsAnUnansweredNotificationOnce) {
    open(2);
    ASSERT_EQ(vorna_data_conn_activate(&conn), QUIL_OK);
    settle();
    ASSERT_EQ(vorna_data_conn_notify_peer(&conn), QUIL_OK);
    events.clear();
    for (int i = 0; i < 200; ++i) advance(250);  // past all eight doubling periods
    EXPECT_EQ(sentOf(VORNA_APP_TYPE_PEER_NOTIFY).size(), 2u);
    EXPECT_EQ(conn.state.load(), VORNA_CONN_OPEN);
    for (const auto& e : events) EXPECT_NE(e.event, VORNA_SESSION_LOST);
}

// Before the activation the notification is resent at doubling periods; the eighth resend
// unanswered ends the connection as lost, with no time of a last ping.
TEST_F(DataManagerConn, AnInactiveConnectionGivesUpAfterEightUnansweredNotifications) {
    conn.ping_timeout_ms = 120000;  // neither the ping nor the dropout timer ends it first
    conn.dropout_ms = 120000;
    open(2);
    events.clear();
    sent.clear();
    const uint32_t start = quil_rtos_tick_count();
    ASSERT_EQ(vorna_data_conn_notify_peer(&conn), QUIL_OK);
    settle();
    for (uint32_t t = 0; t < 40000 && events.empty(); t += 125) advance(125);
    const auto notifications = sentOf(VORNA_APP_TYPE_PEER_NOTIFY);
    ASSERT_EQ(notifications.size(), 9u) << "the first and eight resent";
    const uint32_t expected[] = {0, 125, 375, 875, 1875, 3875, 7875, 15875, 31875};
    for (size_t i = 0; i < notifications.size(); ++i) {
        EXPECT_EQ(notifications[i].first - start, expected[i]) << i;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, VORNA_SESSION_LOST);
    EXPECT_FALSE(events[0].has_data);
    EXPECT_EQ(conn.state.load(), VORNA_CONN_INIT);
}

// Saying goodbye ends at once, before the peer's BYE_OK or the last BYE, when the socket fails
// (the connection is lost) or when the peer, pinging still, falls silent for the ping time-out
// (the connection is reset); no BYE goes out after the end.
TEST_F(DataManagerConn, ByeEndsAtOnceOnAPeerResetOrAPingTimeOut) {
    struct Case {
        const char* name;
        bool ping_timeout;  // else the socket fails
        uint32_t event;
    };
    for (const Case& c : {Case{"peer reset", false, VORNA_SESSION_LOST},
                          Case{"ping time-out", true, VORNA_SESSION_RESET}}) {
        SCOPED_TRACE(c.name);
        open(2);
        conn.ping_timeout_ms = 100;  // shorter than the first BYE period
        ASSERT_EQ(vorna_data_conn_reset(&conn, 7), QUIL_OK);
        settle();
        ASSERT_EQ(conn.state.load(), VORNA_CONN_BYE);
        events.clear();
        sent.clear();
        if (c.ping_timeout) {
            peerSends(VORNA_APP_TYPE_PING);
            advance(100);
        } else {
            ASSERT_EQ(
                quil_rtos_event_set(conn.events, VORNA_CONN_EV_PEER_RESET, QUIL_RTOS_EVENT_OR),
                QUIL_OK);
            settle();
        }
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].event, c.event);
        EXPECT_FALSE(events[0].has_data);
        EXPECT_EQ(conn.state.load(), VORNA_CONN_INIT);
        for (int i = 0; i < 40; ++i) advance(125);  // past the last BYE
        EXPECT_TRUE(sentOf(VORNA_APP_TYPE_BYE).empty());
        EXPECT_EQ(events.size(), 1u) << "nothing reported after the end";
    }
}

// A ceiling lowered below the floor takes the floor down with it.
TEST_F(DataManagerConn, PeerNotificationSetsCeilingAndPeerLimit) {
    struct Case {
        uint32_t value;
        uint32_t floor_kbit;
        double ceiling;
        double peer_limit;
        double floor;
    };
    const Case cases[] = {
        {10, 100, 13, 13, 13},    {0, 100, 900000 / 8, 0, 13},
        {500, 100, 500, 500, 13}, {500, 8000, 500, 500, 500},  // floor 1000 kB/s
        {10, 8000, 13, 13, 13},   {0, 8000, 900000 / 8, 0, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.value << " kB/s over a floor of " << c.floor_kbit << " kbit/s");
        vorna_bandwidth_init(a(), 900000, c.floor_kbit);
        ASSERT_EQ(vorna_app_handler(&conn, VORNA_APP_TYPE_PEER_NOTIFY, c.value), QUIL_OK);
        EXPECT_DOUBLE_EQ(a()->bw.ceiling, c.ceiling);
        EXPECT_DOUBLE_EQ(a()->bw.peer_limit, c.peer_limit);
        EXPECT_DOUBLE_EQ(a()->bw.floor, c.floor);
    }
    ASSERT_FALSE(counters.empty());
    EXPECT_EQ(counters[0].value, 13u * 8);
}

TEST_F(DataManagerConn, PongGivesARoundTripSampleAndPublishesIt) {
    const uint32_t sent_at = quil_rtos_tick_count();
    quil_rtos_test_clock_advance(42);
    ASSERT_EQ(vorna_app_handler(&conn, VORNA_APP_TYPE_PONG, sent_at), QUIL_OK);
    EXPECT_EQ(a()->bw.last_rtt, 42u);
    ASSERT_EQ(counters.size(), 1u);
    EXPECT_EQ(counters[0].category, 1);
    EXPECT_EQ(counters[0].counter, 0);
    EXPECT_EQ(counters[0].value, 42u);
}

// A newer host may send application packets of types this side does not know. A type is one
// value, not a set of flags: a sum of known types, or one beside them, is none of them.
TEST_F(DataManagerConn, ApplicationPacketsOfTypesItDoesNotKnowChangeNothing) {
    const uint32_t unknown[] = {0,
                                1,
                                128,
                                uint32_t{VORNA_APP_TYPE_INVITE} | VORNA_APP_TYPE_INVITE_OK,
                                VORNA_APP_TYPE_BYE | VORNA_APP_TYPE_BYE_OK,
                                VORNA_APP_TYPE_PING | VORNA_APP_TYPE_PONG,
                                uint32_t{VORNA_APP_TYPE_NO_ECN} | VORNA_APP_TYPE_BYE,
                                8192,
                                0x80000000u | VORNA_APP_TYPE_BYE,
                                0xFFFFFFFFu};
    // Before INVITE_OK: none of them opens the connection.
    ASSERT_EQ(vorna_data_conn_begin(&conn, &onSession, this, 2), QUIL_OK);
    for (const uint32_t type : unknown) {
        SCOPED_TRACE(type);
        peerSends(type, 77);
        EXPECT_EQ(conn.state.load(), VORNA_CONN_INIT);
        EXPECT_EQ(a()->rx[VORNA_DATA_APP_CHANNEL].waiting_invite_ok.load(), 1);
    }
    EXPECT_TRUE(events.empty());
    peerSends(VORNA_APP_TYPE_INVITE_OK);
    ASSERT_EQ(conn.state.load(), VORNA_CONN_OPEN);
    events.clear();
    sent.clear();

    // Open: nothing is answered, reported or taken as a cause, a limit or the ECN switch.
    a()->proto.peer_ecn = 1;
    vorna_bandwidth_init(a(), 900000, 100);
    const double ceiling = a()->bw.ceiling;
    const uint32_t cause = conn.cause.load();
    for (const uint32_t type : unknown) {
        SCOPED_TRACE(type);
        EXPECT_EQ(vorna_app_handler(&conn, type, 77), QUIL_OK);
        peerSends(type, 77);
        EXPECT_EQ(conn.state.load(), VORNA_CONN_OPEN);
    }
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(conn.cause.load(), cause);
    EXPECT_DOUBLE_EQ(a()->bw.ceiling, ceiling);
    EXPECT_EQ(a()->proto.peer_ecn.load(), 1);
    EXPECT_EQ(a()->peer_reported_lost.load(), 0u);
}

TEST_F(DataManagerConn, PingIsAnsweredAndItsSilenceEndsTheConnection) {
    open(2);
    events.clear();
    advance(1000);
    peerSends(VORNA_APP_TYPE_PING, 4242);
    const auto pongs = sentOf(VORNA_APP_TYPE_PONG);
    ASSERT_EQ(pongs.size(), 1u);
    EXPECT_EQ(pongs[0].second, 4242u);
    const uint64_t last_ping = conn.last_ping_ns.load();
    ASSERT_NE(last_ping, 0u);
    advance(conn.ping_timeout_ms.load() - 1);
    ASSERT_EQ(events.size(), 1u) << "the dropout notice comes first";
    EXPECT_EQ(events[0].event, VORNA_SESSION_DROPOUT);
    advance(1);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].event, VORNA_SESSION_LOST);
    ASSERT_TRUE(events[1].has_data);
    EXPECT_EQ(events[1].data, last_ping);
    EXPECT_EQ(conn.state.load(), VORNA_CONN_INIT);
}

// The loss carries when the peer last answered in this connection: with no PING since the
// open, that is the INVITE_OK, never a PING of an earlier connection (the session measures
// its resume window from it).
TEST_F(DataManagerConn, ALossWithoutAPingSinceTheOpenCarriesTheOpensTime) {
    struct Case {
        const char* name;
        bool earlier_ping;  // an earlier connection of this state machine received a PING
    };
    for (const Case& c : {Case{"first connection", false}, Case{"after a pinged one", true}}) {
        SCOPED_TRACE(c.name);
        advance(1000);  // the clock is past its start: 0 is no time of this open
        if (c.earlier_ping) {
            open(1);
            peerSends(VORNA_APP_TYPE_PING, 1);
            ASSERT_EQ(vorna_data_conn_reset(&conn, 3), QUIL_OK);
            settle();
            ASSERT_EQ(conn.state.load(), VORNA_CONN_INIT);
            advance(5000);
        }
        events.clear();
        const uint64_t opened_ns = quil_rtos_clock_get_us() * 1000;
        open(1);
        events.clear();
        advance(conn.ping_timeout_ms.load());
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().event, VORNA_SESSION_LOST);
        ASSERT_TRUE(events.back().has_data);
        EXPECT_EQ(events.back().data, opened_ns);
        ASSERT_EQ(conn.state.load(), VORNA_CONN_INIT);
    }
}

// The receive path can hand over a PING it took just before the reset switched channel 9
// off. Handled in INIT, it must not start the ping timer of the connection that ended: a
// minute later the session would hear a loss it never had, or a following open would end
// while still inviting.
TEST_F(DataManagerConn, APingOfAnEndedConnectionStartsNoPingTimer) {
    struct Case {
        const char* name;
        bool reopen;  // an open follows before the ping time-out
    };
    for (const Case& c : {Case{"no open follows", false}, Case{"an open follows", true}}) {
        SCOPED_TRACE(c.name);
        open(1);
        ASSERT_EQ(vorna_data_conn_reset(&conn, 3), QUIL_OK);
        settle();
        ASSERT_EQ(conn.state.load(), VORNA_CONN_INIT);
        events.clear();
        ASSERT_EQ(vorna_app_handler(&conn, VORNA_APP_TYPE_PING, 1), QUIL_OK);
        settle();
        uint8_t active = 0;
        int32_t remaining = 0;
        uint32_t period = 0;
        ASSERT_EQ(quil_rtos_timer_get_info(conn.ping_timer, &active, &remaining, &period), QUIL_OK);
        EXPECT_EQ(active, 0) << "no ping timer without a connection";
        // A running ping timer would expire one second into the following invitations.
        advance(conn.ping_timeout_ms.load() - 1000);
        if (c.reopen) {
            ASSERT_EQ(vorna_data_conn_begin(&conn, &onSession, this, 1), QUIL_OK);
        }
        for (uint32_t t = 0; t < 40000; t += 125) advance(125);  // past the last invitation
        if (c.reopen) {
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].event, VORNA_SESSION_OPEN_TIMEOUT) << "invited to the end";
            EXPECT_EQ(sentOf(VORNA_APP_TYPE_INVITE).size(), 8u);
        } else {
            EXPECT_TRUE(events.empty()) << "nothing reported after the end";
        }
        sent.clear();
    }
}

TEST_F(DataManagerConn, ForcedPingTimeoutLosesTheConnectionAtOnce) {
    open(2);
    events.clear();
    ASSERT_EQ(vorna_data_conn_force_ping_timeout(&conn), QUIL_OK);
    settle();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, VORNA_SESSION_LOST);
    EXPECT_EQ(conn.state.load(), VORNA_CONN_INIT);
}

void recordEvent(void* list, uint32_t event, const void*) {
    static_cast<std::vector<uint32_t>*>(list)->push_back(event);
}

// A reset the session asked for as the connection was lost is handled in INIT, and the next
// open can come while that pass still resets the channel. The open waits for the pass: the
// old connection's reset neither stops the new invitations nor reaches the new session.
TEST_F(DataManagerConn, AnOpenDuringTheResetPassOfTheLastConnectionWaitsForIt) {
    open(2);
    ASSERT_EQ(vorna_data_conn_force_ping_timeout(&conn), QUIL_OK);
    settle();
    ASSERT_EQ(conn.state.load(), VORNA_CONN_INIT);
    events.clear();
    sent.clear();
    ASSERT_EQ(vorna_data_conn_reset(&conn, 0), QUIL_OK);  // crossed the loss
    vorna::testing::CapabilitiesHold hold;
    conn.hooks.read_capabilities = &vorna::testing::CapabilitiesHold::reach;
    std::thread pass([this] { (void)vorna_data_conn_poll(&conn, 0); });
    ASSERT_TRUE(hold.waitReached()) << "the pass took the reset";
    std::vector<uint32_t> next_events;
    std::atomic<pid_t> opener{0};
    auto begun = std::async(std::launch::async, [&] {
        opener = static_cast<pid_t>(syscall(SYS_gettid));
        return vorna_data_conn_begin(&conn, &recordEvent, &next_events, 2);
    });
    ASSERT_TRUE(vorna::testing::eventually(
        [&] {
            return begun.wait_for(std::chrono::seconds(0)) == std::future_status::ready ||
                   (opener.load() != 0 && vorna::testing::threadWaitsIn(opener, SYS_futex));
        },
        std::chrono::seconds(10)))
        << "the open either came through or waits";
    hold.release();
    pass.join();
    ASSERT_EQ(begun.get(), QUIL_OK);
    std::vector<uint32_t> old_events;
    for (const auto& e : events) old_events.push_back(e.event);
    EXPECT_EQ(old_events, std::vector<uint32_t>{VORNA_SESSION_RESET}) << "the old session's reset";
    EXPECT_TRUE(next_events.empty()) << "the new session is told nothing of it";
    advance(VORNA_CONN_INVITE_PERIOD_MS);
    EXPECT_EQ(sentOf(VORNA_APP_TYPE_INVITE).size(), 1u) << "the new connection invites";
    peerSends(VORNA_APP_TYPE_INVITE_OK);
    EXPECT_EQ(conn.state.load(), VORNA_CONN_OPEN);
    EXPECT_EQ(next_events, std::vector<uint32_t>{VORNA_SESSION_OPEN});
}

// The ping and dropout timers can run out after the pass that took a PING began and before
// it restarted them. Those expiries belong to the period the PING ended: neither a loss nor
// a dropout is reported, and the restarted timers still time the next silence.
TEST_F(DataManagerConn, AnExpiryQueuedAsAPingRestartedItsTimerEndsNothing) {
    struct Case {
        const char* name;
        bool ping_timer;  // the ping timer ran out, else only the dropout notice timer
    };
    for (const Case& c : {Case{"ping timer", true}, Case{"dropout notice timer", false}}) {
        SCOPED_TRACE(c.name);
        // The dropout notice comes with the ping time-out, not before it.
        if (c.ping_timer) conn.dropout_ms = conn.ping_timeout_ms.load();
        open(2);
        events.clear();
        quil_rtos_test_clock_advance(c.ping_timer ? conn.ping_timeout_ms.load()
                                                  : conn.dropout_ms.load());
        ASSERT_TRUE(quil_rtos_timer_test_settle());         // the expiries wait to be handled
        vorna_data_conn_handle(&conn, VORNA_CONN_EV_PING);  // the pass that took the PING
        settle();
        EXPECT_EQ(conn.state.load(), VORNA_CONN_OPEN);
        EXPECT_TRUE(events.empty());
        EXPECT_EQ(conn.dropout, 0);
        advance(conn.ping_timeout_ms.load());
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().event, VORNA_SESSION_LOST);
        ASSERT_EQ(conn.state.load(), VORNA_CONN_INIT);
        vorna_data_conn_read_dropout_period(&conn);
        sent.clear();
    }
}

// The peer's notification can come as the eighth wait for it runs out: an expiry posted after
// the pass took the notification belongs to the invitation timer that notification stopped,
// and ends nothing.
TEST_F(DataManagerConn, AnInvitationExpiryQueuedAsThePeerNotificationStoppedItsTimerEndsNothing) {
    conn.dropout_ms = QUIL_RTOS_TIMER_MAX_MS;  // no dropout notice while the peer is silent
    open(2);
    events.clear();
    const uint32_t start = quil_rtos_tick_count();
    ASSERT_EQ(vorna_data_conn_notify_peer(&conn), QUIL_OK);
    while (sentOf(VORNA_APP_TYPE_PEER_NOTIFY).size() < 8) advance(125);  // the first and 7 more
    ASSERT_EQ(vorna_app_handler(&conn, VORNA_APP_TYPE_PEER_NOTIFY, 0), QUIL_OK);
    uint32_t taken = 0;
    ASSERT_EQ(quil_rtos_event_get(conn.events, VORNA_CONN_EV_PEER_NOTIFY, QUIL_RTOS_EVENT_OR_CLEAR,
                                  &taken, 0),
              QUIL_OK);
    quil_rtos_test_clock_advance(31875 - (quil_rtos_tick_count() - start));
    ASSERT_TRUE(quil_rtos_timer_test_settle());  // the eighth expiry waits to be handled
    vorna_data_conn_handle(&conn, taken);
    settle();
    EXPECT_EQ(conn.state.load(), VORNA_CONN_OPEN);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(sentOf(VORNA_APP_TYPE_PEER_NOTIFY).size(), 8u);
    vorna_data_conn_read_dropout_period(&conn);
}

TEST_F(DataManagerConn, PingAfterADropoutReportsTheRecovery) {
    open(2);
    events.clear();
    advance(conn.dropout_ms.load());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, VORNA_SESSION_DROPOUT);
    peerSends(VORNA_APP_TYPE_PING, 1);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].event, VORNA_SESSION_RECOVERY);
    peerSends(VORNA_APP_TYPE_PING, 2);
    EXPECT_EQ(events.size(), 2u) << "the recovery is told once";
    // A reset during a dropout ends without BYE, even with protocol version 2.
    advance(conn.dropout_ms.load());
    ASSERT_EQ(vorna_data_conn_reset(&conn, 3), QUIL_OK);
    settle();
    EXPECT_TRUE(sentOf(VORNA_APP_TYPE_BYE).empty());
    EXPECT_EQ(events.back().event, VORNA_SESSION_RESET);
    EXPECT_EQ(conn.state.load(), VORNA_CONN_INIT) << "ready for the next open";
}

// The ping and dropout timers can expire while a reset is under way, after the pass took
// its events and before the reset stops them. Their expiries belong to the connection that
// ended: handled in INIT, the ping time-out would report a second end, a loss, and close the
// socket of a connection prepared meanwhile.
TEST_F(DataManagerConn, ATimerExpiryDuringTheResetReportsNoSecondEnd) {
    struct Case {
        const char* name;
        uint32_t ending;
        uint32_t event;
    };
    static std::atomic<bool> expire_during_reset{false};
    static std::atomic<uint32_t> ping_timeout_ms{0};
    static std::atomic<uint32_t> sockets_closed{0};
    conn.hooks.read_capabilities = [](void*, vorna_media_capabilities*) {
        if (!expire_during_reset.exchange(false)) return;
        quil_rtos_test_clock_advance(ping_timeout_ms);
        EXPECT_TRUE(quil_rtos_timer_test_settle());
    };
    conn.hooks.close_socket = [](void*) {
        sockets_closed++;
        return int32_t{QUIL_OK};
    };
    for (const Case& c :
         {Case{"reset with protocol version 1", VORNA_CONN_EV_RESET, VORNA_SESSION_RESET},
          Case{"peer reset", VORNA_CONN_EV_PEER_RESET, VORNA_SESSION_LOST},
          Case{"end of the session", VORNA_CONN_EV_END_SESSION, VORNA_SESSION_LOST}}) {
        SCOPED_TRACE(c.name);
        open(1);
        events.clear();
        sockets_closed = 0;
        ping_timeout_ms = conn.ping_timeout_ms.load();
        expire_during_reset = true;
        ASSERT_EQ(quil_rtos_event_set(conn.events, c.ending, QUIL_RTOS_EVENT_OR), QUIL_OK);
        settle();
        ASSERT_FALSE(expire_during_reset.load()) << "the reset read the capabilities";
        EXPECT_EQ(conn.state.load(), VORNA_CONN_INIT);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].event, c.event);
        EXPECT_EQ(sockets_closed.load(), 1u);
        sent.clear();
    }
}

TEST_F(DataManagerConn, OperationsRefuseTheWrongState) {
    EXPECT_EQ(vorna_data_conn_activate(&conn), QUIL_ERR_NOT_INIT);
    EXPECT_EQ(vorna_data_conn_deactivate(&conn), QUIL_ERR_NOT_INIT);
    EXPECT_EQ(vorna_data_conn_notify_peer(&conn), QUIL_ERR_NOT_INIT);
    open(1);
    EXPECT_EQ(vorna_data_conn_begin(&conn, &onSession, this, 1), QUIL_ERR_NOT_INIT);
    EXPECT_EQ(vorna_data_conn_register_session_cback(&conn, &onSession, this), QUIL_ERR_NOT_INIT);
    events.clear();
    ASSERT_EQ(vorna_data_conn_activate(&conn), QUIL_OK);
    settle();
    ASSERT_EQ(vorna_data_conn_deactivate(&conn), QUIL_OK);
    settle();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].event, VORNA_SESSION_ACTIVE);
    EXPECT_EQ(events[1].event, VORNA_SESSION_INACTIVE);
}

// The session notifies the peer from its own thread while the state machine may end the
// connection: a notification that found OPEN but restarts the invitation timer after the
// reset stopped it would go on inviting from INIT and, at the eighth attempt, close the
// socket of a connection prepared meanwhile and report an open time-out.
TEST_F(DataManagerConn, ANotificationThatMeetsTheResetLeavesNoInvitationRunning) {
    // A session callback of its own: onSession reads the queue this test holds.
    std::vector<uint32_t> seen;
    auto note = [](void* seen, uint32_t event, const void*) {
        static_cast<std::vector<uint32_t>*>(seen)->push_back(event);
    };
    ASSERT_EQ(vorna_data_conn_begin(&conn, note, &seen, 1), QUIL_OK);
    peerSends(VORNA_APP_TYPE_INVITE_OK);
    ASSERT_EQ(conn.state.load(), VORNA_CONN_OPEN);
    seen.clear();
    std::atomic<pid_t> notifier{0};
    int32_t notified = QUIL_OK;
    std::thread session;
    {
        // The notification queues its message after the state check: held here until the
        // reset has run.
        std::lock_guard queue(a()->tx[VORNA_DATA_APP_CHANNEL].app_mutex);
        session = std::thread([&] {
            notifier = static_cast<pid_t>(syscall(SYS_gettid));
            notified = vorna_data_conn_notify_peer(&conn);
        });
        ASSERT_TRUE(vorna::testing::eventually([&] {
            return notifier.load() != 0 && vorna::testing::threadWaitsIn(notifier, SYS_futex);
        }));
        vorna_data_conn_handle(&conn, VORNA_CONN_EV_RESET);
    }
    session.join();
    EXPECT_EQ(notified, QUIL_ERR_NOT_INIT) << "the connection it was to notify has ended";
    ASSERT_EQ(conn.state.load(), VORNA_CONN_INIT);
    for (int i = 0; i < 400; ++i) advance(100);
    EXPECT_TRUE(sentOf(VORNA_APP_TYPE_INVITE).empty());
    EXPECT_EQ(seen, std::vector<uint32_t>{VORNA_SESSION_RESET}) << "no open time-out";
}

TEST_F(DataManagerConn, SessionCallbackListHoldsSixteen) {
    for (uint32_t i = 0; i < VORNA_DATA_CALLBACKS_MAX; ++i) {
        ASSERT_EQ(vorna_data_conn_register_session_cback(&conn, &onSession, this), QUIL_OK);
    }
    EXPECT_EQ(vorna_data_conn_register_session_cback(&conn, &onSession, this), QUIL_ERR_NO_ROOM);
}

// The state machine's own thread: a reset posted from another thread reaches the session.
// The timers are restarted from the state machine, the packet thread and the session's
// calls: two restarts at once must never meet half way (the second would find the timer
// running where it must be stopped, and stop the process).
TEST_F(DataManagerConn, TimerRestartsFromTwoThreadsAtOnceStayWhole) {
    open(2);
    const auto restart = [this] {
        for (int i = 0; i < 3000; ++i)
            ASSERT_EQ(vorna_data_conn_force_ping_timeout(&conn), QUIL_OK);
    };
    std::thread other(restart);
    restart();
    other.join();
}

TEST_F(DataManagerConn, ThreadHandlesEventsPostedByOtherThreads) {
    std::promise<void> reset_seen;
    auto on_reset = [](void* promise, uint32_t event, const void*) {
        if (event == VORNA_SESSION_RESET) static_cast<std::promise<void>*>(promise)->set_value();
    };
    ASSERT_EQ(vorna_data_conn_begin(&conn, on_reset, &reset_seen, 1), QUIL_OK);
    peerSends(VORNA_APP_TYPE_INVITE_OK);
    ASSERT_EQ(conn.state.load(), VORNA_CONN_OPEN);
    ASSERT_EQ(vorna_data_conn_start_thread(&conn), QUIL_OK);
    ASSERT_EQ(vorna_data_conn_reset(&conn, 1), QUIL_OK);
    EXPECT_EQ(reset_seen.get_future().wait_for(std::chrono::seconds(10)),
              std::future_status::ready);
    vorna_data_conn_stop_thread(&conn);
    EXPECT_EQ(conn.state.load(), VORNA_CONN_INIT);
}

}  // namespace
