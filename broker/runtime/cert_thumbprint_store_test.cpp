#include "broker/runtime/cert_thumbprint_store.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "testing/support/child_process.h"
#include "testing/support/inheritable_files_mid_write.h"
#include "testing/support/inheritable_while_read.h"
#include "testing/support/scoped_env.h"
#include "testing/support/small_disk.h"
#include "testing/support/temp_folder.h"
#include "testing/support/test_certificates.h"
#include "testing/support/user_record.h"

namespace vorna::broker {
namespace {

namespace fs = std::filesystem;
using vorna::testing::CertificatePtr;
using vorna::testing::makeSelfSigned;

using vorna::testing::ScopedEnv;
using vorna::testing::TempFolder;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string u32(uint32_t value) {
    return {static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF),
            static_cast<char>((value >> 16) & 0xFF), static_cast<char>((value >> 24) & 0xFF)};
}

class CertThumbprintStoreTest : public ::testing::Test {
protected:
    TempFolder folder;
    std::string file = (folder.path() / ".cert_store").string();
    CertificatePtr first = makeSelfSigned("first.example");
    CertificatePtr second = makeSelfSigned("second.example");
};

TEST_F(CertThumbprintStoreTest, CheckFollowsTheStoredThumbprintAndFlag) {
    CertThumbprintStore store(file);
    EXPECT_EQ(store.check("broker", first.get()), CertThumbprintStore::CHECK_UNKNOWN_HOST);

    store.add("broker", first.get(), 1);
    store.add("other", first.get(), 0);
    EXPECT_EQ(store.check("broker", first.get()), CertThumbprintStore::CHECK_SAME_CERTIFICATE);
    EXPECT_EQ(store.check("broker", second.get()),
              CertThumbprintStore::CHECK_OTHER_CERTIFICATE_FLAGGED);
    EXPECT_EQ(store.check("other", second.get()), CertThumbprintStore::CHECK_OTHER_CERTIFICATE);
}

// No certificate has no thumbprint: it is never stored, and never the one stored for a host.
TEST_F(CertThumbprintStoreTest, NoCertificateIsNeverStoredNorTheStoredOne) {
    CertThumbprintStore store(file);
    store.add("broker", nullptr, 0);
    EXPECT_TRUE(store.entries().empty());
    EXPECT_EQ(store.check("broker", nullptr), CertThumbprintStore::CHECK_UNKNOWN_HOST);
    store.add("broker", first.get(), 0);
    store.add("flagged", first.get(), 1);
    EXPECT_EQ(store.check("broker", nullptr), CertThumbprintStore::CHECK_OTHER_CERTIFICATE);
    EXPECT_EQ(store.check("flagged", nullptr),
              CertThumbprintStore::CHECK_OTHER_CERTIFICATE_FLAGGED);
}

TEST_F(CertThumbprintStoreTest, ThumbprintIsSha1OfTheDerEncoding) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(first.get(), &der);
    ASSERT_GT(length, 0);
    unsigned char expected[SHA_DIGEST_LENGTH];
    SHA1(der, static_cast<size_t>(length), expected);
    OPENSSL_free(der);

    const auto entry = CertThumbprintStore::thumbprint(first.get());
    ASSERT_TRUE(entry);
    ASSERT_EQ(entry->digestLength, 20u);
    EXPECT_EQ(0, std::memcmp(entry->digest.data(), expected, 20));
    for (size_t i = 20; i < entry->digest.size(); ++i) {
        EXPECT_EQ(entry->digest[i], 0);
    }
}

TEST_F(CertThumbprintStoreTest, FirstAddForAHostWins) {
    CertThumbprintStore store(file);
    store.add("broker", first.get(), 0);
    store.add("broker", second.get(), 1);
    EXPECT_EQ(store.check("broker", first.get()), CertThumbprintStore::CHECK_SAME_CERTIFICATE);
    EXPECT_EQ(store.check("broker", second.get()), CertThumbprintStore::CHECK_OTHER_CERTIFICATE);
}

TEST_F(CertThumbprintStoreTest, HostNamesAreCaseSensitive) {
    CertThumbprintStore store(file);
    store.add("A", first.get(), 0);
    store.add("a", second.get(), 0);
    EXPECT_EQ(store.entries().size(), 2u);
    EXPECT_EQ(store.check("a", second.get()), CertThumbprintStore::CHECK_SAME_CERTIFICATE);
    EXPECT_EQ(store.check("A", second.get()), CertThumbprintStore::CHECK_OTHER_CERTIFICATE);
}

TEST_F(CertThumbprintStoreTest, SaveThenLoadGivesBackTheEntriesInByteOrder) {
    CertThumbprintStore saved(file);
    saved.add("b.example", first.get(), 1);
    saved.add("a.example", second.get(), 0);
    saved.add("a", first.get(), 0);
    ASSERT_TRUE(saved.save());

    CertThumbprintStore loaded(file);
    ASSERT_TRUE(loaded.load());
    ASSERT_EQ(loaded.entries().size(), 3u);
    EXPECT_EQ(loaded.check("b.example", first.get()), CertThumbprintStore::CHECK_SAME_CERTIFICATE);
    EXPECT_EQ(loaded.check("b.example", second.get()),
              CertThumbprintStore::CHECK_OTHER_CERTIFICATE_FLAGGED);
    EXPECT_EQ(loaded.check("a.example", second.get()), CertThumbprintStore::CHECK_SAME_CERTIFICATE);

    // The layout byte for byte: count, then "a", "a.example", "b.example".
    const std::string bytes = readFile(file);
    ASSERT_GE(bytes.size(), 4u + 4 + 1 + 4 + 4 + 20);
    EXPECT_EQ(bytes.substr(0, 4), u32(3));
    EXPECT_EQ(bytes.substr(4, 4), u32(1));
    EXPECT_EQ(bytes.substr(8, 1), "a");
    EXPECT_EQ(bytes.substr(9, 4), u32(0));
    EXPECT_EQ(bytes.substr(13, 4), u32(20));
    EXPECT_EQ(bytes.size(), 4u + 3 * (4 + 4 + 4 + 20) + 1 + 9 + 9);
}

// A program the application starts while the store is being written does not get the file it
// is written to.
TEST_F(CertThumbprintStoreTest, AProgramStartedMidSaveDoesNotInheritTheFile) {
    CertThumbprintStore store(file);
    store.add("a.example", first.get(), 0);
    store.add("b.example", second.get(), 0);
    int seen = -1;
    {
        const vorna::testing::InheritableFilesMidWrite midWrite(8, fs::canonical(folder.path()));
        EXPECT_FALSE(store.save());  // the limit ends it half-way
        seen = midWrite.most();
    }
    EXPECT_EQ(seen, 0);
}

// Nor does one it starts while the store is read. The file here is a pipe that promises more
// entries than it gives; whether the load reads it or turns it away, the descriptor it holds
// meanwhile is not handed on.
TEST_F(CertThumbprintStoreTest, AProgramStartedMidLoadDoesNotInheritTheFile) {
    const fs::path pipe = fs::canonical(fs::path(file).parent_path()) / fs::path(file).filename();
    CertThumbprintStore store(pipe.string());
    vorna::testing::InheritableWhileRead probe(pipe, u32(0xFFFFFFFF));
    EXPECT_FALSE(store.load());
    EXPECT_EQ(probe.inheritableOnceRead(), 0);
}

TEST_F(CertThumbprintStoreTest, EntriesInMemoryWinOverTheFile) {
    CertThumbprintStore saved(file);
    saved.add("broker", first.get(), 0);
    saved.add("other", first.get(), 0);
    ASSERT_TRUE(saved.save());

    CertThumbprintStore store(file);
    store.add("broker", second.get(), 1);
    ASSERT_TRUE(store.load());
    EXPECT_EQ(store.check("broker", second.get()), CertThumbprintStore::CHECK_SAME_CERTIFICATE);
    EXPECT_EQ(store.check("other", first.get()), CertThumbprintStore::CHECK_SAME_CERTIFICATE);
}

// A host written twice keeps the file's first entry; the second still counts as read.
TEST_F(CertThumbprintStoreTest, AHostTwiceInTheFileKeepsItsFirstEntry) {
    const auto firstDigest = CertThumbprintStore::thumbprint(first.get());
    ASSERT_TRUE(firstDigest);
    const std::string firstBytes(reinterpret_cast<const char*>(firstDigest->digest.data()), 20);
    writeFile(file, u32(3) + u32(6) + "broker" + u32(1) + u32(20) + firstBytes + u32(6) + "broker" +
                        u32(0) + u32(20) + std::string(20, '\x22') + u32(5) + "other" + u32(0) +
                        u32(20) + firstBytes);

    CertThumbprintStore store(file);
    ASSERT_TRUE(store.load());
    EXPECT_EQ(store.entries().size(), 2u);
    EXPECT_EQ(store.check("broker", first.get()), CertThumbprintStore::CHECK_SAME_CERTIFICATE);
    EXPECT_EQ(store.check("broker", second.get()),
              CertThumbprintStore::CHECK_OTHER_CERTIFICATE_FLAGGED);
    EXPECT_EQ(store.check("other", first.get()), CertThumbprintStore::CHECK_SAME_CERTIFICATE);
}

TEST_F(CertThumbprintStoreTest, MissingFileLeavesTheStoreAsItIs) {
    CertThumbprintStore store(file);
    store.add("broker", first.get(), 0);
    EXPECT_FALSE(store.load());
    EXPECT_EQ(store.check("broker", first.get()), CertThumbprintStore::CHECK_SAME_CERTIFICATE);
}

TEST_F(CertThumbprintStoreTest, FourZeroBytesLoadAsAnEmptyStore) {
    writeFile(file, u32(0));
    CertThumbprintStore store(file);
    EXPECT_TRUE(store.load());
    EXPECT_TRUE(store.entries().empty());
}

TEST_F(CertThumbprintStoreTest, CorruptFilesAreRejectedAsAWhole) {
    const std::string digest(20, '\x11');
    const std::string goodEntry = u32(1) + "h" + u32(0) + u32(20) + digest;
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"empty file", ""},
        {"short count", std::string("\x01\x00", 2)},
        {"count above the entries present", u32(2) + goodEntry},
        {"host length 513", u32(1) + u32(513) + std::string(513, 'h') + u32(0) + u32(20) + digest},
        {"digest length 65", u32(1) + u32(1) + "h" + u32(0) + u32(65) + std::string(65, '\x11')},
        {"digest cut short", u32(1) + u32(1) + "h" + u32(0) + u32(20) + digest.substr(0, 7)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(file, c.bytes);
        CertThumbprintStore store(file);
        store.add("kept-before-load", first.get(), 0);
        EXPECT_FALSE(store.load());
        EXPECT_TRUE(store.entries().empty());
        EXPECT_EQ(store.check("kept-before-load", first.get()),
                  CertThumbprintStore::CHECK_UNKNOWN_HOST);
    }

    // The same entry with a correct count loads, and trailing bytes are ignored.
    writeFile(file, u32(1) + goodEntry + "trailing");
    CertThumbprintStore store(file);
    EXPECT_TRUE(store.load());
    EXPECT_EQ(store.entries().size(), 1u);
}

TEST_F(CertThumbprintStoreTest, HostNamesTooLongToLoadAreNotRemembered) {
    CertThumbprintStore store(file);
    store.add(std::string(513, 'h'), first.get(), 0);
    store.add(std::string(512, 'h'), first.get(), 0);
    ASSERT_TRUE(store.save());
    CertThumbprintStore loaded(file);
    EXPECT_TRUE(loaded.load());
    EXPECT_EQ(loaded.entries().size(), 1u);
}

TEST_F(CertThumbprintStoreTest, SaveCreatesTheFolderAndReplacesTheFile) {
    const fs::path nested = folder.path() / "config" / "Quillmar" / "VornaClient" / ".cert_store";
    CertThumbprintStore store(nested.string());
    store.add("broker", first.get(), 0);
    ASSERT_TRUE(store.save());
    store.clear();
    ASSERT_TRUE(store.save());
    EXPECT_EQ(readFile(nested), u32(0));
    EXPECT_EQ(fs::status(nested).permissions() & fs::perms::others_all, fs::perms::none);
    // No temporary is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(nested.parent_path()), fs::directory_iterator()),
              1);
}

// The folders a save makes are the user's alone, whatever the file-creation mask: under a mask
// of 0 another local user could put a store of their own in place of this one, and have a
// certificate of theirs taken for a host's. Run in a child whose mask is 0.
TEST_F(CertThumbprintStoreTest, SaveMakesFoldersForTheUserAlone) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::vector<fs::path> made{folder.path() / "config",
                                     folder.path() / "config" / "Quillmar",
                                     folder.path() / "config" / "Quillmar" / "VornaClient"};
    EXPECT_EXIT(
        {
            ::umask(0);
            CertThumbprintStore store((made.back() / ".cert_store").string());
            int code = store.save() ? 0 : 2;
            for (const fs::path& made_folder : made) {
                struct stat st {};
                const bool found = ::lstat(made_folder.c_str(), &st) == 0;
                const unsigned mode = found ? static_cast<unsigned>(st.st_mode & 07777) : 0u;
                std::fprintf(stderr, "%s %04o\n", made_folder.c_str(), mode);
                if (mode != 0700) code = 1;
            }
            // The child leaves without its fixture's clean-up.
            std::error_code ignored;
            fs::remove_all(folder.path(), ignored);
            std::_Exit(code);
        },
        ::testing::ExitedWithCode(0), "");
}

// A save that cannot put its file in place fails, leaves what stood there and no temporary
// behind, and keeps the entries in memory: a folder where the file belongs, a file where its
// folder belongs, or where a folder above that belongs.
TEST_F(CertThumbprintStoreTest, ASaveThatCannotReplaceTheFileFailsAndLeavesNoTemporary) {
    fs::create_directory(file);
    writeFile(folder.path() / "config", "not a folder");
    for (const fs::path& target :
         {fs::path(file), folder.path() / "config" / ".cert_store",
          folder.path() / "config" / "Quillmar" / "VornaClient" / ".cert_store"}) {
        SCOPED_TRACE(target.string());
        CertThumbprintStore store(target.string());
        store.add("broker", first.get(), 0);
        EXPECT_FALSE(store.save());
        EXPECT_EQ(store.entries().size(), 1u);
    }
    EXPECT_TRUE(fs::is_directory(file));
    EXPECT_TRUE(fs::is_empty(file));
    EXPECT_EQ(readFile(folder.path() / "config"), "not a folder");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 2);
}

// A save onto a disk that is full, or mounted read-only, fails and keeps the stored file whole
// (a new start loads the hosts accepted before it) and leaves no temporary; once the disk takes
// writes again, the next save stores every entry.
TEST_F(CertThumbprintStoreTest, ASaveOntoAFullOrReadOnlyDiskFailsAndKeepsTheStoredFile) {
    for (const vorna::testing::DiskBlock& c : vorna::testing::fullAndReadOnlyDisks()) {
        SCOPED_TRACE(c.name);
        const std::optional<std::string> wrong =
            vorna::testing::onSmallDisk(folder.path(), 64 * 1024, [&]() -> std::string {
                CertThumbprintStore store(file);
                store.add("first", first.get(), 1);
                if (!store.save()) return "the first save failed";
                const std::string stored = readFile(file);
                if (!c.block(folder.path())) return "the disk could not be blocked";
                // More than the last page of the disk holds, so no write can fit by luck.
                for (int i = 0; i < 200; ++i) {
                    store.add("host" + std::to_string(i) + std::string(40, 'h'), second.get(), 0);
                }
                std::string found;
                if (store.save()) found += "a save that reached no file succeeded; ";
                if (readFile(file) != stored) found += "the stored file changed; ";
                CertThumbprintStore restarted(file);
                if (!restarted.load() || restarted.entries().size() != 1) {
                    found += "a new start did not load the stored host; ";
                }
                if (!c.release(folder.path())) return found + "the disk could not be released";
                const auto names =
                    std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator());
                if (names != 1) found += std::to_string(names) + " names in the folder; ";
                CertThumbprintStore later(file);
                if (!store.save() || !later.load() || later.entries().size() != 201) {
                    found += "the save once there was room lost entries; ";
                }
                return found;
            });
        if (!wrong) GTEST_SKIP() << "no mount namespace can be made here";
        EXPECT_EQ(*wrong, "");
    }
}

TEST_F(CertThumbprintStoreTest, ClearTouchesNoFile) {
    CertThumbprintStore store(file);
    store.add("broker", first.get(), 0);
    ASSERT_TRUE(store.save());
    store.clear();
    EXPECT_TRUE(store.entries().empty());
    EXPECT_TRUE(store.load());
    EXPECT_EQ(store.entries().size(), 1u);
}

TEST(CertThumbprintStorePath, LivesInTheUserConfigurationFolder) {
    {
        ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg/config");
        ScopedEnv home("HOME", "/home/someone");
        EXPECT_EQ(CertThumbprintStore::defaultPath(),
                  "/xdg/config/Quillmar/VornaClient/.cert_store");
    }
    {
        ScopedEnv xdg("XDG_CONFIG_HOME", "relative/is/ignored");
        ScopedEnv home("HOME", "/home/someone");
        EXPECT_EQ(CertThumbprintStore::defaultPath(),
                  "/home/someone/.config/Quillmar/VornaClient/.cert_store");
    }
}

TEST(CertThumbprintStorePath, NeverTheWorkingDirectoryWithoutHome) {
    // Run from an empty working folder, so anything written relative to it shows.
    TempFolder work;
    ASSERT_FALSE(work.path().empty());
    const fs::path before = fs::current_path();
    fs::current_path(work.path());
    ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    ScopedEnv home("HOME", nullptr);

    // Either the user database's home folder or no file at all, never a relative name.
    const std::string path = CertThumbprintStore::defaultPath();
    if (!path.empty()) {
        EXPECT_TRUE(fs::path(path).is_absolute()) << path;
        EXPECT_NE(path.find("/.config/Quillmar/VornaClient/.cert_store"), std::string::npos);
    }
    // With no file, the store keeps its entries in memory only.
    CertThumbprintStore memoryOnly("");
    memoryOnly.add("broker", makeSelfSigned("x").get(), 0);
    EXPECT_FALSE(memoryOnly.save());
    EXPECT_FALSE(memoryOnly.load());
    // Nor does an update of it take a lock file beside a file it does not have.
    memoryOnly.lock_file_update().unlock();
    EXPECT_TRUE(fs::is_empty(work.path()));
    fs::current_path(before);
}

// Without HOME the store lives under the user database's home, however long the user's record
// is: a record past the lookup's first buffer (a long comment, as a directory service may
// give) is looked up again with a larger one.
TEST(CertThumbprintStorePath, WithoutHomeFollowsTheUserDatabaseWhateverTheRecordsLength) {
    ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    ScopedEnv home("HOME", nullptr);
    for (const size_t commentLength : {size_t{0}, size_t{2000}, size_t{40000}}) {
        SCOPED_TRACE(commentLength);
        TempFolder folder;
        const std::optional<std::string> path = vorna::testing::withOwnUserRecord(
            folder.path(), "/home/recorded", std::string(commentLength, 'c'),
            [] { return CertThumbprintStore::defaultPath(); });
        if (!path) GTEST_SKIP() << "no mount namespace can be made here";
        EXPECT_EQ(*path, "/home/recorded/.config/Quillmar/VornaClient/.cert_store");
    }
}

// Without HOME, a home in the user database that is no absolute folder (none, or a relative
// name) gives no file at all: the store is never put in the working directory.
TEST(CertThumbprintStorePath, WithoutHomeARecordedHomeThatIsNotAbsoluteGivesNoFile) {
    ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    ScopedEnv home("HOME", nullptr);
    for (const char* recorded : {"", "relative/home"}) {
        SCOPED_TRACE(recorded);
        TempFolder folder;
        const std::optional<std::string> path = vorna::testing::withOwnUserRecord(
            folder.path(), recorded, "", [] { return CertThumbprintStore::defaultPath(); });
        if (!path) GTEST_SKIP() << "no mount namespace can be made here";
        EXPECT_EQ(*path, "");
    }
}

// Two processes over one store (the client and the configuration tool, two clients): each
// adds its hosts one update at a time, as a transport does, with a store of its own each time.
// Every host either of them added is in the file at the end.
constexpr const char* kChildFile = "VORNA_CERT_STORE_CHILD_FILE";
constexpr const char* kChildPrefix = "VORNA_CERT_STORE_CHILD_PREFIX";
constexpr int kUpdatesPerProcess = 300;

TEST(CertThumbprintStoreAcrossProcesses, ChildAddsItsHosts) {
    const char* file = std::getenv(kChildFile);
    const char* prefix = std::getenv(kChildPrefix);
    if (file == nullptr || prefix == nullptr) {
        GTEST_SKIP() << "run by TwoProcessesKeepEveryHost";
    }
    const CertificatePtr certificate = makeSelfSigned("child.example");
    for (int i = 0; i < kUpdatesPerProcess; ++i) {
        CertThumbprintStore store(file);
        auto update = store.lock_file_update();
        (void)store.load();
        store.add(prefix + std::to_string(i), certificate.get(), 0);
        ASSERT_TRUE(store.save());
        update.unlock();
    }
}

TEST(CertThumbprintStoreAcrossProcesses, TwoProcessesKeepEveryHost) {
    TempFolder folder;
    const fs::path file = folder.path() / "config" / ".cert_store";
    std::vector<std::vector<std::string>> environments;
    for (const char* prefix : {"a", "b"}) {
        environments.push_back({std::string(kChildFile) + "=" + file.string(),
                                std::string(kChildPrefix) + "=" + prefix});
    }
    auto children = vorna::testing::startThisTest(
        "CertThumbprintStoreAcrossProcesses.ChildAddsItsHosts", environments);
    for (auto& child : children) ASSERT_TRUE(child->started());
    ASSERT_EQ(vorna::testing::childrenFailures(children, std::chrono::minutes(5)), "");
    CertThumbprintStore store(file.string());
    ASSERT_TRUE(store.load());
    EXPECT_EQ(store.entries().size(), 2u * kUpdatesPerProcess);
}

}  // namespace
}  // namespace vorna::broker
