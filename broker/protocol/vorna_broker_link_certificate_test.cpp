// What a user meets when a broker's certificate cannot be verified, end to end over the
// loopback test broker: a warnable certificate is offered, connects only once the user goes
// on without the security flag, and is then pinned for that broker; a failed one never
// connects, whatever the flag says.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "broker/protocol/vorna_broker_link_test_util.h"
#include "broker/runtime/cert_thumbprint_store.h"
#include "broker/transport/https_xml_client.h"
#include "testing/support/private_home.h"

namespace vorna::broker::client {
namespace {

using vorna::testing::TestCertificates;

std::string chain_text(const std::string& name) {
    const char* source = std::getenv("VORNA_SOURCE_DIR");
    const std::filesystem::path dir =
        source != nullptr ? std::filesystem::path(source) / "broker/transport/testdata/chains"
                          : std::filesystem::path(__FILE__).parent_path().parent_path() /
                                "transport/testdata/chains";
    std::ifstream in(dir / name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A broker that shows one of the checked-in certificates.
TestCertificates shown(const std::string& name) {
    TestCertificates certificates;
    certificates.serverCertificatePem = chain_text(name + ".pem");
    certificates.serverKeyPem = chain_text(name + ".key");
    return certificates;
}

struct ConnectOutcome {
    BrokerResult result{BrokerResult::ERROR_CODE_WOULD_TRUNCATE};
    CertResult cert;
};

// One client as a user's session has it: it trusts the test root only, and keeps the
// certificates the user accepted in a store of the test's own.
class Client {
public:
    explicit Client(const std::string& storePath)
        : transport_(std::make_shared<broker_link::HttpsXmlClient>()),
          link_(make_vorna_xml_logger(), transport_,
                std::make_unique<broker_link::cert_validation::CertValidatorHandlerVbp>(),
                std::make_unique<TestCaImporter>(chain_text("root.pem"))) {
        transport_->set_certificate_store(std::make_shared<CertThumbprintStore>(storePath));
    }

    ConnectOutcome connect(const TestBroker& broker, bool securely) {
        ConnectOutcome outcome;
        link_.connect_to_broker(
            "https://" + broker.address(), "Vorna Client", "1.0", "linux", "en_US", "UTC", securely,
            false, {},
            [&](BrokerResult r, CertResult c) {
                outcome.result = std::move(r);
                outcome.cert = std::move(c);
            },
            false);
        link_.run_until_done(true);
        return outcome;
    }

    BrokerResult hello() {
        BrokerResult result(BrokerResult::ERROR_CODE_WOULD_TRUNCATE);
        link_.send_hello({},
                         [&](BrokerResult r, HelloResult, cAUTH_RESULT) { result = std::move(r); });
        link_.run_until_done(true);
        return result;
    }

private:
    std::shared_ptr<broker_link::HttpsXmlClient> transport_;
    VornaBrokerLink link_;
};

class CertificateFlow : public ::testing::Test {
protected:
    std::string store_path() const { return folder.file("accepted.store").string(); }
    size_t pinned() const {
        CertThumbprintStore store(store_path());
        return store.load() ? store.entries().size() : 0;
    }

    vorna::testing::BrokerLogCapture log;
    vorna::testing::TempFolder folder{"broker_certificates"};
};

TEST_F(CertificateFlow, AWarnableCertificateIsOfferedThenAcceptedByGoingOnAndThenPinned) {
    ASSERT_FALSE(folder.path().empty());
    TestBroker broker(shown("self_signed"));
    broker.script({{200, hello_answer("2.1")}, {200, hello_answer("2.1")}});

    // First contact, with or without the security flag: the certificate is shown to the user,
    // and nothing connects.
    for (bool securely : {true, false}) {
        SCOPED_TRACE(securely);
        Client first(store_path());
        const ConnectOutcome offered = first.connect(broker, securely);
        EXPECT_EQ(offered.result.code, BrokerResult::ERROR_CODE_CERTIFICATE_FAILED_BUT_WARNABLE);
        EXPECT_GT(offered.cert.certificateChain.size(), 0u);
        EXPECT_FALSE(offered.cert.certificateErrors.empty());
        EXPECT_EQ(offered.cert.host, "localhost");
        EXPECT_EQ(offered.cert.connectSecurely, securely);
    }
    EXPECT_EQ(pinned(), 0u);
    EXPECT_TRUE(broker.requests().empty());

    {
        Client client(store_path());
        ASSERT_EQ(client.connect(broker, true).result.code,
                  BrokerResult::ERROR_CODE_CERTIFICATE_FAILED_BUT_WARNABLE);
        // The user goes on: the same connect without the security flag, right after the offer.
        ASSERT_EQ(client.connect(broker, false).result.code, BrokerResult::ERROR_CODE_NONE);
        EXPECT_EQ(client.hello().code, BrokerResult::ERROR_CODE_NONE);
        EXPECT_EQ(pinned(), 1u);
        EXPECT_TRUE(log.contains("Certificate of localhost accepted by the user and pinned"));
    }  // the test broker serves one connection at a time

    // A later session connects securely to the pinned certificate without asking again.
    Client later(store_path());
    ASSERT_EQ(later.connect(broker, true).result.code, BrokerResult::ERROR_CODE_NONE);
    EXPECT_EQ(later.hello().code, BrokerResult::ERROR_CODE_NONE);
    EXPECT_TRUE(log.contains("Certificate of localhost accepted earlier by the user"));
}

TEST_F(CertificateFlow, AnotherCertificateAtAPinnedBrokerIsOfferedAfresh) {
    ASSERT_FALSE(folder.path().empty());
    {
        TestBroker first(shown("self_signed"));
        Client client(store_path());
        ASSERT_EQ(client.connect(first, false).result.code,
                  BrokerResult::ERROR_CODE_CERTIFICATE_FAILED_BUT_WARNABLE);
        ASSERT_EQ(client.connect(first, false).result.code, BrokerResult::ERROR_CODE_NONE);
    }
    EXPECT_EQ(pinned(), 1u);
    // The pin is for that certificate only: another one at the same broker is offered afresh.
    TestBroker changed(shown("self_signed2"));
    for (bool securely : {true, false}) {
        SCOPED_TRACE(securely);
        Client client(store_path());
        EXPECT_EQ(client.connect(changed, securely).result.code,
                  BrokerResult::ERROR_CODE_CERTIFICATE_FAILED_BUT_WARNABLE);
    }
    EXPECT_TRUE(changed.requests().empty());
}

TEST_F(CertificateFlow, AFailedCertificateNeverConnectsWhateverTheFlag) {
    ASSERT_FALSE(folder.path().empty());
    TestBroker broker(shown("expired"));
    Client client(store_path());
    for (bool securely : {true, false, false}) {
        SCOPED_TRACE(securely);
        const ConnectOutcome outcome = client.connect(broker, securely);
        EXPECT_EQ(outcome.result.code, BrokerResult::ERROR_CODE_CERTIFICATE_FAILED);
        EXPECT_FALSE(outcome.cert.certificateErrors.empty());
    }
    EXPECT_EQ(pinned(), 0u);
    EXPECT_TRUE(broker.requests().empty());
}

}  // namespace
}  // namespace vorna::broker::client
