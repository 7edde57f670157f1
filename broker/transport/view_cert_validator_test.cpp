// The View validator: self-signed hosts remembered in the store and a change reported, the
// platform store told of what passes, each chain error by the View rules, and the store behind a
// real TLS peer.
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "broker/transport/cert_validator.h"
#include "broker/transport/cert_validator_testing.h"
#include "broker/transport/https_xml_client.h"
#include "broker/transport/tls_handles.h"
#include "broker/transport/transport_test_support.h"
#include "testing/support/child_process.h"
#include "testing/support/passphrase_prompts.h"
#include "testing/support/pem_under_passphrase.h"
#include "testing/support/test_certificates.h"

namespace broker_link::cert_validation {
namespace {

using testing::chain_file;
using testing::LogCapture;
using testing::pem;

TEST(ViewValidator, SelfSignedIsRememberedAndAChangeIsReported) {
    CertValidatorHandlerView validator;
    testing::TempDir dir;
    const std::string path = (dir.path() / ".cert_store").string();
    auto store = std::make_shared<CertThumbprintStore>(path);

    VerifyRun first;
    first.state.host_certificate_store = store;
    verify_chain(validator, {"self_signed", {}, {"root"}, "localhost"}, first);
    EXPECT_EQ(first.state.check_result, FAILED_BUT_WARNABLE);
    EXPECT_EQ(first.state.cert_errors, std::vector<int32_t>{13});
    tls::X509Ptr original = tls::parse_pem(pem("self_signed"));
    EXPECT_EQ(store->check("localhost", original.get()),
              CertThumbprintStore::CHECK_SAME_CERTIFICATE);
    CertThumbprintStore reloaded(path);
    EXPECT_TRUE(reloaded.load());
    EXPECT_EQ(reloaded.entries().at("localhost").flag, 0u);  // remembered as unverified

    VerifyRun second;
    second.state.host_certificate_store = store;
    verify_chain(validator, {"self_signed2", {}, {"root"}, "localhost"}, second);
    EXPECT_EQ(second.state.check_result, FAILED_BUT_WARNABLE);
    EXPECT_EQ(
        second.state.error_text,
        "the certificate is unverifiable and differs from the earlier unverifiable certificate.");
    EXPECT_EQ(store->check("localhost", original.get()),
              CertThumbprintStore::CHECK_SAME_CERTIFICATE);
}

// A store file that is there but does not read leaves every host it remembered unknown: the
// check says so, by the file's path, and goes on as for a host met the first time. A missing
// file is the first connection's usual case and says nothing.
TEST(ViewValidator, AStoreFileThatDoesNotReadIsLogged) {
    const struct {
        const char* name;
        std::optional<std::string> file;  // none: no file
        bool logged;
    } cases[] = {
        {"no file", std::nullopt, false},
        {"shorter than its count", std::string("\x02\x00\x00\x00", 4), true},
        {"host name too long", std::string("\x01\x00\x00\x00\x01\x02\x00\x00", 8), true},
        {"no entries", std::string(4, '\0'), false},
    };
    for (const auto& c : cases) {
        testing::TempDir dir;
        const std::string path = (dir.path() / ".cert_store").string();
        if (c.file) std::ofstream(path, std::ios::binary) << *c.file;
        auto store = std::make_shared<CertThumbprintStore>(path);
        LogCapture log;
        CertValidatorHandlerView validator;
        VerifyRun run;
        run.state.host_certificate_store = store;
        verify_chain(validator, {"self_signed", {}, {"root"}, "localhost"}, run);
        EXPECT_EQ(run.state.check_result, FAILED_BUT_WARNABLE) << c.name;
        const std::string line = "The certificate store " + path +
                                 " does not read: the hosts it remembered count as unknown";
        EXPECT_EQ(log.count(line), c.logged ? 1u : 0u) << c.name << "\n" << log.allText();
        if (const auto found = log.find(line)) {
            EXPECT_EQ(found->level, kLogError) << c.name;
        }
        EXPECT_EQ(store->check("localhost", tls::parse_pem(pem("self_signed")).get()),
                  CertThumbprintStore::CHECK_SAME_CERTIFICATE)
            << c.name << ": remembered as new";
    }
}

// Each transport has a store of its own over the one file: handshakes of many handles at
// once must each leave their host in the file.
// A store whose file cannot be written still remembers a new host for this run: the verdict
// stands and the failed save is logged with the store's path.
TEST(ViewValidator, AStoreThatCannotBeSavedRemembersTheHostAndSaysSo) {
    testing::TempDir dir;
    std::ofstream(dir.path() / "file") << "not a folder";
    const std::string path = (dir.path() / "file" / ".cert_store").string();
    auto store = std::make_shared<CertThumbprintStore>(path);
    LogCapture log;
    CertValidatorHandlerView validator;
    VerifyRun run;
    run.state.host_certificate_store = store;
    verify_chain(validator, {"self_signed", {}, {"root"}, "localhost"}, run);
    EXPECT_EQ(run.state.check_result, FAILED_BUT_WARNABLE);
    const auto line = log.find("Could not save the certificate store " + path);
    ASSERT_TRUE(line) << log.allText();
    EXPECT_EQ(line->level, kLogInfo);
    EXPECT_EQ(line->code, kLogCodeFailure);
    EXPECT_EQ(store->check("localhost", tls::parse_pem(pem("self_signed")).get()),
              CertThumbprintStore::CHECK_SAME_CERTIFICATE);
}

TEST(ViewValidator, HandshakesOnManyThreadsAllRememberTheirHost) {
    testing::TempDir dir;
    const std::string path = (dir.path() / ".cert_store").string();
    constexpr int kThreads = 12;
    constexpr int kHostsEach = 6;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&path, t] {
            CertValidatorHandlerView validator;
            auto store = std::make_shared<CertThumbprintStore>(path);
            for (int h = 0; h < kHostsEach; ++h) {
                const std::string host = "host-" + std::to_string(t) + "-" + std::to_string(h);
                VerifyRun run;
                run.state.host_certificate_store = store;
                verify_chain(validator, {"self_signed", {}, {"root"}, host.c_str()}, run);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();

    CertThumbprintStore file(path);
    ASSERT_TRUE(file.load());
    EXPECT_EQ(file.entries().size(), size_t{kThreads * kHostsEach});
}

TEST(ViewValidator, TrustedRsaPassesAndIsRecordedVerified) {
    CertValidatorHandlerView validator;
    testing::TempDir dir;
    auto store = std::make_shared<CertThumbprintStore>((dir.path() / ".cert_store").string());
    VerifyRun run;
    run.state.host_certificate_store = store;
    verify_chain(validator, {"leaf", {}, {"root"}, "localhost"}, run);
    EXPECT_EQ(run.state.check_result, PASSED);
    // The leaf is what is remembered for the host, not a certificate above it.
    EXPECT_EQ(store->check("localhost", tls::parse_pem(pem("leaf")).get()),
              CertThumbprintStore::CHECK_SAME_CERTIFICATE);
    tls::X509Ptr other = tls::parse_pem(pem("self_signed"));
    EXPECT_EQ(store->check("localhost", other.get()),
              CertThumbprintStore::CHECK_OTHER_CERTIFICATE_FLAGGED);
}

// The platform is told of each certificate of a chain the View validator passes, and asked
// about none; of a chain it refuses it is told nothing.
TEST(ViewValidator, ThePlatformStoreIsToldOfEachPassedCertificate) {
    const struct {
        const char* name;
        ChainCase chain;
        CertCheckResult result;
        int accepts;
    } rows[] = {
        {"trusted", {"leaf", {}, {"root"}, "localhost"}, PASSED, 2},
        {"host mismatch", {"leaf_mismatch", {}, {"root"}, "localhost"}, FAILED, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto verifier = std::make_shared<CountingVerifier>(false);
        CertValidatorHandlerView validator;
        testing::TempDir dir;
        VerifyRun run;
        run.state.host_certificate_store =
            std::make_shared<CertThumbprintStore>((dir.path() / ".cert_store").string());
        run.state.platform_verifier = verifier;
        verify_chain(validator, row.chain, run);
        EXPECT_EQ(run.state.check_result, row.result)
            << cert_check_result_name(run.state.check_result);
        EXPECT_EQ(verifier->checks, 0);
        EXPECT_EQ(verifier->accepts, row.accepts);
    }
}

TEST(ViewValidator, EcKeyIsRefused) {
    LogCapture log;
    CertValidatorHandlerView validator;
    VerifyRun run;
    verify_chain(validator, {"ec256", {}, {"root"}, "localhost"}, run);
    EXPECT_EQ(run.state.check_result, FAILED);
    EXPECT_TRUE(log.contains("Certificate invalid: key type != RSA"));
}

TEST(ViewValidator, ExpiredSelfSignedFails) {
    CertValidatorHandlerView validator;
    VerifyRun run;
    verify_chain(validator, {"expired_self_signed", {}, {"root"}, "localhost"}, run);
    EXPECT_EQ(run.state.check_result, FAILED);
}

TEST(ViewValidator, UnknownCaIsWarnableAndRecordsTheFirstError) {
    CertValidatorHandlerView validator;
    VerifyRun run;
    verify_chain(validator, {"unknown_ca", {}, {"root"}, "localhost"}, run);
    EXPECT_EQ(run.state.check_result, FAILED_BUT_WARNABLE);
    EXPECT_EQ(run.state.cert_errors, std::vector<int32_t>{29});
}

TEST(ViewValidator, HostMismatchFailsWithoutATlsError) {
    CertValidatorHandlerView validator;
    VerifyRun run;
    verify_chain(validator, {"leaf_mismatch", {}, {"root"}, "localhost"}, run);
    EXPECT_EQ(run.state.check_result, FAILED);
    EXPECT_EQ(run.state.error_text,
              "the host name on the certificate is invalid or does not match.");
}

}  // namespace
}  // namespace broker_link::cert_validation

namespace broker_link::cert_validation {
namespace {

// The View rules for each chain error, one call at a time: a context made to report the
// error at the certificate and depth given, over the state the upper certificates left. Real
// chains rarely reach the rows for a lone self-signed leaf met as an unknown issuer or an
// unverifiable leaf, nor the one for a missing CRL (no revocation check is asked for).
TEST(ViewValidator, EachChainErrorByItsRule) {
    struct Seen {
        bool dateInvalid = false;
        bool unknownCa = false;
        bool selfSignedSingle = false;
    };
    struct Row {
        const char* name;
        int error;
        int depth;
        const char* cert;
        Seen before;
        bool accepted;
        bool hostNameOk;
        Seen after;
    };
    const std::vector<Row> rows = {
        {"no CRL", X509_V_ERR_UNABLE_TO_GET_CRL, 0, "leaf", {}, true, false, {}},
        {"expired", X509_V_ERR_CERT_HAS_EXPIRED, 0, "leaf", {}, true, false, {true, false, false}},
        {"expired lone self-signed",
         X509_V_ERR_CERT_HAS_EXPIRED,
         0,
         "self_signed",
         {false, false, true},
         false,
         false,
         {true, false, true}},
        {"lone self-signed",
         X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT,
         0,
         "self_signed",
         {},
         true,
         true,
         {false, false, true}},
        {"lone self-signed after a date error",
         X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT,
         0,
         "self_signed",
         {true, false, false},
         false,
         false,
         {true, false, true}},
        {"self-signed root in a chain",
         X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN,
         1,
         "root",
         {},
         true,
         false,
         {}},
        {"self-signed root after a date error",
         X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN,
         1,
         "root",
         {true, false, false},
         false,
         false,
         {true, false, false}},
        {"unknown issuer of a lone self-signed leaf",
         X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
         0,
         "self_signed",
         {},
         true,
         true,
         {false, false, true}},
        {"unknown issuer",
         X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
         1,
         "leaf",
         {},
         true,
         false,
         {false, true, false}},
        {"unknown issuer after a date error",
         X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
         1,
         "leaf",
         {true, false, false},
         false,
         false,
         {true, false, false}},
        {"unknown issuer of a self-signed upper certificate",
         X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
         1,
         "root",
         {},
         false,
         false,
         {}},
        {"unverifiable lone self-signed leaf",
         X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE,
         0,
         "self_signed",
         {},
         true,
         true,
         {false, false, true}},
        {"unverifiable leaf under an unknown CA",
         X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE,
         0,
         "leaf",
         {false, true, false},
         true,
         false,
         {false, true, false}},
        {"unverifiable leaf under an unknown CA after a date error",
         X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE,
         0,
         "leaf",
         {true, true, false},
         false,
         false,
         {true, true, false}},
        {"unverifiable leaf alone",
         X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE,
         0,
         "leaf",
         {},
         false,
         false,
         {}},
        {"unverifiable upper certificate",
         X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE,
         1,
         "leaf",
         {false, true, false},
         false,
         false,
         {false, true, false}},
        {"other error", X509_V_ERR_CERT_REVOKED, 0, "leaf", {}, false, false, {}},
    };
    LogCapture log;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ReportedChainError reported(row.cert, row.error);
        X509_STORE_CTX* context = reported.context.get();
        CertValidatorState state;
        state.date_invalid_seen = row.before.dateInvalid;
        state.unknown_ca_seen = row.before.unknownCa;
        state.self_signed_single_chain = row.before.selfSignedSingle;
        state.error_text = "earlier";

        CertValidatorHandlerView validator;
        EXPECT_EQ(validator.accept_chain_error(context, row.depth, state), row.accepted);
        EXPECT_EQ(state.host_name_ok, row.hostNameOk);
        EXPECT_EQ(state.date_invalid_seen, row.after.dateInvalid);
        EXPECT_EQ(state.unknown_ca_seen, row.after.unknownCa);
        EXPECT_EQ(state.self_signed_single_chain, row.after.selfSignedSingle);
        // Every error but the missing CRL leaves the library's text for it.
        EXPECT_EQ(state.error_text, row.error == X509_V_ERR_UNABLE_TO_GET_CRL
                                        ? std::string("earlier")
                                        : std::string(X509_verify_cert_error_string(row.error)));
    }
}

TEST(ViewValidator, ChainCases) {
    struct Row {
        const char* name;
        ChainCase chain;
        CertCheckResult result;
        std::vector<int32_t> errors;
    };
    const std::vector<Row> rows = {
        {"trusted", {"leaf", {}, {"root"}, "localhost"}, PASSED, {0, 0}},
        {"intermediate", {"leaf_chain", {"inter"}, {"root"}, "broker.test"}, PASSED, {0, 0, 0}},
        {"ip_literal", {"leaf", {}, {"root"}, "127.0.0.1"}, PASSED, {0, 0}},
        // A verdict that leaves PASSED without a TLS error records the unmapped code.
        {"ip_mismatch", {"leaf", {}, {"root"}, "127.0.0.2"}, FAILED, {30, 0}},
        {"expired", {"expired", {}, {"root"}, "localhost"}, FAILED_BUT_WARNABLE, {9, 0}},
        {"rsa_1016", {"rsa1016", {}, {"root"}, "localhost"}, FAILED, {30, 0}},
        {"rsa_1024", {"rsa1024", {}, {"root"}, "localhost"}, PASSED, {0, 0}},
        // A lone self-signed certificate is warnable whatever name it bears.
        {"self_signed_other_name",
         {"self_signed", {}, {"root"}, "broker.example"},
         FAILED_BUT_WARNABLE,
         {13}},
        {"unknown_root_in_chain",
         {"unknown_ca", {"other_root"}, {"root"}, "localhost"},
         FAILED_BUT_WARNABLE,
         {0, 14}},
    };
    for (const Row& row : rows) {
        CertValidatorHandlerView validator;
        VerifyRun run;
        verify_chain(validator, row.chain, run);
        EXPECT_EQ(run.state.check_result, row.result) << row.name;
        EXPECT_EQ(run.state.cert_errors, row.errors) << row.name;
    }
}

}  // namespace
}  // namespace broker_link::cert_validation

namespace broker_link::cert_validation {
namespace {

// ---- View over a real TLS peer: what the store records ---------------------------------

// The View validator behind a real handshake with openssl s_server, the store in a folder of
// its own. The library calls the validator once more per certificate with "passed" after an
// error at it, so the store must record the verdict the whole chain earned.
class ViewStoreOverTls : public ::testing::Test {
protected:
    ViewStoreOverTls() {
        client.set_cipher_lists(kVornaTls12CipherList, kVornaTls13Suites);
        client.set_certificate_store(std::make_shared<CertThumbprintStore>(store_path()));
    }
    std::string store_path() const { return (store_dir.path() / ".cert_store").string(); }

    ConnectResultCode connect(const char* chain, const std::vector<std::string>& extra = {},
                              bool securely = true) {
        testing::SServer server(chain, extra);
        testing::ConnectOutcome outcome =
            testing::connect_and_run(client, "https://localhost", server.port_text(),
                                     testing::ca_list({"root"}), validator.handler(), securely);
        client.disconnect();
        return outcome.result ? outcome.result->code : static_cast<ConnectResultCode>(-1);
    }

    // The flag the store's file holds for localhost; nothing when the host has no entry.
    std::optional<uint32_t> stored_flag() const {
        CertThumbprintStore file(store_path());
        if (!file.load() || file.entries().count("localhost") == 0) {
            return std::nullopt;
        }
        return file.entries().at("localhost").flag;
    }

    testing::TempDir store_dir;
    LogCapture log;
    CertValidatorHandlerView validator;
    HttpsXmlClient client;
    void TearDown() override { testing::dump(log); }
};

TEST_F(ViewStoreOverTls, TheStoredFlagIsTheVerdictTheChainEarned) {
    struct Row {
        const char* name;
        const char* chain;
        std::vector<std::string> extra;
        ConnectResultCode code;
        std::optional<uint32_t> flag;
    };
    const std::vector<Row> rows = {
        {"trusted", "leaf", {}, CONNECT_RESULT_SUCCESS, 1u},
        {"unknown_ca", "unknown_ca", {}, CONNECT_RESULT_CERTIFICATE_FAILED_BUT_WARNABLE, 0u},
        {"unknown_root_sent",
         "unknown_ca",
         {"-cert_chain", testing::chain_file("other_root.pem")},
         CONNECT_RESULT_CERTIFICATE_FAILED_BUT_WARNABLE,
         0u},
        {"expired", "expired", {}, CONNECT_RESULT_CERTIFICATE_FAILED_BUT_WARNABLE, 0u},
        {"short_key",
         "rsa1016",
         {"-cipher", "DEFAULT@SECLEVEL=0"},
         CONNECT_RESULT_CERTIFICATE_FAILED,
         0u},
        {"self_signed", "self_signed", {}, CONNECT_RESULT_CERTIFICATE_FAILED_BUT_WARNABLE, 0u},
        {"wrong_host", "leaf_mismatch", {}, CONNECT_RESULT_CERTIFICATE_FAILED, std::nullopt},
    };
    for (const Row& row : rows) {
        std::filesystem::remove(store_path());
        client.set_certificate_store(std::make_shared<CertThumbprintStore>(store_path()));
        EXPECT_EQ(connect(row.chain, row.extra), row.code) << row.name;
        EXPECT_EQ(stored_flag(), row.flag) << row.name;
    }
}

// A self-signed certificate met after another one: only an earlier certificate that did not
// pass makes it "differ from the earlier unverifiable certificate".
TEST_F(ViewStoreOverTls, AChangedCertificateIsReportedAgainstWhatWasRecorded) {
    constexpr const char* kDiffers =
        "the certificate is unverifiable and differs from the earlier unverifiable certificate.";
    struct Row {
        const char* first;
        bool differs;
    };
    for (const Row& row : {Row{"self_signed2", true}, Row{"unknown_ca", true}, Row{"expired", true},
                           Row{"leaf", false}}) {
        std::filesystem::remove(store_path());
        client.set_certificate_store(std::make_shared<CertThumbprintStore>(store_path()));
        connect(row.first);
        EXPECT_EQ(connect("self_signed"), CONNECT_RESULT_CERTIFICATE_FAILED_BUT_WARNABLE)
            << row.first;
        EXPECT_EQ(client.validator_state().error_text == kDiffers, row.differs)
            << row.first << ": " << client.validator_state().error_text;
    }
}

// The host's entry and the user's acceptance are kept apart: an accepted certificate from an
// unknown CA connects from then on, whatever flag the host's entry has.
TEST_F(ViewStoreOverTls, AnAcceptedUnknownCaCertificateIsNotOfferedAgain) {
    EXPECT_EQ(connect("unknown_ca"), CONNECT_RESULT_CERTIFICATE_FAILED_BUT_WARNABLE);
    EXPECT_EQ(connect("unknown_ca", {}, false), CONNECT_RESULT_SUCCESS);
    for (int later = 0; later < 2; ++later) {
        EXPECT_EQ(connect("unknown_ca"), CONNECT_RESULT_SUCCESS) << later;
    }
    EXPECT_EQ(stored_flag(), 0u);
}

}  // namespace
}  // namespace broker_link::cert_validation
