// The certificate stores over files: the personal folder's private keys pass through the
// store without a copy left behind in freed memory.
#include "platform/system_cert_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/regular_file.h"
#include "testing/support/deadline.h"
#include "testing/support/failing_folder_reads.h"
#include "testing/support/freed_blocks.h"
#include "testing/support/inheritable_while_read.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_folder.h"

namespace {

using namespace std::chrono_literals;
using vorna::platform::make_system_cert_store;
using vorna::platform::SystemCertEntry;

constexpr std::string_view kCertificate =
    "-----BEGIN CERTIFICATE-----\nMIIBcertificate\n-----END CERTIFICATE-----\n";
constexpr std::string_view kSecondCertificate =
    "-----BEGIN CERTIFICATE-----\nMIIBsecond\n-----END CERTIFICATE-----\n";
// A certificate cut off before its end line, as a damaged or half-written file holds it.
constexpr std::string_view kCutCertificate = "-----BEGIN CERTIFICATE-----\nMIIBcut\n";
constexpr std::string_view kKeySecret = "MIIEkeymaterialthatmustnotlinger0123456789";

void writeWithoutStream(const std::filesystem::path& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

TEST(PersonalCertStore, PrivateKeysLeaveNoCopyInFreedMemory) {
    vorna::testing::TempFolder folder("personal_store_keys");
    folder.write("work.pem", kCertificate);
    // Longer than a stream's read-ahead, so a buffered read would copy it more than once. The
    // test itself leaves no copy in the heap either: freed blocks are handed out again with
    // their old bytes. So the key is built in one buffer and written without a stream.
    std::string key;
    key.reserve(32768);
    key.append("-----BEGIN PRIVATE KEY-----\n");
    for (int i = 0; i < 400; ++i) key.append(kKeySecret).append("\n");
    key.append("-----END PRIVATE KEY-----\n");
    writeWithoutStream(folder.file("work.key"), key);
    auto store = make_system_cert_store("/nonexistent/bundle.pem", folder.str());

    vorna::testing::FreedSecretWatch watch(kKeySecret);
    std::vector<std::string> pems;
    ASSERT_TRUE(store->enumerate("MY", pems));
    EXPECT_EQ(pems.size(), 1u);
    std::vector<SystemCertEntry> entries;
    ASSERT_TRUE(store->entries("MY", entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].private_key_pem, key);
    // The caller wipes the key it was given.
    OPENSSL_cleanse(entries[0].private_key_pem.data(), entries[0].private_key_pem.size());
    entries.clear();
    EXPECT_EQ(watch.stop(), 0);
}

// A certificate without its end line is passed over; the whole one behind it is read as it
// stands, not swallowed into the broken one's text.
TEST(BundleCertStore, ACertificateCutShortLeavesTheNextOneWhole) {
    vorna::testing::TempFolder folder("bundle_cut_certificate");
    const std::string bundle =
        std::string(kCertificate) + std::string(kCutCertificate) + std::string(kSecondCertificate);
    folder.write("bundle.pem", bundle);
    auto store = make_system_cert_store(folder.file("bundle.pem"), folder.file("absent").string());

    std::vector<std::string> pems;
    ASSERT_TRUE(store->enumerate("ROOT", pems));
    const std::string second(kSecondCertificate.substr(0, kSecondCertificate.size() - 1));
    EXPECT_EQ(pems, (std::vector<std::string>{
                        std::string(kCertificate.substr(0, kCertificate.size() - 1)), second}));

    // One cut short at the end of the bundle is passed over as well.
    folder.write("bundle.pem", bundle + std::string(kCutCertificate));
    std::vector<std::string> endingCut;
    ASSERT_TRUE(store->enumerate("ROOT", endingCut));
    EXPECT_EQ(endingCut, pems);
}

TEST(PersonalCertStore, ACertificateCutShortLeavesTheNextOneWhole) {
    vorna::testing::TempFolder folder("personal_cut_certificate");
    folder.write("work.pem", std::string(kCutCertificate) + std::string(kSecondCertificate));
    auto store = make_system_cert_store("/nonexistent/bundle.pem", folder.str());

    std::vector<std::string> pems;
    ASSERT_TRUE(store->enumerate("MY", pems));
    EXPECT_EQ(pems, (std::vector<std::string>{
                        std::string(kSecondCertificate.substr(0, kSecondCertificate.size() - 1))}));
}

// The personal store's entries of a folder, listed in bounded time: a folder entry that never
// ends must not hold the listing up.
std::vector<SystemCertEntry> listPersonalEntries(const vorna::testing::TempFolder& folder) {
    auto store = make_system_cert_store("/nonexistent/bundle.pem", folder.str());
    bool listed = false;
    std::vector<SystemCertEntry> entries;
    vorna::testing::returnsWithin(10s, "entries(\"MY\")",
                                  [&] { listed = store->entries("MY", entries); });
    EXPECT_TRUE(listed);
    return entries;
}

// A named pipe in the folder, in place of a certificate or of a key, has no writer: opening it
// would wait for one for ever. It is passed over like any other file that is not a regular one.
TEST(PersonalCertStore, ANamedPipeInTheFolderIsPassedOver) {
    vorna::testing::TempFolder folder("personal_named_pipes");
    folder.write("work.pem", kCertificate);
    ASSERT_EQ(::mkfifo(folder.file("work.key").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(folder.file("other.pem").c_str(), 0600), 0);
    const std::vector<SystemCertEntry> entries = listPersonalEntries(folder);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].friendly_name, "work");
    EXPECT_EQ(entries[0].certificate_pem, kCertificate.substr(0, kCertificate.size() - 1));
    EXPECT_TRUE(entries[0].private_key_pem.empty());
}

// A key file that ends before the size it gave (one cut short while it is read; here a kernel
// attribute, whose size is a page) is read to its end, not waited on for bytes that never come.
TEST(PersonalCertStore, AKeyFileShorterThanItsSizeIsReadToItsEnd) {
    const std::filesystem::path attribute = "/sys/kernel/mm/transparent_hugepage/enabled";
    const std::optional<std::string> text = vorna::platform::readRegularFile(attribute.c_str());
    std::error_code error;
    if (!text || text->empty() || std::filesystem::file_size(attribute, error) <= text->size()) {
        GTEST_SKIP() << "no kernel attribute shorter than its size is readable here";
    }
    vorna::testing::TempFolder folder("personal_short_key");
    folder.write("work.pem", kCertificate);
    std::filesystem::create_symlink(attribute, folder.file("work.key"));
    const std::vector<SystemCertEntry> entries = listPersonalEntries(folder);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].private_key_pem, *text);
}

// Every <name>.pem of the folder is one certificate named <name>, in name order, with the key
// of <name>.key beside it; other files are no certificates.
TEST(PersonalCertStore, EveryPemFileInNameOrderWithItsNameAndKey) {
    vorna::testing::TempFolder folder("personal_order");
    for (const char* name : {"delta", "bravo", "echo", "alpha", "charlie"})
        folder.write(std::string(name) + ".pem", std::string(kCertificate) + name + "\n");
    folder.write("bravo.pem", std::string(kCertificate) + std::string(kSecondCertificate));
    folder.write("alpha.key", std::string("alpha key"));
    folder.write("alpha.pem.key", std::string("not alpha's key"));
    folder.write("notes.txt", std::string(kSecondCertificate));
    folder.write("stray.key", std::string(kSecondCertificate));
    auto store = make_system_cert_store("/nonexistent/bundle.pem", folder.str());

    std::vector<SystemCertEntry> entries;
    ASSERT_TRUE(store->entries("MY", entries));
    std::vector<std::string> names;
    for (const SystemCertEntry& entry : entries) names.push_back(entry.friendly_name);
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "bravo", "charlie", "delta", "echo"}));
    const std::string first(kCertificate.substr(0, kCertificate.size() - 1));
    for (const SystemCertEntry& entry : entries) EXPECT_EQ(entry.certificate_pem, first);
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0].private_key_pem, "alpha key");
    EXPECT_TRUE(entries[1].private_key_pem.empty());
}

// A folder whose read fails part-way ends where it failed: the certificates found before it are
// listed, as a folder that cannot be opened lists none, and nothing is thrown.
TEST(PersonalCertStore, AFolderReadThatFailsPartWayListsWhatCameBefore) {
    vorna::testing::TempFolder folder("personal_failing");
    for (const char* name : {"alpha", "bravo", "charlie"})
        folder.write(std::string(name) + ".pem", std::string(kCertificate));
    auto store = make_system_cert_store("/nonexistent/bundle.pem", folder.str());

    std::vector<SystemCertEntry> entries;
    const vorna::testing::FailingFolderRead failing(folder.path(), 1);
    ASSERT_NO_THROW(EXPECT_TRUE(store->entries("MY", entries)));
    EXPECT_TRUE(failing.failed());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_NE(std::string("alpha bravo charlie").find(entries[0].friendly_name), std::string::npos);
}

// The folder is $XDG_CONFIG_HOME/vorna/certificates, else ~/.config/vorna/certificates; an
// empty variable is an unset one, and so is a relative one (XDG ignores it): the certificates and
// keys offered to servers never come from wherever the program was started.
TEST(PersonalCertStore, TheFolderFollowsXdgConfigHomeElseHome) {
    vorna::testing::TempFolder config("personal_xdg");
    vorna::testing::TempFolder home("personal_home");
    std::filesystem::create_directories(config.file("vorna/certificates"));
    std::filesystem::create_directories(home.file(".config/vorna/certificates"));
    config.write("vorna/certificates/xdg.pem", kCertificate);
    home.write(".config/vorna/certificates/home.pem", kCertificate);
    vorna::testing::ScopedEnv homeSet("HOME", home.str().c_str());
    struct Case {
        const char* xdg;  // null: unset
        const char* expected;
    };
    const std::string xdgFolder = config.str();
    for (const Case& c : {Case{xdgFolder.c_str(), "xdg"}, Case{"", "home"}, Case{nullptr, "home"},
                          Case{"relative/config", "home"}}) {
        SCOPED_TRACE(c.xdg ? c.xdg : "(unset)");
        vorna::testing::ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
        auto store = make_system_cert_store("/nonexistent/bundle.pem");
        std::vector<SystemCertEntry> entries;
        const bool listed = store->entries("MY", entries);
        EXPECT_TRUE(listed);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].friendly_name, c.expected);
    }
}

// A device in the folder (here one that never ends) is no certificate file.
TEST(PersonalCertStore, ADeviceInTheFolderIsPassedOver) {
    vorna::testing::TempFolder folder("personal_device");
    folder.write("work.pem", kCertificate);
    std::filesystem::create_symlink("/dev/zero", folder.file("zero.pem"));
    const std::vector<SystemCertEntry> entries = listPersonalEntries(folder);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].friendly_name, "work");
}

// "CA" is there and empty, a bundle that cannot be read is a store that cannot be read, and a
// name the system does not have is no store; the default entries follow enumerate.
TEST(BundleCertStore, StoresByName) {
    vorna::testing::TempFolder folder("bundle_store_names");
    folder.write("bundle.pem", kCertificate);
    auto store = make_system_cert_store(folder.file("bundle.pem"), folder.file("absent").string());
    auto missing =
        make_system_cert_store(folder.file("missing.pem"), folder.file("absent").string());
    struct Case {
        vorna::platform::ISystemCertStore* store;
        const char* name;
        bool listed;
        size_t count;
    };
    for (const Case& c :
         {Case{store.get(), "ROOT", true, 1}, Case{store.get(), "CA", true, 0},
          Case{store.get(), "TrustedPeople", false, 0}, Case{store.get(), "root", false, 0},
          Case{missing.get(), "ROOT", false, 0}, Case{store.get(), "MY", false, 0}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> pems;
        EXPECT_EQ(c.store->enumerate(c.name, pems), c.listed);
        EXPECT_EQ(pems.size(), c.count);
        std::vector<SystemCertEntry> entries;
        EXPECT_EQ(c.store->entries(c.name, entries), c.listed);
        EXPECT_EQ(entries.size(), c.count);
    }
}

// A folder in the bundle's place is a store that cannot be read, not an empty one.
TEST(BundleCertStore, AFolderInPlaceOfTheBundleCannotBeRead) {
    vorna::testing::TempFolder folder("bundle_folder");
    std::filesystem::create_directories(folder.file("bundle.pem"));
    auto store = make_system_cert_store(folder.file("bundle.pem"), folder.file("absent").string());
    std::vector<std::string> pems;
    EXPECT_FALSE(store->enumerate("ROOT", pems));
    EXPECT_TRUE(pems.empty());
}

// The bundle is read close-on-exec: a program started meanwhile does not get it.
TEST(BundleCertStore, AProgramStartedWhileTheBundleIsReadDoesNotInheritIt) {
    vorna::testing::TempFolder folder("bundle_inherited");
    const std::filesystem::path bundle = std::filesystem::canonical(folder.path()) / "bundle.pem";
    vorna::testing::InheritableWhileRead probe(bundle, std::string(kCertificate));
    auto store = make_system_cert_store(bundle.string(), folder.file("absent").string());
    std::vector<std::string> pems;
    (void)store->enumerate("ROOT", pems);
    EXPECT_EQ(probe.inheritableOnceRead(), 0);
}

}  // namespace
