#include "core/transport/cert_util.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "core/transport/inherited_certificate_reads_testing.h"
#include "core/transport/tls_test_fixtures.h"
#include "testing/support/allocation_failure_control.h"
#include "testing/support/child_process.h"
#include "testing/support/deadline.h"
#include "testing/support/event_log_capture.h"
#include "testing/support/freed_blocks_watch.h"
#include "testing/support/open_descriptors.h"
#include "testing/support/passphrase_prompts.h"
#include "testing/support/pem_under_passphrase.h"
#include "testing/support/test_certificates.h"

namespace {

using vorna::transport::X509Ptr;
using vorna::transport::testing::loadCertificate;
using vorna::transport::testing::readText;
using vorna::transport::testing::TlsFixtures;
using vorna::transport::testing::writeText;

struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// The SHA-1 fingerprint as `openssl x509 -fingerprint` prints it, as raw bytes.
std::vector<uint8_t> sha1Fingerprint(const std::string& path) {
    std::vector<uint8_t> bytes;
    const auto lines =
        vorna::testing::runCommand("openssl x509 -noout -fingerprint -sha1 -in " + path).lines();
    if (lines.empty()) return bytes;
    const char* p = std::strchr(lines.front().c_str(), '=');
    while (p != nullptr && p[1] != '\0' && p[2] != '\0') {
        unsigned value = 0;
        if (std::sscanf(p + 1, "%2x", &value) != 1) break;
        bytes.push_back(static_cast<uint8_t>(value));
        p = std::strchr(p + 1, ':');
    }
    return bytes;
}

class CertUtil : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fx().ok) << "openssl could not make the test certificates";
        quil_certificate_utility_destroy();
    }
    void TearDown() override { quil_certificate_utility_destroy(); }
    static const TlsFixtures& fx() { return TlsFixtures::get(); }
    static SslCtxPtr newContext() { return SslCtxPtr(SSL_CTX_new(TLS_client_method())); }
};

TEST_F(CertUtil, SplitsTheCertificateFileAtItsLastCertificate) {
    cQUIL_CERT_UTIL_LEGACY util(fx().ozvCertFile.c_str(), fx().ozvKeyFile.c_str());
    EXPECT_EQ(util.root_ca_text(), readText(fx().rootCert));
    EXPECT_NE(util.certificate_text().find(readText(fx().clientCert)), std::string::npos);
    EXPECT_EQ(util.get_cert(), nullptr) << "construction loads nothing";
    ASSERT_EQ(util.setup_certificate_and_keys(), 0);
    X509Ptr client = loadCertificate(fx().clientCert);
    X509Ptr root = loadCertificate(fx().rootCert);
    EXPECT_EQ(X509_cmp(util.get_cert(), client.get()), 0);
    EXPECT_EQ(X509_cmp(util.get_root_ca(), root.get()), 0);
    EXPECT_NE(util.get_pkey(), nullptr);
    util.release_certificate_and_keys();
    EXPECT_FALSE(util.is_loaded());
    EXPECT_EQ(util.get_cert(), nullptr);
}

TEST_F(CertUtil, LoadFailsWithoutBothCertificatesOrAKey) {
    const std::string one = fx().path("one_cert.pem");
    const std::string none = fx().path("no_cert.pem");
    writeText(one, readText(fx().clientCert));
    writeText(none, "nothing here\n");
    struct Case {
        std::string cert;
        std::string key;
    } cases[] = {
        {one, fx().ozvKeyFile},
        {none, fx().ozvKeyFile},
        {fx().path("missing.pem"), fx().ozvKeyFile},
        {fx().ozvCertFile, fx().path("missing.key")},
        {fx().ozvCertFile, none},
    };
    for (const Case& c : cases) {
        cQUIL_CERT_UTIL_LEGACY util(c.cert.c_str(), c.key.c_str());
        EXPECT_EQ(util.setup_certificate_and_keys(), QUIL_ERR_FAILURE) << c.cert << " " << c.key;
    }
    cQUIL_CERT_UTIL_LEGACY fromTexts(readText(fx().rootCert), readText(fx().clientCert),
                                     readText(fx().clientKey));
    EXPECT_EQ(fromTexts.setup_certificate_and_keys(), 0);
}

// A key file under a passphrase is a key that does not read: nobody is asked for the passphrase,
// whose prompt would hold the connecting thread until someone at the terminal answered it.
TEST_F(CertUtil, AnEncryptedKeyIsRefusedWithoutAskingForAPassphrase) {
    const std::string keyText = readText(fx().clientKey);
    vorna::openssl::BioPtr bio(BIO_new_mem_buf(keyText.data(), static_cast<int>(keyText.size())));
    vorna::testing::CertificateAndKey client{
        loadCertificate(fx().clientCert),
        vorna::openssl::EvpPkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr))};
    ASSERT_NE(client.key, nullptr);
    const std::string encrypted = fx().path("encrypted_ozv_key.pem");
    writeText(encrypted, client.encryptedKeyPem("passphrase"));

    vorna::testing::PassphrasePrompts prompts("passphrase");
    cQUIL_CERT_UTIL_LEGACY util(fx().ozvCertFile.c_str(), encrypted.c_str());
    EXPECT_EQ(util.setup_certificate_and_keys(), QUIL_ERR_FAILURE);
    EXPECT_EQ(prompts.asked(), 0);
    cQUIL_CERT_UTIL_LEGACY plain(fx().ozvCertFile.c_str(), fx().ozvKeyFile.c_str());
    EXPECT_EQ(plain.setup_certificate_and_keys(), 0);
}

// A certificate kept under a passphrase, as text or in a CA file, is one that does not read:
// nobody is asked for the passphrase, whose prompt would hold the reading thread until someone
// at the terminal answered it.
TEST_F(CertUtil, ACertificateUnderAPassphraseIsRefusedWithoutAskingForIt) {
    X509Ptr root = loadCertificate(fx().rootCert);
    const std::string locked =
        vorna::testing::certificatePemUnderPassphrase(root.get(), "passphrase");
    ASSERT_FALSE(locked.empty());
    const std::string lockedFile = fx().path("locked_ca.pem");
    writeText(lockedFile, locked);

    vorna::testing::PassphrasePrompts prompts("passphrase");
    X509* certificate = nullptr;
    EXPECT_FALSE(get_x509_cert_from_pem(&certificate, locked.c_str()));
    X509_free(certificate);
    X509* certificates[2] = {};
    uint32_t count = 2;
    EXPECT_EQ(get_x509_certs_from_pem(lockedFile.c_str(), certificates, &count), 0);
    EXPECT_EQ(count, 0u);
    for (X509* read : certificates) X509_free(read);
    EXPECT_EQ(prompts.asked(), 0);
}

TEST_F(CertUtil, AttachesCertificateKeyAndRootCaOncePerContext) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_CERTIFICATE);
    SslCtxPtr ctx = newContext();
    const char* cert = fx().ozvCertFile.c_str();
    const char* key = fx().ozvKeyFile.c_str();
    ASSERT_EQ(quil_certificate_setup_legacy_ssl_certificate_and_keys(ctx.get(), cert, key), 0);
    ASSERT_EQ(quil_certificate_setup_legacy_ssl_certificate_and_keys(ctx.get(), cert, key), 0);

    X509Ptr client = loadCertificate(fx().clientCert);
    X509Ptr root = loadCertificate(fx().rootCert);
    EXPECT_EQ(X509_cmp(SSL_CTX_get0_certificate(ctx.get()), client.get()), 0);
    STACK_OF(X509)* chain = nullptr;
    SSL_CTX_get_extra_chain_certs_only(ctx.get(), &chain);
    ASSERT_NE(chain, nullptr);
    ASSERT_EQ(sk_X509_num(chain), 1) << "a reconnect must not add the root CA again";
    EXPECT_EQ(X509_cmp(sk_X509_value(chain, 0), root.get()), 0);
    EXPECT_EQ(sk_X509_NAME_num(SSL_CTX_get_client_CA_list(ctx.get())), 1);
    X509_STORE_CTX* probe = X509_STORE_CTX_new();
    ASSERT_EQ(X509_STORE_CTX_init(probe, SSL_CTX_get_cert_store(ctx.get()), client.get(), nullptr),
              1);
    EXPECT_EQ(X509_verify_cert(probe), 1) << "the trust store holds the root CA";
    X509_STORE_CTX_free(probe);

    // A new context (the TLS layer started again) gets the root CA as well.
    SslCtxPtr second = newContext();
    ASSERT_EQ(quil_certificate_setup_legacy_ssl_certificate_and_keys(second.get(), cert, key), 0);
    EXPECT_EQ(
        log.closeAndFind("use_root_ca_cert_for_ctx: OZV client Root CA certificate loaded").size(),
        2u);
}

TEST_F(CertUtil, SetupReportsMissingPathsAndFailedLoads) {
    SslCtxPtr ctx = newContext();
    EXPECT_EQ(quil_certificate_setup_legacy_ssl_certificate_and_keys(ctx.get(), nullptr, "k"),
              QUIL_ERR_FAILURE);
    EXPECT_EQ(quil_certificate_utility_set_ctx_with_cert_and_key_by_type(ctx.get()),
              QUIL_ERR_NOT_INIT);

    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_CERTIFICATE);
    const std::string missing = fx().path("absent.pem");
    EXPECT_EQ(quil_certificate_setup_legacy_ssl_certificate_and_keys(ctx.get(), missing.c_str(),
                                                                     missing.c_str()),
              QUIL_ERR_FAILURE);
    // The unloaded instance stays: the next attempt fails at the attach step.
    EXPECT_EQ(quil_certificate_setup_legacy_ssl_certificate_and_keys(
                  ctx.get(), fx().ozvCertFile.c_str(), fx().ozvKeyFile.c_str()),
              QUIL_ERR_NOT_INIT);
    bool same = true;
    X509Ptr client = loadCertificate(fx().clientCert);
    EXPECT_EQ(quil_cert_utility_compare_with_legacy(client.get(), &same, "a", "b"),
              QUIL_ERR_FAILURE);
    // An instance without a root CA adds none to verify against: the addition fails (-500),
    // not a verification context that was never set up (-503).
    EXPECT_EQ(quil_certificate_utility_verify_x509_certificate(client.get()), QUIL_ERR_FAILURE);
    EXPECT_EQ(log.closeAndFind("Install certificate: Failed to setup OZV client certificate & keys")
                  .size(),
              1u);
}

// The certificate and key are handed out only once they loaded: after a failed load the
// instance stays unloaded, and every later call says so rather than handing out nothing.
TEST_F(CertUtil, CertificateAndKeyOfAFailedLoadAreNotHandedOut) {
    const std::string missing = fx().path("absent.pem");
    X509* certificate = nullptr;
    EVP_PKEY* key = nullptr;
    EXPECT_EQ(quil_certificate_utility_get_cert_and_key(missing.c_str(), missing.c_str(),
                                                        &certificate, &key),
              QUIL_ERR_FAILURE);
    EXPECT_EQ(quil_certificate_utility_get_cert_and_key(
                  fx().ozvCertFile.c_str(), fx().ozvKeyFile.c_str(), &certificate, &key),
              QUIL_ERR_NOT_INIT);
    EXPECT_EQ(certificate, nullptr);
    EXPECT_EQ(key, nullptr);
}

// A key file that belongs to another certificate loads (nothing pairs them until then) but
// must fail the attach: a context holding the client certificate without its key would fail
// every legacy handshake later, with the cause lost.
TEST_F(CertUtil, AKeyOfAnotherCertificateFailsTheAttach) {
    struct Case {
        std::string key;
        const char* what;
    } cases[] = {
        {fx().legacyHostKey, "a key of the same type"},
        {fx().otherHostKey, "an RSA key"},
    };
    for (const Case& c : cases) {
        quil_certificate_utility_destroy();
        vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_CERTIFICATE);
        SslCtxPtr ctx = newContext();
        EXPECT_EQ(quil_certificate_setup_legacy_ssl_certificate_and_keys(
                      ctx.get(), fx().ozvCertFile.c_str(), c.key.c_str()),
                  QUIL_ERR_FAILURE)
            << c.what;
        EXPECT_EQ(log.closeAndFind("_set_ctx_with_cert_and_key_by_type: Failed to associate OZV "
                                   "client certificate with SSL context.")
                      .size(),
                  1u)
            << c.what;
    }
}

// The error queue written out for a failed attach holds that attach's errors: one that an
// earlier, unrelated call left on the thread is not written out with them as if it were one.
TEST_F(CertUtil, AFailedAttachWritesOutOnlyItsOwnErrors) {
    SslCtxPtr ctx = newContext();
    ERR_raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);  // as a failed PEM read elsewhere leaves it
    ::testing::internal::CaptureStderr();
    const int rc = quil_certificate_setup_legacy_ssl_certificate_and_keys(
        ctx.get(), fx().ozvCertFile.c_str(), fx().legacyHostKey.c_str());
    const std::string written = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, QUIL_ERR_FAILURE);
    EXPECT_NE(written.find("mismatch"), std::string::npos) << written;
    EXPECT_EQ(written.find("no start line"), std::string::npos) << written;
}

// The OZV client instance is made on first use, from a connection's open or from the TLS
// library's verification callback inside a handshake: made without memory, it is a failure
// of that call, never an exception, and a later call makes it afresh. Each allocation of the
// first use fails in turn.
TEST_F(CertUtil, AnInstanceMadeWithoutMemoryIsAFailureOfTheCallThatNeedsIt) {
    if (!vorna::testing::allocationFailuresCanBeMade()) {
        GTEST_SKIP() << "the sanitizer's allocator cannot be made to fail";
    }
    const char* cert = fx().ozvCertFile.c_str();
    const char* key = fx().ozvKeyFile.c_str();
    X509Ptr client = loadCertificate(fx().clientCert);
    SslCtxPtr ctx = newContext();
    ASSERT_TRUE(ctx && client);
    for (int call = 0; call < 2; ++call) {
        for (long nth = 1;; ++nth) {
            SCOPED_TRACE(::testing::Message() << "call " << call << ", allocation " << nth);
            quil_certificate_utility_destroy();
            int rc = 1;
            bool same = false;
            const char* outcome = "returned";
            vorna::testing::failAllocationNumber(nth);
            try {
                rc = call == 0
                         ? quil_certificate_setup_legacy_ssl_certificate_and_keys(ctx.get(), cert,
                                                                                  key)
                         : quil_cert_utility_compare_with_legacy(client.get(), &same, cert, key);
            } catch (const std::bad_alloc&) {
                outcome = "threw std::bad_alloc";
            }
            const bool failed = vorna::testing::stopFailingAllocations();
            EXPECT_STREQ(outcome, "returned");
            if (!failed) {
                ASSERT_GT(nth, 1) << "no allocation of the call was failed";
                EXPECT_EQ(rc, 0);
                break;
            }
        }
        // Made afresh with memory to make it.
        bool same = false;
        EXPECT_EQ(quil_cert_utility_compare_with_legacy(client.get(), &same, cert, key), 0);
        EXPECT_TRUE(same);
    }
}

TEST_F(CertUtil, ClassifiesPeerCertificates) {
    const char* cert = fx().ozvCertFile.c_str();
    const char* key = fx().ozvKeyFile.c_str();
    X509Ptr client = loadCertificate(fx().clientCert);
    EXPECT_EQ(quil_certificate_utility_verify_x509_certificate(client.get()), QUIL_ERR_FAILURE)
        << "no instance yet";

    struct Case {
        std::string file;
        bool isOzvClient;
        int verifyResult;
    } cases[] = {
        {fx().clientCert, true, 0},
        {fx().legacyHostCert, false, 0},
        {fx().otherHostCert, false, QUIL_ERR_FAILURE},
        {fx().rootCert, false, 0},
    };
    for (const Case& c : cases) {
        X509Ptr peer = loadCertificate(c.file);
        bool same = !c.isOzvClient;
        ASSERT_EQ(quil_cert_utility_compare_with_legacy(peer.get(), &same, cert, key), 0) << c.file;
        EXPECT_EQ(same, c.isOzvClient) << c.file;
        EXPECT_EQ(quil_certificate_utility_verify_x509_certificate(peer.get()), c.verifyResult)
            << c.file;
    }
    X509* handedCert = nullptr;
    EVP_PKEY* handedKey = nullptr;
    EXPECT_EQ(quil_certificate_utility_get_cert_and_key(cert, key, &handedCert, &handedKey), 0);
    EXPECT_EQ(X509_cmp(handedCert, client.get()), 0);
    EXPECT_NE(handedKey, nullptr);
}

TEST_F(CertUtil, MatchesTheSha1Thumbprint) {
    X509Ptr host = loadCertificate(fx().otherHostCert);
    std::vector<uint8_t> thumbprint = sha1Fingerprint(fx().otherHostCert);
    ASSERT_EQ(thumbprint.size(), 20u);
    bool matches = false;
    EXPECT_EQ(quil_cert_utility_cert_matches_hash(host.get(), thumbprint.data(), &matches), 0);
    EXPECT_TRUE(matches);
    thumbprint[19] ^= 1;
    EXPECT_EQ(quil_cert_utility_cert_matches_hash(host.get(), thumbprint.data(), &matches), 0);
    EXPECT_FALSE(matches);
    EXPECT_EQ(quil_cert_utility_cert_matches_hash(nullptr, thumbprint.data(), &matches),
              QUIL_ERR_FAILURE);
}

TEST_F(CertUtil, ReadsCaCertificatesFromAFile) {
    X509* certificates[4] = {};
    uint32_t count = 0;
    EXPECT_EQ(get_x509_certs_from_pem(fx().ozvCertFile.c_str(), certificates, &count),
              QUIL_ERR_POOL_EMPTY);
    count = 4;
    EXPECT_EQ(get_x509_certs_from_pem(fx().ozvCertFile.c_str(), nullptr, &count),
              QUIL_ERR_NULL_PTR);
    EXPECT_EQ(count, 0u);
    count = 4;
    EXPECT_EQ(get_x509_certs_from_pem(fx().ozvCertFile.c_str(), certificates, &count), 0);
    EXPECT_EQ(count, 2u);
    for (uint32_t i = 0; i < count; ++i) X509_free(certificates[i]);
    // The capacity bounds the reading and is used up to its last slot.
    for (uint32_t capacity : {2u, 1u}) {
        X509* bounded[3] = {};
        count = capacity;
        EXPECT_EQ(get_x509_certs_from_pem(fx().ozvCertFile.c_str(), bounded, &count), 0);
        EXPECT_EQ(count, capacity);
        for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(bounded[i] != nullptr, i < capacity) << i;
        for (X509* certificate : bounded) X509_free(certificate);
    }
    count = 4;
    EXPECT_EQ(get_x509_certs_from_pem(fx().path("absent.pem").c_str(), certificates, &count), 0);
    EXPECT_EQ(count, 0u);

    cert_verify_ctx ctx;
    X509Ptr host = loadCertificate(fx().legacyHostCert);
    EXPECT_EQ(verify_certificate(&ctx, host.get()), QUIL_ERR_NOT_INIT);
    EXPECT_EQ(add_ca_certificates_for_verification(&ctx, fx().rootCert.c_str()), QUIL_ERR_NOT_INIT);
    ASSERT_EQ(init_verify(&ctx), 0);
    EXPECT_EQ(verify_certificate(&ctx, host.get()), QUIL_ERR_FAILURE) << "no CA added";
    EXPECT_EQ(add_ca_certificates_for_verification(&ctx, fx().path("absent.pem").c_str()),
              QUIL_ERR_FAILURE);
    EXPECT_EQ(add_ca_certificates_for_verification(&ctx, fx().rootCert.c_str()), 0);
    EXPECT_EQ(ctx.count, 1u);
    EXPECT_EQ(verify_certificate(&ctx, nullptr), QUIL_ERR_NULL_PTR);
    EXPECT_EQ(verify_certificate(&ctx, host.get()), 0);
}

// The CA file is read through a descriptor that a program another thread starts meanwhile does
// not get.
TEST_F(CertUtil, TheCaFileIsNotInheritedWhileItIsRead) {
    const std::string path = std::filesystem::canonical(fx().ozvCertFile).string();
    X509* certificates[4] = {};
    uint32_t count = 4;
    {
        vorna::transport::testing::InheritedWhileCertificatesAreMade watch(path);
        ASSERT_TRUE(watch.installed());
        EXPECT_EQ(get_x509_certs_from_pem(path.c_str(), certificates, &count), 0);
        EXPECT_EQ(watch.most(), 0) << "-1: no certificate was made";
    }
    EXPECT_EQ(count, 2u);
    for (uint32_t i = 0; i < count; ++i) X509_free(certificates[i]);
}

// A named pipe in the CA file's place is no CA file: it is not waited on for a writer that may
// never come, and nothing is read from it.
TEST_F(CertUtil, ANamedPipeInTheCaFilesPlaceIsNotRead) {
    const std::string pipe = fx().path("ca_pipe.pem");
    std::filesystem::remove(pipe);
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    X509* certificates[4] = {};
    uint32_t count = 4;
    vorna::testing::returnsWithin(std::chrono::seconds(10), "get_x509_certs_from_pem", [&] {
        EXPECT_EQ(get_x509_certs_from_pem(pipe.c_str(), certificates, &count), 0);
    });
    EXPECT_EQ(count, 0u);
    std::filesystem::remove(pipe);
}

// The key text is wiped before its memory goes back: from the file's reading and from the
// instance's end, whichever way it was made.
TEST_F(CertUtil, TheKeyTextLeavesNoFreedBlockHoldingIt) {
    const std::string keyPem = readText(fx().ozvKeyFile);
    const std::string keyLine = keyPem.substr(keyPem.size() / 2, 48);  // inside the key text
    std::string root = readText(fx().rootCert);
    std::string certificate = readText(fx().clientCert);
    std::string key = keyPem;
    vorna::testing::FreedSecretWatch watch(keyLine);
    {
        cQUIL_CERT_UTIL_LEGACY fromFiles(fx().ozvCertFile.c_str(), fx().ozvKeyFile.c_str());
        cQUIL_CERT_UTIL_LEGACY fromTexts(std::move(root), std::move(certificate), std::move(key));
        EXPECT_EQ(fromFiles.setup_certificate_and_keys(), 0);
        EXPECT_EQ(fromTexts.setup_certificate_and_keys(), 0);
    }
    EXPECT_EQ(watch.stop(), 0);
}

// The dump of a 2048-bit modulus (257 bytes, 15 a line) ends in a line of two bytes, "xx:xx":
// it is dropped like the others.
TEST_F(CertUtil, TheSummaryDropsEveryLineOfAKeyDump) {
    vorna::testing::CertificateSpec spec;
    spec.subject = {{"CN", "rsa.example"}};
    spec.rsaBits = 2048;
    spec.serial = 77;
    const auto made = vorna::testing::makeCertificate(spec);
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_CERTIFICATE);
    quil_certificate_utility_print_x509_cert(made.certificate.get(), "RSA");
    int pieces = 0;
    for (const std::string& line : log.closeAndFind("")) {
        if (line.rfind("   --> ", 0) != 0) continue;
        ++pieces;
        const std::string piece = line.substr(7);
        EXPECT_FALSE(piece.size() >= 5 && piece[2] == ':' && std::isxdigit(piece[0]) &&
                     std::isxdigit(piece[4]))
            << piece;
    }
    EXPECT_GT(pieces, 0);
}

// A text that ends in a run of five or more blanks followed only by white space (here the
// last extension's value) ends the walk there: nothing after the last piece is logged, and no
// piece twice.
TEST_F(CertUtil, TheSummaryEndsAtTrailingBlanks) {
    vorna::testing::CertificateSpec spec;
    spec.subject = {{"CN", "blanks.example"}};
    const auto made = vorna::testing::makeCertificate(spec);
    // Added by hand: the configuration syntax would trim the value's blanks. The printout does
    // not look at the signature.
    ASN1_IA5STRING* comment = ASN1_IA5STRING_new();
    ASSERT_NE(comment, nullptr);
    ASSERT_EQ(ASN1_STRING_set(comment, "last words      ", -1), 1);
    ASSERT_EQ(X509_add1_ext_i2d(made.certificate.get(), NID_netscape_comment, comment, 0, 0), 1);
    ASN1_IA5STRING_free(comment);
    {
        vorna::openssl::BioPtr text(BIO_new(BIO_s_mem()));
        ASSERT_TRUE(text);
        ASSERT_GT(X509_print_ex(text.get(), made.certificate.get(), 0x10000, 0x207), 0);
        char* data = nullptr;
        const long size = BIO_get_mem_data(text.get(), &data);
        const std::string printed(data, static_cast<size_t>(size));
        const size_t words = printed.rfind("last words");
        ASSERT_NE(words, std::string::npos) << printed;
        const std::string tail = printed.substr(words + 10);
        ASSERT_EQ(tail.rfind("     ", 0), 0u) << "the text ends in five blanks: " << printed;
        ASSERT_EQ(tail.find_first_not_of(" \n"), std::string::npos) << printed;
    }
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_CERTIFICATE);
    quil_certificate_utility_print_x509_cert(made.certificate.get(), nullptr);
    std::vector<std::string> pieces;
    for (const std::string& line : log.closeAndFind("")) {
        if (line.rfind("   --> ", 0) == 0) pieces.push_back(line.substr(7));
    }
    ASSERT_FALSE(pieces.empty());
    EXPECT_EQ(pieces.back(), "last words");
    std::vector<std::string> sorted = pieces;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end())
        << "a piece logged twice";
    for (const std::string& piece : pieces) {
        EXPECT_NE(piece.find_first_not_of(' '), std::string::npos) << "an empty piece";
    }
}

TEST_F(CertUtil, PrintsAReadableSummary) {
    X509Ptr host = loadCertificate(fx().legacyHostCert);
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_CERTIFICATE);
    quil_certificate_utility_print_x509_cert(host.get(), "Host");
    quil_certificate_utility_print_x509_cert(nullptr, nullptr);
    std::vector<std::string> lines = log.closeAndFind("");
    auto title = std::find(lines.begin(), lines.end(), "Host:");
    ASSERT_NE(title, lines.end());
    lines.erase(lines.begin(), title);
    bool sawIssuer = false;
    for (const std::string& line : lines) {
        if (line.rfind("   --> ", 0) != 0) continue;
        std::string piece = line.substr(7);
        EXPECT_EQ(piece.find('\n'), std::string::npos);
        for (const char* dropped : {"Validity", "Modulus", "Exponent", "X509v3 "}) {
            EXPECT_NE(piece.rfind(dropped, 0), 0u) << piece;
        }
        EXPECT_FALSE(piece.size() >= 5 && piece[2] == ':' && std::isxdigit(piece[0]) &&
                     std::isxdigit(piece[4]))
            << piece;
        if (piece.rfind("Issuer: CN=OZV Test Root", 0) == 0) sawIssuer = true;
    }
    EXPECT_TRUE(sawIssuer);
    EXPECT_EQ(lines.back(), "print_x509_cert routine was called with no certificate (cert=NULL)!");
}

}  // namespace
