#include "platform/file_update_lock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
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

// A folder's lock makes no file in it, and holds off every other taker of that folder's lock
// until it goes.
TEST(FileUpdateLock, OnAFolderMakesNoFileAndHoldsOffOtherTakers) {
    vorna::testing::TempFolder folder("vorna-update-lock");
    const auto othersLockIsFree = [&](int kind) {
        const int fd = ::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const bool free = fd >= 0 && ::flock(fd, kind | LOCK_NB) == 0;
        if (fd >= 0) ::close(fd);
        return free;
    };
    {
        const FileUpdateLock lock = FileUpdateLock::onFolder(folder.path().string());
        EXPECT_TRUE(lock.held());
        EXPECT_FALSE(othersLockIsFree(LOCK_EX));
        EXPECT_FALSE(othersLockIsFree(LOCK_SH));  // not even a reader's
        EXPECT_TRUE(fs::is_empty(folder.path()));
    }
    EXPECT_TRUE(othersLockIsFree(LOCK_EX));
}

TEST(FileUpdateLock, OnAFolderIsTakenOnlyOnAFolderOfThisAccount) {
    vorna::testing::TempFolder folder("vorna-update-lock");
    const fs::path file = folder.file("settings.ini");
    std::ofstream(file) << "";
    const fs::path toFile = folder.file("to-file");
    fs::create_symlink(file, toFile);
    // A named pipe is never opened to be looked at: the open would wait for a writer.
    const fs::path pipe = folder.file("pipe");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    for (const fs::path& path : {file, toFile, pipe, folder.file("missing")}) {
        EXPECT_FALSE(FileUpdateLock::onFolder(path.string()).held()) << path;
    }
    const fs::path toFolder = folder.file("to-folder");
    fs::create_directory_symlink(folder.path(), toFolder);
    EXPECT_TRUE(FileUpdateLock::onFolder(toFolder.string()).held());
    if (::geteuid() == 0) {
        const fs::path others = folder.file("others");
        fs::create_directory(others);
        ASSERT_EQ(::chown(others.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(FileUpdateLock::onFolder(others.string()).held());
    }
}

}  // namespace
}  // namespace vorna::platform
