#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>

#include "core/imaging/shared_memory_pool.h"
#include "core/imaging/test_logger.h"
#include "testing/support/allocation_failures.h"
#include "testing/support/open_descriptors.h"

namespace ipc {
namespace {

constexpr uint64_t kFailingSetupSegmentSize = 1 << 16;
constexpr uint32_t kFailingSetupBlocks = 3;

std::string failingSetupName() {
    static std::atomic<int> counter{0};
    return "vorna_imaging_failing_setup_" + std::to_string(::getpid()) + "_" +
           std::to_string(counter++);
}

// Whether the process still maps the object that had the name: a mapping keeps the
// segment's memory taken on the device after the name is gone.
bool stillMapped(const std::string& name) {
    std::ifstream maps("/proc/self/maps");
    const std::string object = "/dev/shm/" + name + " ";
    for (std::string line; std::getline(maps, line);) {
        if (line.find(object) != std::string::npos) return true;
    }
    return false;
}

bool nameIsTaken(const std::string& name) {
    struct stat st {};
    return ::stat(("/dev/shm/" + name).c_str(), &st) == 0;
}

// A pool's setup that runs out of memory at any of its allocations fails as a whole: no name
// stays in the system's list (it would keep the segment's memory taken after the process
// ended), no descriptor stays open, and the same setup made again then succeeds.
TEST(SharedMemoryPoolSetup, EveryAllocationThatFailsLeavesNothingAndTheRetrySucceeds) {
    if (!vorna::testing::allocationFailuresCanBeMade()) {
        GTEST_SKIP() << "the sanitizer's allocator cannot be made to fail";
    }
    auto record = std::make_shared<vorna::imaging::testing::LogRecord>();
    const int descriptors = vorna::testing::openDescriptorsOfThisProcess();
    long failed = 0;
    for (long nth = 1;; ++nth) {
        SCOPED_TRACE("allocation " + std::to_string(nth) + " fails");
        const std::string name = failingSetupName();
        vorna::imaging::ImagingLoggerPtr logger =
            vorna::imaging::testing::makeRecordingLogger(record);
        std::shared_ptr<SharedMemoryPool> pool;
        bool threw = false;
        vorna::testing::failAllocationNumber(nth);
        try {
            pool = SharedMemoryPool::create(name, kFailingSetupBlocks, kFailingSetupSegmentSize,
                                            std::move(logger));
        } catch (const std::exception&) {
            threw = true;
        }
        const bool reached = vorna::testing::stopFailingAllocations();
        if (!reached) {
            // Every allocation of the setup went through: it is the retry, and it worked.
            ASSERT_FALSE(threw);
            ASSERT_NE(pool, nullptr);
            EXPECT_TRUE(nameIsTaken(name));
            pool.reset();
            EXPECT_FALSE(nameIsTaken(name));
            break;
        }
        ++failed;
        EXPECT_TRUE(threw);
        EXPECT_EQ(pool, nullptr);
        EXPECT_FALSE(nameIsTaken(name));
        EXPECT_FALSE(stillMapped(name));
        EXPECT_EQ(vorna::testing::openDescriptorsOfThisProcess(), descriptors);
        pool.reset();
        ::shm_unlink(("/" + name).c_str());  // what a failure left behind
        ASSERT_LT(nth, 1000) << "the setup never got through";
    }
    EXPECT_GT(failed, 0);
    EXPECT_EQ(vorna::testing::openDescriptorsOfThisProcess(), descriptors);
}

}  // namespace
}  // namespace ipc
