#include "platform/current_user_security.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <string>

#include "testing/support/temp_folder.h"
#include "testing/support/user_record.h"

namespace vorna::platform {
namespace {

TEST(CurrentUserSecurity, LinuxAccountIsTheProcessUser) {
    auto account = makeCurrentUserSecurity();
    EXPECT_EQ(account->userId(), ::getuid());
    EXPECT_EQ(account->privateObjectMode(), 0600u);
    const passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    const std::string name = account->accountName();
    const auto slash = name.find('\\');
    ASSERT_NE(slash, std::string::npos);
    EXPECT_EQ(name.substr(slash + 1), entry->pw_name);
}

// A user record longer than the lookup's first buffer (a long comment, as a directory service
// may give) names the account all the same.
TEST(CurrentUserSecurity, LinuxAccountNameWhateverTheRecordsLength) {
    for (const size_t commentLength : {size_t{0}, size_t{40000}}) {
        SCOPED_TRACE(commentLength);
        vorna::testing::TempFolder folder;
        const std::optional<std::string> found = vorna::testing::withOwnUserRecord(
            folder.path(), "/home/recorded", std::string(commentLength, 'c'), []() -> std::string {
                try {
                    const std::string name = makeCurrentUserSecurity()->accountName();
                    return name.substr(name.find('\\') + 1);
                } catch (const std::exception& e) {
                    return e.what();
                }
            });
        if (!found) GTEST_SKIP() << "no mount namespace can be made here";
        EXPECT_EQ(*found, "vornatest");
    }
}

TEST(CurrentUserSecurity, FakeAnswersWhatItWasGiven) {
    auto fake = makeFakeCurrentUserSecurity(42, "WORKGROUP", "bob", 0640);
    EXPECT_EQ(fake->userId(), 42u);
    EXPECT_EQ(fake->privateObjectMode(), 0640u);
    EXPECT_EQ(fake->accountName(), "WORKGROUP\\bob");
    try {
        (void)makeFakeCurrentUserSecurity(1, "D", "")->accountName();
        FAIL();
    } catch (const std::runtime_error& e) {
        // The code is that of an account the system does not know.
        EXPECT_EQ(std::string(e.what()), "LookupAccountSid: " + std::to_string(ENOENT));
    }
}

}  // namespace
}  // namespace vorna::platform
