// The store-backed certificate utility: key usage as a table, the key blob against Python's
// cryptography package, the chain check's messages, the search through a fake store, and the
// Linux personal store folder.
#include "core/transport/cert_store_util.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <tuple>

#include "core/runtime/openssl_handles.h"
#include "core/transport/cert_store_util_testing.h"
#include "platform/system_cert_store_fake.h"
#include "testing/support/bytes.h"
#include "testing/support/child_process.h"
#include "testing/support/event_log_capture.h"
#include "testing/support/freed_blocks.h"
#include "testing/support/freed_tls_blocks.h"
#include "testing/support/passphrase_prompts.h"
#include "testing/support/pem_under_passphrase.h"
#include "testing/support/temp_folder.h"
#include "testing/support/test_certificates.h"
#include "testing/support/user_locale.h"

namespace {

using vorna::testing::fromHex;

using vorna::platform::FakeSystemCertStore;
using vorna::platform::SystemCertEntry;
using vorna::testing::CertificateAndKey;
using vorna::testing::CertificateExtension;
using vorna::testing::CertificateSpec;
using vorna::testing::store::certificate;

TEST(StoreKeys, KeyUsageMustAllowEncryption) {
    const struct {
        const char* usage;  // null: no key usage extension
        bool allowed;
        const char* logged;  // the line's end, with the usage's first and second byte
    } cases[] = {
        {nullptr, true, "usage could not be retrieved - allowing"},
        {"critical,digitalSignature", false,
         "usage does not support encryption (80 00) -- disallowed"},
        {"critical,keyEncipherment", true, "CertGetIntendedKeyUsage returned 20 00 -- allowed"},
        {"dataEncipherment", true, "CertGetIntendedKeyUsage returned 10 00 -- allowed"},
        {"keyEncipherment,encipherOnly", false,
         "usage does not support encryption (21 00) -- disallowed"},
        {"keyEncipherment,decipherOnly", false,
         "usage does not support encryption (20 80) -- disallowed"},
        {"keyCertSign,cRLSign", false, "usage does not support encryption (06 00) -- disallowed"},
    };
    for (const auto& c : cases) {
        std::vector<CertificateExtension> extensions;
        if (c.usage != nullptr) extensions.push_back({NID_key_usage, c.usage});
        const auto made = certificate("usage.example", extensions);
        vorna::testing::EventLogCapture capture(QUIL_EVENT_CAT_CERTIFICATE);
        EXPECT_EQ(check_certificate_usage(made.certificate.get()), c.allowed)
            << (c.usage ? c.usage : "none");
        EXPECT_EQ(capture.closeAndFind("cQUIL_CERT_STORE_WIN Checking certificate usage"),
                  std::vector<std::string>{std::string("cQUIL_CERT_STORE_WIN Checking certificate "
                                                       "usage - ") +
                                           c.logged})
            << (c.usage ? c.usage : "none");
    }
}

// ---- the key blob, with Python's cryptography package as the oracle ----------------------

struct PythonKey {
    std::string pem;
    std::vector<uint8_t> blob;
};

// A fresh RSA key from Python, as PEM and as an exported private-key blob. Python makes only
// the exponents 3 and 65537; openssl makes the others.
PythonKey pythonKey(int bits, unsigned long exponent = 65537) {
    const char* program = R"PY(
import sys, struct, subprocess
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.hazmat.primitives import serialization
if sys.argv[2] == "65537":
    k = rsa.generate_private_key(public_exponent=65537, key_size=int(sys.argv[1]))
else:
    pem = subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:" + sys.argv[1],
                          "-pkeyopt", "rsa_keygen_pubexp:" + sys.argv[2]], capture_output=True, check=True).stdout
    k = serialization.load_pem_private_key(pem, password=None)
p = k.private_numbers(); n = k.key_size // 8; h = n // 2
le = lambda v, size: v.to_bytes(size, "little")
blob = bytes([7, 2, 0, 0]) + struct.pack("<IIII", 0xA400, 0x32415352, k.key_size, p.public_numbers.e)
blob += le(p.public_numbers.n, n) + le(p.p, h) + le(p.q, h) + le(p.dmp1, h) + le(p.dmq1, h) + le(p.iqmp, h) + le(p.d, n)
print(blob.hex())
print(k.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()).decode(), end="")
)PY";
    vorna::testing::TempFolder folder("gate_blob");
    const auto script = folder.write("key.py", std::string(program));
    const auto result =
        vorna::testing::runCommand("/usr/bin/python3 " + script.string() + " " +
                                   std::to_string(bits) + " " + std::to_string(exponent));
    EXPECT_EQ(result.status, 0);
    const size_t newline = result.output.find('\n');
    return {result.output.substr(newline + 1), fromHex(result.output.substr(0, newline))};
}

TEST(StoreKeys, BlobConvertsToTheSameKeyAndBack) {
    for (int bits : {1024, 2048}) {
        const PythonKey python = pythonKey(bits);
        vorna::transport::EvpPkeyPtr key;
        uint32_t size = 0;
        ASSERT_EQ(rsa_key_from_private_key_blob(python.blob, &key, &size), 0) << bits;
        EXPECT_EQ(size, static_cast<uint32_t>(bits));
        vorna::openssl::BioPtr bio(
            BIO_new_mem_buf(python.pem.data(), static_cast<int>(python.pem.size())));
        vorna::transport::EvpPkeyPtr expected(
            PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
        ASSERT_TRUE(expected);
        EXPECT_EQ(EVP_PKEY_eq(key.get(), expected.get()), 1);
        std::vector<uint8_t> exported;
        ASSERT_EQ(rsa_key_to_private_key_blob(expected.get(), &exported), 0);
        EXPECT_EQ(exported, python.blob);
    }
}

// The exponent is a little-endian word of the header; one above 2^24 uses its top byte.
TEST(StoreKeys, BlobKeepsAPublicExponentOfFourBytes) {
    const PythonKey python = pythonKey(1024, 0x0100002B);
    ASSERT_EQ(python.blob.size(), 20u + 128 * 2 + 64 * 5);
    EXPECT_EQ(std::vector<uint8_t>(python.blob.begin() + 16, python.blob.begin() + 20),
              (std::vector<uint8_t>{0x2B, 0x00, 0x00, 0x01}));
    vorna::transport::EvpPkeyPtr key;
    ASSERT_EQ(rsa_key_from_private_key_blob(python.blob, &key, nullptr), 0);
    vorna::openssl::BioPtr bio(
        BIO_new_mem_buf(python.pem.data(), static_cast<int>(python.pem.size())));
    vorna::transport::EvpPkeyPtr expected(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(expected);
    EXPECT_EQ(EVP_PKEY_eq(key.get(), expected.get()), 1);
    std::vector<uint8_t> exported;
    ASSERT_EQ(rsa_key_to_private_key_blob(expected.get(), &exported), 0);
    EXPECT_EQ(exported, python.blob);
}

TEST(StoreKeys, AnExportedBlobLeavesNoKeyPartInAFreedBlock) {
    for (int bits : {1024, 2048}) {
        const PythonKey python = pythonKey(bits);
        vorna::openssl::BioPtr bio(
            BIO_new_mem_buf(python.pem.data(), static_cast<int>(python.pem.size())));
        vorna::transport::EvpPkeyPtr key(
            PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
        ASSERT_TRUE(key);
        // The first prime as the blob holds it: after the header and the modulus.
        const size_t at = 20 + static_cast<size_t>(bits) / 8;
        const std::string prime(python.blob.begin() + static_cast<std::ptrdiff_t>(at),
                                python.blob.begin() + static_cast<std::ptrdiff_t>(at + bits / 16));
        std::vector<uint8_t> exported;
        vorna::testing::FreedSecretWatch watch(prime);
        const int result = rsa_key_to_private_key_blob(key.get(), &exported);
        const int freedHoldingPrime = watch.stop();
        EXPECT_EQ(result, 0);
        EXPECT_EQ(exported, python.blob);
        EXPECT_EQ(freedHoldingPrime, 0) << bits << " bits";
    }
}

TEST(StoreKeys, AnImportedBlobLeavesNoKeyPartInAFreedBlock) {
    if (!vorna::testing::tlsLibraryFreesSeen)
        GTEST_SKIP() << "the TLS library allocated before the hook was set";
    for (int bits : {1024, 2048}) {
        const PythonKey python = pythonKey(bits);
        const size_t at = 20 + static_cast<size_t>(bits) / 8;  // the first prime
        const std::string prime(python.blob.begin() + static_cast<std::ptrdiff_t>(at),
                                python.blob.begin() + static_cast<std::ptrdiff_t>(at + bits / 16));
        vorna::testing::FreedSecretWatch watch(prime);
        vorna::transport::EvpPkeyPtr key;
        const int result = rsa_key_from_private_key_blob(python.blob, &key, nullptr);
        key.reset();
        const int freedHoldingPrime = watch.stop();
        EXPECT_EQ(result, 0);
        EXPECT_EQ(freedHoldingPrime, 0) << bits << " bits";
    }
}

TEST(StoreKeys, BadBlobsAreRefused) {
    const std::vector<uint8_t> good = pythonKey(1024).blob;
    auto withByte = [&](size_t at, uint8_t xorWith) {
        std::vector<uint8_t> b = good;
        b.at(at) ^= xorWith;
        return b;
    };
    // A blob shorter than its header and bit length say is refused before any number is read.
    const char* const kInvalid = "private_key_blob_to_rsa: Called with invalid private_key_blob";
    const char* const kShort = "private_key_blob_to_rsa: Called with too small private_key_blob";
    const char* const kFailedCheck = "private_key_blob_to_rsa: rsa key failed check";
    const struct {
        const char* what;
        std::vector<uint8_t> blob;
        const char* refusal;
    } cases[] = {
        {"empty", {}, kInvalid},
        {"header cut", std::vector<uint8_t>(good.begin(), good.begin() + 19), kInvalid},
        {"one byte short", std::vector<uint8_t>(good.begin(), good.end() - 1), kShort},
        {"bit length beyond the blob", withByte(13, 0x08), kShort},
        {"prime changed", withByte(20 + 128 + 5, 0x40), kFailedCheck},
        {"private exponent changed", withByte(good.size() - 70, 0x01), kFailedCheck},
    };
    for (const auto& c : cases) {
        cQUIL_CERT_UTIL_WIN util(1024, "MY", "CA", "", "", "",
                                 std::make_shared<FakeSystemCertStore>());
        vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_CERTIFICATE);
        EXPECT_EQ(util.private_key_blob_to_rsa(c.blob), -500) << c.what;
        EXPECT_EQ(util.rsa_key(), nullptr) << c.what;
        EXPECT_EQ(log.closeAndFind(c.refusal).size(), 1u) << c.what;
    }
}

// The blob's header holds the public exponent in 32 bits: a key whose exponent needs more has
// no blob, and what was there stays.
TEST(StoreKeys, AnExponentBeyond32BitsHasNoBlob) {
    vorna::openssl::EvpPkeyCtxPtr generator(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
    ASSERT_TRUE(generator);
    ASSERT_EQ(EVP_PKEY_keygen_init(generator.get()), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_keygen_bits(generator.get(), 1024), 1);
    vorna::openssl::BignumPtr exponent(BN_new());
    ASSERT_TRUE(exponent && BN_set_word(exponent.get(), 0x10000000FULL) == 1);
    ASSERT_EQ(EVP_PKEY_CTX_set1_rsa_keygen_pubexp(generator.get(), exponent.get()), 1);
    EVP_PKEY* made = nullptr;
    ASSERT_EQ(EVP_PKEY_keygen(generator.get(), &made), 1);
    vorna::transport::EvpPkeyPtr key(made);
    std::vector<uint8_t> blob = {1, 2, 3};
    EXPECT_EQ(rsa_key_to_private_key_blob(key.get(), &blob), -500);
    EXPECT_EQ(blob, (std::vector<uint8_t>{1, 2, 3}));
}

// A certificate read from DER bytes: none from bytes that are no certificate, or from none.
TEST(StoreKeys, CertificateFromDerBytesThatAreNone) {
    const std::vector<uint8_t> garbage = {0x30, 0x03, 0x02, 0x01, 0x05};
    const struct {
        const uint8_t* der;
        size_t length;
        const char* line;
    } cases[] = {
        {garbage.data(), garbage.size(),
         "get_x509_cert_from_der: d2i_X509_bio call failed to decode x509 cert from DER."},
        {nullptr, 0, "get_x509_cert_from_der: BIO_new_mem_buf call failed."},
    };
    for (const auto& c : cases) {
        vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_CERTIFICATE);
        EXPECT_EQ(get_x509_cert_from_der(c.der, c.length), nullptr) << c.line;
        EXPECT_EQ(log.closeAndFind(c.line).size(), 1u) << c.line;
    }
    EXPECT_EQ(ERR_peek_error(), 0u) << "the decode's errors are not left behind";
}

// ---- chain check ---------------------------------------------------------------------------

TEST(StoreChain, EachFailureKindHasItsMessage) {
    const auto root = certificate("Test Root", vorna::testing::caExtensions(), 0);
    const auto leaf = certificate("leaf.example", {}, 0, &root);
    const auto expiredSelfSigned = certificate("old.example", {}, 0, nullptr, -7200);
    const std::vector<std::string> trusted = {root.certificatePem()};
    EXPECT_EQ(quil_chain_status(leaf.certificate.get(), trusted, {}), 0u);
    EXPECT_EQ(quil_chain_status(leaf.certificate.get(), {}, {}), uint32_t{QUIL_CHAIN_PARTIAL});
    EXPECT_EQ(quil_chain_status(leaf.certificate.get(), {}, {root.certificatePem()}),
              uint32_t{QUIL_CHAIN_UNTRUSTED_ROOT});
    const uint32_t both = quil_chain_status(expiredSelfSigned.certificate.get(), {}, {});
    EXPECT_EQ(both, uint32_t{QUIL_CHAIN_UNTRUSTED_ROOT | QUIL_CHAIN_NOT_TIME_VALID});

    vorna::testing::EventLogCapture capture(QUIL_EVENT_CAT_CERTIFICATE);
    EXPECT_EQ(quil_log_chain_status(both), 2);
    EXPECT_EQ(capture.closeAndFind("verify_certificate: "),
              (std::vector<std::string>{
                  "verify_certificate: Certificate chain has an untrusted root",
                  "verify_certificate: Certificate or certificate chain has time-validity error"}));
}

// Each bit of a chain status has its message, and several bits give theirs in one fixed order,
// the three of the certificate trust lists included.
TEST(StoreChain, EveryStatusBitIsReportedInTheFixedOrder) {
    const struct {
        uint32_t bits;
        const char* message;
    } table[] = {
        {0x20, "verify_certificate: Certificate chain has an untrusted root"},
        {0x01 | 0x02,
         "verify_certificate: Certificate or certificate chain has time-validity error"},
        {0x04, "verify_certificate: Certificate in chain has been revoked"},
        {0x08, "verify_certificate: Certificate in chain has invalid signature"},
        {0x80, "verify_certificate: Certificate chain has a cycle"},
        {0x10000, "verify_certificate: Certificate chain is incomplete"},
        {0x10, "verify_certificate: A certificate in chain is not valid in its proposed usage"},
        {0x40, "verify_certificate: The revocation status is unknown"},
        {0x20000, "verify_certificate: A CTL used to create this chain was not time-valid"},
        {0x40000,
         "verify_certificate: A CTL used to create this chain did not have a valid signature"},
        {0x80000,
         "verify_certificate: A CTL used to create this chain is not valid for this usage"},
    };
    uint32_t all = 0;
    std::vector<std::string> inOrder;
    for (const auto& row : table) {
        all |= row.bits;
        inOrder.push_back(row.message);
        for (uint32_t bit = 1; bit != 0; bit <<= 1) {
            if ((row.bits & bit) == 0) continue;
            vorna::testing::EventLogCapture capture(QUIL_EVENT_CAT_CERTIFICATE);
            EXPECT_EQ(quil_log_chain_status(bit), 1) << std::hex << bit;
            EXPECT_EQ(capture.closeAndFind("verify_certificate: "),
                      std::vector<std::string>{row.message})
                << std::hex << bit;
        }
    }
    vorna::testing::EventLogCapture capture(QUIL_EVENT_CAT_CERTIFICATE);
    EXPECT_EQ(quil_log_chain_status(all), static_cast<int>(std::size(table)));
    EXPECT_EQ(capture.closeAndFind("verify_certificate: "), inOrder);
}

// The verify callback lets OpenSSL go on past every failure, so that one check reports them
// all: whatever failed must still show in the status.
TEST(StoreChain, EachKindOfBrokenChainFails) {
    const auto root = certificate("Test Root", vorna::testing::caExtensions(), 0);
    const auto impostor = certificate("Test Root", vorna::testing::caExtensions(), 0);
    const auto notCa = certificate("Plain Issuer", {{NID_key_usage, "digitalSignature"}}, 0);
    const auto notYetValid = certificate("early.example", {}, 0, &root, 3600);
    const auto forged = certificate("forged.example", {}, 0, &impostor);
    const auto fromNotCa = certificate("child.example", {}, 0, &notCa);
    struct Case {
        const char* what;
        const CertificateAndKey& leaf;
        std::string trusted;
        uint32_t status;
    } cases[] = {
        {"not yet valid", notYetValid, root.certificatePem(), QUIL_CHAIN_NOT_TIME_VALID},
        {"signed by another key under the root's name", forged, root.certificatePem(),
         QUIL_CHAIN_BAD_SIGNATURE},
        {"issued by a certificate that is no CA", fromNotCa, notCa.certificatePem(),
         QUIL_CHAIN_NOT_VALID_FOR_USAGE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quil_chain_status(c.leaf.certificate.get(), {c.trusted}, {}), c.status) << c.what;
    }
    // A failure without a status bit of its own still fails, with the top bit alone.
    const auto limited = certificate("Limited Root",
                                     {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                                      {NID_key_usage, "critical,keyCertSign,cRLSign"}},
                                     0);
    const auto middle = certificate("Middle CA", vorna::testing::caExtensions(), 0, &limited);
    const auto deep = certificate("deep.example", {}, 0, &middle);
    EXPECT_EQ(quil_chain_status(deep.certificate.get(), {limited.certificatePem()},
                                {middle.certificatePem()}),
              0x80000000u)
        << "a CA below a root that allows none under it";
}

// ---- the search through a store ----------------------------------------------------------------

class StoreSearch : public ::testing::Test {
protected:
    SystemCertEntry entry(const CertificateAndKey& c, std::string friendlyName,
                          bool withKey = true) {
        return {c.certificatePem(), std::move(friendlyName), withKey ? c.keyPem() : std::string()};
    }
    std::vector<CertificateExtension> clientExtensions(const std::string& san) {
        return {{NID_key_usage, "critical,keyEncipherment,digitalSignature"},
                {NID_subject_alt_name, san}};
    }

    CertificateAndKey root = certificate("Store Root", vorna::testing::caExtensions(), 2048);
    std::shared_ptr<FakeSystemCertStore> system = std::make_shared<FakeSystemCertStore>();
};

TEST_F(StoreSearch, RejectedCandidatesAreSkippedUntilOneFits) {
    const auto signOnly = certificate("client", {{NID_key_usage, "digitalSignature"}}, 2048, &root);
    const auto shortKey =
        certificate("client", clientExtensions("DNS:client.example"), 1024, &root);
    const auto noKey = certificate("client", clientExtensions("DNS:client.example"), 2048, &root);
    const auto ecKey = certificate("client", clientExtensions("DNS:client.example"), 0, &root);
    const auto otherName =
        certificate("client", clientExtensions("DNS:other.example"), 2048, &root);
    const auto good = certificate("client", clientExtensions("DNS:client.example"), 2048, &root);
    system->stores["ROOT"] = {root.certificatePem()};
    system->stores["CA"] = {};
    system->entry_stores["MY"] = {entry(signOnly, "mine"),     entry(shortKey, "mine"),
                                  entry(noKey, "mine", false), entry(ecKey, "mine"),
                                  entry(otherName, "mine"),    entry(good, "mine"),
                                  entry(good, "not mine")};
    vorna::testing::EventLogCapture capture(QUIL_EVENT_CAT_CERTIFICATE);
    cQUIL_CERT_UTIL_WIN util(2048, "MY", "CA", "mine", "", "client.example", system);
    ASSERT_EQ(util.setup_certificate_and_keys(), 0);
    EXPECT_TRUE(util.is_loaded());
    EXPECT_EQ(X509_cmp(util.certificate(), good.certificate.get()), 0);
    EXPECT_EQ(EVP_PKEY_eq(util.rsa_key(), good.key.get()), 1);
    EXPECT_EQ(util.key_size(), 2048u);
    EXPECT_EQ(util.setup_certificate_and_keys(), 0);  // loaded: at once

    vorna::openssl::SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    EXPECT_EQ(util.use_cert_for_ctx(ctx.get()), 0);
    EXPECT_EQ(util.cert_use_priv_key_for_ctx(ctx.get()), 0);
    EXPECT_EQ(SSL_CTX_check_private_key(ctx.get()), 1);

    const auto lines = capture.closeAndFind("setup_windows_certificate_and_keys: ");
    const std::vector<std::string> rejections = {
        "setup_windows_certificate_and_keys: cert[1] - Certificate key size (1024) < configured "
        "minimum key size(2048) - rejecting",
        "setup_windows_certificate_and_keys: cert [2] - Failed to retrieve private key for "
        "current certificate - rejecting",
        "setup_windows_certificate_and_keys:  cert [3] - Current certificate private key not "
        "exportable - rejecting",
        "setup_windows_certificate_and_keys: cert 4 - Failed to match configured fqdn\\sni: "
        "\"client.example\" - rejecting",
    };
    for (const std::string& rejection : rejections) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), rejection), lines.end()) << rejection;
    }
    EXPECT_EQ(std::count_if(
                  lines.begin(), lines.end(),
                  [](const std::string& l) { return l.find("** Examining") != std::string::npos; }),
              5);
    util.release_certificate_and_keys();
    EXPECT_FALSE(util.is_loaded());
    EXPECT_EQ(util.use_cert_for_ctx(ctx.get()), -500);
    vorna::openssl::SslCtxPtr fresh(SSL_CTX_new(TLS_client_method()));
    EXPECT_EQ(util.cert_use_priv_key_for_ctx(fresh.get()), -500);
    EXPECT_EQ(SSL_CTX_get0_privatekey(fresh.get()), nullptr) << "no key from a released instance";
}

// The error queue written out for a failed attach holds that attach's errors, not one an
// earlier, unrelated call left on the thread.
TEST_F(StoreSearch, AFailedAttachWritesOutOnlyItsOwnErrors) {
    const auto good = certificate("client", clientExtensions("DNS:client.example"), 2048, &root);
    const auto other = certificate("client", clientExtensions("DNS:client.example"), 2048, &root);
    system->stores["ROOT"] = {root.certificatePem()};
    system->stores["CA"] = {};
    system->entry_stores["MY"] = {entry(good, "mine")};
    cQUIL_CERT_UTIL_WIN util(2048, "MY", "CA", "mine", "", "client.example", system);
    ASSERT_EQ(util.setup_certificate_and_keys(), 0);
    const struct {
        const char* what;
        bool key;  // attach the key to a context holding another certificate
        const char* reason;
    } cases[] = {
        {"a certificate the context's security level refuses", false, "too small"},
        {"a key of another certificate", true, "mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vorna::openssl::SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
        if (c.key) {
            ASSERT_EQ(SSL_CTX_use_certificate(ctx.get(), other.certificate.get()), 1);
        } else {
            SSL_CTX_set_security_level(ctx.get(), 5);
        }
        ERR_raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);  // as a failed PEM read elsewhere leaves it
        ::testing::internal::CaptureStderr();
        const int rc =
            c.key ? util.cert_use_priv_key_for_ctx(ctx.get()) : util.use_cert_for_ctx(ctx.get());
        const std::string written = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, -500);
        EXPECT_NE(written.find(c.reason), std::string::npos) << written;
        EXPECT_EQ(written.find("no start line"), std::string::npos) << written;
    }
}

TEST_F(StoreSearch, SubstringSearchAndItsFailures) {
    const auto good = certificate("Client 7", clientExtensions("DNS:c7.example"), 2048, &root);
    const auto untrusted = certificate("Client 8", clientExtensions("DNS:c8.example"), 2048);
    system->stores["ROOT"] = {root.certificatePem()};
    system->stores["CA"] = {};
    system->entry_stores["MY"] = {entry(untrusted, ""), entry(good, "")};

    cQUIL_CERT_UTIL_WIN bySubject(2048, "MY", "CA", "", "Client", "", system);
    EXPECT_EQ(bySubject.setup_certificate_and_keys(), 0);
    EXPECT_EQ(X509_cmp(bySubject.certificate(), good.certificate.get()), 0);

    cQUIL_CERT_UTIL_WIN noMatch(2048, "MY", "CA", "", "Client 8", "", system);  // untrusted
    EXPECT_EQ(noMatch.setup_certificate_and_keys(), -500);
    cQUIL_CERT_UTIL_WIN noStore(2048, "NOPE", "CA", "", "Client", "", system);
    EXPECT_EQ(noStore.setup_certificate_and_keys(), -500);
    cQUIL_CERT_UTIL_WIN noChainStore(2048, "MY", "NOPE", "", "Client", "", system);
    EXPECT_EQ(noChainStore.setup_certificate_and_keys(), -500);
}

// One search logs its input, the store it opens, each candidate it examines with the reason it
// rejects it, the chain check's verdict and how the search ended, at their levels.
TEST_F(StoreSearch, ASearchLogsEachStepAndEachRejection) {
    const auto untrusted = certificate("Client 8", clientExtensions("DNS:c7.example"), 2048);
    const auto lowerCase = certificate("client 6", clientExtensions("DNS:c7.example"), 2048, &root);
    const auto good = certificate("Client 7", clientExtensions("DNS:c7.example"), 2048, &root);
    system->stores["ROOT"] = {root.certificatePem()};
    system->stores["CA"] = {};
    system->entry_stores["MY"] = {entry(untrusted, ""), entry(lowerCase, ""), entry(good, "")};
    const auto logged = [](vorna::testing::EventLogCapture& capture) {
        std::vector<std::pair<int32_t, std::string>> kept;
        capture.close();
        for (const auto& line : capture.lines()) {
            for (const char* prefix : {"setup_windows_certificate_and_keys:", "verify_certificate:",
                                       "cQUIL_CERT_STORE_WIN::open_cert_store:"}) {
                if (line.text.rfind(prefix, 0) == 0) kept.emplace_back(line.level, line.text);
            }
        }
        return kept;
    };
    using Lines = std::vector<std::pair<int32_t, std::string>>;
    {
        vorna::testing::EventLogCapture capture(QUIL_EVENT_CAT_CERTIFICATE);
        cQUIL_CERT_UTIL_WIN util(2048, "MY", "CA", "", "Client", "c7.example", system);
        ::testing::internal::CaptureStdout();
        ASSERT_EQ(util.setup_certificate_and_keys(), 0);
        const std::string printed = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(X509_cmp(util.certificate(), good.certificate.get()), 0);
        const Lines expected = {
            {2,
             "setup_windows_certificate_and_keys: [using substring search] with input - "
             "friendly: \"\", fqdn: \"c7.example\", substring: \"Client\""},
            {3,
             "setup_windows_certificate_and_keys: Searching win certificate store for cert "
             "matching subject name: Client"},
            {3, "cQUIL_CERT_STORE_WIN::open_cert_store: opened certificate store: MY"},
            {2,
             "setup_windows_certificate_and_keys: ** Examining certificate [1] from cert store "
             "MY which matches search & usage criteria"},
            {3, "cQUIL_CERT_STORE_WIN::open_cert_store: opened certificate store: CA"},
            {1, "verify_certificate: Certificate chain has an untrusted root"},
            {1, "verify_certificate: Certificate \"Client 8\" fails verification"},
            {2,
             "setup_windows_certificate_and_keys: ** Examining certificate [2] from cert store "
             "MY which matches search & usage criteria"},
            {3, "cQUIL_CERT_STORE_WIN::open_cert_store: opened certificate store: CA"},
            {2,
             "verify_certificate: Certificate chain is valid, \"client 6\" certificate is "
             "verified"},
            {1,
             "setup_windows_certificate_and_keys: cert 2 - Failed to match configured "
             "substring: \"Client\" - rejecting"},
            {2,
             "setup_windows_certificate_and_keys: ** Examining certificate [3] from cert store "
             "MY which matches search & usage criteria"},
            {3, "cQUIL_CERT_STORE_WIN::open_cert_store: opened certificate store: CA"},
            {2,
             "verify_certificate: Certificate chain is valid, \"Client 7\" certificate is "
             "verified"},
        };
        EXPECT_EQ(logged(capture), expected);
        EXPECT_EQ(printed,
                  "verify_certificate: Certificate chain has an untrusted root\n"
                  "verify_certificate: Certificate \"Client 8\" fails verification\n"
                  "verify_certificate: Certificate chain is valid, \"client 6\" certificate is "
                  "verified\n"
                  "verify_certificate: Certificate chain is valid, \"Client 7\" certificate is "
                  "verified\n");
    }
    {
        vorna::testing::EventLogCapture capture(QUIL_EVENT_CAT_CERTIFICATE);
        cQUIL_CERT_UTIL_WIN util(2048, "MY", "CA", "Nobody", "", "", system);
        EXPECT_EQ(util.setup_certificate_and_keys(), -500);
        const Lines expected = {
            {2,
             "setup_windows_certificate_and_keys: [using friendly search] with input - "
             "friendly: \"Nobody\", fqdn: \"\", substring: \"\""},
            {3,
             "setup_windows_certificate_and_keys: Searching win certificate store for cert "
             "matching friendly name: Nobody"},
            {3, "cQUIL_CERT_STORE_WIN::open_cert_store: opened certificate store: MY"},
            {1,
             "setup_windows_certificate_and_keys: No further certificates in cert store "
             "\"MY\" match (friendly name) search criteria, examined 0 certificates"},
            {1,
             "setup_windows_certificate_and_keys: No validated certificate found in windows "
             "certificate store which matches configured criteria"},
        };
        EXPECT_EQ(logged(capture), expected);
    }
    {
        vorna::testing::EventLogCapture capture(QUIL_EVENT_CAT_CERTIFICATE);
        cQUIL_CERT_UTIL_WIN util(2048, "NOPE", "CA", "", "Client", "", system);
        EXPECT_EQ(util.setup_certificate_and_keys(), -500);
        const Lines expected = {
            {2,
             "setup_windows_certificate_and_keys: [using substring search] with input - "
             "friendly: \"\", fqdn: \"\", substring: \"Client\""},
            {3,
             "setup_windows_certificate_and_keys: Searching win certificate store for cert "
             "matching subject name: Client"},
            {3, "cQUIL_CERT_STORE_WIN::open_cert_store: Failed to open cert store NOPE"},
            {1,
             "setup_windows_certificate_and_keys: Failed to open configured windows "
             "certificate store: NOPE"},
        };
        EXPECT_EQ(logged(capture), expected);
    }
}

// The minimum key size is the configured one: 2048-bit keys under a minimum of 3072 are each
// rejected, and the search goes on to the next candidate.
TEST_F(StoreSearch, KeysBelowTheConfiguredMinimumAreEachRejected) {
    const auto first = certificate("client", clientExtensions("DNS:client.example"), 2048, &root);
    const auto second = certificate("client", clientExtensions("DNS:client.example"), 2048, &root);
    system->stores["ROOT"] = {root.certificatePem()};
    system->stores["CA"] = {};
    system->entry_stores["MY"] = {entry(first, "mine"), entry(second, "mine")};
    vorna::testing::EventLogCapture capture(QUIL_EVENT_CAT_CERTIFICATE);
    cQUIL_CERT_UTIL_WIN util(3072, "MY", "CA", "mine", "", "client.example", system);
    EXPECT_EQ(util.setup_certificate_and_keys(), -500);
    EXPECT_FALSE(util.is_loaded());
    EXPECT_EQ(capture.closeAndFind("Certificate key size"),
              (std::vector<std::string>{
                  "setup_windows_certificate_and_keys: cert[1] - Certificate key size (2048) < "
                  "configured minimum key size(3072) - rejecting",
                  "setup_windows_certificate_and_keys: cert[2] - Certificate key size (2048) < "
                  "configured minimum key size(3072) - rejecting"}));
}

// The store's key must be the certificate's own: with another key the TLS peer could not check
// what the client signs.
TEST_F(StoreSearch, AKeyOfAnotherCertificateIsRejected) {
    const auto good = certificate("client", clientExtensions("DNS:client.example"), 2048, &root);
    const auto other = certificate("client", clientExtensions("DNS:client.example"), 2048, &root);
    system->stores["ROOT"] = {root.certificatePem()};
    system->stores["CA"] = {};
    system->entry_stores["MY"] = {{good.certificatePem(), "mine", other.keyPem()}};
    vorna::testing::EventLogCapture capture(QUIL_EVENT_CAT_CERTIFICATE);
    cQUIL_CERT_UTIL_WIN util(2048, "MY", "CA", "mine", "", "client.example", system);
    EXPECT_EQ(util.setup_certificate_and_keys(), -500);
    EXPECT_EQ(util.rsa_key(), nullptr);
    EXPECT_EQ(capture
                  .closeAndFind("setup_windows_certificate_and_keys: cert [1] - Failed to "
                                "retrieve private key")
                  .size(),
              1u);
}

// The subject substring is a criterion of the substring search only: a search by friendly name
// does not ask for it.
TEST_F(StoreSearch, AFriendlyNameSearchIgnoresTheSubstring) {
    const auto good = certificate("client", clientExtensions("DNS:client.example"), 2048, &root);
    system->stores["ROOT"] = {root.certificatePem()};
    system->stores["CA"] = {};
    system->entry_stores["MY"] = {entry(good, "mine")};
    cQUIL_CERT_UTIL_WIN util(2048, "MY", "CA", "mine", "no such subject", "client.example", system);
    ASSERT_EQ(util.setup_certificate_and_keys(), 0);
    EXPECT_EQ(X509_cmp(util.certificate(), good.certificate.get()), 0);
}

// A key kept under a passphrase cannot be exported: the candidate is rejected, and nobody is
// asked for the passphrase (the prompt would hold the search until someone at the terminal
// answered it).
TEST_F(StoreSearch, AKeyUnderAPassphraseIsRejectedWithoutAskingForIt) {
    const auto locked = certificate("client", clientExtensions("DNS:client.example"), 2048, &root);
    system->stores["ROOT"] = {root.certificatePem()};
    system->stores["CA"] = {};
    system->entry_stores["MY"] = {
        {locked.certificatePem(), "mine", locked.encryptedKeyPem("passphrase")}};
    vorna::testing::PassphrasePrompts prompts("passphrase");
    vorna::testing::EventLogCapture capture(QUIL_EVENT_CAT_CERTIFICATE);
    cQUIL_CERT_UTIL_WIN util(2048, "MY", "CA", "mine", "", "client.example", system);
    EXPECT_EQ(util.setup_certificate_and_keys(), -500);
    EXPECT_EQ(prompts.asked(), 0);
    EXPECT_EQ(capture
                  .closeAndFind("setup_windows_certificate_and_keys: cert [1] - Failed to "
                                "retrieve private key")
                  .size(),
              1u);
}

// A certificate kept under a passphrase is passed over like one that does not decode, and nobody
// is asked for the passphrase (the prompt would hold the search until someone at the terminal
// answered it).
TEST_F(StoreSearch, ACertificateUnderAPassphraseIsPassedOverWithoutAskingForIt) {
    const auto locked = certificate("client", clientExtensions("DNS:client.example"), 2048, &root);
    const auto good = certificate("client", clientExtensions("DNS:client.example"), 2048, &root);
    const std::string lockedPem =
        vorna::testing::certificatePemUnderPassphrase(locked.certificate.get(), "passphrase");
    ASSERT_FALSE(lockedPem.empty());
    system->stores["ROOT"] = {root.certificatePem()};
    system->stores["CA"] = {};
    system->entry_stores["MY"] = {{lockedPem, "mine", locked.keyPem()}, entry(good, "mine")};
    vorna::testing::PassphrasePrompts prompts("passphrase");
    cQUIL_CERT_UTIL_WIN util(2048, "MY", "CA", "mine", "", "client.example", system);
    ASSERT_EQ(util.setup_certificate_and_keys(), 0);
    EXPECT_EQ(X509_cmp(util.certificate(), good.certificate.get()), 0);
    EXPECT_EQ(prompts.asked(), 0);
}

TEST_F(StoreSearch, AChainStoreHoldingKeysLeavesNoKeyInAFreedBlock) {
    const auto client = certificate("client", clientExtensions("DNS:client.example"), 2048, &root);
    system->stores["ROOT"] = {root.certificatePem()};
    system->entry_stores["MY"] = {entry(client, "mine")};
    const std::string keyPem = client.keyPem();
    const std::string keyLine = keyPem.substr(keyPem.size() / 2, 48);  // inside the key text
    cQUIL_CERT_VERIFY_WIN verifier(*system);
    vorna::testing::FreedSecretWatch watch(keyLine);
    const int result = verifier.verify_cert_chain(client.certificate.get(), "MY");
    const int freedHoldingKey = watch.stop();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(freedHoldingKey, 0);
}

TEST(StoreWrapper, NextCertificateNeedsAnOpenStoreAndASearchText) {
    FakeSystemCertStore system;
    cQUIL_CERT_STORE_WIN store(system);
    int position = -1;
    vorna::testing::EventLogCapture capture(QUIL_EVENT_CAT_CERTIFICATE);
    EXPECT_EQ(store.get_next_cert(&position, "x", cert_search_kind::friendly_name), -500);
    system.entry_stores["MY"] = {};
    ASSERT_EQ(store.open_cert_store("MY"), 0);
    EXPECT_EQ(store.get_next_cert(&position, nullptr, cert_search_kind::friendly_name), -500);
    EXPECT_EQ(store.get_next_cert(&position, "x", cert_search_kind::friendly_name), 0);
    EXPECT_EQ(position, -1);
    capture.close();
    std::vector<std::tuple<int32_t, int32_t, std::string>> errors;
    for (const auto& line : capture.lines()) {
        if (line.text.rfind("cQUIL_CERT_STORE_WIN::get_next_cert:", 0) == 0) {
            errors.emplace_back(line.level, line.code, line.text);
        }
    }
    EXPECT_EQ(
        errors,
        (std::vector<std::tuple<int32_t, int32_t, std::string>>{
            {3, -500, "cQUIL_CERT_STORE_WIN::get_next_cert: Error cert store not open!"},
            {3, -500, "cQUIL_CERT_STORE_WIN::get_next_cert: Error search string is nullptr"}}));
}

// Subject search ignores case and finds the text anywhere in the one-line subject, its end
// included; a friendly name must equal the search text exactly, and an empty one names nothing.
TEST(StoreWrapper, NextCertificateBySubjectTextOrFriendlyName) {
    const auto seven = certificate("Client 7");
    const auto eight = certificate("Client 8");
    FakeSystemCertStore system;
    system.entry_stores["MY"] = {{seven.certificatePem(), "", ""},
                                 {eight.certificatePem(), "mine", ""}};
    cQUIL_CERT_STORE_WIN store(system);
    ASSERT_EQ(store.open_cert_store("MY"), 0);
    const struct {
        const char* search;
        cert_search_kind kind;
        int found;
    } cases[] = {
        {"CLIENT 7", cert_search_kind::subject_substring, 0},
        {"vorna test/cn=client 8", cert_search_kind::subject_substring, 1},
        {"Client 9", cert_search_kind::subject_substring, -1},
        {"mine", cert_search_kind::friendly_name, 1},
        {"Mine", cert_search_kind::friendly_name, -1},
        {"", cert_search_kind::friendly_name, -1},
    };
    for (const auto& c : cases) {
        int position = -1;
        EXPECT_EQ(store.get_next_cert(&position, c.search, c.kind), 0) << c.search;
        EXPECT_EQ(position, c.found) << c.search;
    }
}

// ---- the Linux personal store ------------------------------------------------------------------

TEST(LinuxPersonalStore, CertificatesOfTheFolderWithTheirNamesAndKeys) {
    vorna::testing::TempFolder folder("gate_personal");
    const auto a = certificate("a.example");
    const auto b = certificate("b.example");
    folder.write("work.pem", a.certificatePem());
    folder.write("work.key", a.keyPem());
    folder.write("home.pem", b.certificatePem());
    folder.write("notes.txt", std::string("not a certificate"));
    auto system = vorna::platform::make_system_cert_store({}, folder.str());
    std::vector<SystemCertEntry> entries;
    ASSERT_TRUE(system->entries("MY", entries));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].friendly_name, "home");
    EXPECT_EQ(entries[0].certificate_pem + "\n", b.certificatePem());
    EXPECT_EQ(entries[0].private_key_pem, "");
    EXPECT_EQ(entries[1].friendly_name, "work");
    EXPECT_EQ(entries[1].private_key_pem, a.keyPem());
    std::vector<std::string> pems;
    ASSERT_TRUE(system->enumerate("MY", pems));
    EXPECT_EQ(pems.size(), 2u);
    std::vector<SystemCertEntry> missing;
    EXPECT_FALSE(vorna::platform::make_system_cert_store({}, folder.str() + "/absent")
                     ->entries("MY", missing));
}

}  // namespace
