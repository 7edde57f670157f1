// Signed libraries: real detached CMS signatures made with the openssl tool against a test CA,
// with `openssl cms -verify` as the reference verdict, and the in-memory fake for the
// Windows-status texts.
#include "core/runtime/dynamic_library.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "core/runtime/mgmt_env.h"
#include "core/runtime/mgmt_env_test_support.h"
#include "platform/code_signature_fake.h"
#include "testing/support/built_file.h"
#include "testing/support/temp_folder.h"

namespace vorna {
namespace {

namespace fs = std::filesystem;
using vorna::testing::builtFile;

struct LoggedLine {
    std::string message;
    int32_t level;
    int32_t code;
};

class RecordingLogger final : public logging::LoggerBase {
public:
    explicit RecordingLogger(std::vector<LoggedLine>& lines) : lines_(lines) {}
    void write(const std::string& message, int32_t level, const std::error_code&) override {
        lines_.push_back({message, level, 0});
    }
    void write(const std::string& message, int32_t level, int32_t code) override {
        lines_.push_back({message, level, code});
    }
    std::unique_ptr<LoggerBase> spawnForSession(const std::string&) override {
        return logging::makeNopLogger();
    }
    std::unique_ptr<LoggerBase> spawn(int32_t) override { return logging::makeNopLogger(); }

private:
    std::vector<LoggedLine>& lines_;
};

using AnswerFunction = int (*)();

int run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
}

// What a signer's certificate is good for, as openssl's extension lines.
constexpr const char* kCodeSigning =
    "extendedKeyUsage = codeSigning, emailProtection\nkeyUsage = digitalSignature\n";
constexpr const char* kTlsServer = "extendedKeyUsage = serverAuth\nkeyUsage = digitalSignature\n";
constexpr const char* kMailOnly = "extendedKeyUsage = emailProtection\n";
constexpr const char* kNoExtendedUsage = "keyUsage = digitalSignature\n";
constexpr const char* kCodeSigningWithoutSignatures =
    "extendedKeyUsage = codeSigning\nkeyUsage = keyEncipherment\n";

// A test CA, a code-signing signer it issued, and a signer from a CA nobody trusts, made in a
// private folder; libraries copied there and signed with the openssl tool.
class TestSigners {
public:
    TestSigners() {
        ok_ = run("command -v openssl") == 0 && makeCa("ca", "Vorna Test Root") &&
              makeCa("rogue_ca", "Rogue Root") && makeSigner("signer", "ca", "Vorna Test Signer") &&
              makeSigner("rogue_signer", "rogue_ca", "Vorna Test Signer");
    }
    TestSigners(const TestSigners&) = delete;
    TestSigners& operator=(const TestSigners&) = delete;

    bool ok() const { return ok_; }
    std::string path(const std::string& file) const { return folder_.file(file).string(); }

    bool makeCa(const std::string& stem, const std::string& subject) {
        return run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                   "-days 2 -subj '/CN=" +
                   subject + "' -keyout " + path(stem + ".key") + " -out " + path(stem + ".pem")) ==
               0;
    }
    bool makeSigner(const std::string& stem, const std::string& ca, const std::string& subject,
                    const char* extensions = kCodeSigning) {
        std::ofstream(path(stem + ".ext")) << "[signer]\n" << extensions;
        return run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "
                   "'/O=Vorna Tests/CN=" +
                   subject + "' -keyout " + path(stem + ".key") + " -out " + path(stem + ".csr")) ==
                   0 &&
               run("openssl x509 -req -days 2 -set_serial 0x2C1B0A -in " + path(stem + ".csr") +
                   " -CA " + path(ca + ".pem") + " -CAkey " + path(ca + ".key") + " -extfile " +
                   path(stem + ".ext") + " -extensions signer -out " + path(stem + ".pem")) == 0;
    }
    // Copies a fixture library into the folder and signs it (detached, DER) as signer.
    std::string signedLibrary(const std::string& file, const std::string& signer,
                              const std::string& source = builtFile(VORNA_FIXTURE_LIBRARY)) {
        const std::string library = path(file);
        fs::copy_file(source, library, fs::copy_options::overwrite_existing);
        if (!signer.empty()) {
            EXPECT_EQ(run("openssl cms -sign -binary -outform DER -in " + library + " -signer " +
                          path(signer + ".pem") + " -inkey " + path(signer + ".key") + " -out " +
                          library + ".sig"),
                      0);
        }
        return library;
    }
    // The reference verdict: openssl's own check, with its default (signing) purpose.
    bool opensslAccepts(const std::string& library) {
        return run("openssl cms -verify -binary -inform DER -in " + library + ".sig -content " +
                   library + " -CAfile " + path("ca.pem") + " -out /dev/null") == 0;
    }

private:
    vorna::testing::TempFolder folder_{"vorna_signed_lib"};
    bool ok_ = false;
};

class SignedLibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pki_.ok()) << "the openssl tool is needed";
        signatures_ = platform::make_code_signature(path("ca.pem"));
    }

    std::string path(const std::string& file) const { return pki_.path(file); }
    std::string signedLibrary(const std::string& file, const std::string& signer,
                              const std::string& source = builtFile(VORNA_FIXTURE_LIBRARY)) {
        return pki_.signedLibrary(file, signer, source);
    }
    bool opensslAccepts(const std::string& library) { return pki_.opensslAccepts(library); }
    std::unique_ptr<IDynamicLibrary> make(const std::string& library, const std::string& pattern,
                                          bool checkSubject) {
        return makeWindowsDynamicLibrary(library, std::make_unique<RecordingLogger>(lines_),
                                         pattern, checkSubject, *signatures_);
    }

    TestSigners pki_;
    std::unique_ptr<platform::ICodeSignature> signatures_;
    std::vector<LoggedLine> lines_;
};

TEST_F(SignedLibraryTest, LibrarySignedByATrustedSignerLoads) {
    const std::string library = signedLibrary("trusted.so", "signer");
    ASSERT_TRUE(opensslAccepts(library));
    for (bool checkSubject : {false, true}) {
        auto loaded = make(library, "Test Signer", checkSubject);
        ASSERT_NE(loaded, nullptr);
        EXPECT_EQ(loaded->name(), fs::canonical(library).string());
        auto answer = reinterpret_cast<AnswerFunction>(loaded->symbol("vorna_fixture_answer"));
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(answer(), 42);
        EXPECT_EQ(loaded->symbol("no_such_export"), nullptr);
        EXPECT_EQ(loaded->symbol(""), nullptr);
    }
    EXPECT_EQ(lines_.size(), 2u);  // the debug "Successfully loaded" lines only
    for (const LoggedLine& line : lines_) {
        EXPECT_EQ(line.message, "Successfully loaded " + fs::canonical(library).string());
        EXPECT_EQ(line.level, 3);
    }
}

TEST_F(SignedLibraryTest, UnsignedLibraryIsRefusedByBothChecks) {
    const std::string library = fs::canonical(signedLibrary("unsigned.so", "")).string();
    EXPECT_EQ(make(library, "Vorna", true), nullptr);
    EXPECT_EQ(make(library, "Vorna", false), nullptr);
    ASSERT_EQ(lines_.size(), 2u);
    const std::string notSigned = "The file " + library + " is not signed.";
    EXPECT_EQ(lines_[0].message,
              notSigned +
                  "; Failed to read embedded signature. Library signature not validated!"
                  " Reading embedded signature of " +
                  library + " failed");
    EXPECT_EQ(lines_[0].code, 0);
    EXPECT_EQ(lines_[0].level, 1);
    EXPECT_EQ(lines_[1].message, notSigned);
    EXPECT_EQ(static_cast<uint32_t>(lines_[1].code), 0x800B0100u);
}

TEST_F(SignedLibraryTest, TamperedLibraryIsRefused) {
    const std::string library = fs::canonical(signedLibrary("tampered.so", "signer")).string();
    std::ofstream(library, std::ios::binary | std::ios::app) << '\0';
    ASSERT_FALSE(opensslAccepts(library));
    EXPECT_EQ(make(library, "Vorna", false), nullptr);
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0].message, "The file " + library + " is untrusted Error code -2146869232");
}

TEST_F(SignedLibraryTest, SignerOutsideTheTrustBundleIsRefused) {
    const std::string library = fs::canonical(signedLibrary("rogue.so", "rogue_signer")).string();
    ASSERT_FALSE(opensslAccepts(library));
    EXPECT_EQ(make(library, "Vorna Test Signer", true), nullptr);
    EXPECT_EQ(make(library, "", false), nullptr);
    ASSERT_EQ(lines_.size(), 2u);
    EXPECT_EQ(lines_[1].message, "The file " + library + " is untrusted Error code -2146762487");
}

TEST_F(SignedLibraryTest, TrustedSignerWithTheWrongSubjectPassesOnlyTheTrustCheck) {
    const std::string library = fs::canonical(signedLibrary("other.so", "signer")).string();
    ASSERT_TRUE(opensslAccepts(library));
    EXPECT_EQ(make(library, "^Quillmar$", true), nullptr);
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0].message,
              "Failed to match subject name Vorna Test Signer Against provided regex for library " +
                  library);
    EXPECT_NE(make(library, "^Quillmar$", false), nullptr);
}

TEST_F(SignedLibraryTest, SignatureInfoNamesTheSigner) {
    const std::string library = signedLibrary("info.so", "signer");
    WindowsDynamicLibrary unloaded(library, std::make_unique<RecordingLogger>(lines_), false,
                                   *signatures_);
    SignatureInfo info;
    ASSERT_TRUE(unloaded.logSignatureInfo(info));
    EXPECT_EQ(info.serialNumber, "2C 1B 0A ");
    EXPECT_EQ(info.issuerName, "Vorna Test Root");
    EXPECT_EQ(info.subjectName, "Vorna Test Signer");
    ASSERT_EQ(lines_.size(), 7u);
    EXPECT_EQ(lines_[0].message,
              "Certificate / signature info for " + fs::canonical(library).string());
    EXPECT_EQ(lines_[5].message, "Serial Number:  2C 1B 0A ");
    EXPECT_EQ(unloaded.symbol("vorna_fixture_answer"), nullptr);  // checks, but never loads
}

TEST_F(SignedLibraryTest, TheVerifiedFileIsTheLoadedFile) {
    const std::string library = signedLibrary("swapped.so", "signer");
    WindowsDynamicLibraryBase opened(library, false, *signatures_);
    ASSERT_TRUE(opened.verifyTrust().success);
    // Another library is renamed over the path between the check and the load.
    const std::string other =
        signedLibrary("intruder.so", "", builtFile(VORNA_OTHER_FIXTURE_LIBRARY));
    fs::rename(other, library);
    ASSERT_TRUE(opened.loadModule().success);
    auto answer = reinterpret_cast<AnswerFunction>(opened.symbol("vorna_fixture_answer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
}

// The signer must be a code-signing certificate: a chain to a trusted root is not enough.
TEST_F(SignedLibraryTest, SignerThatIsNotACodeSigningCertificateIsRefused) {
    struct Case {
        const char* stem;
        const char* extensions;
        bool reference;  // openssl's verdict with its default purpose
    } cases[] = {
        {"tls_server", kTlsServer, false},
        {"mail_only", kMailOnly, true},
        {"no_extended_usage", kNoExtendedUsage, true},
        {"code_no_signatures", kCodeSigningWithoutSignatures, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stem);
        ASSERT_TRUE(pki_.makeSigner(c.stem, "ca", "Vorna Test Signer", c.extensions));
        const std::string library =
            fs::canonical(signedLibrary(std::string(c.stem) + ".so", c.stem)).string();
        EXPECT_EQ(opensslAccepts(library), c.reference);
        lines_.clear();
        EXPECT_EQ(make(library, "Vorna Test Signer", false), nullptr);
        EXPECT_EQ(make(library, "Vorna Test Signer", true), nullptr);
        ASSERT_EQ(lines_.size(), 2u);
        EXPECT_EQ(lines_[0].message,
                  "The file " + library + " is untrusted Error code -2146762480");
        EXPECT_EQ(static_cast<uint32_t>(lines_[0].code), 0x800B0110u);
    }
}

// The bytes that were checked are the bytes that run, even when the file is rewritten in
// place (same file, new contents) between the check and the load.
TEST_F(SignedLibraryTest, FileRewrittenInPlaceAfterTheCheckLoadsTheCheckedBytes) {
    const std::string library = signedLibrary("rewritten.so", "signer");
    WindowsDynamicLibraryBase opened(library, false, *signatures_);
    ASSERT_TRUE(opened.verifyTrust().success);
    struct stat before {};
    ASSERT_EQ(::stat(library.c_str(), &before), 0);
    {
        std::ifstream other(builtFile(VORNA_OTHER_FIXTURE_LIBRARY), std::ios::binary);
        std::ofstream out(library, std::ios::binary | std::ios::trunc);
        out << other.rdbuf();
    }
    struct stat after {};
    ASSERT_EQ(::stat(library.c_str(), &after), 0);
    ASSERT_EQ(after.st_ino, before.st_ino);  // the same file, rewritten
    ASSERT_TRUE(opened.loadModule().success);
    auto answer = reinterpret_cast<AnswerFunction>(opened.symbol("vorna_fixture_answer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
}

// A library the loader keeps mapped after it is closed still answers to the name it was loaded
// by; a library checked and loaded later must never be handed that one in its place.
TEST_F(SignedLibraryTest, ALibraryThatStaysMappedIsNeverLoadedInPlaceOfALaterOne) {
    const std::string resident =
        signedLibrary("resident.so", "signer", builtFile(VORNA_RESIDENT_FIXTURE_LIBRARY));
    const std::string later =
        signedLibrary("later.so", "signer", builtFile(VORNA_OTHER_FIXTURE_LIBRARY));
    for (const auto& [library, expected] : {std::pair{resident, 5}, std::pair{later, 7}}) {
        SCOPED_TRACE(library);
        auto loaded = make(library, "", false);
        ASSERT_NE(loaded, nullptr);
        auto answer = reinterpret_cast<AnswerFunction>(loaded->symbol("vorna_fixture_answer"));
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(answer(), expected);
    }
}

TEST_F(SignedLibraryTest, MissingLibraryAndEmptyNameFailConstruction) {
    EXPECT_THROW(
        {
            try {
                WindowsDynamicLibraryBase missing(path("absent.so"), false, *signatures_);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Failed to load the library: error code = 126");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_THROW(
        {
            try {
                WindowsDynamicLibraryBase empty("", false, *signatures_);
            } catch (const std::logic_error& e) {
                EXPECT_STREQ(e.what(), "Invalid name provided");
                throw;
            }
        },
        std::logic_error);
    EXPECT_EQ(make("", "x", false), nullptr);
    EXPECT_EQ(make(path("absent.so"), "x", false), nullptr);
    EXPECT_TRUE(lines_.empty());
    EXPECT_THROW(make(path("absent.so"), "(", false), std::regex_error);
}

// The trust of the process's code signatures comes from the settings alone: an environment
// variable that anyone starting the program can set names no other trust.
class SignedLibrarySettingTest : public mgmt_env_testing::EnvTest {
protected:
    void SetUp() override {
        EnvTest::SetUp();
        ASSERT_TRUE(pki_.ok()) << "the openssl tool is needed";
        unsetenv("VORNA_CODE_SIGNING_TRUST_BUNDLE");
    }
    void TearDown() override {
        unsetenv("VORNA_CODE_SIGNING_TRUST_BUNDLE");
        EnvTest::TearDown();
    }
    std::unique_ptr<IDynamicLibrary> make(const std::string& library) {
        return makeWindowsDynamicLibrary(library, std::make_unique<RecordingLogger>(loaderLines_),
                                         "", false);
    }

    TestSigners pki_;
    std::vector<LoggedLine> loaderLines_;
};

TEST_F(SignedLibrarySettingTest, TrustBundleIsASettingThatNoVariableOverrides) {
    const std::string projectBundle =
        "/etc/vorna/code_signing_trust.pem";  // never the web's authorities
    const std::string library = pki_.signedLibrary("bundle.so", "signer");
    EXPECT_EQ(configuredCodeSigningTrustBundle(), projectBundle);  // the manager is not running yet
    writeSettings("vorna.code_signing_trust_bundle = " + pki_.path("ca.pem") + "\n");
    start();
    EXPECT_EQ(configuredCodeSigningTrustBundle(), pki_.path("ca.pem"));
    EXPECT_NE(make(library), nullptr);

    // The variable that once named the bundle, pointed at an authority of the caller's own: a
    // library that authority signed stays refused, and the configured one's still loads.
    const std::string rogue = pki_.signedLibrary("rogue_bundle.so", "rogue_signer");
    ASSERT_EQ(setenv("VORNA_CODE_SIGNING_TRUST_BUNDLE", pki_.path("rogue_ca.pem").c_str(), 1), 0);
    EXPECT_EQ(configuredCodeSigningTrustBundle(), pki_.path("ca.pem"));
    EXPECT_EQ(make(rogue), nullptr);
    EXPECT_NE(make(library), nullptr);
    unsetenv("VORNA_CODE_SIGNING_TRUST_BUNDLE");

    ASSERT_EQ(quil_mgmt_env_set_default_by_name("vorna.code_signing_trust_bundle", 0), 0);
    EXPECT_EQ(configuredCodeSigningTrustBundle(), projectBundle);
    EXPECT_EQ(platform::code_signing_trust_bundle(), projectBundle);
    if (!fs::exists(projectBundle)) {
        EXPECT_EQ(make(library), nullptr);  // a bundle that is not there trusts nobody
    }
}

// The Windows trust statuses and their texts, through the fake.
class FakeSignedLibraryTest : public ::testing::Test {
protected:
    void add(uint32_t status, uint32_t lastError = 0, std::string subject = "Microsoft Windows") {
        platform::FakeCodeSignature::Library library;
        library.path = "/lib/d3d11.so";
        library.report.status = status;
        library.report.last_error = lastError;
        library.report.subject_name = std::move(subject);
        library.report.serial_number = {0x0A, 0x1B, 0x2C};
        library.symbols["D3D11CreateDevice"] = &symbolTarget_;
        fake_.libraries["d3d11.so"] = library;
    }
    platform::FakeCodeSignature fake_;
    int symbolTarget_ = 0;
};

TEST_F(FakeSignedLibraryTest, TrustStatusesGiveTheirTexts) {
    struct Case {
        uint32_t status;
        uint32_t lastError;
        uint32_t code;
        std::string suffix;
    };
    const std::vector<Case> cases = {
        {0x800B0100, 0x800B0100, 0x800B0100, " is not signed."},
        {0x800B0100, 0x800B0003, 0x800B0003, " is not signed."},
        {0x800B0100, 0x800B0001, 0x800B0001, " is not signed."},
        {0x800B0111, 0, 0x800B0111, " is explicitly not trusted."},
        {0x800B0004, 0, 0x800B0004, " is untrusted."},
        {0x80092026, 0, 0x80092026, " is implicitly untrusted."},
        {0x800B010A, 0, 0x800B010A, " is untrusted Error code -2146762486"},
    };
    for (const Case& c : cases) {
        add(c.status, c.lastError);
        WindowsDynamicLibraryBase library("d3d11.so", false, fake_);
        LibraryCheckResult result = library.verifyTrust();
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.code, c.code);
        EXPECT_EQ(result.message, "The file /lib/d3d11.so" + c.suffix);
    }
    add(0x800B0100, 5);
    WindowsDynamicLibraryBase library("d3d11.so", false, fake_);
    EXPECT_EQ(library.verifyTrust().message,
              "Unknown error encountered while examining file /lib/d3d11.so");
}

TEST_F(FakeSignedLibraryTest, SubjectPatternIsASearch) {
    add(0);
    WindowsDynamicLibraryBase library("d3d11.so", false, fake_);
    EXPECT_TRUE(library.verifySignerSubject(std::regex("Microsoft")).success);
    EXPECT_FALSE(library.verifySignerSubject(std::regex("^Microsoft$")).success);
    SignatureInfo info;
    ASSERT_TRUE(library.readEmbeddedSignature(info).success);
    EXPECT_EQ(info.serialNumber, "0A 1B 2C ");
}

// A trusted signature whose report names no signer (neither subject nor serial number) has no
// certificate to describe: reading it fails as a signer not found, and nothing is filled in;
// either detail alone is enough.
TEST_F(FakeSignedLibraryTest, TrustedSignatureWithoutASignerReadsAsSignerNotFound) {
    struct Case {
        const char* subject;
        std::vector<uint8_t> serial;
        bool found;
    };
    const Case cases[] = {
        {"", {}, false},
        {"Microsoft Windows", {}, true},
        {"", {0x01}, true},
    };
    for (const Case& c : cases) {
        add(0, 0, c.subject);
        fake_.libraries["d3d11.so"].report.serial_number = c.serial;
        WindowsDynamicLibraryBase library("d3d11.so", false, fake_);
        SignatureInfo info;
        const LibraryCheckResult result = library.readEmbeddedSignature(info);
        EXPECT_EQ(result.success, c.found) << c.subject << " " << c.serial.size();
        if (c.found) continue;
        EXPECT_EQ(result.code, 0x80092004u);
        EXPECT_EQ(result.message, "CertFindCertificateInStore failed");
        EXPECT_EQ(info.serialNumber, "");
        EXPECT_EQ(info.subjectName, "");
        // Asked to log the signature, the library logs why there is none and says so.
        std::vector<LoggedLine> lines;
        WindowsDynamicLibrary logging("d3d11.so", std::make_unique<RecordingLogger>(lines), false,
                                      fake_);
        EXPECT_FALSE(logging.logSignatureInfo(info));
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].message, "CertFindCertificateInStore failed");
        EXPECT_EQ(lines[0].level, 1);
        EXPECT_EQ(static_cast<uint32_t>(lines[0].code), 0x80092004u);
    }
}

// The factory checks the signer's subject only when asked to, and then refuses a trusted
// library whose signer does not match.
TEST_F(FakeSignedLibraryTest, FactoryChecksTheSubjectWhenAsked) {
    add(0, 0, "Somebody Else");
    std::vector<LoggedLine> lines;
    EXPECT_EQ(makeWindowsDynamicLibrary("d3d11.so", std::make_unique<RecordingLogger>(lines),
                                        "Microsoft Windows", true, fake_),
              nullptr);
    EXPECT_EQ(fake_.loads, 0);
    EXPECT_NE(makeWindowsDynamicLibrary("d3d11.so", std::make_unique<RecordingLogger>(lines),
                                        "Microsoft Windows", false, fake_),
              nullptr);
    EXPECT_EQ(fake_.loads, 1);
}

TEST_F(FakeSignedLibraryTest, LoadsOnceAndResolvesSymbols) {
    add(0);
    std::vector<LoggedLine> lines;
    auto library = makeWindowsDynamicLibrary("d3d11.so", std::make_unique<RecordingLogger>(lines),
                                             "Microsoft Windows", false, fake_);
    ASSERT_NE(library, nullptr);
    EXPECT_EQ(library->symbol("D3D11CreateDevice"), &symbolTarget_);
    auto& loaded = static_cast<WindowsDynamicLibrary&>(*library);
    LibraryCheckResult again = loaded.loadModule();
    EXPECT_TRUE(again.success);
    EXPECT_TRUE(again.message.empty());
    EXPECT_EQ(fake_.loads, 1);
    // The logged form reports every success, a library loaded already included, at debug level
    // and only to a logger that takes debug lines.
    EXPECT_TRUE(loaded.load());
    EXPECT_EQ(fake_.loads, 1);
    ASSERT_EQ(lines.size(), 2u);
    for (const LoggedLine& line : lines) {
        EXPECT_EQ(line.message, "Successfully loaded /lib/d3d11.so");
        EXPECT_EQ(line.level, 3);
    }
    std::vector<LoggedLine> quiet;
    auto logger = std::make_unique<RecordingLogger>(quiet);
    logger->setThreshold(2);
    EXPECT_NE(makeWindowsDynamicLibrary("d3d11.so", std::move(logger), "", false, fake_), nullptr);
    EXPECT_TRUE(quiet.empty());
}

TEST_F(FakeSignedLibraryTest, LoadFailureAndMissingLoggerAreRefused) {
    add(0);
    fake_.libraries["d3d11.so"].load_error = 193;
    std::vector<LoggedLine> lines;
    EXPECT_EQ(makeWindowsDynamicLibrary("d3d11.so", std::make_unique<RecordingLogger>(lines), "",
                                        false, fake_),
              nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "Failed to load /lib/d3d11.so");
    EXPECT_EQ(lines[0].code, 193);
    EXPECT_THROW(WindowsDynamicLibrary("d3d11.so", nullptr, false, fake_), std::invalid_argument);
    // The name is resolved before the logger is looked at.
    EXPECT_THROW(WindowsDynamicLibrary("absent.so", nullptr, false, fake_), std::runtime_error);
    try {
        WindowsDynamicLibrary("", nullptr, false, fake_);
        ADD_FAILURE() << "an empty name was taken";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Invalid name provided");
    }
}

}  // namespace
}  // namespace vorna
