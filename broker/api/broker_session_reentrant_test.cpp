// A log function that cancels the export whose line it gets, at each line of a desktop-list
// export in turn: the export comes back, cancelled or with its list.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "broker/api/broker_session_test_util.h"
#include "testing/broker/test_broker.h"
#include "testing/support/broker_log_capture.h"
#include "testing/support/deadline.h"

namespace vorna::broker::session_test {
namespace {

using namespace std::chrono_literals;
using vorna::testing::TestBroker;
using vorna::testing::vorna_client_document;

std::string reentrant_list() {
    return vorna_client_document("2.1",
                                 "<get-resource-list-resp><result><result-id>LIST_SUCCESSFUL"
                                 "</result-id></result></get-resource-list-resp>");
}

// Runs a desktop-list export on a new session whose log function cancels it at line
// `cancelAt` (0: never); returns the export's result and counts the lines seen.
int32_t listCancelledAtLine(int cancelAt, int& lines) {
    vorna::testing::BrokerLogCapture log;
    TestBroker broker;
    broker.script({{200, hello_answer()}, {200, reentrant_list()}});
    BrokerSession session(vorna_client_for(broker));
    aim_at(session, broker);
    lines = 0;
    log.set_on_line([&](const vorna::testing::LogLine&) {
        if (++lines == cancelAt) vorna_broker_cancel(handle_of(session));
    });
    int32_t code = -1;
    vorna_broker_desktop_list_t list = nullptr;
    vorna::testing::returnsWithin(15s, "a desktop-list export cancelled by its log function", [&] {
        code = vorna_broker_request_desktop_list(handle_of(session), &list);
    });
    log.set_on_line({});
    EXPECT_EQ(code == VORNA_BROKER_ERROR_NONE, list != nullptr);
    vorna_broker_free_desktop_list(list);
    return code;
}

TEST(SessionReentrant, ALogFunctionMayCancelTheExportAtAnyOfItsLines) {
    int total = 0;
    ASSERT_EQ(listCancelledAtLine(0, total), VORNA_BROKER_ERROR_NONE);
    ASSERT_GT(total, 0);
    for (int at = 1; at <= total; ++at) {
        SCOPED_TRACE(at);
        int lines = 0;
        const int32_t code = listCancelledAtLine(at, lines);
        EXPECT_TRUE(code == VORNA_BROKER_ERROR_CANCELLED || code == VORNA_BROKER_ERROR_NONE)
            << code;
    }
}

}  // namespace
}  // namespace vorna::broker::session_test
