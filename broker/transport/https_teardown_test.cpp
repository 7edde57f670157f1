// HttpsXmlClient destroyed while work it started is still out: a name lookup that hangs, a
// TLS handshake the peer leaves unanswered, a deadline expiry queued on the loop, a POST
// waiting for its answer. The client goes without calling a handler, frees every handler it
// held, and nothing it started runs into it afterwards.
#include <future>
#include <memory>

#include "broker/transport/https_xml_client.h"
#include "broker/transport/name_lookup.h"
#include "broker/transport/transport_test_support.h"
#include "testing/support/reaped_threads.h"
#include "testing/support/slow_name_lookups.h"

namespace broker_link {
namespace {

using cert_validation::ConnectResult;
using testing::ScriptedTlsServer;
using testing::SilentListener;
using namespace std::chrono_literals;

class DestroyedWithWorkOut : public ::testing::Test {
protected:
    DestroyedWithWorkOut() {
        client->set_cipher_lists(kVornaTls12CipherList, kVornaTls13Suites);
        client->set_certificate_store(std::make_shared<cert_validation::CertThumbprintStore>(
            (store_dir.path() / ".cert_store").string()));
        vorna::testing::holdSlowLookupsAgain();
    }
    ~DestroyedWithWorkOut() override {
        // A lookup a failed test left waiting ends before the next test holds slow names.
        vorna::testing::releaseSlowLookups();
        EXPECT_TRUE(vorna::testing::waitUntilNoThreadNamed(kNameLookupThreadName, 10s));
    }

    // A handler that counts its calls and holds the token: the token expires once the client
    // has let go of the handler.
    ConnectHandler counted_connect() {
        return [this, held = token](const ConnectResult&) { ++calls; };
    }
    PostHandler counted_post() {
        return [this, held = token](const PostResult&) { ++calls; };
    }
    void connect(const std::string& address, const std::string& port, ConnectHandler handler) {
        client->connect(address, true, testing::ca_list({"root"}), std::move(handler),
                        validator.handler(), {}, 10000, port);
    }
    // Runs the loop's ready work until `reached` holds.
    bool poll_until(const std::function<bool()>& reached) {
        return vorna::testing::eventually([&] {
            client->run(false);
            return reached();
        });
    }
    // Connects to `silent`, which takes the hello and never answers: the handshake waits and
    // its deadline is measured.
    void start_a_handshake_left_unanswered(SilentListener& silent) {
        ASSERT_TRUE(silent.ok());
        connect("127.0.0.1", std::to_string(silent.port()), counted_connect());
        auto hello = std::async(std::launch::async, [&] { return silent.clientBytesArrived(); });
        ASSERT_TRUE(poll_until([&] { return hello.wait_for(0s) == std::future_status::ready; }));
        ASSERT_TRUE(hello.get());
        ASSERT_TRUE(testing::deadline_parked(*client));
    }
    // Destroys the client and checks it called no handler and kept none.
    void destroy_client() {
        std::weak_ptr<int> held = token;
        token.reset();
        client.reset();
        EXPECT_EQ(calls, 0);
        EXPECT_TRUE(held.expired()) << "a handler outlived the client";
    }

    testing::LogCapture log;
    testing::RuntimeTestClock clock;
    testing::TempDir store_dir;
    cert_validation::CertValidatorHandlerVbp validator;
    std::shared_ptr<int> token = std::make_shared<int>(0);
    int calls = 0;
    std::unique_ptr<HttpsXmlClient> client = std::make_unique<HttpsXmlClient>();
};

TEST_F(DestroyedWithWorkOut, AConnectWhoseLookupHangs) {
    connect("https://broker.slow", "443", counted_connect());
    ASSERT_TRUE(vorna::testing::aSlowLookupWaits(10s));
    destroy_client();
    vorna::testing::releaseSlowLookups();
    EXPECT_TRUE(vorna::testing::waitUntilNoThreadNamed(kNameLookupThreadName, 10s));
}

TEST_F(DestroyedWithWorkOut, AResolveNameWhoseLookupHangs) {
    client->resolve_name("broker.slow", [this, held = token](const std::string&) { ++calls; });
    ASSERT_TRUE(vorna::testing::aSlowLookupWaits(10s));
    destroy_client();
    vorna::testing::releaseSlowLookups();
    EXPECT_TRUE(vorna::testing::waitUntilNoThreadNamed(kNameLookupThreadName, 10s));
}

// The handshake waits for the peer's answer and the deadline is measured; once the client is
// gone, the deadline's time passing reaches nothing.
TEST_F(DestroyedWithWorkOut, AHandshakeThePeerLeavesUnanswered) {
    SilentListener silent;
    ASSERT_NO_FATAL_FAILURE(start_a_handshake_left_unanswered(silent));
    destroy_client();
    quil_rtos_test_clock_advance(10000);
    EXPECT_FALSE(log.contains("Deadline Timer has expired!"));
}

// The deadline's expiry waits in the loop's queue, holding the client, when the client goes.
TEST_F(DestroyedWithWorkOut, AHandshakeWhoseExpiryIsQueued) {
    SilentListener silent;
    ASSERT_NO_FATAL_FAILURE(start_a_handshake_left_unanswered(silent));
    quil_rtos_test_clock_advance(10000);
    ASSERT_TRUE(
        vorna::testing::eventually([&] { return client->deadline_expiries_posted() == 1; }));
    destroy_client();
    EXPECT_FALSE(log.contains("Deadline Timer has expired!"));
}

TEST_F(DestroyedWithWorkOut, APostWaitingForItsAnswer) {
    ScriptedTlsServer server(std::vector<ScriptedTlsServer::Answer>{});
    testing::ConnectOutcome connected =
        testing::connect_and_run(*client, "https://localhost", server.port_text(),
                                 testing::ca_list({"root"}), validator.handler());
    ASSERT_TRUE(connected.result);
    ASSERT_EQ(connected.result->code, cert_validation::CONNECT_RESULT_SUCCESS);
    client->post("/vorna-broker/xml", "<x/>", counted_post(), "text/xml", 30000);
    ASSERT_TRUE(poll_until([&] { return server.requests().size() == 1; }));
    ASSERT_TRUE(testing::deadline_parked(*client));
    destroy_client();
    quil_rtos_test_clock_advance(30000);
    EXPECT_FALSE(log.contains("Deadline Timer has expired!"));
}

}  // namespace
}  // namespace broker_link
