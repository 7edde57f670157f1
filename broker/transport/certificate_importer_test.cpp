#include "broker/transport/certificate_importer.h"

#include "broker/transport/tls_handles.h"

#include "broker/transport/transport_test_support.h"
#include "platform/system_cert_store_fake.h"
#include "testing/support/open_descriptors.h"

namespace broker_link {
namespace {

using testing::LogCapture;
using testing::pem;
using testing::TempDir;

constexpr const char* kInvalid =
    "Failed to create Certificate Importer Configuration: Invalid certificate store settings.";

TEST(SplitPaths, BarsKeepEmptyPieces) {
    EXPECT_TRUE(split_certificate_paths(nullptr).empty());
    EXPECT_TRUE(split_certificate_paths("").empty());
    EXPECT_EQ(split_certificate_paths("a|b"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(split_certificate_paths("|"), (std::vector<std::string>{"", ""}));
}

TEST(StoreSettings, RulesInOrder) {
    struct Row {
        const char* paths;
        uint32_t flags;
        const char* log;  // nullptr: valid
    };
    const char* kNoFlag = "Invalid Certificate Store settings: At least one flag must be set";
    const char* kRestore =
        "Invalid Certificate Store settings: restoreDefaultBehaviour flag should be the only one "
        "set";
    const char* kPath =
        "Invalid Certificate Store settings: userSpecifiedCertificateStorePath must be set if and "
        "only if "
        "useProvidedCaStore is true";
    for (const Row& row :
         {Row{"", 0, kNoFlag}, Row{"", 3, kRestore}, Row{"", 5, kRestore}, Row{"x", 1, kPath},
          Row{"", 2, kPath}, Row{"|", 2, kPath}, Row{"x", 4, kPath}, Row{"", 1, nullptr},
          Row{"", 4, nullptr}, Row{"a|b", 2, nullptr}, Row{"a", 6, nullptr}}) {
        LogCapture log;
        if (row.log == nullptr) {
            EXPECT_NO_THROW(CertificateStoreSettings::from_flags(split_certificate_paths(row.paths),
                                                                 row.flags));
            continue;
        }
        try {
            CertificateStoreSettings::from_flags(split_certificate_paths(row.paths), row.flags);
            ADD_FAILURE() << row.flags;
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), kInvalid);
        }
        auto line = log.find(row.log);
        ASSERT_TRUE(line) << row.log;
        EXPECT_EQ(line->level, 1);
        EXPECT_EQ(line->code, -500);
    }
}

TEST(StoreSettings, IllegalBits) {
    try {
        CertificateStoreSettings::from_flags({}, 8);
        ADD_FAILURE();
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(
            error.what(),
            "Failed to create Certificate Importer Configuration: Illegal bits set in flags.");
    }
}

class Importer : public ::testing::Test {
protected:
    Importer() {
        auto store = std::make_unique<vorna::platform::FakeSystemCertStore>();
        store->stores["ROOT"] = {pem("root"), pem("other_root")};
        store->stores["CA"] = {pem("inter")};
        importer = std::make_unique<CertificateImporterSystem>(std::move(store));
    }
    void write(const std::string& name, const std::string& text) {
        std::ofstream(dir.path() / name, std::ios::binary) << text;
    }
    std::string path(const std::string& name) const { return (dir.path() / name).string(); }

    LogCapture log;
    TempDir dir;
    std::unique_ptr<CertificateImporter> importer;
};

TEST_F(Importer, SystemStoresByDefaultCaFirst) {
    Security::cX509_CERT_CHAIN list = importer->import_ca_certificates();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list.der(0), testing::ca_list({"inter"}).der(0));
    EXPECT_TRUE(log.contains("Found 3 system and 0 user CA certificates."));
}

TEST_F(Importer, OnlyTheGivenFolderAndFile) {
    write("a.pem", pem("leaf"));
    write("b.PEM", pem("root"));
    write("c.crt", pem("root"));
    write(".pem", pem("root"));  // a name that begins with its only period has no extension
    std::filesystem::create_directory(dir.path() / "sub");
    write("sub/d.pem", pem("root"));
    write("single.pem", pem("other_root"));
    importer->configure(
        CertificateStoreSettings::from_flags({dir.path().string(), path("single.pem")}, 2));
    Security::cX509_CERT_CHAIN list = importer->import_ca_certificates();
    // a.pem and single.pem from the folder listing, then single.pem named on its own.
    EXPECT_EQ(list.size(), 3u);
    EXPECT_TRUE(log.contains("Found 0 system and 3 user CA certificates."));
}

// The text the library's user gives: a folder and a file, one bar between them.
TEST_F(Importer, AFolderAndAFileInOneText) {
    write("a.pem", pem("leaf"));
    write("single.pem", pem("other_root"));
    std::filesystem::create_directory(dir.path() / "sub");
    write("sub/b.pem", pem("root"));
    const std::string text = path("sub") + "|" + path("single.pem");
    importer->configure(
        CertificateStoreSettings::from_flags(split_certificate_paths(text.c_str()), 2));
    EXPECT_FALSE(importer->includes_system_certificates());
    EXPECT_EQ(importer->user_paths(), (std::vector<std::string>{path("sub"), path("single.pem")}));
    Security::cX509_CERT_CHAIN list = importer->import_ca_certificates();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list.der(0), testing::ca_list({"root"}).der(0));
    EXPECT_EQ(list.der(1), testing::ca_list({"other_root"}).der(0));
    EXPECT_TRUE(log.contains("Found 0 system and 2 user CA certificates."));
}

TEST_F(Importer, ThreeBlocksWithADamagedOne) {
    std::string damaged = pem("inter");
    damaged.replace(100, 20, std::string(20, '!'));
    write("three.pem", pem("root") + damaged + pem("other_root"));
    importer->configure(CertificateStoreSettings::from_flags({path("three.pem")}, 2));
    Security::cX509_CERT_CHAIN list = importer->import_ca_certificates();
    EXPECT_EQ(list.size(), 2u);
    EXPECT_EQ(log.count("Imported CA certificate at path: " + path("three.pem")), 1u);
    // The damaged block is named by its place in the file; the others say nothing of their own.
    const std::string skipped = "Failed to import certificate at path " + path("three.pem") +
                                ": block 2 does not read as a PEM certificate";
    EXPECT_EQ(log.texts(": block ").size(), 1u) << log.allText();
    const auto line = log.find(skipped);
    ASSERT_TRUE(line) << log.allText();
    EXPECT_EQ(line->level, kLogError);
    EXPECT_EQ(line->code, kLogCodeFailure);
}

TEST_F(Importer, ProblemsAreLoggedAndSkipped) {
    write("short.pem", std::string(20, 'x'));
    write("nothing.pem", std::string(100, 'x'));
    write("other.txt", "x");
    std::filesystem::create_directory(dir.path() / "empty");
    importer->configure(CertificateStoreSettings::from_flags(
        {path("missing"), path("other.txt"), path("empty"), path("short.pem"), path("nothing.pem")},
        2));
    EXPECT_EQ(importer->import_ca_certificates().size(), 0u);
    EXPECT_TRUE(log.contains("Failed to import certificates at path " + path("missing") +
                             ": path does not exist"));
    EXPECT_TRUE(log.contains("Failed to import certificates at path " + path("other.txt") +
                             ": it is neither a supported certificate file or a directory"));
    EXPECT_TRUE(log.contains("Failed to import certificates from directory " + path("empty") +
                             ": no supported certificate files found"));
    EXPECT_TRUE(log.contains("Failed to import certificate at path " + path("short.pem") +
                             ": File contents do not match the expected PEM format"));
    EXPECT_TRUE(log.contains("Failed to import certificate at path " + path("nothing.pem") +
                             ": File contents do not match the expected PEM format"));
    EXPECT_TRUE(log.contains("No CA certificates found."));
}

// A path through a regular file is as missing as an absent one; a loop of links is no
// missing path but a file-system fault, and escapes.
TEST_F(Importer, APathThroughAFileIsMissingAndALinkLoopThrows) {
    write("file.pem", pem("root"));
    EXPECT_TRUE(collect_certificate_files({path("file.pem") + "/child.pem"}).empty());
    EXPECT_TRUE(log.contains("Failed to import certificates at path " + path("file.pem") +
                             "/child.pem: path does not exist"));
    std::filesystem::create_symlink(dir.path() / "loop", dir.path() / "loop");
    EXPECT_THROW(collect_certificate_files({path("loop")}), std::filesystem::filesystem_error);
}

// Only regular files are read: a folder whose name ends in .pem is passed over.
TEST_F(Importer, AFolderNamedLikeACertificateFileIsNotRead) {
    write("a.pem", pem("root"));
    std::filesystem::create_directory(dir.path() / "sub.pem");
    EXPECT_EQ(list_certificate_files(dir.path()),
              std::vector<std::filesystem::path>{dir.path() / "a.pem"});
}

// The last block of a file runs to its very end, even without a closing line break.
TEST_F(Importer, TheLastBlockNeedsNoLineBreakAfterIt) {
    std::string last = pem("other_root");
    ASSERT_EQ(last.back(), '\n');
    last.pop_back();
    write("two.pem", pem("root") + last);
    importer->configure(CertificateStoreSettings::from_flags({path("two.pem")}, 2));
    Security::cX509_CERT_CHAIN list = importer->import_ca_certificates();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list.der(1), testing::ca_list({"other_root"}).der(0));
}

// A program started while a certificate file is read does not get it: the file is still open
// when its import is logged.
TEST_F(Importer, AProgramStartedMidImportDoesNotInheritTheFile) {
    write("a.pem", pem("root"));
    const std::string file = std::filesystem::canonical(path("a.pem")).string();
    int seen = -1;
    log.set_on_line([&](const vorna::testing::LogLine& line) {
        if (line.text == "Imported CA certificate at path: " + path("a.pem")) {
            seen = vorna::testing::inheritableDescriptorsOn(file);
        }
    });
    Security::cX509_CERT_CHAIN list;
    import_pem_file(path("a.pem"), list);
    log.set_on_line({});
    EXPECT_EQ(list.size(), 1u) << log.allText();
    EXPECT_EQ(seen, 0);
}

TEST_F(Importer, RestoreDefaultsBringsBackTheSystemStores) {
    write("a.pem", pem("leaf"));
    importer->configure(CertificateStoreSettings::from_flags({path("a.pem")}, 6));
    EXPECT_EQ(importer->import_ca_certificates().size(), 4u);
    importer->configure(CertificateStoreSettings::from_flags({}, 1));
    EXPECT_TRUE(importer->includes_system_certificates());
    EXPECT_TRUE(importer->user_paths().empty());
    EXPECT_EQ(importer->import_ca_certificates().size(), 3u);
}

// A system store without one of its lists gives the other's certificates; no system store at
// all gives none, and the import says it found none.
TEST_F(Importer, AMissingSystemListIsPassedOver) {
    auto rootsOnly = std::make_unique<vorna::platform::FakeSystemCertStore>();
    rootsOnly->stores["ROOT"] = {pem("root")};
    CertificateImporterSystem withRoots(std::move(rootsOnly));
    Security::cX509_CERT_CHAIN list = withRoots.import_ca_certificates();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list.der(0), testing::ca_list({"root"}).der(0));
    EXPECT_TRUE(log.contains("Found 1 system and 0 user CA certificates."));

    CertificateImporterSystem without(nullptr);
    EXPECT_EQ(without.import_ca_certificates().size(), 0u);
    const auto none = log.find("No CA certificates found.");
    ASSERT_TRUE(none) << log.allText();
    EXPECT_EQ(none->level, kLogError);
}

// A certificate file that is gone by the time it is read adds nothing and is logged as an
// error; a folder that is gone by the time it is listed gives no files.
TEST_F(Importer, AFileOrFolderGoneBeforeItIsReadGivesNothing) {
    Security::cX509_CERT_CHAIN list;
    import_pem_file(path("gone.pem"), list);
    EXPECT_EQ(list.size(), 0u);
    const auto line = log.find("Failed to import certificate at path " + path("gone.pem") +
                               ": Failed to open file for reading");
    ASSERT_TRUE(line) << log.allText();
    EXPECT_EQ(line->level, kLogError);
    EXPECT_TRUE(list_certificate_files(dir.path() / "gone").empty());
    write("a.pem", pem("root"));
    EXPECT_TRUE(list_certificate_files(path("a.pem")).empty());
}

TEST(SystemStore, DebianBundleIsTheRootStore) {
    if (!std::filesystem::exists("/etc/ssl/certs/ca-certificates.crt")) {
        GTEST_SKIP() << "ca-certificates is not installed";
    }
    LogCapture log;
    Security::cX509_CERT_CHAIN list = make_certificate_importer()->import_ca_certificates();
    EXPECT_GT(list.size(), 50u);
    for (size_t i = 0; i < list.size(); ++i) {
        EXPECT_TRUE(tls::parse_der(list.der(i))) << i;
    }
}

TEST(CertChain, SlotsAndReads) {
    Security::cX509_CERT_CHAIN chain;
    EXPECT_FALSE(chain.set_cert(0, std::string_view("no certificate")));
    EXPECT_EQ(chain.size(), 0u);
    EXPECT_TRUE(chain.set_cert(2, std::string_view(pem("root"))));
    EXPECT_EQ(chain.size(), 3u);
    size_t length = 0;
    EXPECT_TRUE(chain.get_cert(0, nullptr, &length));
    EXPECT_EQ(length, 0u);
    EXPECT_TRUE(chain.get_cert(2, nullptr, &length));
    std::vector<uint8_t> buffer(length);
    size_t short_length = length - 1;
    EXPECT_FALSE(chain.get_cert(2, buffer.data(), &short_length));
    EXPECT_TRUE(chain.get_cert(2, buffer.data(), &length));
    EXPECT_FALSE(chain.get_cert(3, nullptr, &length));
    EXPECT_FALSE(chain.get_cert(2, buffer.data(), nullptr));
    EXPECT_TRUE(tls::parse_der(
        std::string_view(reinterpret_cast<const char*>(buffer.data()), buffer.size())));
}

}  // namespace
}  // namespace broker_link
