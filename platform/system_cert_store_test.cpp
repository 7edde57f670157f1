// The certificate stores over files: the personal folder's private keys pass through the
// store without a copy left behind in freed memory.
#include "platform/system_cert_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "testing/support/deadline.h"
#include "testing/support/freed_blocks.h"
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

// A named pipe in the folder, in place of a certificate or of a key, has no writer: opening it
// would wait for one for ever. It is passed over like any other file that is not a regular one.
TEST(PersonalCertStore, ANamedPipeInTheFolderIsPassedOver) {
    vorna::testing::TempFolder folder("personal_named_pipes");
    folder.write("work.pem", kCertificate);
    ASSERT_EQ(::mkfifo(folder.file("work.key").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(folder.file("other.pem").c_str(), 0600), 0);
    auto store = make_system_cert_store("/nonexistent/bundle.pem", folder.str());

    bool listed = false;
    std::vector<SystemCertEntry> entries;
    vorna::testing::returnsWithin(10s, "entries(\"MY\")",
                                  [&] { listed = store->entries("MY", entries); });
    ASSERT_TRUE(listed);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].friendly_name, "work");
    EXPECT_EQ(entries[0].certificate_pem, kCertificate.substr(0, kCertificate.size() - 1));
    EXPECT_TRUE(entries[0].private_key_pem.empty());
}

}  // namespace
