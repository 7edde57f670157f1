#include "core/transport/ozv_client_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/runtime/mgmt_env.h"
#include "core/runtime/mgmt_env_test_support.h"
#include "core/runtime/quil_result.h"
#include "core/transport/cert_util.h"
#include "core/transport/tls_test_fixtures.h"
#include "platform/known_folders_fake.h"
#include "testing/support/file_size_limit.h"
#include "testing/support/temp_folder.h"

namespace {

using vorna::transport::testing::readText;
using vorna::transport::testing::TlsFixtures;
using vorna::transport::testing::writeText;

uint32_t modeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFFFFFFu;
}

class OzvClientFiles : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(TlsFixtures::get().ok);
        folders_.set(vorna::platform::KnownFolder::LocalAppData, home_ + "/local");
    }
    vorna::testing::TempFolder folder_{"vorna-ozv"};
    const std::string home_ = folder_.str();
    vorna::platform::FakeKnownFolders folders_;
    vorna::platform::ScopedProvider<vorna::platform::IKnownFolders> installed_{folders_};

    // Exports the pair in `source` to the copies, whose paths land in cert_ and key_.
    int32_t exportFrom(const std::string& source) {
        return quil_certificate_export_ozv_client_files(source.c_str(), cert_, sizeof cert_, key_,
                                                        sizeof key_);
    }
    // A second source folder, holding the pair given.
    std::string secondSource(const std::string& certText, const std::string& keyText) {
        const std::string second = home_ + "/second";
        std::filesystem::create_directories(second);
        writeText(second + "/ozv_cert.pem", certText);
        writeText(second + "/ozv_key.pem", keyText);
        return second;
    }
    // The names in the folder of `file`, sorted.
    static std::vector<std::string> namesBeside(const std::string& file) {
        std::vector<std::string> names;
        for (const auto& entry :
             std::filesystem::directory_iterator(std::filesystem::path(file).parent_path())) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    char cert_[QUIL_OZV_PATH_SIZE] = {};
    char key_[QUIL_OZV_PATH_SIZE] = {};
};

TEST_F(OzvClientFiles, CopiesTheFilesIntoAPrivateUserFolder) {
    const std::string source = TlsFixtures::get().dir;
    const std::string folder = home_ + "/local/Quillmar/ozv";
    std::filesystem::create_directories(folder);
    writeText(folder + "/ozv_key.pem", "old");
    ::chmod((folder + "/ozv_key.pem").c_str(), 0644);

    char cert[QUIL_OZV_PATH_SIZE];
    char key[QUIL_OZV_PATH_SIZE];
    ASSERT_EQ(quil_certificate_export_ozv_client_files(source.c_str(), cert, sizeof cert, key,
                                                       sizeof key),
              0);
    EXPECT_EQ(std::string(cert), folder + "/ozv_cert.pem");
    EXPECT_EQ(std::string(key), folder + "/ozv_key.pem");
    EXPECT_EQ(readText(cert), readText(TlsFixtures::get().ozvCertFile));
    EXPECT_EQ(readText(key), readText(TlsFixtures::get().ozvKeyFile));
    EXPECT_EQ(modeOf(cert), 0600u);
    EXPECT_EQ(modeOf(key), 0600u);
    EXPECT_EQ(modeOf(folder), 0700u);

    cQUIL_CERT_UTIL_LEGACY util(cert, key);
    EXPECT_EQ(util.setup_certificate_and_keys(), 0);
}

// The vendor folder the copies' folder is made in holds the user's logs as well: under a
// file-creation mask of 0 it too is made for the user alone.
TEST_F(OzvClientFiles, FoldersMadeForTheCopiesAreTheUsersAloneUnderAnyMask) {
    GTEST_FLAG_SET(death_test_style, "fast");  // forked: the child writes into this folder
    ASSERT_EQ(::mkdir((home_ + "/local").c_str(), 0700), 0);
    const std::string source = TlsFixtures::get().dir;
    EXPECT_EXIT(
        {
            ::umask(0);
            char cert[QUIL_OZV_PATH_SIZE];
            char key[QUIL_OZV_PATH_SIZE];
            std::_Exit(quil_certificate_export_ozv_client_files(source.c_str(), cert, sizeof cert,
                                                                key, sizeof key) == 0
                           ? 0
                           : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(modeOf(home_ + "/local/Quillmar"), 0700u);
    EXPECT_EQ(modeOf(home_ + "/local/Quillmar/ozv"), 0700u);
    EXPECT_EQ(modeOf(home_ + "/local/Quillmar/ozv/ozv_key.pem"), 0600u);
}

TEST_F(OzvClientFiles, RefusesMissingSourcesShortBuffersAndPlantedLinks) {
    char cert[QUIL_OZV_PATH_SIZE] = "x";
    char key[QUIL_OZV_PATH_SIZE] = "x";
    const std::string missing = home_ + "/nowhere";
    EXPECT_EQ(quil_certificate_export_ozv_client_files(missing.c_str(), cert, sizeof cert, key,
                                                       sizeof key),
              QUIL_ERR_FAILURE);
    EXPECT_STREQ(cert, "");
    EXPECT_STREQ(key, "");
    EXPECT_EQ(quil_certificate_export_ozv_client_files(nullptr, nullptr, 0, key, sizeof key),
              QUIL_ERR_NULL_PTR);

    const std::string source = TlsFixtures::get().dir;
    char tiny[8];
    EXPECT_EQ(quil_certificate_export_ozv_client_files(source.c_str(), tiny, sizeof tiny, key,
                                                       sizeof key),
              QUIL_ERR_NO_ROOM);

    const std::string folder = home_ + "/local/Quillmar/ozv";
    std::filesystem::remove(folder + "/ozv_key.pem");
    std::filesystem::create_symlink(home_ + "/elsewhere.pem", folder + "/ozv_key.pem");
    EXPECT_EQ(quil_certificate_export_ozv_client_files(source.c_str(), cert, sizeof cert, key,
                                                       sizeof key),
              QUIL_ERR_FAILURE);
    EXPECT_FALSE(std::filesystem::exists(home_ + "/elsewhere.pem"));

    // The folder itself planted as a link: the key would land wherever it points.
    const std::string elsewhere = home_ + "/elsewhere";
    std::filesystem::create_directories(elsewhere);
    std::filesystem::remove_all(folder);
    std::filesystem::create_directory_symlink(elsewhere, folder);
    EXPECT_EQ(quil_certificate_export_ozv_client_files(source.c_str(), cert, sizeof cert, key,
                                                       sizeof key),
              QUIL_ERR_FAILURE);
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

// A reader that opened the copies before a later export (another client's core loading the
// key) reads the earlier files whole, never the start of one and the rest of the other; a new
// reader finds the new files, and no temporary file is left beside them.
TEST_F(OzvClientFiles, AnExportReplacesTheCopiesWholeUnderTheirReaders) {
    const std::string first = TlsFixtures::get().dir;
    ASSERT_EQ(exportFrom(first), 0);
    const std::string second_cert = "# a newer chain\n" + readText(TlsFixtures::get().ozvCertFile);
    const std::string second_key = "# a newer key\n" + readText(TlsFixtures::get().ozvKeyFile);
    const std::string second = secondSource(second_cert, second_key);

    struct Reader {
        std::string path;
        std::string expected;
    };
    for (const Reader& r : {Reader{cert_, readText(TlsFixtures::get().ozvCertFile)},
                            Reader{key_, readText(TlsFixtures::get().ozvKeyFile)}}) {
        SCOPED_TRACE(r.path);
        const int fd = ::open(r.path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::string seen(16, '\0');
        ASSERT_EQ(::read(fd, seen.data(), seen.size()), 16);
        ASSERT_EQ(exportFrom(second), 0);
        char rest[4096];
        for (ssize_t n = 0; (n = ::read(fd, rest, sizeof rest)) > 0;) seen.append(rest, n);
        ::close(fd);
        EXPECT_EQ(seen, r.expected);
        ASSERT_EQ(exportFrom(first), 0);
    }
    ASSERT_EQ(exportFrom(second), 0);
    EXPECT_EQ(readText(cert_), second_cert);
    EXPECT_EQ(readText(key_), second_key);
    EXPECT_EQ(modeOf(cert_), 0600u);
    EXPECT_EQ(modeOf(key_), 0600u);
    EXPECT_EQ(namesBeside(cert_), (std::vector<std::string>{"ozv_cert.pem", "ozv_key.pem"}));
}

// The two copies are one pair: an export whose key cannot be written (a link planted in its
// place, or a disk that fills up after the certificate) keeps the earlier pair as it was, so a
// reader never meets the new certificate with the earlier key.
TEST_F(OzvClientFiles, AnExportThatFailsAtTheKeyKeepsTheEarlierPair) {
    ASSERT_EQ(exportFrom(TlsFixtures::get().dir), 0);
    const std::string certCopy = cert_;
    const std::string keyCopy = key_;
    const std::string firstCert = readText(TlsFixtures::get().ozvCertFile);
    const std::string firstKey = readText(TlsFixtures::get().ozvKeyFile);
    // The key longer than the certificate, so that a file size between the two fails the key
    // alone.
    const std::string secondKey =
        "# a newer key\n" + std::string(firstCert.size(), '#') + "\n" + firstKey;
    const std::string second = secondSource("# a newer chain\n" + firstCert, secondKey);
    const std::vector<std::string> before = namesBeside(certCopy);

    {
        // The key's place taken by a link: the key is refused.
        const std::string kept = home_ + "/kept_key.pem";
        writeText(kept, firstKey);
        std::filesystem::remove(keyCopy);
        std::filesystem::create_symlink(kept, keyCopy);
        EXPECT_EQ(exportFrom(second), QUIL_ERR_FAILURE);
        EXPECT_EQ(readText(certCopy), firstCert);
        EXPECT_EQ(readText(kept), firstKey);
        std::filesystem::remove(keyCopy);
        writeText(keyCopy, firstKey);
        writeText(certCopy, firstCert);  // whatever that export did, the next starts afresh
        ::chmod(keyCopy.c_str(), 0600);
        ::chmod(certCopy.c_str(), 0600);
    }
    {
        // Room for the new certificate but not for the new key.
        const vorna::testing::FileSizeLimit limit(secondKey.size() - 1);
        EXPECT_EQ(exportFrom(second), QUIL_ERR_FAILURE);
    }
    EXPECT_EQ(readText(certCopy), firstCert);
    EXPECT_EQ(readText(keyCopy), firstKey);
    EXPECT_EQ(
        cQUIL_CERT_UTIL_LEGACY(certCopy.c_str(), keyCopy.c_str()).setup_certificate_and_keys(), 0);
    EXPECT_EQ(namesBeside(certCopy), before);  // no temporary file is left behind
}

// The files are read whole up to a limit: the key at the limit loads and is copied, one byte
// more and both refuse it.
TEST_F(OzvClientFiles, KeyFilesOverTheSizeLimitAreRefused) {
    const std::string source = home_ + "/large";
    std::filesystem::create_directories(source);
    const std::string certFile = source + "/ozv_cert.pem";
    const std::string keyFile = source + "/ozv_key.pem";
    writeText(certFile, readText(TlsFixtures::get().ozvCertFile));
    const std::string key = readText(TlsFixtures::get().ozvKeyFile);
    const std::string atLimit = key + std::string(QUIL_CERT_FILE_MAX_SIZE - key.size(), '\n');
    writeText(keyFile, atLimit);

    char cert[QUIL_OZV_PATH_SIZE];
    char copy[QUIL_OZV_PATH_SIZE];
    ASSERT_EQ(quil_certificate_export_ozv_client_files(source.c_str(), cert, sizeof cert, copy,
                                                       sizeof copy),
              0);
    EXPECT_EQ(readText(copy), atLimit);
    EXPECT_EQ(
        cQUIL_CERT_UTIL_LEGACY(certFile.c_str(), keyFile.c_str()).setup_certificate_and_keys(), 0);

    writeText(keyFile, atLimit + "\n");
    EXPECT_EQ(quil_certificate_export_ozv_client_files(source.c_str(), cert, sizeof cert, copy,
                                                       sizeof copy),
              QUIL_ERR_FAILURE);
    EXPECT_NE(
        cQUIL_CERT_UTIL_LEGACY(certFile.c_str(), keyFile.c_str()).setup_certificate_and_keys(), 0);
}

// Without a folder named, the shipped files are found from the build tree as from an install.
TEST_F(OzvClientFiles, DefaultFolderHoldsTheShippedFiles) {
    const char* root = std::getenv("VORNA_SOURCE_DIR");
    if (root == nullptr) GTEST_SKIP() << "VORNA_SOURCE_DIR is not set";
    const std::string shipped = std::string(root) + "/core/transport/ozv";
    const std::string folder = quil_certificate_ozv_default_folder();
    EXPECT_EQ(readText(folder + "/ozv_cert.pem"), readText(shipped + "/ozv_cert.pem")) << folder;

    char cert[QUIL_OZV_PATH_SIZE];
    char key[QUIL_OZV_PATH_SIZE];
    ASSERT_EQ(quil_certificate_export_ozv_client_files(nullptr, cert, sizeof cert, key, sizeof key),
              0);
    EXPECT_EQ(readText(cert), readText(shipped + "/ozv_cert.pem"));
    EXPECT_EQ(readText(key), readText(shipped + "/ozv_key.pem"));
    ASSERT_EQ(quil_certificate_export_ozv_client_files("", cert, sizeof cert, key, sizeof key), 0);
    EXPECT_EQ(readText(cert), readText(shipped + "/ozv_cert.pem"));
}

// The source tree's files are the default only for code run from the build tree: a copy of the
// library put elsewhere (once the tree is gone, a folder anyone could make again at its path)
// takes the installed folder, however its path begins.
TEST(OzvDefaultFolder, TheSourceTreeIsTheDefaultOnlyForCodeInTheBuildTree) {
    const char* root = std::getenv("VORNA_SOURCE_DIR");
    const char* build = std::getenv("VORNA_BINARY_DIR");
    if (root == nullptr || build == nullptr) GTEST_SKIP() << "VORNA_SOURCE_DIR is not set";
    const std::string installed =
        quil_certificate_ozv_default_folder_for("/usr/lib/libvorna_core.so");
    ASSERT_NE(installed, std::string(root) + "/core/transport/ozv");
    const std::string buildTree = std::filesystem::weakly_canonical(build).string();
    const struct {
        std::string codeFile;
        bool fromSources;
    } cases[] = {
        {buildTree + "/core/libvorna_core.so", true},
        {buildTree + "/client/app/../../core/libvorna_core.so", true},
        {"/proc/self/exe", true},  // this test program, which runs from the build tree
        {buildTree + "-copy/core/libvorna_core.so", false},
        {buildTree, false},
        {std::filesystem::path(buildTree).parent_path().string() + "/libvorna_core.so", false},
        {"/opt/vorna/lib/libvorna_core.so", false},
        {"", false},
    };
    for (const auto& c : cases) {
        const std::string folder = quil_certificate_ozv_default_folder_for(c.codeFile.c_str());
        EXPECT_EQ(folder == std::string(root) + "/core/transport/ozv", c.fromSources) << c.codeFile;
        if (!c.fromSources) {
            EXPECT_EQ(folder, installed) << c.codeFile;
        }
    }
    EXPECT_EQ(std::string(quil_certificate_ozv_default_folder_for(nullptr)), installed);
}

// The folder is the setting vorna.ozv_client_files_folder, read from the settings stores.
class OzvClientFilesSetting : public mgmt_env_testing::EnvTest {};

TEST_F(OzvClientFilesSetting, FolderSettingNamesTheSource) {
    ASSERT_TRUE(TlsFixtures::get().ok);
    const std::string fixtures = TlsFixtures::get().dir;
    writeSettings("vorna.ozv_client_files_folder = " + fixtures + "\n");
    start();
    char folder[256] = {};
    ASSERT_EQ(
        quil_mgmt_env_get_string_by_name("vorna.ozv_client_files_folder", folder, sizeof folder),
        0);
    EXPECT_EQ(std::string(folder), fixtures);

    char cert[QUIL_OZV_PATH_SIZE];
    char key[QUIL_OZV_PATH_SIZE];
    ASSERT_EQ(quil_certificate_export_ozv_client_files(nullptr, cert, sizeof cert, key, sizeof key),
              0);
    EXPECT_EQ(std::string(cert), dir_ + "/local/Quillmar/ozv/ozv_cert.pem");
    EXPECT_EQ(readText(cert), readText(TlsFixtures::get().ozvCertFile));
    EXPECT_EQ(readText(key), readText(TlsFixtures::get().ozvKeyFile));

    // A folder named by the caller still wins; an emptied setting means the shipped files.
    ASSERT_EQ(quil_mgmt_env_set_string_by_name("vorna.ozv_client_files_folder", 0,
                                               (dir_ + "/none").c_str()),
              0);
    EXPECT_EQ(quil_certificate_export_ozv_client_files(nullptr, cert, sizeof cert, key, sizeof key),
              QUIL_ERR_FAILURE);
    EXPECT_EQ(quil_certificate_export_ozv_client_files(fixtures.c_str(), cert, sizeof cert, key,
                                                       sizeof key),
              0);
    ASSERT_EQ(quil_mgmt_env_set_string_by_name("vorna.ozv_client_files_folder", 0, ""), 0);
    ASSERT_EQ(quil_certificate_export_ozv_client_files(nullptr, cert, sizeof cert, key, sizeof key),
              0);
    EXPECT_EQ(readText(cert),
              readText(std::string(quil_certificate_ozv_default_folder()) + "/ozv_cert.pem"));
}

TEST(OzvShippedFiles, LoadAsTheOzvClientCertificate) {
    const char* root = std::getenv("VORNA_SOURCE_DIR");
    if (root == nullptr) GTEST_SKIP() << "VORNA_SOURCE_DIR is not set";
    const std::string folder = std::string(root) + "/core/transport/ozv";
    cQUIL_CERT_UTIL_LEGACY util((folder + "/ozv_cert.pem").c_str(),
                                (folder + "/ozv_key.pem").c_str());
    ASSERT_EQ(util.setup_certificate_and_keys(), 0);
    EXPECT_EQ(X509_check_issued(util.get_root_ca(), util.get_cert()), X509_V_OK);
    EXPECT_EQ(EVP_PKEY_get_bits(util.get_pkey()), 3072);
}

}  // namespace
