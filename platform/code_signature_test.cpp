// Code signatures over files: how a library's bare name is looked up, and the status a
// signer's certificate gives. Signed libraries that load or are refused are tried in
// core/runtime/dynamic_library_test.cpp.
#include "platform/code_signature.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <openssl/cms.h>
#include <openssl/obj_mac.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "testing/support/heap_growth.h"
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
    const Case cases[] = {
        {programName, true, true, realPath(program)},
        {programName, false, true, realPath(program)},
        {kSystemLibrary, false, true,
         realPath(std::string("/usr/lib/x86_64-linux-gnu/") + kSystemLibrary)},
        {kSystemLibrary, true, false, ""},
        {"vorna-absent-library.so", false, false, ""},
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

// A detached DER signature of `contents`, with the signer's certificate in it.
std::string detachedSignature(const CertificateAndKey& signer, const std::string& contents) {
    vorna::openssl::BioPtr in(BIO_new_mem_buf(contents.data(), static_cast<int>(contents.size())));
    CMS_ContentInfo* cms = CMS_sign(signer.certificate.get(), signer.key.get(), nullptr, in.get(),
                                    CMS_BINARY | CMS_DETACHED);
    if (cms == nullptr) return {};
    vorna::openssl::BioPtr out(BIO_new(BIO_s_mem()));
    const bool written = i2d_CMS_bio(out.get(), cms) == 1;
    CMS_ContentInfo_free(cms);
    char* data = nullptr;
    const long length = BIO_get_mem_data(out.get(), &data);
    return written ? std::string(data, static_cast<size_t>(length)) : std::string();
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
        EXPECT_EQ(report.subject_name, "Vorna Test Signer");
        EXPECT_EQ(report.issuer_name, "Vorna Test Root");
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

}  // namespace
