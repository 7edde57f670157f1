#include "testing/support/descriptor_shortage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

namespace {

int openNull() {
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

TEST(DescriptorShortage, NoDescriptorCanBeOpenedUntilItEnds) {
    vorna::testing::DescriptorShortage shortage;
    ASSERT_TRUE(shortage.inPlace());
    errno = 0;
    EXPECT_EQ(openNull(), -1);
    EXPECT_EQ(errno, EMFILE);
    shortage.end();
    const int fd = openNull();
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
}

TEST(DescriptorShortage, ItsEndGivesTheDescriptorsBack) {
    { vorna::testing::DescriptorShortage shortage; }
    const int fd = openNull();
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
}

}  // namespace
