#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "core/imaging/current_user_security_attributes.h"
#include "core/imaging/shared_memory_pool.h"
#include "core/imaging/test_logger.h"
#include "testing/support/descriptor_shortage.h"

namespace ipc {
namespace {

constexpr uint64_t kPoolSegmentSize = 1 << 20;

std::string uniquePoolName() {
    static std::atomic<int> counter{0};
    return "vorna_imaging_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
}

std::vector<uint8_t> bytes(std::initializer_list<uint8_t> list) {
    return {list};
}

TEST(SharedMemoryPool, LendsLastInFirstOut) {
    auto pool = SharedMemoryPool::create(uniquePoolName(), 3, kPoolSegmentSize);
    auto b2 = pool->getBlock();
    auto b1 = pool->getBlock();
    auto b0 = pool->getBlock();
    ASSERT_TRUE(b2 && b1 && b0);
    EXPECT_EQ(b2->id(), 2u);
    EXPECT_EQ(b1->id(), 1u);
    EXPECT_EQ(b0->id(), 0u);
    EXPECT_EQ(pool->getBlock(), nullptr);
    b1->write(bytes({1, 2, 3}));
    b1.reset();
    auto again = pool->getBlock();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->id(), 1u);
    EXPECT_EQ(again->size(), 0u);  // emptied on return
}

TEST(SharedMemoryPool, ReturningNoBlockIsRefused) {
    auto pool = SharedMemoryPool::create(uniquePoolName(), 1, kPoolSegmentSize);
    try {
        pool->returnBlock(nullptr);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Block is null");
    }
    EXPECT_NE(pool->getBlock(), nullptr);  // the pool's own block is still there
}

// A block lent again holds only what its new borrower writes, and reads it from the start:
// the read position of the last borrower stays behind with it.
TEST(SharedMemoryPool, BlockLentAgainReadsFromItsStart) {
    auto pool = SharedMemoryPool::create(uniquePoolName(), 1, kPoolSegmentSize);
    auto first = pool->getBlock();
    first->write(bytes({1, 2, 3, 4, 5, 6, 7}));
    std::vector<uint8_t> out;
    EXPECT_EQ(first->read(out, 0), 7u);
    first.reset();
    auto again = pool->getBlock();
    ASSERT_NE(again, nullptr);
    again->write(bytes({8, 9, 10}));
    std::vector<uint8_t> reread;
    EXPECT_EQ(again->read(reread, 0), 3u);
    EXPECT_EQ(reread, bytes({8, 9, 10}));
}

TEST(SharedMemoryBlock, WritesAppendAndReadsMoveForward) {
    auto pool = SharedMemoryPool::create(uniquePoolName(), 1, kPoolSegmentSize);
    auto block = pool->getBlock();
    block->write(bytes({1, 2, 3}));
    block->write(bytes({4, 5, 6, 7}));
    EXPECT_EQ(block->size(), 7u);
    std::vector<uint8_t> out{9};
    EXPECT_EQ(block->read(out, 0), 7u);
    EXPECT_EQ(out, bytes({9, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(block->read(out, 0), 0u);
}

TEST(SharedMemoryBlock, ReadsInPieces) {
    const std::string name = uniquePoolName();
    auto pool = SharedMemoryPool::create(name, 1, kPoolSegmentSize);
    auto block = pool->getBlock();
    block->write(bytes({1, 2, 3, 4, 5, 6, 7}));
    SharedMemoryReadOnlyPool reader(name);
    auto view = reader.getBlock(0);
    ASSERT_NE(view, nullptr);
    std::vector<uint8_t> out;
    EXPECT_EQ(view->read(out, 5), 5u);
    EXPECT_EQ(view->read(out, 5), 2u);
    EXPECT_EQ(view->read(out, 5), 0u);
    EXPECT_EQ(out, bytes({1, 2, 3, 4, 5, 6, 7}));
    // A new block object starts from the beginning.
    std::vector<uint8_t> again;
    EXPECT_EQ(reader.getBlock(0)->read(again, 0), 7u);
    EXPECT_EQ(reader.getBlock(1), nullptr);
}

// The display reads a block while its writer takes it back and fills it again: every read it
// accepts holds the bytes of one filling only, never the old length over the new bytes.
TEST(SharedMemoryBlock, ReadWhileTheBlockIsRefilledNeverMixesTwoFillings) {
    const std::string name = uniquePoolName();
    auto pool = SharedMemoryPool::create(name, 1, kPoolSegmentSize);
    auto block = pool->getBlock();
    SharedMemoryReadOnlyPool reader(name,
                                    vorna::imaging::testing::makeRecordingLogger(
                                        std::make_shared<vorna::imaging::testing::LogRecord>()));
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (uint8_t filling = 1; !done.load(); ++filling) {
            // Each filling has its own length and its own byte value, written in two parts.
            const std::vector<uint8_t> payload(100 + (filling % 50) * 37, filling);
            const auto half = payload.begin() + static_cast<std::ptrdiff_t>(payload.size() / 2);
            block->clear();
            block->write({payload.begin(), half});
            block->write({half, payload.end()});
        }
    });
    int mixed = 0;
    for (int i = 0; i < 1000000 && mixed == 0; ++i) {
        std::vector<uint8_t> got;
        reader.getBlock(0)->read(got, 0);
        for (uint8_t byte : got) mixed += byte != got.front();
    }
    done = true;
    writer.join();
    EXPECT_EQ(mixed, 0);
}

TEST(SharedMemoryBlock, DuplicateAndMissingBlocks) {
    const std::string name = uniquePoolName();
    auto pool = SharedMemoryPool::create(name, 2, kPoolSegmentSize);
    auto segment = SharedMemorySegment::open(name);
    try {
        ReadWriteSharedMemoryBlock duplicate(*segment, 1);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Shared memory block with ID 1 already exists");
    }
    try {
        ReadWriteSharedMemoryBlock beyond(*segment, 2);  // past the segment's slot table
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Shared memory block with ID 2 has no room in the segment");
    }
    try {
        ReadOnlySharedMemoryBlock missing(*segment, 12);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Shared memory block with ID 12 not found");
    }
    ReadOnlySharedMemoryBlock unchecked(*segment, 12, /*mustExist=*/false);
    std::vector<uint8_t> out;
    EXPECT_EQ(unchecked.size(), 0u);
    EXPECT_EQ(unchecked.read(out, 0), 0u);
}

// A writable block owns its container: it goes with the block, and the number is free for a
// new block, which starts empty.
TEST(SharedMemoryBlock, AWritableBlockTakesItsContainerWithIt) {
    auto segment = SharedMemorySegment::create(uniquePoolName(), kPoolSegmentSize, 2);
    ASSERT_NE(segment, nullptr);
    {
        ReadWriteSharedMemoryBlock block(*segment, 1);
        block.write(bytes({1, 2, 3}));
        EXPECT_TRUE(segment->containerExists(1));
    }
    EXPECT_FALSE(segment->containerExists(1));
    ReadWriteSharedMemoryBlock again(*segment, 1);
    EXPECT_EQ(again.size(), 0u);
}

TEST(SharedMemoryBlock, WriteAfterContainerIsGoneFails) {
    const std::string name = uniquePoolName();
    auto pool = SharedMemoryPool::create(name, 1, kPoolSegmentSize);
    auto block = pool->getBlock();
    auto segment = SharedMemorySegment::open(name);
    segment->destroyContainer(0);
    try {
        block->write(bytes({1}));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Memory not allocated in the data container");
    }
    EXPECT_NO_THROW(block->clear());
}

TEST(SharedMemoryPool, SegmentIsPrivateToTheUser) {
    const std::string name = uniquePoolName();
    auto pool = SharedMemoryPool::create(name, 1, kPoolSegmentSize);
    struct stat st {};
    ASSERT_EQ(::stat(("/dev/shm/" + name).c_str(), &st), 0) << std::strerror(errno);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::getuid());
}

TEST(SharedMemoryPool, LeftoverSegmentIsReplaced) {
    const std::string name = uniquePoolName();
    auto first = SharedMemoryPool::create(name, 1, kPoolSegmentSize);
    auto block = first->getBlock();
    block->write(bytes({1, 2, 3}));
    auto second = SharedMemoryPool::create(name, 2, kPoolSegmentSize);
    SharedMemoryReadOnlyPool reader(name);
    EXPECT_EQ(reader.getBlock(0)->size(), 0u);
    EXPECT_NE(reader.getBlock(1), nullptr);
}

// A pool that goes after another pool took its name over leaves the newer segment in place.
TEST(SharedMemoryPool, OlderPoolLeavesTheNameToTheNewerOne) {
    const std::string name = uniquePoolName();
    auto older = SharedMemoryPool::create(name, 1, kPoolSegmentSize);
    auto newer = SharedMemoryPool::create(name, 2, kPoolSegmentSize);
    auto block = newer->getBlock();
    block->write(bytes({4, 5}));
    older.reset();
    std::unique_ptr<SharedMemoryReadOnlyPool> reader;
    ASSERT_NO_THROW(reader = std::make_unique<SharedMemoryReadOnlyPool>(name));
    auto view = reader->getBlock(block->id());
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->size(), 2u);
    block.reset();
    newer.reset();
    EXPECT_THROW(SharedMemoryReadOnlyPool{name}, std::runtime_error);
}

TEST(SharedMemoryPool, PoolGoesWithItsLastBlockAndRemovesTheSegment) {
    const std::string name = uniquePoolName();
    SharedMemoryPool::LentBlock block(nullptr, {});
    {
        auto pool = SharedMemoryPool::create(name, 1, kPoolSegmentSize);
        block = pool->getBlock();
    }
    block->write(bytes({5}));
    EXPECT_NO_THROW(SharedMemoryReadOnlyPool{name});
    block.reset();
    EXPECT_THROW(SharedMemoryReadOnlyPool{name}, std::runtime_error);
}

// A segment that goes while the process has no descriptor left still takes its name with it:
// a name left behind keeps the segment's memory taken after the process has ended.
TEST(SharedMemoryPool, SegmentGoingWithNoDescriptorLeftStillRemovesItsName) {
    const std::string name = uniquePoolName();
    auto pool = SharedMemoryPool::create(name, 1, kPoolSegmentSize);
    {
        vorna::testing::DescriptorShortage shortage;
        ASSERT_TRUE(shortage.inPlace());
        pool.reset();
    }

    EXPECT_THROW(SharedMemoryReadOnlyPool{name}, std::runtime_error);
    ::shm_unlink(("/" + name).c_str());  // what a failure left behind
}

TEST(SharedMemoryReadOnlyPool, MissingSegmentFails) {
    try {
        SharedMemoryReadOnlyPool reader(uniquePoolName());
        FAIL();
    } catch (const std::runtime_error& e) {
        const std::string text = e.what();
        EXPECT_EQ(text.rfind("Failed to open shared memory segment: ", 0), 0u);
        EXPECT_GT(text.size(), std::strlen("Failed to open shared memory segment: "));
    }
}

TEST(SharedMemorySegmentName, NamesFromSettingsAreChecked) {
    struct Case {
        std::string name;
        bool valid;
    };
    const Case cases[] = {
        {"vorna_collab_1", true},
        {std::string(kMaxSegmentNameLength, 'a'), true},
        {std::string(kMaxSegmentNameLength + 1, 'a'), false},
        {"", false},
        {"../etc/passwd", false},
        {"a/b", false},
        {"a\\b", false},
        {".", false},
        {"..", false},
        {std::string("a\nb"), false},
        {"a\x1f", false},  // the last control character
        {"\x01a", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isValidSegmentName(c.name), c.valid) << c.name;
    // The name is the problem reported, also where the segment could not hold the blocks.
    for (const uint32_t blocks : {1u, 100000u}) {
        try {
            SharedMemoryPool::create("../x", blocks, kPoolSegmentSize);
            FAIL();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(
                e.what(),
                "Failed to create shared memory segment: Invalid shared memory segment name");
        }
    }
    try {
        SharedMemoryReadOnlyPool reader("a/b");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "Failed to open shared memory segment: Invalid shared memory segment name");
    }
}

TEST(SharedMemoryPool, TooManyBlocksForTheSegmentFails) {
    try {
        SharedMemoryPool::create(uniquePoolName(), 100000, 64 * 1024);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Failed to create shared memory blocks: ", 0), 0u);
    }
}

// The collaboration case: another process of the same user opens the segment by name and
// reads a block by number while the writer keeps it lent.
TEST(SharedMemoryPool, SecondProcessReadsABlock) {
    const std::string name = uniquePoolName();
    auto pool = SharedMemoryPool::create(name, 4, kPoolSegmentSize);
    auto b3 = pool->getBlock();
    auto b2 = pool->getBlock();
    std::vector<uint8_t> payload(100000);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
    b2->write(payload);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        int status = 1;
        try {
            SharedMemoryReadOnlyPool reader(name);
            auto block = reader.getBlock(2);
            std::vector<uint8_t> got;
            if (block && block->read(got, 0) == got.size()) {
                size_t off = 0;
                while (off < got.size()) {
                    const ssize_t n = ::write(fds[1], got.data() + off, got.size() - off);
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) break;
                    off += static_cast<size_t>(n);
                }
                status = off == got.size() ? 0 : 2;
            }
        } catch (...) {
            status = 3;
        }
        ::close(fds[1]);
        ::_exit(status);
    }
    ::close(fds[1]);
    std::vector<uint8_t> received;
    uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;  // a handled signal is not the pipe's end
        if (n <= 0) break;
        received.insert(received.end(), buffer, buffer + n);
    }
    ::close(fds[0]);
    int status = 0;
    pid_t ended;
    while ((ended = ::waitpid(child, &status, 0)) < 0 && errno == EINTR) {
    }
    ASSERT_EQ(ended, child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(received, payload);
    // The reader left the segment in place.
    EXPECT_EQ(b2->size(), payload.size());
}

TEST(CurrentUserSecurityAttributes, GrantsTheOwnerOnly) {
    CurrentUserSecurityAttributes attrs(
        vorna::platform::makeFakeCurrentUserSecurity(1234, "HOST", "alice"), kSegmentAccessMask);
    EXPECT_EQ(attrs.permissions().get_permissions(), 0600u);
    EXPECT_EQ(attrs.userSid(), 1234u);
    EXPECT_EQ(attrs.accountName(), "HOST\\alice");
    CurrentUserSecurityAttributes readOnly(
        vorna::platform::makeFakeCurrentUserSecurity(1, "H", "b"), 0x80000000);
    EXPECT_EQ(readOnly.permissions().get_permissions(), 0400u);
    CurrentUserSecurityAttributes unknown(vorna::platform::makeFakeCurrentUserSecurity(1, "H", ""),
                                          kSegmentAccessMask);
    EXPECT_THROW(unknown.accountName(), std::runtime_error);
}

// The owner gets the read and write bits the access mask asks for, and no more than the
// account's private mode allows.
TEST(CurrentUserSecurityAttributes, TheModeIsTheMaskWithinTheAccountsPrivateMode) {
    const struct {
        uint32_t accessMask;
        uint32_t privateMode;
        unsigned mode;
    } cases[] = {
        {0x40000000, 0600, 0200},          // write only
        {0x80000000, 0600, 0400},          // read only
        {0, 0600, 0},                      // neither
        {kSegmentAccessMask, 0400, 0400},  // the account allows reading only
        {kSegmentAccessMask, 0640, 0600},  // others never get a bit
        {kSegmentAccessMask, 0700, 0600},
    };
    for (const auto& c : cases) {
        CurrentUserSecurityAttributes attrs(
            vorna::platform::makeFakeCurrentUserSecurity(7, "H", "u", c.privateMode), c.accessMask);
        EXPECT_EQ(attrs.permissions().get_permissions(), c.mode)
            << std::hex << c.accessMask << " " << std::oct << c.privateMode;
    }
    EXPECT_THROW(CurrentUserSecurityAttributes(nullptr, kSegmentAccessMask), std::invalid_argument);
}

TEST(CurrentUserSecurityAttributes, ProcessWideInstanceIsTheRealAccount) {
    const auto& attrs = currentUserSecurityAttributes();
    EXPECT_EQ(attrs.userSid(), ::getuid());
    EXPECT_NE(attrs.accountName().find('\\'), std::string::npos);
    EXPECT_EQ(attrs.permissions().get_permissions(), 0600u);
}

}  // namespace
}  // namespace ipc
