// A newer broker through the whole client: each answer, read once as written and once with an
// attribute on every element and an element in every element that holds elements which this
// client does not know, gives the caller the same results.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "broker/protocol/broker_results_testing.h"
#include "broker/protocol/response_test_util.h"
#include "broker/protocol/vorna_broker_link_test_util.h"
#include "testing/support/newer_xml.h"

namespace vorna::broker::client {
namespace {

using testing::results_text;
using vorna::testing::with_unknown_xml;

class VornaBrokerNewerBrokerTest : public VornaBrokerLinkTest {
protected:
    // What the caller gets from `operation` run against `answer`, as text.
    std::string outcome(const std::string& answer, const std::function<std::string()>& operation) {
        broker.push({200, answer});
        return operation();
    }

    std::string hello_text() {
        const HelloOutcome o = hello();
        return std::to_string(o.calls) + "\n" + results_text(o.result) + results_text(o.hello) +
               results_text(o.auth);
    }

    std::string password_text() {
        std::string text;
        link.send_password_authentication(
            "alice", "pw", "CORP",
            [&](BrokerResult r, cAUTH_RESULT a) { text += results_text(r) + results_text(a); });
        link.run_until_done(true);
        return text;
    }

    std::string desktops_text() {
        std::string text;
        link.send_get_desktop_list_request([&](BrokerResult r, cDESKTOP_LIST_RESULT d) {
            text += results_text(r) + results_text(d);
        });
        link.run_until_done(true);
        return text;
    }

    std::string allocation_text() {
        std::string text;
        link.send_connect_to_desktop(
            "d1", {},
            [&](BrokerResult r, cDESKTOP_CONNECTION_RESULT c) {
                text += results_text(r) + results_text(c);
            },
            40000);
        link.run_until_done(true);
        return text;
    }
};

TEST_F(VornaBrokerNewerBrokerTest, EveryAnswerGivesWhatItGivesWithoutTheUnknownParts) {
    ASSERT_EQ(connect().code, BrokerResult::ERROR_CODE_NONE);
    const auto hello = [this] { return hello_text(); };
    const auto password = [this] { return password_text(); };
    const auto desktops = [this] { return desktops_text(); };
    const auto allocation = [this] { return allocation_text(); };
    const struct {
        const char* fixture;
        std::function<std::string()> operation;
    } rows[] = {
        {"hello_ok.xml", hello},
        {"hello_dialog.xml", hello},
        {"hello_oauth.xml", hello},
        {"authenticate_ok.xml", password},
        {"authenticate_incomplete.xml", password},
        {"resource_list_ok.xml", desktops},
        {"error_full.xml", desktops},
        {"allocate_ok.xml", allocation},
        {"allocate_session_password.xml", allocation},
        {"allocate_unknown_result_with_str.xml", allocation},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.fixture);
        const std::string plain = broker::testing::fixture_text(row.fixture, kVersion21);
        const std::string expected = outcome(plain, row.operation);
        EXPECT_NE(expected.find("code: "), std::string::npos);  // the callback ran
        EXPECT_EQ(outcome(with_unknown_xml(plain), row.operation), expected);
    }
}

}  // namespace
}  // namespace vorna::broker::client
