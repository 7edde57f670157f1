#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>

#include "core/runtime/rtos_clock.h"
#include "core/runtime/rtos_timer.h"
#include "core/transport/data_manager_conn.h"
#include "core/transport/data_manager_conn_testing.h"
#include "testing/support/event_log_capture.h"

namespace {

using vorna::testing::DataManagerConn;

// The connection on layer a with a's own transmit thread sending what the state machine
// queues; the test counts the application packets that reached the link.
class DataManagerConnOnTheWire : public DataManagerConn {
protected:
    enum class Ending { InviteUnanswered, PeerBye, ByeUnanswered };

    // Lets the timers and the state machine run to now; the thread takes what was queued.
    void runFor(uint32_t ms) {
        quil_rtos_test_clock_advance(ms);
        ASSERT_TRUE(quil_rtos_timer_test_settle());
        while (vorna_data_conn_poll(&conn, 0) == QUIL_OK) {
        }
    }

    // Brings the connection to its end on the transmit thread; the application packets of
    // `type` on the link afterwards.
    size_t endAndCount(Ending ending, uint32_t type) {
        if (ending == Ending::InviteUnanswered) {
            EXPECT_EQ(vorna_data_conn_begin(&conn, &onSession, this, 2), QUIL_OK);
        } else {
            open(2);
        }
        events.clear();
        a_to_b.sent.clear();
        a_to_b.peer = nullptr;  // only recorded: b stays the test's
        EXPECT_EQ(vorna_packet_layer_start_thread(a()), QUIL_OK);
        if (ending == Ending::PeerBye) {
            EXPECT_EQ(vorna_packet_layer_send_app_packet(b(), VORNA_DATA_APP_CHANNEL,
                                                         VORNA_APP_TYPE_BYE, 0x2C),
                      QUIL_OK);
            vorna_packet_layer_tx_step(b(), 0);
        } else if (ending == Ending::ByeUnanswered) {
            EXPECT_EQ(vorna_data_conn_reset(&conn, 7), QUIL_OK);
        }
        runFor(0);
        for (uint32_t t = 0; t < 40000 && events.empty(); t += 25) runFor(25);
        vorna_packet_layer_stop_thread(a());
        a_to_b.peer = b();
        size_t count = 0;
        for (const auto& p : a_to_b.sent) {
            if ((p.header.flags & VORNA_FLAG_APPLICATION) && p.header.word_a == type) count++;
        }
        return count;
    }
};

TEST_F(DataManagerConnOnTheWire, TheLastMessageOfEachEndingLeavesBeforeTheChannelCloses) {
    struct Case {
        const char* name;
        Ending ending;
        uint32_t type;
        size_t sent;
        uint32_t event;
    };
    const Case cases[] = {
        {"eighth INVITE", Ending::InviteUnanswered, VORNA_APP_TYPE_INVITE, 8,
         VORNA_SESSION_OPEN_TIMEOUT},
        {"third BYE_OK", Ending::PeerBye, VORNA_APP_TYPE_BYE_OK, 3, VORNA_SESSION_CLOSED},
        {"last resent BYE", Ending::ByeUnanswered, VORNA_APP_TYPE_BYE, 9, VORNA_SESSION_RESET},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(endAndCount(c.ending, c.type), c.sent);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].event, c.event);
        EXPECT_EQ(conn.state.load(), VORNA_CONN_INIT);
        EXPECT_EQ(a()->tx[VORNA_DATA_APP_CHANNEL].active.load(), 0) << "switched off after";
    }
}

// A reset whose messages the transmit thread cannot send in time (its pass held off here, as
// a reset of the layer holds it) says so after its bound and goes on: the session hears the
// end, the connection is back in INIT, and the BYE_OKs left queued are dropped by the next
// pass of the channel switched off. The bound is real time: this waits it once.
TEST_F(DataManagerConn, AResetWhoseMessagesAreNotSentInTimeSaysSoAndGoesOn) {
    open(2);
    events.clear();
    a_to_b.sent.clear();
    a_to_b.peer = nullptr;  // only recorded: b stays the test's
    vorna::testing::EventLogCapture capture(QUIL_EVENT_CAT_MGMT_VORNA_DATA);
    {
        std::lock_guard pass(a()->tx_mutex);
        ASSERT_EQ(vorna_packet_layer_start_thread(a()), QUIL_OK);
        ASSERT_EQ(vorna_packet_layer_send_app_packet(b(), VORNA_DATA_APP_CHANNEL,
                                                     VORNA_APP_TYPE_BYE, 0x2C),
                  QUIL_OK);
        vorna_packet_layer_tx_step(b(), 0);
        ASSERT_TRUE(quil_rtos_timer_test_settle());
        while (vorna_data_conn_poll(&conn, 0) == QUIL_OK) {
        }
        EXPECT_EQ(queuedOf(VORNA_APP_TYPE_BYE_OK), 3u) << "none taken by the reset's end";
    }
    capture.close();
    EXPECT_EQ(capture
                  .texts("reset_chan: application packets of media channel 9 not sent before "
                         "the reset")
                  .size(),
              1u)
        << capture.allText();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, VORNA_SESSION_CLOSED);
    EXPECT_EQ(conn.state.load(), VORNA_CONN_INIT);
    EXPECT_EQ(a()->tx[VORNA_DATA_APP_CHANNEL].active.load(), 0);
    vorna_packet_layer_stop_thread(a());
    vorna_packet_layer_tx_step(a(), 0);  // the thread's last pass may not have come
    EXPECT_EQ(queuedOf(VORNA_APP_TYPE_BYE_OK), 0u);
    for (const auto& p : a_to_b.sent) {
        EXPECT_FALSE((p.header.flags & VORNA_FLAG_APPLICATION) &&
                     p.header.word_a == VORNA_APP_TYPE_BYE_OK)
            << "sent after the reset";
    }
    a_to_b.peer = b();
}

// While the transmit thread has not taken the application queue, a full queue loses the
// message the connection wants to send, with an error line: a PONG goes missing (the PING
// still counts as the peer's answer), and a peer notification goes out with the invitation
// timer's next resend.
TEST_F(DataManagerConn, AMessageForAFullApplicationQueueIsLostAndLoggedAndTheNotificationResent) {
    open(2);
    ASSERT_EQ(vorna_data_conn_activate(&conn), QUIL_OK);
    settle();
    const auto fill = [this] {
        while (vorna_packet_layer_send_app_packet(a(), VORNA_DATA_APP_CHANNEL,
                                                  VORNA_APP_TYPE_NO_ECN, 0) == QUIL_OK) {
        }
    };
    advance(1000);  // the PING's time is after the start of the clock
    sent.clear();
    vorna::testing::EventLogCapture capture(QUIL_EVENT_CAT_MGMT_VORNA_DATA);
    fill();
    peerSends(VORNA_APP_TYPE_PING, 4242);
    EXPECT_TRUE(sentOf(VORNA_APP_TYPE_PONG).empty());
    EXPECT_NE(conn.last_ping_ns.load(), 0u) << "the PING was heard";

    fill();
    EXPECT_EQ(vorna_data_conn_notify_peer(&conn), QUIL_OK) << "the timer resends it";
    takeQueued();
    EXPECT_TRUE(sentOf(VORNA_APP_TYPE_PEER_NOTIFY).empty());
    advance(VORNA_CONN_INVITE_PERIOD_MS);
    EXPECT_EQ(sentOf(VORNA_APP_TYPE_PEER_NOTIFY).size(), 1u);
    capture.close();
    for (const char* text :
         {"send_app_packet: application queue of 9 is full", "Failed to notify peer!"}) {
        const auto line = capture.find(text);
        ASSERT_TRUE(line.has_value()) << text << "\n" << capture.allText();
        EXPECT_EQ(line->level, QUIL_EVENT_LEVEL_ERROR);
    }
    EXPECT_EQ(conn.state.load(), VORNA_CONN_OPEN);
}

}  // namespace
