// Every manager's report arriving in every state a session can be held in: whatever the
// report does there, a disconnect afterwards still ends the session exactly once and the next
// session opens.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/api/disconnect_cause.h"
#include "core/api/session_test_support.h"

namespace stray_events {

using namespace session_testing;
using vorna::testing::eventually;
using vorna::testing::FakeCallbackPort;
using vorna::testing::FakeSessionManagers;

constexpr uint32_t kEndingEvents = QUIL_MGMT_SYS_SESS_EVENT_OPEN_TIMEOUT |
                                   QUIL_MGMT_SYS_SESS_EVENT_OPEN_INVALID |
                                   QUIL_MGMT_SYS_SESS_EVENT_RESET |
                                   QUIL_MGMT_SYS_SESS_EVENT_CLOSED | QUIL_MGMT_SYS_SESS_EVENT_LOST;

enum class Hold {
    SignalingChannel,
    OpenVorna,
    OpenMedia,
    Inactive,
    DataActivation,
    MediaActivation,
    Active,
    TeardownVchan,
    Teardown,
    Reconnect
};

const char* holdName(Hold hold) {
    static const char* const names[] = {
        "SIGNALING_CHANNEL", "OPEN_VORNA",  "OPEN_MEDIA",     "OPEN_INACTIVE", "OPEN_DATA_ACT",
        "OPEN_MEDIA_ACT",    "OPEN_ACTIVE", "TEARDOWN_VCHAN", "TEARDOWN",      "RECONNECT"};
    return names[static_cast<int>(hold)];
}

struct Stray {
    std::string name;
    std::function<void(FakeSessionManagers&, MgmtSess&)> fire;
};

std::vector<Stray> allStrays() {
    std::vector<Stray> strays;
    auto add = [&](std::string name, std::function<void(FakeSessionManagers&)> fire) {
        strays.push_back({std::move(name), [fire](auto& f, auto&) { fire(f); }});
    };
    strays.push_back({"api_open", [](auto&, MgmtSess& s) {
                          // Taken in RECONNECT by design, and refused in every other held state.
                          if (s.state() != SessionState::Reconnect) {
                              EXPECT_NE(s.open([](uint32_t, uint32_t*) {}), 0);
                          }
                      }});
    strays.push_back({"api_activate", [](auto&, MgmtSess& s) { s.activate(); }});
    strays.push_back({"api_reset", [](auto&, MgmtSess& s) { s.reset(771); }});
    strays.push_back(
        {"api_preconnect", [](auto&, MgmtSess& s) { s.preconnect("192.0.2.11", 4172, "t2"); }});
    using Bits = std::initializer_list<std::pair<const char*, uint32_t>>;
    using PortOf = FakeCallbackPort& (*)(FakeSessionManagers&);
    auto manager = [&](const char* name, PortOf port, Bits bits) {
        for (const auto& [what, bit] : bits) {
            add(std::string(name) + "_" + what, [port, bit = bit](auto& f) { port(f).fire(bit); });
        }
    };
    using vorna::session::kDataActive;
    using vorna::session::kDataOpen;
    using vorna::session::kDataOpenTimeout;
    using vorna::session::kDataPingDropout;
    using vorna::session::kDataPingRecovery;
    using vorna::session::kDataReset;
    using vorna::session::kSsigLost;
    using vorna::session::kSsigOpen;
    using vorna::session::kSsigOpenTimeout;
    using vorna::session::kSsigReset;
    manager("ssig", [](FakeSessionManagers& f) -> FakeCallbackPort& { return f.signalling; },
            {{"open", kSsigOpen},
             {"timeout", kSsigOpenTimeout},
             {"reset", kSsigReset},
             {"lost", kSsigLost}});
    add("ssig_invalid",
        [](auto& f) { f.signalling.fireWithCause(vorna::session::kSsigOpenInvalid, 300); });
    add("ssig_closed",
        [](auto& f) { f.signalling.fireWithCause(vorna::session::kSsigClosed, 301); });
    add("ssig_closed_switch_user",
        [](auto& f) { f.signalling.fireWithCause(vorna::session::kSsigClosed, 1537); });
    manager("data", [](FakeSessionManagers& f) -> FakeCallbackPort& { return f.data; },
            {{"open", kDataOpen},
             {"timeout", kDataOpenTimeout},
             {"reset", kDataReset},
             {"active", kDataActive},
             {"dropout", kDataPingDropout},
             {"recovery", kDataPingRecovery}});
    add("data_lost", [](auto& f) { f.data.fireLost(std::nullopt); });
    add("data_closed", [](auto& f) { f.data.fireClosed(302); });
    manager("usb", [](FakeSessionManagers& f) -> FakeCallbackPort& { return f.usb; },
            {{"reset", 0x1}, {"open", 0x2}, {"timeout", 0x4}, {"active", 0x8}});
    manager("kmp", [](FakeSessionManagers& f) -> FakeCallbackPort& { return f.kmp; },
            {{"reset", 0x1}, {"open", 0x2}, {"timeout", 0x4}, {"active", 0x10}});
    manager("img", [](FakeSessionManagers& f) -> FakeCallbackPort& { return f.imaging; },
            {{"reset", 0x1},
             {"open", 0x2},
             {"timeout", 0x4},
             {"active", 0x8},
             {"standby_on", 0x40},
             {"standby_off", 0x80}});
    manager("hda", [](FakeSessionManagers& f) -> FakeCallbackPort& { return f.audio; },
            {{"reset", 0x1},
             {"open", 0x2},
             {"timeout", 0x4},
             {"active", 0x10},
             {"standby_on", 0x80},
             {"standby_off", 0x100}});
    manager("ddc", [](FakeSessionManagers& f) -> FakeCallbackPort& { return f.ddc; },
            {{"reset", 0x1}, {"open", 0x2}, {"timeout", 0x4}, {"active", 0x8}});
    manager("desktop", [](FakeSessionManagers& f) -> FakeCallbackPort& { return f.desktop; },
            {{"open", 0x1}, {"active", 0x2}, {"reset", 0x4}});
    manager("vchan", [](FakeSessionManagers& f) -> FakeCallbackPort& { return f.vchan; },
            {{"reset", 0x1}, {"open", 0x2}, {"timeout", 0x4}, {"active", 0x10}});
    return strays;
}

class StrayEvents : public SessionTest {
protected:
    size_t ends() {
        const auto all = reports();
        return static_cast<size_t>(std::count_if(
            all.begin(), all.end(), [](const Report& r) { return (r.mask & kEndingEvents) != 0; }));
    }

    void holdIn(Hold hold) {
        if (hold == Hold::SignalingChannel) fakes_.signalling.answer = false;
        if (hold == Hold::OpenVorna) fakes_.data.answer = false;
        if (hold == Hold::OpenMedia) fakes_.usb.answer = false;
        if (hold == Hold::Reconnect) offerResume(80);
        ASSERT_EQ(session_->preconnect("192.0.2.10", 4172, "tag"), 0);
        ASSERT_EQ(open(), 0);
        if (hold <= Hold::OpenMedia) {
            settle();
            return;
        }
        ASSERT_TRUE(waitReports(1));
        if (hold == Hold::DataActivation) fakes_.data.answer = false;
        if (hold == Hold::MediaActivation) fakes_.usb.answer = false;
        if (hold != Hold::Inactive) {
            ASSERT_EQ(session_->activate(), 0);
        }
        settle();
        if (hold == Hold::TeardownVchan) fakes_.vchan.answer = false;
        if (hold == Hold::Teardown) fakes_.kmp.answer = false;
        if (hold == Hold::TeardownVchan || hold == Hold::Teardown) {
            ASSERT_TRUE(waitReports(2));
            session_->reset(768);
        }
        if (hold == Hold::Reconnect) {
            ASSERT_TRUE(waitReports(2));
            fakes_.data.fireLostAgo(0);
            ASSERT_TRUE(waitState(SessionState::Reconnect));
        }
        settle();
    }

    void release(Hold hold) {
        fakes_.signalling.answer = fakes_.data.answer = fakes_.usb.answer = true;
        fakes_.vchan.answer = fakes_.kmp.answer = true;
        session_->reset(QUIL_DISCONNECT_CAUSE_DEVICE_OSD_USER_DISCONNECT);
        settle();
        if (hold == Hold::SignalingChannel) fakes_.signalling.fire(0x8);
        if (hold == Hold::OpenVorna) fakes_.data.fire(0x8);
        if (hold == Hold::OpenMedia || hold == Hold::MediaActivation) fakes_.usb.fire(0x1);
        if (hold == Hold::DataActivation) fakes_.data.fire(0x8);
        if (hold == Hold::TeardownVchan) fakes_.vchan.fire(0x1);
        if (hold == Hold::Teardown) fakes_.kmp.fire(0x1);
    }
};

class StrayEventsIn : public StrayEvents, public ::testing::WithParamInterface<Hold> {};

TEST_P(StrayEventsIn, LeaveADisconnectThatEndsTheSessionOnceAndTheNextOneOpens) {
    const Hold hold = GetParam();
    for (const Stray& stray : allStrays()) {
        SCOPED_TRACE(stray.name);
        session_.reset();
        for (FakeCallbackPort* port : std::initializer_list<FakeCallbackPort*>{
                 &fakes_.signalling, &fakes_.data, &fakes_.usb, &fakes_.kmp, &fakes_.vchan})
            port->answer = true;
        reports_.clear();
        make();
        holdIn(hold);
        if (HasFatalFailure()) return;
        const size_t endsBefore = ends();
        stray.fire(fakes_, *session_);
        settle();
        release(hold);
        ASSERT_TRUE(waitState(SessionState::Init))
            << vorna::session::sessionStateName(session_->state());
        settle();
        EXPECT_EQ(ends(), 1u) << "ends before the disconnect: " << endsBefore;
        const size_t ended = reports().size();
        ASSERT_EQ(session_->preconnect("192.0.2.10", 4172, "tag"), 0);
        ASSERT_EQ(open(), 0);
        ASSERT_TRUE(waitReports(ended + 1));
        EXPECT_EQ(reports()[ended].mask, QUIL_MGMT_SYS_SESS_EVENT_OPEN);
    }
}

INSTANTIATE_TEST_SUITE_P(Session, StrayEventsIn,
                         ::testing::Values(Hold::SignalingChannel, Hold::OpenVorna, Hold::OpenMedia,
                                           Hold::Inactive, Hold::DataActivation,
                                           Hold::MediaActivation, Hold::Active, Hold::TeardownVchan,
                                           Hold::Teardown, Hold::Reconnect),
                         [](const auto& info) { return std::string(holdName(info.param)); });

}  // namespace stray_events
