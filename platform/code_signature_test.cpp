// Code signatures over files: how a library's bare name is looked up, and the status a
// signer's certificate gives. Signed libraries that load or are refused are tried in
// core/runtime/dynamic_library_test.cpp.
#include "platform/code_signature.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "testing/support/file_size_limit.h"
#include "testing/support/heap_growth.h"
#include "testing/support/inheritable_while_read.h"
#include "testing/support/passphrase_prompts.h"
#include "testing/support/pem_under_passphrase.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_folder.h"
#include "testing/support/test_certificates.h"

namespace {

namespace fs = std::filesystem;

// This test program: a file that lies in the application's folder only.
std::string thisProgram() {
    return fs::read_symlink("/proc/self/exe").string();
}

// A library that lies in the system's folders and not beside this program.
constexpr const char* kSystemLibrary = "libc.so.6";

std::string realPath(const std::string& path) {
    std::array<char, PATH_MAX> full{};
    return ::realpath(path.c_str(), full.data()) != nullptr ? std::string(full.data()) : path;
}

// Limited to the application's folder, a name found only in the system's folders is not found:
// the caller asked for nothing from outside its own installation.
TEST(CodeSignatureSearch, BareNamesLookInTheApplicationFolderThenTheSystemFolders) {
    ASSERT_FALSE(fs::exists(fs::path(thisProgram()).parent_path() / kSystemLibrary));
    const auto signatures = vorna::platform::make_code_signature(std::string());
    struct Case {
        std::string name;
        bool applicationDirectoryOnly;
        bool found;
        std::string path;
    };
    const std::string program = thisProgram();
    const std::string programName = fs::path(program).filename().string();
    const vorna::testing::TempFolder folder("vorna_code_signature");
    fs::create_directory(folder.file("plugin.so"));
    const Case cases[] = {
        {programName, true, true, realPath(program)},
        {programName, false, true, realPath(program)},
        {kSystemLibrary, false, true,
         realPath(std::string("/usr/lib/x86_64-linux-gnu/") + kSystemLibrary)},
        {kSystemLibrary, true, false, ""},
        {"vorna-absent-library.so", false, false, ""},
        {folder.file("plugin.so").string(), false, false, ""},  // a folder is no library
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + (c.applicationDirectoryOnly ? " (application folder only)" : ""));
        uint32_t error = 0xFFFFFFFFu;
        const auto file = signatures->open(c.name, c.applicationDirectoryOnly, error);
        if (!c.found) {
            EXPECT_EQ(file, nullptr);
            EXPECT_EQ(error, vorna::platform::kModuleNotFound);
            continue;
        }
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(error, 0u);
        EXPECT_EQ(file->path(), c.path);
    }
}

using vorna::testing::CertificateAndKey;
using vorna::testing::CertificateExtension;
using vorna::testing::CertificateSpec;

constexpr long kHour = 3600;
const std::string kContents = "the library's bytes";

std::vector<CertificateExtension> codeSigning() {
    return {{NID_ext_key_usage, "codeSigning"}, {NID_key_usage, "digitalSignature"}};
}

// A detached DER signature of `contents` by each signer in turn, with their certificates in it
// and the `carried` ones after them.
std::string detachedSignature(const std::vector<const CertificateAndKey*>& signers,
                              const std::string& contents,
                              const std::vector<const CertificateAndKey*>& carried = {}) {
    constexpr unsigned kFlags = CMS_BINARY | CMS_DETACHED;
    CMS_ContentInfo* cms = CMS_sign(nullptr, nullptr, nullptr, nullptr, kFlags | CMS_PARTIAL);
    if (cms == nullptr) return {};
    bool made = true;
    for (const CertificateAndKey* signer : signers) {
        made = made && CMS_add1_signer(cms, signer->certificate.get(), signer->key.get(), nullptr,
                                       kFlags) != nullptr;
    }
    for (const CertificateAndKey* certificate : carried) {
        made = made && CMS_add1_cert(cms, certificate->certificate.get()) == 1;
    }
    vorna::openssl::BioPtr in(BIO_new_mem_buf(contents.data(), static_cast<int>(contents.size())));
    made = made && CMS_final(cms, in.get(), nullptr, kFlags) == 1;
    vorna::openssl::BioPtr out(BIO_new(BIO_s_mem()));
    const bool written = made && i2d_CMS_bio(out.get(), cms) == 1;
    CMS_ContentInfo_free(cms);
    char* data = nullptr;
    const long length = BIO_get_mem_data(out.get(), &data);
    return written ? std::string(data, static_cast<size_t>(length)) : std::string();
}

std::string detachedSignature(const CertificateAndKey& signer, const std::string& contents) {
    return detachedSignature(std::vector<const CertificateAndKey*>{&signer}, contents);
}

// The signer's validity names the status: a signer out of its time is no trust failure of
// the chain but an expired certificate, whichever side of its period the check falls on.
TEST(CodeSignatureStatus, TheSignersPeriodAndPurposeNameTheStatus) {
    CertificateSpec caSpec;
    caSpec.subject = {{"CN", "Vorna Test Root"}};
    caSpec.validFromSeconds = -48 * kHour;
    caSpec.validForSeconds = 96 * kHour;
    caSpec.extensions = vorna::testing::caExtensions();
    const CertificateAndKey ca = vorna::testing::makeCertificate(caSpec);
    const vorna::testing::TempFolder folder("vorna_code_signature");
    const std::string bundle = folder.write("trust.pem", ca.certificatePem()).string();

    struct Case {
        const char* name;
        long validFromSeconds;
        long validForSeconds;
        std::vector<CertificateExtension> extensions;
        uint32_t status;
    };
    const Case cases[] = {
        {"valid", -kHour, 2 * kHour, codeSigning(), vorna::platform::kTrustOk},
        {"expired", -3 * kHour, kHour, codeSigning(), vorna::platform::kTrustCertExpired},
        {"not yet valid", kHour, kHour, codeSigning(), vorna::platform::kTrustCertExpired},
        {"for servers only",
         -kHour,
         2 * kHour,
         {{NID_ext_key_usage, "serverAuth"}},
         vorna::platform::kTrustWrongUsage},
        {"for code, without a key usage",
         -kHour,
         2 * kHour,
         {{NID_ext_key_usage, "codeSigning"}},
         vorna::platform::kTrustOk},
        {"with no extended key usage at all",
         -kHour,
         2 * kHour,
         {},
         vorna::platform::kTrustWrongUsage},
        {"for code, with a key usage that makes no signatures",
         -kHour,
         2 * kHour,
         {{NID_ext_key_usage, "codeSigning"}, {NID_key_usage, "nonRepudiation"}},
         vorna::platform::kTrustWrongUsage},
    };
    long serial = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CertificateSpec spec;
        spec.subject = {{"O", "Vorna Tests"}, {"CN", "Vorna Test Signer"}};
        spec.serial = serial++;
        spec.validFromSeconds = c.validFromSeconds;
        spec.validForSeconds = c.validForSeconds;
        spec.extensions = c.extensions;
        const CertificateAndKey signer = vorna::testing::makeCertificate(spec, &ca);
        const std::string signature = detachedSignature(signer, kContents);
        ASSERT_FALSE(signature.empty());
        const vorna::platform::SignatureReport report =
            vorna::platform::verify_detached_signature(kContents, signature, bundle);
        EXPECT_EQ(report.status, c.status);
        EXPECT_EQ(report.issuer_name, "Vorna Test Root");
    }
}

CertificateAndKey makeRoot(const std::string& commonName) {
    CertificateSpec spec;
    spec.subject = {{"CN", commonName}};
    spec.extensions = vorna::testing::caExtensions();
    return vorna::testing::makeCertificate(spec);
}

CertificateAndKey makeSigner(const CertificateAndKey& issuer, const std::string& commonName,
                             long serial, std::vector<CertificateExtension> extensions) {
    CertificateSpec spec;
    spec.subject = {{"O", "Vorna Tests"}, {"CN", commonName}};
    spec.serial = serial;
    spec.extensions = std::move(extensions);
    return vorna::testing::makeCertificate(spec, &issuer);
}

// A signature is trusted only when every one of its signers is. A signature holds its signers
// sorted by their encoding: the long name of the second authority puts the signers it issued
// after the first one, so the check must look past the first signer to refuse them.
TEST(CodeSignatureStatus, EverySignerMustChainToTheBundleAndSignCode) {
    const CertificateAndKey ca = makeRoot("Vorna Test Root");
    const std::string longName = "Vorna Second Test Root, Named At Length To Sort Last";
    const CertificateAndKey secondCa = makeRoot(longName);
    const CertificateAndKey strangerCa =
        makeRoot("Vorna Stranger Root, Named At Length To Sort Last");
    const vorna::testing::TempFolder folder("vorna_code_signature");
    const std::string bundle =
        folder.write("trust.pem", ca.certificatePem() + secondCa.certificatePem()).string();
    const CertificateAndKey first = makeSigner(ca, "First Signer", 2, codeSigning());
    const CertificateAndKey second = makeSigner(secondCa, "Second Signer", 3, codeSigning());
    const CertificateAndKey forServers =
        makeSigner(secondCa, "Server", 4, {{NID_ext_key_usage, "serverAuth"}});
    const CertificateAndKey stranger = makeSigner(strangerCa, "Stranger", 5, codeSigning());
    struct Case {
        const char* name;
        const CertificateAndKey* other;
        uint32_t status;
    };
    const Case cases[] = {
        {"and a second trusted signer", &second, vorna::platform::kTrustOk},
        {"and a server certificate", &forServers, vorna::platform::kTrustWrongUsage},
        {"and a stranger", &stranger, vorna::platform::kTrustUntrustedRoot},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string signature = detachedSignature({c.other, &first}, kContents);
        ASSERT_FALSE(signature.empty());
        const vorna::platform::SignatureReport report =
            vorna::platform::verify_detached_signature(kContents, signature, bundle);
        EXPECT_EQ(report.status, c.status);
        ASSERT_EQ(report.subject_name, "First Signer");  // the report names the first
    }
}

// Signature bytes that hold no signature the check can read (none, garbage, a signature cut
// short) are no signature, of a form the check does not know, and name no signer.
TEST(CodeSignatureStatus, SignatureBytesThatAreNoSignatureAreOfAnUnknownForm) {
    const CertificateAndKey ca = makeRoot("Vorna Test Root");
    const vorna::testing::TempFolder folder("vorna_code_signature");
    const std::string bundle = folder.write("trust.pem", ca.certificatePem()).string();
    const std::string whole =
        detachedSignature(makeSigner(ca, "Vorna Test Signer", 2, codeSigning()), kContents);
    ASSERT_FALSE(whole.empty());
    const struct {
        const char* name;
        std::string signature;
    } cases[] = {
        {"none", ""},
        {"garbage", "not a signature at all"},
        {"cut short", whole.substr(0, whole.size() / 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const vorna::platform::SignatureReport report =
            vorna::platform::verify_detached_signature(kContents, c.signature, bundle);
        EXPECT_EQ(report.status, vorna::platform::kTrustNoSignature);
        EXPECT_EQ(report.last_error, vorna::platform::kTrustSubjectFormUnknown);
        EXPECT_TRUE(report.subject_name.empty());
    }
}

// A chain that fails for another reason than its root is a failed chain: here the bundle's
// certificate that issued the signer is no authority.
TEST(CodeSignatureStatus, AnIssuerThatIsNoAuthorityFailsTheChain) {
    CertificateSpec notCa;
    notCa.subject = {{"CN", "Vorna Plain Certificate"}};
    notCa.extensions = codeSigning();
    const CertificateAndKey issuer = vorna::testing::makeCertificate(notCa);
    const CertificateAndKey signer = makeSigner(issuer, "Vorna Test Signer", 2, codeSigning());
    const vorna::testing::TempFolder folder("vorna_code_signature");
    const std::string bundle = folder.write("trust.pem", issuer.certificatePem()).string();
    const vorna::platform::SignatureReport report = vorna::platform::verify_detached_signature(
        kContents, detachedSignature(signer, kContents), bundle);
    EXPECT_EQ(report.status, vorna::platform::kTrustChainFailed);
    EXPECT_EQ(report.subject_name, "Vorna Test Signer");
}

// The contents are checked byte for byte, as a library is no text: line ends are neither
// signed nor checked in any other form, so one made CR LF after signing breaks the digest.
TEST(CodeSignatureStatus, TheContentsAreCheckedByteForByte) {
    const CertificateAndKey ca = makeRoot("Vorna Test Root");
    const CertificateAndKey signer = makeSigner(ca, "Vorna Test Signer", 2, codeSigning());
    const vorna::testing::TempFolder folder("vorna_code_signature");
    const std::string bundle = folder.write("trust.pem", ca.certificatePem()).string();
    const std::string lines =
        "\x7F"
        "ELF\nline\r\nend\n";
    const std::string signature = detachedSignature(signer, lines);
    ASSERT_FALSE(signature.empty());
    const struct {
        const char* name;
        std::string contents;
        uint32_t status;
    } cases[] = {
        {"as signed", lines, vorna::platform::kTrustOk},
        {"every line end made CR LF",
         "\x7F"
         "ELF\r\nline\r\nend\r\n",
         vorna::platform::kTrustBadDigest},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vorna::platform::verify_detached_signature(c.contents, signature, bundle).status,
                  c.status);
    }
}

// A signer whose chain ends in a root the bundle lacks is of an untrusted root, whether the
// signature carries that root, holds the signer alone, or the signer is its own root.
TEST(CodeSignatureStatus, ARootTheBundleLacksIsAnUntrustedRoot) {
    const CertificateAndKey ca = makeRoot("Vorna Test Root");
    const CertificateAndKey stranger = makeRoot("Vorna Stranger Root");
    const CertificateAndKey signer =
        makeSigner(stranger, "Vorna Stranger Signer", 2, codeSigning());
    CertificateSpec selfSigned;
    selfSigned.subject = {{"CN", "Vorna Self Signer"}};
    selfSigned.extensions = codeSigning();
    const CertificateAndKey ownRoot = vorna::testing::makeCertificate(selfSigned);
    const vorna::testing::TempFolder folder("vorna_code_signature");
    const std::string bundle = folder.write("trust.pem", ca.certificatePem()).string();
    const struct {
        const char* name;
        std::string signature;
    } cases[] = {
        {"the root carried", detachedSignature({&signer}, kContents, {&stranger})},
        {"the signer alone", detachedSignature(signer, kContents)},
        {"the signer its own root", detachedSignature(ownRoot, kContents)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.signature.empty());
        EXPECT_EQ(vorna::platform::verify_detached_signature(kContents, c.signature, bundle).status,
                  vorna::platform::kTrustUntrustedRoot);
    }
}

// The signer's simple display name is its common name, else its unit, else its organisation,
// else its e-mail address; its serial number is the bytes of the certificate's integer, most
// significant first, with the leading zero that keeps a high first bit positive and the
// two's-complement bytes of a negative one.
TEST(CodeSignatureStatus, TheSignersDisplayNameAndSerialBytesAreThoseOfItsCertificate) {
    const CertificateAndKey ca = makeRoot("Vorna Test Root");
    const vorna::testing::TempFolder folder("vorna_code_signature");
    const std::string bundle = folder.write("trust.pem", ca.certificatePem()).string();
    struct Case {
        std::vector<std::pair<std::string, std::string>> subject;
        long serial;
        std::string name;
        std::vector<uint8_t> serialBytes;
    };
    const Case cases[] = {
        {{{"O", "Vorna Tests"}, {"OU", "Signing"}, {"CN", "Vorna Signer"}},
         0x2C1B0A,
         "Vorna Signer",
         {0x2C, 0x1B, 0x0A}},
        {{{"O", "Vorna Tests"}, {"OU", "Signing"}}, 0x8A0102, "Signing", {0x00, 0x8A, 0x01, 0x02}},
        {{{"OU", "Signing"}, {"O", "Vorna Tests"}}, 0x7F, "Signing", {0x7F}},
        {{{"emailAddress", "sign@vorna.test"}, {"O", "Vorna Tests"}}, -2, "Vorna Tests", {0xFE}},
        {{{"emailAddress", "sign@vorna.test"}}, 0, "sign@vorna.test", {0x00}},
        {{{"C", "FR"}, {"L", "Paris"}}, 9, "", {0x09}},  // none of those kinds: no name
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CertificateSpec spec;
        spec.subject = c.subject;
        spec.serial = c.serial;
        spec.extensions = codeSigning();
        const CertificateAndKey signer = vorna::testing::makeCertificate(spec, &ca);
        const vorna::platform::SignatureReport report = vorna::platform::verify_detached_signature(
            kContents, detachedSignature(signer, kContents), bundle);
        EXPECT_EQ(report.subject_name, c.name);
        EXPECT_EQ(report.issuer_name, "Vorna Test Root");
        EXPECT_EQ(report.serial_number, c.serialBytes);
    }
}

// A name entry that holds no text gives way to the next kind of name, as an absent one does:
// the signature file, certificates and all, is anyone's to write.
TEST(CodeSignatureStatus, ANameEntryThatIsNoTextGivesWayToTheNextKind) {
    const CertificateAndKey ca = makeRoot("Vorna Test Root");
    const vorna::testing::TempFolder folder("vorna_code_signature");
    const std::string bundle = folder.write("trust.pem", ca.certificatePem()).string();
    const CertificateAndKey signer = makeSigner(ca, "placeholder", 2, codeSigning());
    X509_NAME* subject = X509_get_subject_name(signer.certificate.get());
    X509_NAME_ENTRY_free(
        X509_NAME_delete_entry(subject, X509_NAME_get_index_by_NID(subject, NID_commonName, -1)));
    static const unsigned char kEmptySequence[] = {0x30, 0x00};
    ASSERT_EQ(X509_NAME_add_entry_by_NID(subject, NID_commonName, V_ASN1_SEQUENCE, kEmptySequence,
                                         sizeof kEmptySequence, -1, 0),
              1);
    ASSERT_GT(X509_sign(signer.certificate.get(), ca.key.get(), EVP_sha256()), 0);

    const vorna::platform::SignatureReport report = vorna::platform::verify_detached_signature(
        kContents, detachedSignature(signer, kContents), bundle);
    EXPECT_EQ(report.status, vorna::platform::kTrustOk);
    EXPECT_EQ(report.subject_name, "Vorna Tests");
    EXPECT_EQ(report.issuer_name, "Vorna Test Root");
}

// A serial number too long for a one-byte DER length (the signature file is anyone's to write)
// still comes out as its integer's bytes, without the bytes of the longer length.
TEST(CodeSignatureStatus, ALongSerialNumberComesOutWhole) {
    const CertificateAndKey ca = makeRoot("Vorna Test Root");
    const vorna::testing::TempFolder folder("vorna_code_signature");
    const std::string bundle = folder.write("trust.pem", ca.certificatePem()).string();
    for (const size_t size : {size_t{127}, size_t{128}, size_t{300}}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> serial(size);
        for (size_t i = 0; i < size; ++i) serial[i] = static_cast<uint8_t>(0x11 + i);
        const CertificateAndKey signer = makeSigner(ca, "Vorna Long Serial", 2, codeSigning());
        BIGNUM* number = BN_bin2bn(serial.data(), static_cast<int>(size), nullptr);
        ASSERT_NE(number, nullptr);
        ASN1_INTEGER* integer = BN_to_ASN1_INTEGER(number, nullptr);
        BN_free(number);
        ASSERT_NE(integer, nullptr);
        ASSERT_EQ(X509_set_serialNumber(signer.certificate.get(), integer), 1);
        ASN1_INTEGER_free(integer);
        ASSERT_GT(X509_sign(signer.certificate.get(), ca.key.get(), EVP_sha256()), 0);

        const vorna::platform::SignatureReport report = vorna::platform::verify_detached_signature(
            kContents, detachedSignature(signer, kContents), bundle);
        EXPECT_EQ(report.subject_name, "Vorna Long Serial");
        EXPECT_EQ(report.serial_number, serial);
    }
}

// The DER of the SHA-256 algorithm identifier's OID; its last byte changed names no digest.
constexpr std::string_view kSha256Oid{"\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01", 11};

// A signature naming a digest algorithm nobody knows is a bad digest, and reading it leaves no
// memory behind however often it is read: a library that can be replaced reads its signature
// file on every load, and the file is anyone's to write.
TEST(CodeSignatureStatus, AnUnknownDigestAlgorithmIsABadDigestAndLeavesNoMemoryBehind) {
    CertificateSpec caSpec;
    caSpec.subject = {{"CN", "Vorna Test Root"}};
    caSpec.extensions = vorna::testing::caExtensions();
    const CertificateAndKey ca = vorna::testing::makeCertificate(caSpec);
    const vorna::testing::TempFolder folder("vorna_code_signature");
    const std::string bundle = folder.write("trust.pem", ca.certificatePem()).string();
    CertificateSpec spec;
    spec.subject = {{"CN", "Vorna Test Signer"}};
    spec.serial = 9;
    spec.extensions = codeSigning();
    std::string signature =
        detachedSignature(vorna::testing::makeCertificate(spec, &ca), kContents);
    const size_t oid = signature.find(kSha256Oid);
    ASSERT_NE(oid, std::string::npos);
    signature[oid + kSha256Oid.size() - 1] = '\x7f';

    auto verifyOnce = [&] {
        return vorna::platform::verify_detached_signature(kContents, signature, bundle).status;
    };
    ASSERT_EQ(verifyOnce(), vorna::platform::kTrustBadDigest);
    if (!vorna::testing::kHeapCountable) {
        // The leak checker sees any block left behind when the program ends.
        for (int i = 0; i < 3; ++i) verifyOnce();
        return;
    }
    // The library's caches of what it looked up fill within the first thousand reads.
    for (int i = 0; i < 1000; ++i) verifyOnce();
    const size_t kept = vorna::testing::heapKeptBy(100, verifyOnce);
    EXPECT_LT(kept, 4096u) << "each read of the signature kept " << kept / 100 << " bytes";
}

// A file whose contents cannot be read is of no form the check knows, and is not loaded.
TEST(CodeSignatureFile, AFileThatCannotBeReadIsOfAnUnknownFormAndIsNotLoaded) {
    const auto signatures = vorna::platform::make_code_signature("/nonexistent/trust.pem");
    uint32_t error = 0xFFFFFFFFu;
    // This process's memory is a regular file whose first page is never mapped: reading it
    // from the start fails.
    const auto file = signatures->open("/proc/self/mem", false, error);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(error, 0u);
    const vorna::platform::SignatureReport report = file->verify();
    EXPECT_EQ(report.status, vorna::platform::kTrustNoSignature);
    EXPECT_EQ(report.last_error, vorna::platform::kTrustSubjectFormUnknown);
    EXPECT_FALSE(file->load(error));
    EXPECT_EQ(error, 193u);  // the loader's "bad executable format"
    EXPECT_FALSE(file->loaded());
}

// A signature file that cannot be read (here a folder in its place) is no signature; the
// check says so and does not throw.
TEST(CodeSignatureFile, ASignatureFileThatCannotBeReadIsNoSignature) {
    const vorna::testing::TempFolder folder("vorna_code_signature");
    const std::string library = folder.write("plugin.so", kContents).string();
    fs::create_directory(folder.file("plugin.so.sig"));
    const auto signatures = vorna::platform::make_code_signature("/nonexistent/trust.pem");
    uint32_t error = 0xFFFFFFFFu;
    const auto file = signatures->open(library, false, error);
    ASSERT_NE(file, nullptr);
    vorna::platform::SignatureReport report;
    ASSERT_NO_THROW(report = file->verify());
    EXPECT_EQ(report.status, vorna::platform::kTrustNoSignature);
    EXPECT_EQ(report.last_error, vorna::platform::kTrustNoSignature);
}

// The bytes that were checked are kept in a memory file for the load. When that file cannot
// take them all (here no file may grow past a few bytes, as on a full disk), nothing was kept
// that could be loaded: the check fails as for a file it cannot read.
TEST(CodeSignatureFile, ContentsThatCannotBeKeptWholeAreNotTrusted) {
    const CertificateAndKey ca = makeRoot("Vorna Test Root");
    const vorna::testing::TempFolder folder("vorna_code_signature");
    const std::string bundle = folder.write("trust.pem", ca.certificatePem()).string();
    const std::string library = folder.write("plugin.so", kContents).string();
    folder.write(
        "plugin.so.sig",
        detachedSignature(makeSigner(ca, "Vorna Test Signer", 2, codeSigning()), kContents));
    const auto signatures = vorna::platform::make_code_signature(bundle);
    uint32_t error = 0xFFFFFFFFu;
    const auto file = signatures->open(library, false, error);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(file->verify().status, vorna::platform::kTrustOk);

    vorna::platform::SignatureReport report;
    {
        const vorna::testing::FileSizeLimit fullDisk(kContents.size() / 2);
        report = file->verify();
    }
    EXPECT_EQ(report.status, vorna::platform::kTrustNoSignature);
    EXPECT_EQ(report.last_error, vorna::platform::kTrustSubjectFormUnknown);
}

// The load maps the bytes the check read, not those the file holds by then: a library
// rewritten between its check and its load is loaded as it was checked.
TEST(CodeSignatureFile, TheBytesCheckedAreTheBytesLoaded) {
    const vorna::testing::TempFolder folder("vorna_code_signature");
    const fs::path library = folder.file("plugin.so");
    fs::copy_file("/lib/x86_64-linux-gnu/libz.so.1", library);
    const auto signatures = vorna::platform::make_code_signature("/nonexistent/trust.pem");
    uint32_t error = 0xFFFFFFFFu;
    const auto file = signatures->open(library.string(), false, error);
    ASSERT_NE(file, nullptr);
    (void)file->verify();
    folder.write("plugin.so", std::string("no library any more"));
    ASSERT_EQ(fs::file_size(library), std::string("no library any more").size());
    ASSERT_TRUE(file->load(error));
    EXPECT_EQ(error, 0u);
    EXPECT_NE(file->symbol("zlibVersion"), nullptr);
}

// The bundle is trusted only when it holds a certificate or revocation list and the whole of it
// reads: one that is missing, empty, damaged or holds no certificate trusts nobody.
TEST(CodeSignatureTrust, OnlyABundleThatReadsWholeIsTrusted) {
    const CertificateAndKey ca = makeRoot("Vorna Test Root");
    const CertificateAndKey signer = makeSigner(ca, "Vorna Test Signer", 2, codeSigning());
    const std::string signature = detachedSignature(signer, kContents);
    const vorna::testing::TempFolder folder("vorna_code_signature");
    fs::create_directory(folder.file("folder.pem"));
    const std::string damaged =
        "-----BEGIN CERTIFICATE-----\nnot base64 at all!\n"
        "-----END CERTIFICATE-----\n";
    struct Case {
        const char* name;
        std::string path;
        uint32_t status;
    };
    const Case cases[] = {
        {"the root", folder.write("root.pem", ca.certificatePem()).string(),
         vorna::platform::kTrustOk},
        {"the root and a key",
         folder.write("keyed.pem", signer.keyPem() + ca.certificatePem()).string(),
         vorna::platform::kTrustOk},
        {"missing", folder.file("absent.pem").string(), vorna::platform::kTrustUntrustedRoot},
        {"a folder", folder.file("folder.pem").string(), vorna::platform::kTrustUntrustedRoot},
        {"empty", folder.write("empty.pem", std::string()).string(),
         vorna::platform::kTrustUntrustedRoot},
        {"no PEM", folder.write("text.pem", std::string("just text\n")).string(),
         vorna::platform::kTrustUntrustedRoot},
        {"only a key", folder.write("key.pem", signer.keyPem()).string(),
         vorna::platform::kTrustUntrustedRoot},
        {"damaged", folder.write("damaged.pem", damaged).string(),
         vorna::platform::kTrustUntrustedRoot},
        {"the root, then damage",
         folder.write("root_damaged.pem", ca.certificatePem() + damaged).string(),
         vorna::platform::kTrustUntrustedRoot},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const vorna::platform::SignatureReport report =
            vorna::platform::verify_detached_signature(kContents, signature, c.path);
        EXPECT_EQ(report.status, c.status);
    }
}

// A root kept under a passphrase in the bundle trusts nobody, and nobody is asked for the
// passphrase, whose prompt would hold the check until someone at the terminal answered. An
// encrypted key beside a root in the clear, before or after it, is passed over.
TEST(CodeSignatureTrust, ARootUnderAPassphraseIsNotTrustedAndNobodyIsAsked) {
    const CertificateAndKey ca = makeRoot("Vorna Test Root");
    const CertificateAndKey signer = makeSigner(ca, "Vorna Test Signer", 2, codeSigning());
    const std::string signature = detachedSignature(signer, kContents);
    const std::string lockedRoot =
        vorna::testing::certificatePemUnderPassphrase(ca.certificate.get(), "secret");
    ASSERT_FALSE(lockedRoot.empty());
    const std::string lockedKey = signer.encryptedKeyPem("secret");
    const vorna::testing::TempFolder folder("vorna_code_signature");
    struct Case {
        const char* name;
        std::string pem;
        uint32_t status;
    };
    const Case cases[] = {
        {"the root under a passphrase", lockedRoot, vorna::platform::kTrustUntrustedRoot},
        {"an encrypted key, then the root", lockedKey + ca.certificatePem(),
         vorna::platform::kTrustOk},
        {"the root, then an encrypted key", ca.certificatePem() + lockedKey,
         vorna::platform::kTrustOk},
    };
    const vorna::testing::PassphrasePrompts prompts("secret");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bundle = folder.write("trust.pem", c.pem).string();
        EXPECT_EQ(vorna::platform::verify_detached_signature(kContents, signature, bundle).status,
                  c.status);
    }
    EXPECT_EQ(prompts.asked(), 0);
}

// The bundle is read close-on-exec: a program another thread starts meanwhile does not get it.
TEST(CodeSignatureTrust, AProgramStartedWhileTheBundleIsReadDoesNotInheritIt) {
    const CertificateAndKey ca = makeRoot("Vorna Test Root");
    const std::string signature =
        detachedSignature(makeSigner(ca, "Vorna Test Signer", 2, codeSigning()), kContents);
    const vorna::testing::TempFolder folder("vorna_code_signature");
    const fs::path bundle = fs::canonical(folder.path()) / "trust.pem";
    vorna::testing::InheritableWhileRead probe(bundle, ca.certificatePem());
    (void)vorna::platform::verify_detached_signature(kContents, signature, bundle.string());
    EXPECT_EQ(probe.inheritableOnceRead(), 0);
}

// The bundle is the configured one, else the project's own; the environment variable that
// once overrode both (anyone starting the program could set it) names nothing.
TEST(CodeSignatureTrust, NoEnvironmentVariableNamesTheBundle) {
    struct Case {
        const char* variable;
        std::string configured;
        std::string bundle;
    };
    const std::string fallback = vorna::platform::kDefaultCodeSigningTrustBundle;
    const Case cases[] = {
        {nullptr, "", fallback},
        {nullptr, "/configured.pem", "/configured.pem"},
        {"", "/configured.pem", "/configured.pem"},
        {"", "", fallback},
        {"/override.pem", "/configured.pem", "/configured.pem"},
        {"/override.pem", "", fallback},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.variable != nullptr ? c.variable : "(unset)") + " over '" +
                     c.configured + "'");
        const vorna::testing::ScopedEnv variable("VORNA_CODE_SIGNING_TRUST_BUNDLE", c.variable);
        EXPECT_EQ(vorna::platform::code_signing_trust_bundle(c.configured), c.bundle);
    }
}

}  // namespace
