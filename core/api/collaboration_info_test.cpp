// The collaboration manager's CollaborationInfo reaches the callable the session was given.
#include "core/api/session_test_support.h"

namespace session_testing {
namespace {

class CollaborationInfoTest : public SessionTest {};

TEST_F(CollaborationInfoTest, TheHostsFlagsAndValuePassThroughUnchanged) {
    MgmtSess& session = make();
    struct {
        bool first = false, second = true;
        uint32_t value = 0;
        int calls = 0;
    } seen;
    session.setCollaborationInfoCallback([&seen](bool first, bool second, uint32_t value) {
        seen = {first, second, value, seen.calls + 1};
    });
    ASSERT_TRUE(fakes_.infrastructure.collaboration);
    ASSERT_TRUE(fakes_.infrastructure.collaboration->deliverInfo(true, false, 42));
    EXPECT_EQ(seen.calls, 1);
    EXPECT_TRUE(seen.first);
    EXPECT_FALSE(seen.second);
    EXPECT_EQ(seen.value, 42u);

    session.setCollaborationInfoCallback({});
    EXPECT_FALSE(fakes_.infrastructure.collaboration->deliverInfo(false, true, 7));
    EXPECT_EQ(seen.calls, 1);
}

// The application's request to show the collaboration interface reaches the collaboration
// manager with its three values.
TEST_F(CollaborationInfoTest, AShowRequestReachesTheCollaborationManager) {
    MgmtSess& session = make();
    session.collaborationShowUi(1, 2, 3);
    session.collaborationShowUi(0, 0, 0);
    EXPECT_EQ(
        fakes_.journal.callsStartingWith("collaboration.showUi"),
        (std::vector<std::string>{"collaboration.showUi 1 2 3", "collaboration.showUi 0 0 0"}));
}

}  // namespace
}  // namespace session_testing
