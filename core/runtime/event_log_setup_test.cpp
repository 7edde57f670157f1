#include <gtest/gtest.h>

#include <new>
#include <string>

#include "core/runtime/event_log.h"
#include "core/runtime/event_log_test_fixture.h"
#include "testing/support/allocation_failures.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_folder.h"
#include "testing/support/thread_limit.h"

namespace {

class EventLogSetup : public EventLogTest {};

// An opening that runs out of memory at any of its allocations is reported as a failure (a
// result code or std::bad_alloc) and leaves the log closed, with no writer thread: a caller
// who opens the log only when it is closed then tries again, and that opening succeeds. Each
// attempt has a folder of its own: the files earlier ones left would add allocations to the
// clean-up of old logs.
TEST_F(EventLogSetup, EveryAllocationThatFailsLeavesTheLogClosedAndTheRetryOpensIt) {
    if (!vorna::testing::allocationFailuresCanBeMade()) {
        GTEST_SKIP() << "the sanitizer's allocator cannot be made to fail";
    }
    const long threads = vorna::testing::threadsOfThisProcess();
    long failed = 0;
    for (long nth = 1;; ++nth) {
        SCOPED_TRACE("allocation " + std::to_string(nth) + " fails");
        const vorna::testing::TempFolder folder{"event_log_setup"};
        const std::string path = folder.str() + "/";
        quil_event_init_params p = params("failing_setup");
        p.log_folder = path.c_str();
        int32_t result = QUIL_OK;
        bool threw = false;
        vorna::testing::failAllocationNumber(nth);
        try {
            result = quil_event_init(&p);
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        const bool reached = vorna::testing::stopFailingAllocations();
        if (!reached) {
            EXPECT_EQ(result, QUIL_OK);
            EXPECT_TRUE(quil_event_is_initialized());
            quil_event_log_exit();
            break;
        }
        if (threw || result != QUIL_OK) {
            ++failed;
            EXPECT_FALSE(quil_event_is_initialized());
        }
        quil_event_log_exit();
        // A joined writer is still counted until the system has reaped it.
        EXPECT_TRUE(vorna::testing::eventually([&] {
            return vorna::testing::threadsOfThisProcess() == threads;
        })) << vorna::testing::threadsOfThisProcess()
            << " threads, " << threads << " before";
        ASSERT_LT(nth, 1000) << "the opening never got through";
    }
    EXPECT_GT(failed, 0);
}

}  // namespace
