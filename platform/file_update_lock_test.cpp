#include "platform/file_update_lock.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "testing/support/temp_folder.h"

namespace vorna::platform {
namespace {

namespace fs = std::filesystem;

TEST(FileUpdateLock, IsHeldOnALockFileItMakesOrFinds) {
    vorna::testing::TempFolder folder("vorna-update-lock");
    const fs::path lockPath = folder.file("settings.lock");
    {
        FileUpdateLock made(lockPath.string());
        EXPECT_TRUE(made.held());
        struct stat st {};
        ASSERT_EQ(::stat(lockPath.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    FileUpdateLock found(lockPath.string());
    EXPECT_TRUE(found.held());
}

// Whoever keeps the lock file decides when the lock is free: the file of another account (or
// one that is no file) would let that account hold every update of ours for as long as it
// likes. It is not used; the update goes on without the lock, as where none can be had. The
// owner's change needs root.
TEST(FileUpdateLock, IsNotTakenOnALockFileOfAnotherAccountOrOneThatIsNoFile) {
    const struct {
        const char* what;
        bool changesOwner;
        std::function<void(const fs::path&)> plant;
    } cases[] = {
        {"a file of another account", true,
         [](const fs::path& path) {
             std::ofstream(path) << "";
             ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
             fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write |
                                       fs::perms::group_read | fs::perms::group_write |
                                       fs::perms::others_read | fs::perms::others_write);
         }},
        {"a named pipe", false,
         [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.changesOwner && ::geteuid() != 0) continue;
        vorna::testing::TempFolder folder("vorna-update-lock");
        const fs::path lockPath = folder.file("settings.lock");
        ASSERT_NO_FATAL_FAILURE(c.plant(lockPath));
        FileUpdateLock lock(lockPath.string());
        EXPECT_FALSE(lock.held());
    }
}

}  // namespace
}  // namespace vorna::platform
