#include "testing/support/user_record.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "testing/support/temp_folder.h"

namespace vorna::testing {
namespace {

std::string fileText(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The child's user database holds the record asked for, whatever its length; the machine's
// own is untouched.
TEST(UserRecord, TheChildLooksItsUserUpInTheRecordGiven) {
    const std::string machines = fileText("/etc/passwd");
    TempFolder folder;
    const std::string comment(3000, 'c');
    const std::optional<std::string> found =
        withOwnUserRecord(folder.path(), "/home/recorded", comment, [&]() -> std::string {
            const passwd* entry = ::getpwuid(::getuid());
            if (entry == nullptr) return "no record";
            std::string wrong;
            if (std::string(entry->pw_name) != "vornatest") wrong += "another name; ";
            if (std::string(entry->pw_dir) != "/home/recorded") wrong += "another home; ";
            if (std::string(entry->pw_gecos) != comment) wrong += "another comment; ";
            return wrong;
        });
    if (!found) GTEST_SKIP() << "no mount namespace can be made here";
    EXPECT_EQ(*found, "");
    EXPECT_EQ(fileText("/etc/passwd"), machines);
}

}  // namespace
}  // namespace vorna::testing
