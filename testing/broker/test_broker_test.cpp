#include "testing/broker/test_broker.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "broker/runtime/cert_thumbprint_store.h"
#include "broker/transport/cert_validator.h"
#include "broker/transport/https_xml_client.h"
#include "testing/support/temp_folder.h"

namespace vorna::testing {
namespace {

using broker_link::HttpsXmlClient;
using broker_link::PostResult;
using broker_link::cert_validation::CertValidatorHandlerVbp;
using broker_link::cert_validation::CertValidatorState;
using broker_link::cert_validation::ConnectResult;

class TestBrokerTest : public ::testing::Test {
protected:
    // A failed check looks the broker up among the certificates the user accepted: in a store
    // of the test's own, never the user's.
    TestBrokerTest() {
        client.set_certificate_store(
            std::make_shared<broker_link::cert_validation::CertThumbprintStore>(
                storeFolder.file(".cert_store").string()));
    }

    int connect(const std::string& caPem) {
        Security::cX509_CERT_CHAIN cas;
        cas.set_cert(0, std::string_view(caPem));
        client.set_cipher_lists(broker_link::kVornaTls12CipherList, broker_link::kVornaTls13Suites);
        std::optional<ConnectResult> result;
        client.connect(
            "https://localhost", true, cas, [&result](ConnectResult r) { result = std::move(r); },
            [this](bool preverified, X509_STORE_CTX* context, CertValidatorState& state) {
                return validator.verify(preverified, context, state);
            },
            {}, 10000, broker.port_text());
        client.run(true);
        return result ? result->code : -1;
    }

    PostResult post(const std::string& body, const std::string& path = "/vorna-broker/xml") {
        PostResult outcome(static_cast<broker_link::PostResultCode>(-1), -1);
        client.post(
            path, body, [&outcome](PostResult r) { outcome = std::move(r); }, "text/xml", 10000);
        client.run(true);
        return outcome;
    }

    TestBroker broker;
    CertValidatorHandlerVbp validator;
    TempFolder storeFolder;
    HttpsXmlClient client;
};

TEST_F(TestBrokerTest, ServesScriptedAnswersInOrderAndRecordsTheRequests) {
    const std::string hello = vorna_client_document("2.1", "<hello-resp/>");
    broker.script({{200, hello}, {500, ""}});
    ASSERT_EQ(connect(broker.certificates().caPem),
              broker_link::cert_validation::CONNECT_RESULT_SUCCESS);

    client.set_client_log_id("log-id-1");
    PostResult first = post("<first/>");
    EXPECT_EQ(first.code, broker_link::POST_RESULT_SUCCESS);
    EXPECT_EQ(std::string(first.body.begin(), first.body.end()), hello);
    EXPECT_EQ(post("<second/>").code, broker_link::POST_RESULT_NOT_HTTP_OK);

    const std::vector<ReceivedRequest> requests = broker.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/vorna-broker/xml");
    EXPECT_EQ(requests[0].body, "<first/>");
    EXPECT_EQ(requests[0].header("content-type"), "text/xml; charset=UTF-8");
    EXPECT_EQ(requests[0].header("client-log-id"), "log-id-1");
    EXPECT_EQ(requests[1].body, "<second/>");
    EXPECT_EQ(broker.connections(), 1);  // both on the kept-alive connection
}

TEST_F(TestBrokerTest, AWaitForRequestsReturnsOnceAHeldRequestHasArrived) {
    ScriptedAnswer held{200, "<late/>"};
    held.held = true;
    broker.script({held});
    ASSERT_EQ(connect(broker.certificates().caPem),
              broker_link::cert_validation::CONNECT_RESULT_SUCCESS);
    std::optional<PostResult> outcome;
    client.post(
        "/vorna-broker/xml", "<first/>", [&outcome](PostResult r) { outcome = std::move(r); },
        "text/xml", 10000);
    std::thread loop([this] { client.run(true); });
    EXPECT_TRUE(broker.wait_for_requests(1));  // the request is there, its answer still held
    EXPECT_FALSE(outcome.has_value());
    broker.release();
    loop.join();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(std::string(outcome->body.begin(), outcome->body.end()), "<late/>");
}

// Held ahead of the script's answers still unused (the C walk's broker scripts one for a
// connection to a desktop that its leaving walk never asks for).
TEST_F(TestBrokerTest, TheNextRequestIsHeldAheadOfTheScriptedAnswersLeft) {
    broker.script({{200, "<first/>"}, {200, "<left/>"}});
    ASSERT_EQ(connect(broker.certificates().caPem),
              broker_link::cert_validation::CONNECT_RESULT_SUCCESS);
    PostResult first = post("<one/>");
    EXPECT_EQ(std::string(first.body.begin(), first.body.end()), "<first/>");

    broker.hold_next();
    std::optional<PostResult> outcome;
    client.post(
        "/vorna-broker/xml", "<two/>", [&outcome](PostResult r) { outcome = std::move(r); },
        "text/xml", 10000);
    std::thread loop([this] { client.run(true); });
    EXPECT_TRUE(broker.wait_for_requests(2));
    broker.release();
    loop.join();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(std::string(outcome->body.begin(), outcome->body.end()), "");  // the held answer
    PostResult third = post("<three/>");
    EXPECT_EQ(std::string(third.body.begin(), third.body.end()), "<left/>");
}

TEST_F(TestBrokerTest, AWaitForRequestsThatNeverComeEndsAtItsLimit) {
    EXPECT_FALSE(broker.wait_for_requests(1, std::chrono::milliseconds(1)));
    EXPECT_TRUE(broker.wait_for_requests(0, std::chrono::milliseconds(1)));
}

TEST_F(TestBrokerTest, AResponderAnswersWhatTheScriptDoesNotCover) {
    broker.respond_with([](const ReceivedRequest& request) {
        return ScriptedAnswer{200,
                              vorna_client_document("2.1", "<echo>" + request.body + "</echo>")};
    });
    ASSERT_EQ(connect(broker.certificates().caPem),
              broker_link::cert_validation::CONNECT_RESULT_SUCCESS);
    PostResult result = post("x");
    EXPECT_EQ(std::string(result.body.begin(), result.body.end()),
              vorna_client_document("2.1", "<echo>x</echo>"));
}

TEST_F(TestBrokerTest, AResponderMayLookAtTheBrokerItAnswersFor) {
    // The responder runs on the broker's thread; it reads the requests and scripts the next.
    broker.respond_with([this](const ReceivedRequest&) {
        broker.push({200, vorna_client_document("2.1", "<scripted/>")});
        return ScriptedAnswer{
            200, vorna_client_document(
                     "2.1", "<seen>" + std::to_string(broker.requests().size()) + "</seen>")};
    });
    ASSERT_EQ(connect(broker.certificates().caPem),
              broker_link::cert_validation::CONNECT_RESULT_SUCCESS);
    PostResult first = post("x");
    EXPECT_EQ(std::string(first.body.begin(), first.body.end()),
              vorna_client_document("2.1", "<seen>1</seen>"));
    PostResult second = post("y");
    EXPECT_EQ(std::string(second.body.begin(), second.body.end()),
              vorna_client_document("2.1", "<scripted/>"));
}

TEST_F(TestBrokerTest, ViewModeAnswersPostsToTheViewPathByRequestName) {
    broker.serve_view_api({{"set-locale", "<set-locale><result>ok</result></set-locale>"}});
    ASSERT_EQ(connect(broker.certificates().caPem),
              broker_link::cert_validation::CONNECT_RESULT_SUCCESS);
    const std::string setLocale =
        "<?xml version=\"1.0\"?>\r\n<broker version=\"4.0\">\r\n<set-locale>\r\n"
        "<locale>en_US</locale>\r\n</set-locale>\r\n</broker>\r\n";

    PostResult known = post(setLocale, kViewApiPath);
    EXPECT_EQ(known.code, broker_link::POST_RESULT_SUCCESS);
    EXPECT_EQ(std::string(known.body.begin(), known.body.end()),
              view_document("<set-locale><result>ok</result></set-locale>"));

    // Another path is not the View API: 404, and the scripted answer stays for the next one.
    broker.script({{200, view_document("<scripted/>")}});
    EXPECT_EQ(post(setLocale).code, broker_link::POST_RESULT_NOT_HTTP_OK);
    PostResult scripted = post("<broker><do-logout/></broker>", kViewApiPath);
    EXPECT_EQ(std::string(scripted.body.begin(), scripted.body.end()),
              view_document("<scripted/>"));

    PostResult unknown = post("<broker><get-desktops/></broker>", kViewApiPath);
    EXPECT_EQ(std::string(unknown.body.begin(), unknown.body.end()),
              view_error_document("UNRECOGNIZED_CONTENT", "Unrecognized request"));
    const std::vector<ReceivedRequest> requests = broker.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[1].path, "/vorna-broker/xml");
    EXPECT_EQ(requests[3].path, kViewApiPath);
}

TEST(ViewRequestName, IsTheFirstElementInsideTheRoot) {
    const std::pair<const char*, const char*> cases[] = {
        {"<?xml version=\"1.0\"?>\r\n<broker version=\"4.5\">\r\n<do-submit-authentication>",
         "do-submit-authentication"},
        {"<broker><do-logout/></broker>", "do-logout"},
        {"<broker>\r\n<!-- note -->\r\n<get-desktops>", "get-desktops"},
        {"<broker version=\"4.0\"></broker>", ""},
        {"<vorna-client><hello/></vorna-client>", ""},
        {"", ""},
    };
    for (const auto& [body, name] : cases) {
        EXPECT_EQ(view_request_name(body), name) << body;
    }
}

TEST_F(TestBrokerTest, AClientThatDoesNotTrustTheTestCaFailsTheCertificate) {
    const TestCertificates other = TestCertificates::generate();
    const int code = connect(other.caPem);
    EXPECT_TRUE(code == broker_link::cert_validation::CONNECT_RESULT_CERTIFICATE_FAILED ||
                code ==
                    broker_link::cert_validation::CONNECT_RESULT_CERTIFICATE_FAILED_BUT_WARNABLE)
        << code;
}

}  // namespace
}  // namespace vorna::testing
