// The connect tests' fixture: an HTTPS XML client with the listed cipher suites and a
// certificate store in a folder of its own, connected through connect_code(), whose log is
// captured and shown when a test fails.
#pragma once

#include <optional>
#include <string>

#include "broker/transport/https_xml_client.h"
#include "broker/transport/transport_test_support.h"

namespace broker_link {
namespace {

using cert_validation::CertValidatorHandlerVbp;
using cert_validation::ConnectResult;
using namespace cert_validation;  // NOLINT: the result codes
using testing::ca_list;
using testing::connect_and_run;
using testing::key;
using testing::LogCapture;
using testing::pem;
using testing::ScriptedTlsServer;
using testing::SilentListener;
using testing::SServer;

class Connect : public ::testing::Test {
protected:
    Connect() {
        client.set_cipher_lists(kVornaTls12CipherList, kVornaTls13Suites);
        client.set_certificate_store(std::make_shared<CertThumbprintStore>(store_path()));
    }
    std::string store_path() const { return (store_dir.path() / ".cert_store").string(); }

    testing::TempDir store_dir;

    ConnectResultCode connect_code(const std::string& address, const std::string& port,
                                   bool securely = true, int64_t timeout_ms = 10000,
                                   const ClientCertificate& cert = {}) {
        testing::ConnectOutcome outcome =
            connect_and_run(client, address, port, ca_list({"root"}), validator.handler(), securely,
                            timeout_ms, cert);
        EXPECT_EQ(outcome.calls, 1);
        last = outcome.result;
        return outcome.result ? outcome.result->code : static_cast<ConnectResultCode>(-1);
    }

    LogCapture log;
    CertValidatorHandlerVbp validator;
    HttpsXmlClient client;
    std::optional<ConnectResult> last;
    void TearDown() override { testing::dump(log); }
};

}  // namespace
}  // namespace broker_link
