// The validators over real chains: OpenSSL's chain verification calls them per certificate
// exactly as a handshake does, and `openssl verify` is the oracle for each TLS error.
#include "broker/transport/cert_validator.h"

#include <openssl/x509_vfy.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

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

// The first error `openssl verify` reports for the same chain, or none.
std::optional<std::pair<int, int>> oracle_first_error(const ChainCase& c) {
    testing::TempDir dir;
    std::string cafile = (dir.path() / "ca.pem").string();
    std::string untrusted = (dir.path() / "untrusted.pem").string();
    {
        std::ofstream ca(cafile);
        for (const char* name : c.cas) ca << pem(name);
        std::ofstream un(untrusted);
        for (const char* name : c.untrusted) un << pem(name);
    }
    std::string command = "openssl verify -purpose sslserver -auth_level 1 ";
    command += c.cas.empty() ? "-no-CAfile -no-CApath -no-CAstore" : "-CAfile " + cafile;
    if (!c.untrusted.empty()) command += " -untrusted " + untrusted;
    command += " " + chain_file(std::string(c.leaf) + ".pem") + " 2>&1";
    const std::string text = vorna::testing::runCommand(command).output;
    std::smatch match;

    static const std::regex kError("error (\\d+) at (\\d+) depth");
    if (std::regex_search(text, match, kError)) {
        return std::make_pair(std::stoi(match[1]), std::stoi(match[2]));
    }
    return std::nullopt;
}

struct VbpRow {
    const char* name;
    ChainCase chain;
    CertCheckResult result;
    std::vector<int32_t> errors;
};

void PrintTo(const VbpRow& row, std::ostream* out) {
    *out << row.name;
}

class VbpChains : public ::testing::TestWithParam<VbpRow> {};

TEST_P(VbpChains, VerdictErrorsAndOracle) {
    const VbpRow& row = GetParam();
    LogCapture log;
    CertValidatorHandlerVbp validator;
    VerifyRun run;
    verify_chain(validator, row.chain, run);

    EXPECT_EQ(run.state.check_result, row.result) << cert_check_result_name(run.state.check_result);
    EXPECT_EQ(run.state.cert_errors, row.errors);
    ASSERT_GE(run.state.server_chain->size(), 1u);
    EXPECT_FALSE(run.state.server_chain->der(0).empty());

    std::optional<std::pair<int, int>> oracle = oracle_first_error(row.chain);
    if (oracle) {
        ASSERT_FALSE(run.tls_errors.empty());
        EXPECT_EQ(run.tls_errors.front(), *oracle);
    } else {
        EXPECT_TRUE(run.tls_errors.empty());
    }
    EXPECT_TRUE(log.contains_prefix("verify_server_vbp result is "));
}

INSTANTIATE_TEST_SUITE_P(
    Chains, VbpChains,
    ::testing::Values(
        VbpRow{"trusted", {"leaf", {}, {"root"}, "localhost"}, PASSED, {0, 0}},
        VbpRow{
            "intermediate", {"leaf_chain", {"inter"}, {"root"}, "broker.test"}, PASSED, {0, 0, 0}},
        VbpRow{"ip_literal", {"leaf", {}, {"root"}, "127.0.0.1"}, PASSED, {0, 0}},
        VbpRow{"ipv6_literal", {"leaf", {}, {"root"}, "::1"}, PASSED, {0, 0}},
        VbpRow{"ip_matches_ip_entry", {"leaf_mismatch", {}, {"root"}, "10.1.2.3"}, PASSED, {0, 0}},
        VbpRow{"ip_mismatch", {"leaf", {}, {"root"}, "127.0.0.2"}, FAILED, {28, 0}},
        VbpRow{"host_mismatch", {"leaf_mismatch", {}, {"root"}, "localhost"}, FAILED, {28, 0}},
        VbpRow{
            "self_signed", {"self_signed", {}, {"root"}, "localhost"}, FAILED_BUT_WARNABLE, {13}},
        VbpRow{"self_signed_other_name",
               {"self_signed", {}, {"root"}, "broker.example"},
               FAILED_BUT_WARNABLE,
               {13}},
        // Error 20 (code 29) first, then 21 for the same leaf, accepted after an unknown CA.
        VbpRow{"unknown_ca", {"unknown_ca", {}, {"root"}, "localhost"}, FAILED_BUT_WARNABLE, {15}},
        VbpRow{"unknown_root_in_chain",
               {"unknown_ca", {"other_root"}, {"root"}, "localhost"},
               FAILED_BUT_WARNABLE,
               {0, 14}},
        VbpRow{"expired", {"expired", {}, {"root"}, "localhost"}, FAILED, {9, 0}},
        VbpRow{
            "expired_self_signed", {"expired_self_signed", {}, {"root"}, "localhost"}, FAILED, {9}},
        VbpRow{"rsa_1024", {"rsa1024", {}, {"root"}, "localhost"}, PASSED, {0, 0}},
        VbpRow{"rsa_1016", {"rsa1016", {}, {"root"}, "localhost"}, FAILED, {27, 0}},
        VbpRow{"ec_p256", {"ec256", {}, {"root"}, "localhost"}, PASSED, {0, 0}},
        VbpRow{"ec_163", {"ec163", {}, {"root"}, "localhost"}, PASSED, {0, 0}},
        VbpRow{"ec_160", {"ec160", {}, {"root"}, "localhost"}, FAILED, {27, 0}},
        VbpRow{"no_ca_list", {"leaf", {}, {}, "localhost"}, FAILED_BUT_WARNABLE, {15}},
        // An unknown CA may be accepted by the user, a key too short may not.
        VbpRow{"short_key_under_an_unknown_ca", {"rsa1016", {}, {}, "localhost"}, FAILED, {27}},
        // Names its issuer as its subject but was signed by another key: an unknown CA,
        // not a self-signed certificate.
        VbpRow{
            "namesake_without_ca", {"namesake", {}, {}, "localhost"}, FAILED_BUT_WARNABLE, {15}}),
    [](const ::testing::TestParamInfo<VbpRow>& info) { return info.param.name; });

TEST(VbpValidator, SelfSignedMarksTheSingleChainAndTakesTheLibraryText) {
    CertValidatorHandlerVbp validator;
    VerifyRun run;
    verify_chain(validator, {"self_signed", {}, {"root"}, "localhost"}, run);
    EXPECT_TRUE(run.state.self_signed_single_chain);
    EXPECT_EQ(run.state.error_text,
              X509_verify_cert_error_string(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT));
}

TEST(VbpValidator, ExpiredCarriesTheLibraryText) {
    CertValidatorHandlerVbp validator;
    VerifyRun run;
    verify_chain(validator, {"expired", {}, {"root"}, "localhost"}, run);
    EXPECT_EQ(run.state.error_text, "certificate has expired");
}

// A leaf's period against the clock: a second past its end is expired, a period wholly in 1999
// (UTCTime, its two-digit year read as 1999, not 2099) expired, one from 2050 on
// (GeneralizedTime) not yet valid, and one ending at 2^31 seconds still good. The period is
// given relative to now, as the certificates are made now.
TEST(VbpValidator, TheLeafsPeriodAgainstTheClock) {
    constexpr int64_t k1999 = 915148800;         // 1999-01-01T00:00:00Z
    constexpr int64_t k2050 = 2524608000;        // 2050-01-01T00:00:00Z
    constexpr int64_t k2038 = int64_t{1} << 31;  // 2038-01-19T03:14:08Z
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    vorna::testing::CertificateSpec rootSpec;
    rootSpec.subject = {{"CN", "Vorna Period Root"}};
    rootSpec.validFromSeconds = -3600;
    rootSpec.validForSeconds = 7200;
    rootSpec.extensions = vorna::testing::caExtensions();
    const auto root = vorna::testing::makeCertificate(rootSpec);
    const struct {
        const char* name;
        int64_t from;  // relative to now
        int64_t length;
        int asn1Type;
        CertCheckResult result;
        std::vector<int32_t> errors;
    } cases[] = {
        {"ended a second ago", -3600, 3599, V_ASN1_UTCTIME, FAILED, {9, 0}},
        {"1999", k1999 - now, 365 * 86400 - 1, V_ASN1_UTCTIME, FAILED, {9, 0}},
        {"from 2050", k2050 - now, 86400, V_ASN1_GENERALIZEDTIME, FAILED, {8, 0}},
        {"until 2^31 seconds", -3600, k2038 - now + 3600, V_ASN1_UTCTIME, PASSED, {0, 0}},
    };
    long serial = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vorna::testing::CertificateSpec spec;
        spec.subject = {{"CN", "localhost"}};
        spec.serial = ++serial;
        spec.validFromSeconds = static_cast<long>(c.from);
        spec.validForSeconds = static_cast<long>(c.length);
        spec.extensions = vorna::testing::serverExtensions();
        const auto leaf = vorna::testing::makeCertificate(spec, &root);
        EXPECT_EQ(ASN1_STRING_type(X509_get0_notAfter(leaf.certificate.get())), c.asn1Type);
        CertValidatorHandlerVbp validator;
        VerifyRun run;
        verify_pems(validator, leaf.certificatePem(), {}, {root.certificatePem()}, "localhost",
                    run);
        EXPECT_EQ(run.state.check_result, c.result)
            << cert_check_result_name(run.state.check_result);
        EXPECT_EQ(run.state.cert_errors, c.errors);
    }
}

TEST(VbpValidator, ShortKeyAndHostTexts) {
    CertValidatorHandlerVbp validator;
    VerifyRun weak;
    verify_chain(validator, {"rsa1016", {}, {"root"}, "localhost"}, weak);
    EXPECT_EQ(weak.state.error_text,
              "the RSA key length on the certificate is less than the minimum length.");
    VerifyRun mismatch;
    verify_chain(validator, {"leaf_mismatch", {}, {"root"}, "localhost"}, mismatch);
    EXPECT_EQ(mismatch.state.error_text,
              "the host name on the certificate is invalid or does not match.");
}

// A warnable chain met after an earlier failure leaves the verdict failed, for either protocol.
TEST(VbpValidator, FailedIsFinal) {
    CertValidatorHandlerVbp vbp;
    CertValidatorHandlerView view;
    for (CertValidatorHandler* validator :
         {static_cast<CertValidatorHandler*>(&vbp), static_cast<CertValidatorHandler*>(&view)}) {
        VerifyRun run;
        verify_chain(*validator, {"self_signed", {}, {"root"}, "localhost"}, run, FAILED);
        EXPECT_EQ(run.state.check_result, FAILED);
    }
}

// The Vbp rules for each chain error, one call at a time: a context made to report the error
// at the certificate and depth given, over the state the upper certificates left. Each rule
// holds only at its depth and for its kind of certificate; real chains rarely reach the rows
// that break that.
TEST(VbpValidator, EachChainErrorByItsRule) {
    struct Row {
        const char* name;
        int error;
        int depth;
        const char* cert;
        bool unknownCaBefore;
        bool accepted;
        bool unknownCaAfter;
        bool selfSignedSingleAfter;
    };
    const std::vector<Row> rows = {
        {"lone self-signed", X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, 0, "self_signed", false, true,
         false, true},
        {"lone self-signed error above the leaf", X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, 1,
         "self_signed", false, false, false, false},
        {"lone self-signed error for a leaf that is not", X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, 0,
         "leaf", false, false, false, false},
        {"self-signed root in a chain", X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, 1, "root", false,
         true, false, false},
        {"self-signed in chain error at the leaf", X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, 0,
         "self_signed", false, false, false, false},
        {"unknown issuer", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, 1, "leaf", false, true,
         true, false},
        {"unknown issuer of a self-signed certificate",
         X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, 0, "self_signed", false, false, false,
         false},
        {"unverifiable leaf under an unknown CA", X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, 0,
         "leaf", true, true, true, false},
        {"unverifiable leaf alone", X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, 0, "leaf", false,
         false, false, false},
        {"unverifiable upper certificate", X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, 1, "leaf",
         true, false, true, false},
        {"unverifiable self-signed leaf", X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, 0,
         "self_signed", true, false, true, false},
        {"expired", X509_V_ERR_CERT_HAS_EXPIRED, 0, "leaf", false, false, false, false},
        {"no CRL", X509_V_ERR_UNABLE_TO_GET_CRL, 0, "leaf", false, false, false, false},
    };
    LogCapture log;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ReportedChainError reported(row.cert, row.error);
        X509_STORE_CTX* context = reported.context.get();
        CertValidatorState state;
        state.unknown_ca_seen = row.unknownCaBefore;
        CertValidatorHandlerVbp validator;
        EXPECT_EQ(validator.accept_chain_error(context, row.depth, state), row.accepted);
        EXPECT_EQ(state.unknown_ca_seen, row.unknownCaAfter);
        EXPECT_EQ(state.self_signed_single_chain, row.selfSignedSingleAfter);
        EXPECT_EQ(state.error_text, X509_verify_cert_error_string(row.error));
    }
}

// With the connect not verified, each validator logs its first line only and lets every
// certificate through: nothing is recorded, the verdict stays as the transport set it, and the
// View validator leaves the host store alone.
TEST(VbpValidator, DoesNothingWhenNotConnectingSecurely) {
    CertValidatorHandlerVbp vbp;
    CertValidatorHandlerView view;
    const struct {
        CertValidatorHandler* validator;
        const char* start;
        const char* result;
    } rows[] = {
        {&vbp,
         "HttpsXmlClient: Starting custom TLS certificate verification for VBP broker client. "
         "TLS pre-verification failed.",
         "verify_server_vbp result is "},
        {&view,
         "HttpsXmlClient: Starting custom TLS certificate verification for ZAzezu View broker "
         "client. TLS pre-verification failed.",
         "verify_server_view result is "},
    };
    for (const auto& row : rows) {
        LogCapture log;
        testing::TempDir dir;
        VerifyRun run;
        run.state.connect_securely = false;
        run.state.host_certificate_store = std::make_shared<vorna::broker::CertThumbprintStore>(
            (dir.path() / ".cert_store").string());
        verify_chain(*row.validator, {"self_signed", {}, {"root"}, "localhost"}, run);
        EXPECT_EQ(run.state.check_result, PASSED) << row.result;
        EXPECT_EQ(run.state.server_chain->size(), 0u) << row.result;
        EXPECT_TRUE(run.state.cert_errors.empty()) << row.result;
        EXPECT_FALSE(log.contains_prefix(row.result));
        EXPECT_FALSE(log.contains_prefix("Subject name: ")) << row.result;
        EXPECT_TRUE(log.contains(row.start));
        EXPECT_FALSE(std::filesystem::exists(dir.path() / ".cert_store")) << row.result;
    }
}

TEST(VbpValidator, ACallWithoutACurrentCertificateFails) {
    LogCapture log;
    CertValidatorHandlerVbp vbp;
    CertValidatorHandlerView view;
    for (CertValidatorHandler* validator :
         {static_cast<CertValidatorHandler*>(&vbp), static_cast<CertValidatorHandler*>(&view)}) {
        tls::X509StoreCtxPtr context(X509_STORE_CTX_new());
        CertValidatorState state;
        state.check_result = PASSED;
        EXPECT_TRUE(validator->verify(false, context.get(), state));
        EXPECT_EQ(state.check_result, FAILED);
    }
}

TEST(VbpValidator, ThePlatformStoreIsAskedOnlyAboutWhatTheLibraryRefused) {
    const struct {
        const char* name;
        ChainCase chain;
        bool platformTrusts;
        CertCheckResult result;
        std::vector<int32_t> errors;
        int checks;
        std::optional<int> accepts;  // told of each certificate found trusted
    } rows[] = {
        // Verified by the library: the platform is not asked.
        {"trusted", {"leaf", {}, {"root"}, "localhost"}, false, PASSED, {0, 0}, 0, 2},
        {"host mismatch",
         {"leaf_mismatch", {}, {"root"}, "localhost"},
         true,
         FAILED,
         {28, 0},
         0,
         1},
        // Trusted by the platform alone: no TLS error is recorded for it.
        {"platform trusts", {"self_signed", {}, {"root"}, "localhost"}, true, PASSED, {0}, 1, {}},
        {"nobody trusts",
         {"self_signed", {}, {"root"}, "localhost"},
         false,
         FAILED_BUT_WARNABLE,
         {13},
         1,
         {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto verifier = std::make_shared<CountingVerifier>(row.platformTrusts);
        CertValidatorHandlerVbp validator;
        VerifyRun run;
        run.state.platform_verifier = verifier;
        verify_chain(validator, row.chain, run);
        EXPECT_EQ(run.state.check_result, row.result)
            << cert_check_result_name(run.state.check_result);
        EXPECT_EQ(run.state.cert_errors, row.errors);
        EXPECT_EQ(verifier->checks, row.checks);
        if (row.accepts) {
            EXPECT_EQ(verifier->accepts, *row.accepts);
        }
    }
}

TEST(KeyStrength, Thresholds) {
    struct Row {
        const char* cert;
        bool strong;
        const char* log;
    };
    for (const Row& row :
         {Row{"rsa1024", true, "Valid certificate RSA key length=1024"},
          Row{"rsa1016", false, "Certificate invalid: RSA key length=1016 < MIN 1024"},
          Row{"ec163", true, "Valid certificate EC key length=163"},
          Row{"ec160", false, "Certificate invalid: EC key length=160 < MIN 163"},
          Row{"ec256", true, "Valid certificate EC key length=256"}}) {
        LogCapture log;
        tls::X509Ptr cert = tls::parse_pem(pem(row.cert));
        EXPECT_EQ(CertValidatorHandlerVbp::check_key_strength(cert.get()), row.strong) << row.cert;
        EXPECT_TRUE(log.contains(row.log)) << row.cert;
    }
}

// A self-signed certificate for localhost over an Ed25519 key, a type the TLS library can
// present but no strength rule knows.
tls::X509Ptr ed25519_certificate() {
    vorna::openssl::EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    tls::X509Ptr cert(X509_new());
    if (!key || !cert) return nullptr;
    X509_NAME* name = X509_get_subject_name(cert.get());
    const bool made = X509_set_version(cert.get(), 2) == 1 &&
                      ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) == 1 &&
                      X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) != nullptr &&
                      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600) != nullptr &&
                      X509_NAME_add_entry_by_txt(
                          name, "CN", MBSTRING_ASC,
                          reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0) == 1 &&
                      X509_set_issuer_name(cert.get(), name) == 1 &&
                      X509_set_pubkey(cert.get(), key.get()) == 1 &&
                      X509_sign(cert.get(), key.get(), nullptr) > 0;
    return made ? std::move(cert) : nullptr;
}

// A key of a type with no strength rule (neither RSA nor EC) is refused, and its type logged.
TEST(KeyStrength, AKeyOfAnotherTypeIsRefused) {
    const tls::X509Ptr cert = ed25519_certificate();
    ASSERT_TRUE(cert);
    LogCapture log;
    EXPECT_FALSE(CertValidatorHandlerVbp::check_key_strength(cert.get()));
    const auto line = log.find("Unknown key type: " + std::to_string(EVP_PKEY_ED25519));
    ASSERT_TRUE(line) << log.allText();
    EXPECT_EQ(line->level, kLogInfo);
    EXPECT_EQ(line->code, kLogCodeFailure);
}

TEST(CheckResult, NamesEveryVerdict) {
    const struct {
        CertCheckResult result;
        const char* name;
    } cases[] = {
        {NOT_CHECKED, "NOT_CHECKED"},
        {PASSED, "PASSED"},
        {FAILED, "FAILED"},
        {FAILED_BUT_WARNABLE, "FAILED_BUT_WARNABLE"},
        {static_cast<CertCheckResult>(4), "UNKNOWN"},
    };
    for (const auto& c : cases) EXPECT_STREQ(cert_check_result_name(c.result), c.name) << c.result;
}

TEST(SelfSigned, DecidedByTheCertificatesOwnSignature) {
    LogCapture log;
    EXPECT_TRUE(is_self_signed(tls::parse_pem(pem("self_signed")).get()));
    EXPECT_TRUE(is_self_signed(tls::parse_pem(pem("root")).get()));
    EXPECT_FALSE(is_self_signed(tls::parse_pem(pem("leaf")).get()));
    // Subject and issuer names are equal, yet the root's key signed it.
    EXPECT_FALSE(is_self_signed(tls::parse_pem(pem("namesake")).get()));
    EXPECT_TRUE(log.contains("Subject name: /CN=Vorna Test Root"));
    EXPECT_TRUE(log.contains("Issuer name: /CN=Vorna Test Root"));
}

// A certificate kept under a passphrase, as a broker's document or a certificate file may
// carry one, does not read, in each form the transport takes PEM in: nobody is asked for the
// passphrase, whose prompt would hold the reading thread until someone at the terminal answered.
TEST(PemCertificates, OneUnderAPassphraseIsRefusedWithoutAskingForIt) {
    const tls::X509Ptr root = tls::parse_pem(pem("root"));
    ASSERT_TRUE(root);
    const std::string locked = vorna::testing::certificatePemUnderPassphrase(root.get(), "secret");
    ASSERT_FALSE(locked.empty());
    const vorna::testing::PassphrasePrompts prompts("secret");
    EXPECT_FALSE(tls::parse_pem(locked));
    EXPECT_FALSE(tls::parse_pem_lines(locked));
    Security::cX509_CERT_CHAIN chain;
    EXPECT_FALSE(chain.set_cert(0, std::string_view(locked)));
    EXPECT_EQ(prompts.asked(), 0);
}

TEST(ErrorMap, TableAndUnmapped) {
    const std::vector<std::pair<int, int32_t>> rows = {
        {2, 1},   {3, 2},   {4, 3},   {5, 4},   {6, 5},   {7, 6},   {8, 7},   {9, 8},
        {10, 9},  {11, 10}, {12, 11}, {13, 12}, {14, 12}, {15, 12}, {16, 12}, {18, 13},
        {19, 14}, {20, 29}, {21, 15}, {23, 16}, {26, 18}, {27, 19}, {28, 20}, {29, 22},
        {33, 23}, {34, 24}, {36, 25}, {37, 17}, {79, 17}, {66, 27}, {67, 27}, {0, 30},
        {1, 30},  {17, 30}, {22, 30}, {24, 30}, {62, 30}, {-1, 30}};
    for (const auto& [tls_error, code] : rows) {
        EXPECT_EQ(map_tls_verify_error(tls_error), code) << tls_error;
    }
}

}  // namespace
}  // namespace broker_link::cert_validation
