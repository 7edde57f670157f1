// Segments this user did not create privately, or whose bytes do not hold up, are refused with
// a log line: never followed, never waited on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "core/imaging/shared_memory_layout_testing.h"
#include "core/imaging/shared_memory_pool.h"
#include "core/imaging/test_logger.h"
#include "testing/support/child_process.h"

namespace ipc {
namespace {

using vorna::imaging::testing::LogRecord;
using vorna::imaging::testing::makeRecordingLogger;

constexpr uint64_t kSegmentSize = 64 * 1024;
constexpr uid_t kOtherUid = 65534;

std::string uniqueName() {
    static std::atomic<int> counter{0};
    return "vorna_shm_guard_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
}

std::string shmPath(const std::string& name) {
    return "/dev/shm/" + name;
}

// A segment's bytes mapped by the test, to damage them.
class RawSegment {
public:
    explicit RawSegment(const std::string& name) {
        fd_ = ::shm_open(("/" + name).c_str(), O_RDWR, 0);
        EXPECT_GE(fd_, 0) << std::strerror(errno);
        struct stat st {};
        ::fstat(fd_, &st);
        size_ = static_cast<size_t>(st.st_size);
        base_ = static_cast<uint8_t*>(
            ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0));
    }
    ~RawSegment() {
        ::munmap(base_, size_);
        ::close(fd_);
    }
    SegmentHeader& header() { return *reinterpret_cast<SegmentHeader*>(base_); }
    BlockSlot& slot(uint32_t id) {
        return reinterpret_cast<BlockSlot*>(base_ + header().slotTableOffset)[id];
    }

private:
    int fd_ = -1;
    size_t size_ = 0;
    uint8_t* base_ = nullptr;
};

// An object under the name that no pool made: `bytes` of content, private to this user.
void plantObject(const std::string& name, const std::vector<uint8_t>& bytes) {
    const int fd = ::shm_open(("/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::fchmod(fd, 0600), 0);
    size_t written = 0;
    while (written < bytes.size()) {  // a write may take part of the bytes
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        ASSERT_GT(n, 0) << std::strerror(errno);
        written += static_cast<size_t>(n);
    }
    ::close(fd);
}

std::vector<uint8_t> randomBytes(size_t n) {
    std::mt19937 generator(7);
    std::vector<uint8_t> bytes(n);
    for (auto& b : bytes) b = static_cast<uint8_t>(generator());
    return bytes;
}

// Opens the name with a recording logger: the error text and whether `line` was logged.
void expectRefused(const std::string& name, const std::string& line) {
    auto record = std::make_shared<LogRecord>();
    try {
        SharedMemoryReadOnlyPool reader(name, makeRecordingLogger(record));
        ADD_FAILURE() << "segment accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to open shared memory segment: " + line);
    }
    EXPECT_TRUE(record->contains(line)) << line;
}

struct Planted {
    std::string what;
    // Leaves something under the name; a pool that made it is kept alive in `keep`.
    std::function<void(const std::string& name, std::shared_ptr<SharedMemoryPool>& keep)> plant;
    std::string problem;  // the log line after "Shared memory segment <name> "
};

void damageHeader(const std::string& name, std::shared_ptr<SharedMemoryPool>& keep,
                  const std::function<void(SegmentHeader&)>& damage) {
    keep = SharedMemoryPool::create(name, 2, kSegmentSize);
    RawSegment raw(name);
    damage(raw.header());
}

TEST(SharedMemoryGuard, ReaderRefusesSegmentsThatAreNotPrivateOrDoNotHoldUp) {
    const Planted cases[] = {
        {"readable by others",
         [](const std::string& n, auto& keep) {
             keep = SharedMemoryPool::create(n, 2, kSegmentSize);
             ASSERT_EQ(::chmod(shmPath(n).c_str(), 0644), 0);
         },
         "has mode 0644 instead of 0600"},
        {"set-user-id bit",
         [](const std::string& n, auto& keep) {
             keep = SharedMemoryPool::create(n, 2, kSegmentSize);
             ASSERT_EQ(::chmod(shmPath(n).c_str(), 04600), 0);
         },
         "has mode 4600 instead of 0600"},
        {"random bytes", [](const std::string& n, auto&) { plantObject(n, randomBytes(4096)); },
         "refused: segment has a foreign signature"},
        {"shorter than a header",
         [](const std::string& n, auto&) { plantObject(n, randomBytes(10)); },
         "refused: segment smaller than its header"},
        {"empty", [](const std::string& n, auto&) { plantObject(n, {}); },
         "refused: segment smaller than its header"},
        {"not a regular object",
         [](const std::string& n, auto&) { ASSERT_EQ(::mkfifo(shmPath(n).c_str(), 0600), 0); },
         "is not a shared memory object"},
        {"unknown version",
         [](const std::string& n, auto& keep) {
             damageHeader(n, keep, [](SegmentHeader& h) { h.version = 9; });
         },
         "refused: segment has an unknown version"},
        {"header size",
         [](const std::string& n, auto& keep) {
             damageHeader(n, keep, [](SegmentHeader& h) { h.headerSize = 4; });
         },
         "refused: segment header has a wrong size"},
        {"segment size larger than the object",
         [](const std::string& n, auto& keep) {
             damageHeader(n, keep, [](SegmentHeader& h) { h.segmentSize = 1ull << 40; });
         },
         "refused: segment header disagrees with the segment size"},
        {"block count past the end",
         [](const std::string& n, auto& keep) {
             damageHeader(n, keep, [](SegmentHeader& h) { h.blockCount = 0xFFFFFFFF; });
         },
         "refused: segment slot table lies outside the segment"},
        {"slot table offset past the end",
         [](const std::string& n, auto& keep) {
             damageHeader(n, keep, [](SegmentHeader& h) { h.slotTableOffset = ~0ull - 63; });
         },
         "refused: segment slot table lies outside the segment"},
        {"data offset past the end",
         [](const std::string& n, auto& keep) {
             damageHeader(n, keep, [](SegmentHeader& h) { h.dataOffset = kSegmentSize + 64; });
         },
         "refused: segment slot table lies outside the segment"},
        {"block capacity past the end",
         [](const std::string& n, auto& keep) {
             damageHeader(n, keep, [](SegmentHeader& h) { h.blockCapacity = kSegmentSize; });
         },
         "refused: segment blocks lie outside the segment"},
        {"block capacity that wraps",
         [](const std::string& n, auto& keep) {
             damageHeader(n, keep, [](SegmentHeader& h) { h.blockCapacity = 1ull << 63; });
         },
         "refused: segment blocks lie outside the segment"},
        {"symbolic link",
         [](const std::string& n, auto& keep) {
             const std::string target = n + "_target";
             keep = SharedMemoryPool::create(target, 1, kSegmentSize);
             ASSERT_EQ(::symlink(shmPath(target).c_str(), shmPath(n).c_str()), 0);
         },
         "is a symbolic link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = uniqueName();
        std::shared_ptr<SharedMemoryPool> keep;
        c.plant(name, keep);
        expectRefused(name, "Shared memory segment " + name + " " + c.problem);
        ::unlink(shmPath(name).c_str());  // what the test planted itself
    }
}

TEST(SharedMemoryGuard, SegmentsOfAnotherAccountAreRefusedOnBothSides) {
    if (::geteuid() != 0) GTEST_SKIP() << "handing a segment to another account needs root";
    const std::string name = uniqueName();
    plantObject(name, randomBytes(4096));
    ASSERT_EQ(::chown(shmPath(name).c_str(), kOtherUid, kOtherUid), 0);
    const std::string line = "Shared memory segment " + name + " belongs to another account (uid " +
                             std::to_string(kOtherUid) + ")";
    expectRefused(name, line);

    // The creator does not take over, or silently use, what another account planted.
    auto record = std::make_shared<LogRecord>();
    try {
        SharedMemoryPool::create(name, 1, kSegmentSize, makeRecordingLogger(record));
        ADD_FAILURE() << "foreign segment replaced";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to create shared memory segment: " + line);
    }
    EXPECT_TRUE(record->contains(line));
    struct stat st {};
    ASSERT_EQ(::stat(shmPath(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kOtherUid);
    ::unlink(shmPath(name).c_str());
}

// A link planted under the name is not followed by the creator either: the file it points
// to keeps its bytes and is not made a segment.
TEST(SharedMemoryGuard, CreatorRefusesASymbolicLinkAndLeavesItsTarget) {
    const std::string name = uniqueName();
    const std::string target = name + "_target";
    const std::vector<uint8_t> bytes = randomBytes(100);
    plantObject(target, bytes);
    ASSERT_EQ(::symlink(shmPath(target).c_str(), shmPath(name).c_str()), 0);
    const std::string line = "Shared memory segment " + name + " is a symbolic link";
    auto record = std::make_shared<LogRecord>();
    try {
        SharedMemoryPool::create(name, 1, kSegmentSize, makeRecordingLogger(record));
        ADD_FAILURE() << "link followed";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to create shared memory segment: " + line);
    }
    EXPECT_TRUE(record->contains(line));
    struct stat st {};
    ASSERT_EQ(::stat(shmPath(target).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(bytes.size()));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    RawSegment raw(target);
    EXPECT_EQ(std::memcmp(&raw.header(), bytes.data(), bytes.size()), 0);
    ::unlink(shmPath(name).c_str());
    ::unlink(shmPath(target).c_str());
}

TEST(SharedMemoryGuard, OwnLeftoverWithLooseModeIsReplacedByAPrivateSegment) {
    const std::string name = uniqueName();
    plantObject(name, randomBytes(100));
    ASSERT_EQ(::chmod(shmPath(name).c_str(), 0666), 0);
    auto pool = SharedMemoryPool::create(name, 1, kSegmentSize);
    struct stat st {};
    ASSERT_EQ(::stat(shmPath(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, static_cast<off_t>(kSegmentSize));
    EXPECT_NO_THROW(SharedMemoryReadOnlyPool{name});
}

// A pool of two blocks whose block 1 holds three bytes, and a reader's view of that block that
// logs into `record`.
class WrittenBlockRead : public ::testing::Test {
protected:
    void SetUp() override {
        block->write({1, 2, 3});
        view = reader.getBlock(1);
        ASSERT_NE(view, nullptr);
    }

    const std::string name = uniqueName();
    std::shared_ptr<SharedMemoryPool> pool = SharedMemoryPool::create(name, 2, kSegmentSize);
    SharedMemoryPool::LentBlock block = pool->getBlock();  // block 1
    std::shared_ptr<LogRecord> record = std::make_shared<LogRecord>();
    SharedMemoryReadOnlyPool reader{name, makeRecordingLogger(record)};
    std::unique_ptr<ReadOnlySharedMemoryBlock> view;
};

TEST_F(WrittenBlockRead, DamagedBlockReadsAsEmptyWithALogLine) {
    RawSegment raw(name);
    const std::string line = "Shared memory block 1 of segment " + name + " is damaged";

    const std::function<void(BlockSlot&)> damages[] = {
        [](BlockSlot& s) { s.length = ~0ull; },
        [&](BlockSlot& s) { s.length = raw.header().blockCapacity + 1; },
        [](BlockSlot& s) { s.state = 7; },
    };
    for (const auto& damage : damages) {
        const BlockSlot saved = raw.slot(1);
        damage(raw.slot(1));
        std::vector<uint8_t> out;
        // Each of size and read notices the damage and says so.
        const size_t linesBefore = record->size();
        EXPECT_EQ(view->size(), 0u);
        EXPECT_EQ(record->size(), linesBefore + 1);
        EXPECT_EQ(view->read(out, 0), 0u);
        EXPECT_EQ(record->size(), linesBefore + 2);
        EXPECT_TRUE(out.empty());
        EXPECT_THROW(block->write({4}), std::runtime_error);
        raw.slot(1) = saved;
    }
    EXPECT_TRUE(record->contains(line));
    std::vector<uint8_t> out;
    EXPECT_EQ(view->read(out, 0), 3u);  // sound again once the slot is
}

TEST(SharedMemoryGuard, EachBlockHoldsItsShareOfTheSegment) {
    const std::string name = uniqueName();
    auto pool = SharedMemoryPool::create(name, 4, kSegmentSize);
    RawSegment raw(name);
    const uint64_t capacity = raw.header().blockCapacity;
    EXPECT_GE(capacity * 4, kSegmentSize - 4096);
    EXPECT_LE(raw.header().dataOffset + capacity * 4, kSegmentSize);
    auto block = pool->getBlock();
    block->write(std::vector<uint8_t>(capacity - 1, 0xAB));
    block->write({1});
    EXPECT_THROW(block->write({2}), std::bad_alloc);
    EXPECT_EQ(block->size(), capacity);
    // The neighbour's bytes are its own.
    auto next = pool->getBlock();
    next->write({9});
    std::vector<uint8_t> out;
    EXPECT_EQ(next->read(out, 0), 1u);
    EXPECT_EQ(out, std::vector<uint8_t>{9});
}

// ---- a shared-memory device smaller than a segment, in a mount namespace of its own ---------

constexpr const char* kSmallShmDeviceVariable = "VORNA_SHM_SMALL_DEVICE";
constexpr uint64_t kSmallShmDeviceBytes = 1 << 20;

bool onSmallShmDevice() {
    const char* value = std::getenv(kSmallShmDeviceVariable);
    return value != nullptr && std::string(value) == "1";
}

TEST(SharedMemoryGuard, SegmentsBeyondTheDeviceRunInAPrivateMount) {
    if (onSmallShmDevice()) GTEST_SKIP() << "this is the run inside the namespace";
    const std::string self = vorna::testing::thisProgram();
    ASSERT_FALSE(self.empty());
    const vorna::testing::CommandResult run = vorna::testing::runCommand(
        std::string(kSmallShmDeviceVariable) + "=1 unshare -rm sh -c 'mount -t tmpfs -o size=" +
        std::to_string(kSmallShmDeviceBytes) + " none /dev/shm && exec \"$0\" " +
        "--gtest_filter=SharedMemoryOnASmallDevice.*' " + self + " 2>&1");
    if (run.output.find("[==========]") == std::string::npos) {
        GTEST_SKIP() << "no private mount namespace here: " << run.output;
    }
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test."), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("SKIPPED"), std::string::npos) << run.output;
}

// A segment the device cannot hold is refused when it is created: its pages taken only on
// first write, a block filled later would end the process with SIGBUS. One that fits is
// writable to the last byte, also after the refused one gave its pages back.
TEST(SharedMemoryOnASmallDevice, SegmentTheDeviceCannotHoldIsRefusedAtCreation) {
    if (!onSmallShmDevice()) GTEST_SKIP() << "runs inside the namespace only";
    const std::string tooLarge = uniqueName();
    try {
        SharedMemoryPool::create(tooLarge, 1, 4 * kSmallShmDeviceBytes);
        ADD_FAILURE() << "a segment four times the device's size was created";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Failed to create shared memory segment: posix_fallocate: " +
                      std::string(std::strerror(ENOSPC)));
    }
    EXPECT_LT(::shm_open(("/" + tooLarge).c_str(), O_RDONLY, 0), 0);

    const std::string fits = uniqueName();
    auto pool = SharedMemoryPool::create(fits, 2, kSmallShmDeviceBytes / 2);
    const uint64_t capacity = RawSegment(fits).header().blockCapacity;
    SharedMemoryPool::LentBlock blocks[] = {pool->getBlock(), pool->getBlock()};
    for (auto& block : blocks) {
        block->write(std::vector<uint8_t>(capacity, 0x5A));
        EXPECT_EQ(block->size(), capacity);
    }
}

// The writer takes the block back and refills it during every copy a reader makes: the reader
// gives up with nothing read, and says why.
void refillDuringCopy(void* context) {
    auto* writer = static_cast<ReadWriteSharedMemoryBlock*>(context);
    writer->clear();
    writer->write({9});
}

TEST_F(WrittenBlockRead, BlockThatKeepsChangingReadsAsEmptyWithALogLine) {
    std::vector<uint8_t> out;
    setReadCopiedHookForTest(&refillDuringCopy, block.get());
    const uint64_t count = view->read(out, 0);
    setReadCopiedHookForTest(nullptr, nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(record->contains("Shared memory block 1 of segment " + name +
                                 " kept changing while it was read"));
}

}  // namespace
}  // namespace ipc
