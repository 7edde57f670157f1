#include "testing/support/small_disk.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "testing/support/temp_folder.h"

namespace vorna::testing {
namespace {

// What one write of `bytes` into a new file in `folder` ends with: 0, or the error.
int writeError(const std::filesystem::path& folder, const char* name, size_t bytes) {
    const int fd = ::open((folder / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    const std::string text(bytes, 'x');
    const ssize_t n = ::write(fd, text.data(), text.size());
    const int error = n < 0 ? errno : (static_cast<size_t>(n) == bytes ? 0 : ENOSPC);
    ::close(fd);
    return error;
}

TEST(SmallDisk, FillsUpGivesRoomBackAndTurnsReadOnly) {
    TempFolder folder("small_disk");
    const std::optional<std::string> found = onSmallDisk(folder.path(), 64 * 1024, [&] {
        std::string wrong;
        if (!fillDisk(folder.path())) wrong += "the disk did not fill up; ";
        if (writeError(folder.path(), "full", 1) != ENOSPC) wrong += "a full disk took a byte; ";
        if (!emptyDisk(folder.path())) wrong += "the filler did not go; ";
        if (writeError(folder.path(), "room", 4096) != 0) wrong += "no room came back; ";
        if (!remountDisk(folder.path(), true)) wrong += "no read-only mount; ";
        if (writeError(folder.path(), "ro", 1) != EROFS) wrong += "a read-only disk was written; ";
        if (!remountDisk(folder.path(), false)) wrong += "no writable mount again; ";
        if (writeError(folder.path(), "rw", 1) != 0) wrong += "the disk stayed read-only; ";
        return wrong;
    });
    if (!found) GTEST_SKIP() << "no mount namespace can be made here";
    EXPECT_EQ(*found, "");
    // The child's disk went with it; the folder itself never held its files.
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

TEST(SmallDisk, RoomLeftTakesPartOfAWrite) {
    TempFolder folder("small_disk");
    const std::optional<std::string> found = onSmallDisk(folder.path(), 64 * 1024, [&] {
        if (!fillDiskLeaving(folder.path(), 8192)) return std::string("the disk did not fill up");
        const int fd =
            ::open((folder.path() / "part").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const std::string text(3 * 8192, 'x');
        const ssize_t n = ::write(fd, text.data(), text.size());
        ::close(fd);
        return n == 8192 ? std::string() : "the write took " + std::to_string(n) + " bytes";
    });
    if (!found) GTEST_SKIP() << "no mount namespace can be made here";
    EXPECT_EQ(*found, "");
}

TEST(SmallDisk, AChildThatDiesIsNamed) {
    TempFolder folder("small_disk");
    const std::optional<std::string> found =
        onSmallDisk(folder.path(), 64 * 1024, []() -> std::string { ::_exit(3); });
    if (!found) GTEST_SKIP() << "no mount namespace can be made here";
    EXPECT_NE(found->find("the child ended with status"), std::string::npos) << *found;
}

}  // namespace
}  // namespace vorna::testing
