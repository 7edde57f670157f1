#include "platform/standard_descriptors.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "testing/support/temp_folder.h"

namespace vorna::platform {
namespace {

// What a child started with `closed` shut finds after the call; each failed check sets a bit
// of its exit code: 1 a descriptor still closed, 2 a write that went through, 4 a read that
// did not end at once, 8 a new file that took a standard number, 16 an open one replaced.
// With `root` the child first makes that folder its root, so it has no /dev/null to open.
int afterReserving(const std::vector<int>& closed, const std::string& root = {}) {
    const pid_t child = ::fork();
    if (child == 0) {
        // Only async-signal-safe calls between fork and _exit.
        const int kept = ::dup(STDERR_FILENO);
        for (const int fd : closed) ::close(fd);
        if (!root.empty() && (::chroot(root.c_str()) != 0 || ::chdir("/") != 0)) ::_exit(32);
        reserveStandardDescriptors();
        int failures = 0;
        for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
            if (::fcntl(fd, F_GETFD) == -1) failures |= 1;
        }
        for (const int fd : closed) {
            if (fd != STDIN_FILENO && ::write(fd, "x", 1) != -1) failures |= 2;
            char byte = 0;
            if (fd == STDIN_FILENO && ::read(fd, &byte, 1) != 0) failures |= 4;
        }
        const int fresh = ::dup(kept);  // the lowest free number, /dev/null or not
        if (fresh <= STDERR_FILENO) failures |= 8;
        if (kept >= 0 && ::fcntl(kept, F_GETFD) == -1) failures |= 16;
        ::_exit(failures);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(ReserveStandardDescriptors, TakesTheClosedOnesWithADescriptorThatRefusesWrites) {
    const std::vector<std::vector<int>> cases{{},
                                              {STDOUT_FILENO},
                                              {STDIN_FILENO, STDOUT_FILENO},
                                              {STDERR_FILENO},
                                              {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}};
    for (const std::vector<int>& closed : cases) {
        SCOPED_TRACE(::testing::PrintToString(closed));
        EXPECT_EQ(afterReserving(closed), 0);
    }
}

// Where /dev/null cannot be opened (a confined root without it, no file left in the system),
// the closed ones are still taken: by the reading end of a pipe nobody writes into, which ends
// reads and refuses writes as /dev/null read-only does. Left closed, the next file the program
// opens (its log) would take the output, and the run would end as a success.
TEST(ReserveStandardDescriptors, TakesTheClosedOnesWithoutADevNull) {
    if (::geteuid() != 0) GTEST_SKIP() << "a root without /dev/null needs root to make";
    const vorna::testing::TempFolder emptyRoot("reserve_root");
    const std::vector<std::vector<int>> cases{{STDOUT_FILENO},
                                              {STDIN_FILENO, STDOUT_FILENO},
                                              {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}};
    for (const std::vector<int>& closed : cases) {
        SCOPED_TRACE(::testing::PrintToString(closed));
        EXPECT_EQ(afterReserving(closed, emptyRoot.str()), 0);
    }
}

}  // namespace
}  // namespace vorna::platform
