// The library's session object as the management system sees it, over the managers this build
// links: what a connect hands it reaches the PRI context as it was given.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/api/mgmt_sys_impl.h"
#include "core/runtime/event_log.h"
#include "core/runtime/quil_result.h"
#include "testing/support/deadline.h"
#include "testing/support/event_log_capture.h"

namespace vorna::api {
namespace {

using namespace std::chrono_literals;

// A key element with no text is a key of no bytes, not a connect without a key: the PRI context
// refuses it as it refuses any key that is not 32 bytes, and says why.
TEST(LibrarySessionBrokerKey, AKeyThatIsNot32BytesIsRefusedByThePriContextWithItsSize) {
    struct Case {
        size_t bytes;
        const char* line;
    };
    const Case cases[] = {
        {0, "Invalid client session key size: 0 (expected 32)"},
        {31, "Invalid client session key size: 31 (expected 32)"},
        {33, "Invalid client session key size: 33 (expected 32)"},
    };
    vorna::testing::EventLogCapture capture(QUIL_EVENT_CAT_PRI);
    vorna::testing::returnsWithin(60s, "connects refused for their keys", [&] {
        MgmtSysImpl mgmt(ClientStartup{}, productionWiring());
        for (const Case& c : cases) {
            SCOPED_TRACE(c.bytes);
            const std::optional<std::vector<uint8_t>> key(std::vector<uint8_t>(c.bytes, 0x5A));
            BrokerKeyChange change{key};
            SessionConnectRequest request;
            request.address = "192.0.2.1";
            request.brokerKey = &change;
            EXPECT_EQ(mgmt.quil_mgmt_sys_sess_connect(request), QUIL_ERR_INVALID_ARG);
            EXPECT_EQ(change.result, QUIL_ERR_INVALID_ARG);
        }
    });
    capture.close();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        const std::optional<vorna::testing::LogLine> line = capture.find(c.line);
        ASSERT_TRUE(line.has_value()) << capture.allText();
        EXPECT_EQ(line->level, QUIL_EVENT_LEVEL_ERROR);
        EXPECT_EQ(line->code, QUIL_ERR_INVALID_ARG);
    }
}

// A version-1 tag whose values do not decode is refused by the PRI context: the connect fails
// with its code, says why at the critical level, and starts no session, so the next connect is
// taken.
TEST(LibrarySessionTag, AVersion1TagThatDoesNotDecodeRefusesTheConnect) {
    vorna::testing::EventLogCapture capture(QUIL_EVENT_CAT_MGMT_SYS);
    const std::string unreadable = "SCS1" + std::string(100, '*');
    vorna::testing::returnsWithin(60s, "a connect refused for its tag", [&] {
        MgmtSysImpl mgmt(ClientStartup{}, productionWiring());
        SessionConnectRequest request;
        request.address = "192.0.2.1";
        request.sessionTag = unreadable.c_str();
        EXPECT_EQ(mgmt.quil_mgmt_sys_sess_connect(request), QUIL_ERR_FAILURE);
        EXPECT_EQ(mgmt.quil_mgmt_sys_sess_connect(request), QUIL_ERR_FAILURE)
            << "the refused connect left its claim on the session";
    });
    capture.close();
    const std::optional<vorna::testing::LogLine> line =
        capture.find("quil_mgmt_sys_sess_connect: quil_pri_client_set_tag() failed");
    ASSERT_TRUE(line.has_value()) << capture.allText();
    EXPECT_EQ(line->level, QUIL_EVENT_LEVEL_CRITICAL);
    EXPECT_EQ(line->code, QUIL_ERR_FAILURE);
}

}  // namespace
}  // namespace vorna::api
