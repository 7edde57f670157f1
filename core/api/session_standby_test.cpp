#include "core/api/session_test_support.h"

namespace {

using namespace session_testing;
using vorna::testing::eventually;

constexpr uint32_t kStandby = QUIL_MGMT_SYS_SESS_EVENT_STANDBY_STATUS_CHANGED;

class StandbyTest : public SessionTest {};

TEST_F(StandbyTest, PauseWaitsForBothAnswersThenReportsBothInStandby) {
    fakes_.imaging.answerStandby = false;
    fakes_.audio.answerStandby = false;
    bringUpActive();
    session_->requestStandby(3);
    ASSERT_TRUE(eventually([&] { return fakes_.journal.count("hda.standby enter") == 1; }));
    EXPECT_EQ(fakes_.journal.count("img.standby enter"), 1u);
    fakes_.imaging.fire(0x40);
    settle();
    EXPECT_EQ(reports().size(), 2u);
    fakes_.audio.fire(0x80);
    ASSERT_TRUE(waitReports(3));
    EXPECT_EQ(reports()[2], (Report{kStandby, 3}));

    session_->requestStandby(0);  // resume
    ASSERT_TRUE(waitReports(3));
    fakes_.imaging.fire(0x80);
    fakes_.audio.fire(0x100);
    ASSERT_TRUE(waitReports(4));
    EXPECT_EQ(reports()[3], (Report{kStandby, 0}));
    EXPECT_EQ(fakes_.journal.count("hda.standby leave"), 1u);
}

struct NotNegotiatedCase {
    const char* name;
    bool imgNegotiated;
    bool hdaNegotiated;
    uint32_t reported;
};

void PrintTo(const NotNegotiatedCase& c, std::ostream* out) {
    *out << c.name;
}

class StandbyNegotiation : public StandbyTest,
                           public ::testing::WithParamInterface<NotNegotiatedCase> {};

TEST_P(StandbyNegotiation, ManagersWithoutStandbyAreLeftOut) {
    const NotNegotiatedCase& c = GetParam();
    if (!c.imgNegotiated) fakes_.journal.script("img.standby enter", -511);
    if (!c.hdaNegotiated) fakes_.journal.script("hda.standby enter", -511);
    bringUpActive();
    session_->requestStandby(3);
    ASSERT_TRUE(waitReports(3));
    EXPECT_EQ(reports()[2], (Report{kStandby, c.reported}));
}

INSTANTIATE_TEST_SUITE_P(Session, StandbyNegotiation,
                         ::testing::Values(NotNegotiatedCase{"audio_only", false, true, 2},
                                           NotNegotiatedCase{"imaging_only", true, false, 1},
                                           NotNegotiatedCase{"neither", false, false, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StandbyTest, ResumeWhileNotInStandbyReportsAtOnce) {
    bringUpActive();
    session_->requestStandby(0);
    ASSERT_TRUE(waitReports(3));
    EXPECT_EQ(reports()[2], (Report{kStandby, 0}));
    EXPECT_TRUE(fakes_.journal.callsStartingWith("img.standby").empty());
}

TEST_F(StandbyTest, TwoPausesAndAResumeCarryOutOnlyTheFirstPauseAndTheResume) {
    fakes_.imaging.answerStandby = false;
    fakes_.audio.answerStandby = false;
    bringUpActive();
    session_->requestStandby(3);
    session_->requestStandby(3);
    session_->requestStandby(0);
    ASSERT_TRUE(eventually([&] { return fakes_.journal.count("hda.standby enter") == 1; }));
    settle();
    fakes_.imaging.answerStandby = true;
    fakes_.audio.answerStandby = true;
    fakes_.imaging.fire(0x40);
    fakes_.audio.fire(0x80);
    ASSERT_TRUE(waitReports(3));
    EXPECT_EQ(reports()[2], (Report{kStandby, 0}));  // only the resume's result is reported
    settle();
    EXPECT_EQ(reports().size(), 3u);
    EXPECT_EQ(fakes_.journal.count("img.standby enter"), 1u);
    EXPECT_EQ(fakes_.journal.count("img.standby leave"), 1u);
}

TEST_F(StandbyTest, APauseBeforeActivationIsCarriedOutOnceActive) {
    make();
    session_->requestStandby(3);
    bringUpActive();
    ASSERT_TRUE(waitReports(3));
    EXPECT_EQ(reports()[2], (Report{kStandby, 3}));
}

TEST_F(StandbyTest, AnAnswerWithNothingPendingOnlyLogs) {
    bringUpActive();
    fakes_.imaging.fire(0x40);
    settle();
    EXPECT_EQ(reports().size(), 2u);
    EXPECT_TRUE(loggedContaining("process_standby_response: standby request not found"));
}

TEST_F(StandbyTest, AResumedSessionReturnsToTheStandbyModeItWasIn) {
    offerResume(120);
    bringUpActive();
    session_->requestStandby(1);
    ASSERT_TRUE(waitReports(3));
    fakes_.data.fireLostAgo(0);
    ASSERT_TRUE(waitState(SessionState::Reconnect));
    fakes_.journal.clear();
    settle();
    for (int i = 0; i < 60 && reports().size() < 5; ++i) advanceClock(1000);
    ASSERT_TRUE(waitReports(5));
    EXPECT_EQ(reports()[3], (Report{QUIL_MGMT_SYS_SESS_EVENT_ACTIVE, 0}));
    EXPECT_EQ(reports()[4], (Report{kStandby, 1}));
    EXPECT_EQ(fakes_.journal.count("img.standby enter"), 1u);
}

// The host closes the session to switch the user while it is paused, or while a pause is
// still awaiting its answers: the reconnected session asks for that mode again, as a resumed
// one does, instead of keeping the old connection's status and answers still awaited.
TEST_F(StandbyTest, ASwitchUserReconnectReturnsToTheStandbyModeItWasIn) {
    struct Case {
        const char* name;
        bool answeredBeforeTheClose;
    };
    const Case cases[] = {{"paused", true}, {"pause awaiting its answers", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        session_.reset();
        reports_.clear();
        fakes_.journal.clear();
        fakes_.imaging.answerStandby = c.answeredBeforeTheClose;
        fakes_.audio.answerStandby = c.answeredBeforeTheClose;
        bringUpActive();
        session_->requestStandby(3);
        if (c.answeredBeforeTheClose) {
            ASSERT_TRUE(waitReports(3));
            ASSERT_EQ(reports()[2], (Report{kStandby, 3}));
        } else {
            ASSERT_TRUE(eventually([&] { return fakes_.journal.count("hda.standby enter") == 1; }));
            fakes_.imaging.answerStandby = true;
            fakes_.audio.answerStandby = true;
        }
        const size_t before = reports().size();
        fakes_.journal.clear();
        fakes_.signalling.fireWithCause(vorna::session::kSsigClosed, 1537);
        ASSERT_TRUE(waitReports(before + 2));
        EXPECT_EQ(reports()[before], (Report{QUIL_MGMT_SYS_SESS_EVENT_ACTIVE, 0}));
        EXPECT_EQ(reports()[before + 1], (Report{kStandby, 3}));
        EXPECT_EQ(fakes_.journal.count("img.standby enter"), 1u);
        EXPECT_EQ(fakes_.journal.count("hda.standby enter"), 1u);
    }
}

// A request waiting behind one that awaits its answers is the newest one: a switch-user
// reconnect carries it out, not the request it was to follow.
TEST_F(StandbyTest, ASwitchUserReconnectCarriesOutTheRequestStillWaiting) {
    fakes_.imaging.answerStandby = false;
    fakes_.audio.answerStandby = false;
    bringUpActive();
    session_->requestStandby(3);
    ASSERT_TRUE(eventually([&] { return fakes_.journal.count("hda.standby enter") == 1; }));
    session_->requestStandby(0);  // waits in the slot
    settle();
    fakes_.imaging.answerStandby = true;
    fakes_.audio.answerStandby = true;
    const size_t before = reports().size();
    fakes_.journal.clear();
    fakes_.signalling.fireWithCause(vorna::session::kSsigClosed, 1537);
    ASSERT_TRUE(waitReports(before + 2));
    EXPECT_EQ(reports()[before], (Report{QUIL_MGMT_SYS_SESS_EVENT_ACTIVE, 0}));
    EXPECT_EQ(reports()[before + 1], (Report{kStandby, 0}));
    EXPECT_TRUE(fakes_.journal.callsStartingWith("img.standby").empty());
}

// A pause asked for in OPEN, before the application activated the session, is carried out
// once the session is active.
TEST_F(StandbyTest, APauseWhileOpenButNotYetActiveIsCarriedOutOnceActive) {
    make();
    ASSERT_EQ(session_->preconnect("192.0.2.10", 4172, "tzk9"), 0);
    ASSERT_EQ(open(), 0);
    ASSERT_TRUE(waitReports(1));
    settle();
    ASSERT_EQ(session_->state(), SessionState::Open);
    session_->requestStandby(3);
    settle();
    EXPECT_TRUE(fakes_.journal.callsStartingWith("img.standby").empty());
    ASSERT_EQ(session_->activate(), 0);
    ASSERT_TRUE(waitReports(3));
    EXPECT_EQ(reports()[1], (Report{QUIL_MGMT_SYS_SESS_EVENT_ACTIVE, 0}));
    EXPECT_EQ(reports()[2], (Report{kStandby, 3}));
}

// A pause saved for a session that ended before it became active belongs to that session:
// the next one starts out of standby.
TEST_F(StandbyTest, APauseSavedForASessionThatEndedIsNotCarriedIntoTheNext) {
    make();
    session_->requestStandby(3);
    fakes_.journal.script("data.open", -509);
    ASSERT_EQ(session_->preconnect("192.0.2.10", 4172, "tzk9"), 0);
    ASSERT_EQ(open(), 0);
    ASSERT_TRUE(waitReports(1));
    ASSERT_TRUE(waitState(SessionState::Init));
    fakes_.journal.script("data.open", 0);
    {
        std::lock_guard<std::mutex> lock(reportLock_);
        reports_.clear();
    }
    bringUpActive();
    settle();
    EXPECT_EQ(reports().size(), 2u);
    EXPECT_TRUE(fakes_.journal.callsStartingWith("img.standby").empty());
}

}  // namespace
