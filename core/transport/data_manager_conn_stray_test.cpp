// Every state-machine event and every application packet in every state of the data
// connection: whatever it does there, a reset afterwards ends the connection with one report,
// no timer runs on, and the next connection opens.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/runtime/rtos_timer.h"
#include "core/transport/data_manager_conn.h"
#include "core/transport/data_manager_conn_testing.h"

namespace conn_stray {

using vorna::testing::DataManagerConn;

enum class Hold { Idle, Inviting, OpenV1, OpenV2, OpenActive, OpenNotifying, OpenDropout, Bye };
const char* const kHoldNames[] = {"IDLE",        "INVITING",       "OPEN_V1",      "OPEN_V2",
                                  "OPEN_ACTIVE", "OPEN_NOTIFYING", "OPEN_DROPOUT", "BYE"};

bool ending(uint32_t event) {
    return event == VORNA_SESSION_OPEN_TIMEOUT || event == VORNA_SESSION_RESET ||
           event == VORNA_SESSION_LOST || event == VORNA_SESSION_CLOSED;
}

class ConnStray : public DataManagerConn {
public:
    using DataManagerConn::advance;
    using DataManagerConn::conn;
    using DataManagerConn::onSession;
    using DataManagerConn::peerSends;
    using DataManagerConn::settle;

protected:
    size_t ends() {
        size_t n = 0;
        for (const auto& e : events) n += ending(e.event) ? 1 : 0;
        return n;
    }
    bool timerActive(quil_rtos_timer timer) {
        uint8_t active = 0;
        EXPECT_EQ(quil_rtos_timer_get_info(timer, &active, nullptr, nullptr), QUIL_OK);
        return active != 0;
    }
    void holdIn(Hold hold) {
        switch (hold) {
            case Hold::Idle:
                return;
            case Hold::Inviting:
                ASSERT_EQ(vorna_data_conn_begin(&conn, &onSession, this, 2), QUIL_OK);
                advance(125);
                return;
            case Hold::OpenV1:
                open(1);
                return;
            default:
                open(2);
                break;
        }
        if (hold == Hold::OpenActive || hold == Hold::OpenNotifying) {
            ASSERT_EQ(vorna_data_conn_activate(&conn), QUIL_OK);
            settle();
            ASSERT_EQ(vorna_data_conn_notify_peer(&conn), QUIL_OK);
            settle();
        }
        if (hold == Hold::OpenActive) peerSends(VORNA_APP_TYPE_PEER_NOTIFY);
        if (hold == Hold::OpenDropout) {
            ASSERT_EQ(quil_rtos_event_set(conn.events, VORNA_CONN_EV_DROPOUT, QUIL_RTOS_EVENT_OR),
                      QUIL_OK);
            settle();
        }
        if (hold == Hold::Bye) {
            ASSERT_EQ(vorna_data_conn_reset(&conn, 0x123), QUIL_OK);
            settle();
            ASSERT_EQ(conn.state.load(), VORNA_CONN_BYE);
        }
    }
};

struct Stray {
    std::string name;
    std::function<void(ConnStray&)> fire;
};

std::vector<Stray> allStrays() {
    std::vector<Stray> strays;
    const std::pair<const char*, uint32_t> bits[] = {{"invite_ok", VORNA_CONN_EV_INVITE_OK},
                                                     {"reset", VORNA_CONN_EV_RESET},
                                                     {"activate", VORNA_CONN_EV_ACTIVATE},
                                                     {"deactivate", VORNA_CONN_EV_DEACTIVATE},
                                                     {"ping_timeout", VORNA_CONN_EV_PING_TIMEOUT},
                                                     {"peer_notify", VORNA_CONN_EV_PEER_NOTIFY},
                                                     {"bye", VORNA_CONN_EV_BYE},
                                                     {"bye_ok", VORNA_CONN_EV_BYE_OK},
                                                     {"invite_timer", VORNA_CONN_EV_INVITE_TIMER},
                                                     {"peer_reset", VORNA_CONN_EV_PEER_RESET},
                                                     {"ping", VORNA_CONN_EV_PING},
                                                     {"dropout", VORNA_CONN_EV_DROPOUT},
                                                     {"end_session", VORNA_CONN_EV_END_SESSION}};
    for (const auto& [name, bit] : bits) {
        strays.push_back({std::string("event_") + name, [bit = bit](ConnStray& t) {
                              ASSERT_EQ(quil_rtos_event_set(t.conn.events, bit, QUIL_RTOS_EVENT_OR),
                                        QUIL_OK);
                              t.settle();
                          }});
    }
    for (uint32_t type : {2u, 4u, 8u, 16u, 32u, 64u, 128u, 256u, 512u, 1024u, 2048u, 4096u}) {
        strays.push_back(
            {"packet_" + std::to_string(type), [type](ConnStray& t) { t.peerSends(type, 10); }});
        strays.push_back({"handler_" + std::to_string(type), [type](ConnStray& t) {
                              (void)vorna_app_handler(&t.conn, type, 10);
                              t.settle();
                          }});
    }
    // An operation of the connection's own API, then the worker thread settled.
    const auto operation = [&strays](std::string name, void (*call)(ConnStray&)) {
        strays.push_back({std::move(name), [call](ConnStray& t) {
                              call(t);
                              t.settle();
                          }});
    };
    operation("api_activate", [](ConnStray& t) { (void)vorna_data_conn_activate(&t.conn); });
    operation("api_deactivate", [](ConnStray& t) { (void)vorna_data_conn_deactivate(&t.conn); });
    operation("api_notify", [](ConnStray& t) { (void)vorna_data_conn_notify_peer(&t.conn); });
    operation("api_begin", [](ConnStray& t) {
        (void)vorna_data_conn_begin(&t.conn, &ConnStray::onSession, &t, 2);
    });
    operation("api_end_session", [](ConnStray& t) { (void)vorna_data_conn_end_session(&t.conn); });
    strays.push_back({"api_force_ping_timeout", [](ConnStray& t) {
                          (void)vorna_data_conn_force_ping_timeout(&t.conn);
                          t.advance(100);
                      }});
    strays.push_back({"late_timers", [](ConnStray& t) {
                          for (int i = 0; i < 40; ++i) t.advance(1000);
                      }});
    return strays;
}

class ConnStrayIn : public ConnStray, public ::testing::WithParamInterface<Hold> {};

TEST_P(ConnStrayIn, EveryEventLeavesAConnectionThatEndsOnceAndOpensAgain) {
    const Hold hold = GetParam();
    for (const Stray& stray : allStrays()) {
        SCOPED_TRACE(stray.name);
        // A fresh connection each time.
        if (conn.state.load() != VORNA_CONN_INIT) {
            (void)vorna_data_conn_reset(&conn, 1);
            for (int i = 0; i < 100 && conn.state.load() != VORNA_CONN_INIT; ++i) advance(500);
        }
        ASSERT_EQ(conn.state.load(), VORNA_CONN_INIT);
        events.clear();
        sent.clear();
        holdIn(hold);
        if (HasFatalFailure()) return;
        const size_t endsBefore = ends();
        stray.fire(*this);
        if (HasFatalFailure()) return;
        const bool begun = hold != Hold::Idle || stray.name == "api_begin";
        // An expiry with its timer stopped cannot come: the expiry runs under the timer
        // lock that the stop takes, and the reset discards what came before the stop.
        const bool syntheticExpiry = hold == Hold::Idle && stray.name == "event_invite_timer";
        if ((begun || syntheticExpiry) && ends() == endsBefore) {
            ASSERT_EQ(vorna_data_conn_reset(&conn, 0x77), QUIL_OK);
            settle();
        }
        for (int i = 0; i < 100 && conn.state.load() != VORNA_CONN_INIT; ++i) advance(500);
        EXPECT_EQ(conn.state.load(), VORNA_CONN_INIT);
        const size_t endsAfterStop = ends();
        if (begun) {
            EXPECT_LE(endsAfterStop, 1u + endsBefore);
            EXPECT_GE(endsAfterStop, 1u);
        }
        EXPECT_FALSE(timerActive(conn.invite_timer)) << "invite";
        EXPECT_FALSE(timerActive(conn.ping_timer)) << "ping";
        EXPECT_FALSE(timerActive(conn.dropout_timer)) << "dropout";
        sent.clear();
        for (int i = 0; i < 4; ++i) advance(1000);
        EXPECT_EQ(ends(), endsAfterStop) << "reported after the end";
        EXPECT_TRUE(sentOf(VORNA_APP_TYPE_INVITE).empty());
        // The next connection opens.
        events.clear();
        ASSERT_EQ(vorna_data_conn_begin(&conn, &onSession, this, 2), QUIL_OK);
        peerSends(VORNA_APP_TYPE_INVITE_OK);
        EXPECT_EQ(conn.state.load(), VORNA_CONN_OPEN);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().event, VORNA_SESSION_OPEN);
    }
}

INSTANTIATE_TEST_SUITE_P(DataManager, ConnStrayIn,
                         ::testing::Values(Hold::Idle, Hold::Inviting, Hold::OpenV1, Hold::OpenV2,
                                           Hold::OpenActive, Hold::OpenNotifying, Hold::OpenDropout,
                                           Hold::Bye),
                         [](const auto& info) {
                             return std::string(kHoldNames[static_cast<int>(info.param)]);
                         });

}  // namespace conn_stray
