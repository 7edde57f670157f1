#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "broker/api/view_broker_link.h"
#include "broker/api/view_broker_link_test_util.h"
#include "testing/support/eventually.h"

namespace vorna::broker::client::view_test {
namespace {

using vorna::testing::ScriptedAnswer;

class ViewFrame : public ViewLinkOnScript {};

TEST_F(ViewFrame, NamesItselfAndKeepsNoOptionalFeatures) {
    EXPECT_EQ(link.get_protocol_tag(), 0x56494557u);  // "VIEW"
    EXPECT_EQ(link.get_protocol_name(), "View");
    link.set_oauth_enabled(true);
    link.set_smart_card_enabled(true);
    EXPECT_FALSE(link.is_oauth_enabled());
    EXPECT_FALSE(link.is_smart_card_enabled());
    link.set_client_log_id("11111111-2222-3333-4444-555555555555");
    EXPECT_EQ(link.get_client_log_id(), "");
    EXPECT_TRUE(link.ipv6_enabled());
    link.enable_ipv6(false);
    EXPECT_FALSE(link.ipv6_enabled());
}

TEST_F(ViewFrame, TracesItsEntriesAtLevel4AndDisconnectsItsTransport) {
    log.clear();
    auto own = view_scripted_transport();
    {
        ViewBrokerLink other(
            view::make_view_xml_logger(), own,
            std::make_unique<broker_link::cert_validation::CertValidatorHandlerView>(),
            std::make_unique<TestCaImporter>(std::string()));
        other.disconnect_from_broker();
        EXPECT_EQ(own->disconnects, 1);
    }
    const char* const entries[] = {"ENTRY: ViewBrokerLink::ViewBrokerLink",
                                   "ENTRY: ViewBrokerLink::disconnect_from_broker",
                                   "ENTRY: ViewBrokerLink::~ViewBrokerLink"};
    ASSERT_EQ(log.lines().size(), std::size(entries));
    for (size_t i = 0; i < std::size(entries); ++i) {
        EXPECT_EQ(log.lines()[i].text, entries[i]);
        EXPECT_EQ(log.lines()[i].level, 4) << entries[i];
        EXPECT_EQ(log.lines()[i].code, 0) << entries[i];
    }
}

TEST_F(ViewFrame, TransportFailuresReachTheCallbackWithTheEmptyPayload) {
    connect();
    using broker_link::PostResultCode;
    const struct {
        PostResultCode post;
        BrokerResult::eERROR_CODE code;
        bool detail;
    } cases[] = {
        {broker_link::POST_RESULT_INVALID_PARAMS, BrokerResult::ERROR_CODE_INVALID_PARAMS, false},
        {broker_link::POST_RESULT_TIMEOUT, BrokerResult::ERROR_CODE_TIMEOUT, false},
        {broker_link::POST_RESULT_CANCELLED, BrokerResult::ERROR_CODE_CANCELLED, false},
        {broker_link::POST_RESULT_TLS_PROTOCOL_ERROR, BrokerResult::ERROR_CODE_TLS_PROTOCOL_ERROR,
         true},
        {broker_link::POST_RESULT_SOCKET_OR_SYS_FAILURE,
         BrokerResult::ERROR_CODE_SOCKET_OR_SYS_FAILURE, true},
        {broker_link::POST_RESULT_MANGLED_RESPONSE,
         BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE, false},
        {broker_link::POST_RESULT_NOT_HTTP_OK, BrokerResult::ERROR_CODE_HTTP_NOT_OK, false},
    };
    for (const auto& c : cases) {
        const BrokerResult expected(c.code, {}, {}, c.detail ? "transport text" : "");
        // Each kind of callback, with its own empty payload.
        for (int kind = 0; kind < 4; ++kind) {
            transport->answers.emplace_back(c.post, 0, "transport text");
        }
        std::optional<BrokerResult> hello, list, operation;
        HelloResult helloPayload;
        eVORNA_BROKER_DESKTOP_CMD operationPayload = DESKTOP_CMD_PWR_UP;
        link.send_hello({}, [&](BrokerResult r, HelloResult h, cAUTH_RESULT a) {
            hello = r;
            helloPayload = h;
            EXPECT_EQ(a.method, -1);
        });
        link.send_get_desktop_list_request([&](BrokerResult r, cDESKTOP_LIST_RESULT l) {
            list = r;
            EXPECT_TRUE(l.empty());
        });
        link.send_perform_desktop_operation("d", DESKTOP_CMD_OS_RESTART,
                                            [&](BrokerResult r, eVORNA_BROKER_DESKTOP_CMD o) {
                                                operation = r;
                                                operationPayload = o;
                                            });
        std::optional<BrokerResult> logout;
        link.send_do_logout([&](BrokerResult r) { logout = r; });
        link.run_until_done(true);
        EXPECT_EQ(hello, expected) << c.post;
        EXPECT_EQ(helloPayload.locale, "de_DE");
        EXPECT_EQ(list, expected) << c.post;
        EXPECT_EQ(operation, expected) << c.post;
        EXPECT_EQ(operationPayload, DESKTOP_CMD_OS_RESTART);
        EXPECT_EQ(logout, expected) << c.post;
    }
}

TEST_F(ViewFrame, UnsupportedOperationsAnswerOnlyWhenTheLoopRuns) {
    connect();
    int calls = 0;
    std::vector<BrokerResult> results;
    link.send_alloc_pending_password("u", "p", "d",
                                     [&](BrokerResult r, cDESKTOP_CONNECTION_RESULT c) {
                                         ++calls;
                                         results.push_back(r);
                                         EXPECT_TRUE(c.target.ipAddress.empty());
                                     });
    link.send_dialog_authentication("ok", {}, [&](BrokerResult r, cAUTH_RESULT a) {
        ++calls;
        results.push_back(r);
        EXPECT_EQ(a.method, -1);
    });
    link.send_oauth_authentication("token", [&](BrokerResult r, cAUTH_RESULT a) {
        ++calls;
        results.push_back(r);
        EXPECT_EQ(a.method, -1);
    });
    EXPECT_EQ(calls, 0);
    link.run_until_done(true);
    EXPECT_EQ(calls, 3);
    for (const BrokerResult& r : results) {
        EXPECT_EQ(r, BrokerResult(BrokerResult::ERROR_CODE_NOT_IMPLEMENTED));
    }
    EXPECT_TRUE(transport->posts.empty());
    EXPECT_TRUE(log.contains("ENTRY: ViewBrokerLink::send_oauth_authentication"));
}

TEST_F(ViewFrame, OnlyTheResetIsADesktopOperation) {
    connect();
    std::optional<BrokerResult> seen;
    eVORNA_BROKER_DESKTOP_CMD operation = DESKTOP_CMD_OS_RESTART;
    link.send_perform_desktop_operation("d", DESKTOP_CMD_PWR_DOWN,
                                        [&](BrokerResult r, eVORNA_BROKER_DESKTOP_CMD o) {
                                            seen = r;
                                            operation = o;
                                        });
    EXPECT_EQ(seen, BrokerResult(BrokerResult::ERROR_CODE_INVALID_PARAMS));
    EXPECT_EQ(operation, DESKTOP_CMD_PWR_DOWN);
    EXPECT_TRUE(transport->posts.empty());
}

TEST_F(ViewFrame, SentAndReceivedDocumentsAreLoggedWithTheirValuesMasked) {
    connect();
    transport->answer(
        view_document("<submit-authentication><result>ok</result></submit-authentication>"));
    link.send_password_authentication("jo", SecureString("Secret-Pw"), "CORP",
                                      [](BrokerResult, cAUTH_RESULT) {});
    link.run_until_done(true);
    EXPECT_TRUE(log.contains("Sending XML: -------------------------"));
    EXPECT_TRUE(log.contains("Received XML: ------------------------"));
    EXPECT_FALSE(log.texts("Secret-Pw").size() > 0);
    EXPECT_FALSE(log.texts(">jo<").size() > 0);
    EXPECT_FALSE(log.texts("windows-password").empty());  // the screen name shows
    EXPECT_FALSE(log.texts("Protected Info *****").empty());

    // A document that does not parse is sent all the same; only its parse failure is logged.
    log.clear();
    link.send_request(
        SecureString("<broker><unclosed>"), [](const BrokerResponseDocument&) {},
        [](BrokerResult) {}, 30000);
    ASSERT_FALSE(transport->posts.empty());
    EXPECT_EQ(transport->posts.back().body, "<broker><unclosed>");
    EXPECT_TRUE(log.contains("Sending XML: -------------------------"));
    const auto failure = log.find("Failed to parse XML message: <broker><unclosed>");
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->level, BROKER_LOG_ERROR);
    EXPECT_EQ(failure->code, -500);
    EXPECT_EQ(log.texts("unclosed").size(), 1u);  // no line of the document itself
    link.run_until_done(true);
}

class ViewFrameOverBroker : public ViewLinkOverBroker {};

TEST_F(ViewFrameOverBroker, PostsToTheViewPathWithoutAClientLogId) {
    broker.serve_view_api({{"do-logout", "<do-logout><result>ok</result></do-logout>"}});
    ASSERT_EQ(connect().code, BrokerResult::ERROR_CODE_NONE);
    link.set_client_log_id("11111111-2222-3333-4444-555555555555");
    std::optional<BrokerResult> seen;
    link.send_do_logout([&](BrokerResult r) { seen = r; });
    link.run_until_done(true);
    EXPECT_EQ(seen, BrokerResult());
    const auto requests = broker.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/broker/xml");
    EXPECT_EQ(requests[0].header("content-type"), "text/xml; charset=UTF-8");
    EXPECT_FALSE(requests[0].header("client-log-id").has_value());
    EXPECT_EQ(
        requests[0].body,
        "<?xml version=\"1.0\"?>\r\n<broker version=\"4.0\">\r\n<do-logout/>\r\n</broker>\r\n");
}

TEST_F(ViewFrameOverBroker, CancelFromAnotherThreadEndsThePendingRequest) {
    broker.serve_view_api();
    broker.script({ScriptedAnswer{200, view_document("<do-logout><result>ok</result></do-logout>"),
                                  "text/xml", false, true}});
    ASSERT_EQ(connect().code, BrokerResult::ERROR_CODE_NONE);
    std::optional<BrokerResult> seen;
    link.send_do_logout([&](BrokerResult r) { seen = r; });
    std::thread canceller([this] {
        // The answer is held, so the request is pending once the broker has it.
        if (vorna::testing::eventually([this] { return broker.requests().size() == 1; })) {
            link.cancel();
        }
    });
    link.run_until_done(true);
    canceller.join();
    EXPECT_EQ(seen, BrokerResult(BrokerResult::ERROR_CODE_CANCELLED));
    EXPECT_TRUE(log.contains("ENTRY: ViewBrokerLink::cancel"));
}

}  // namespace
}  // namespace vorna::broker::client::view_test
