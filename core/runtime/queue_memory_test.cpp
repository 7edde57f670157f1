// The queues' creation when the heap runs out: a failure is reported (a result code or the
// exception of the allocation) and the blocks the creation made before it are all given back.
// The records a failed allocation of which stops the process (the layer's own handles) are
// left out.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "core/runtime/msg_queue.h"
#include "core/runtime/pkt_queue.h"
#include "core/runtime/quil_result.h"
#include "core/runtime/rtos_queue.h"
#include "testing/support/allocation_failure_control.h"

namespace {

using vorna::testing::CountedAllocations;

struct Creation {
    const char* what;
    std::function<int32_t()> create;  // creates and deletes again when it succeeds
};

// The outcome of one creation with allocation `nth` of the counted kind failing.
struct Attempt {
    bool reached = false;  // the chosen allocation was made (and failed)
    bool failed = false;   // a result code other than 0, or an exception
    long kept = 0;         // blocks kept afterwards
};

Attempt attempt(const Creation& c, long nth, CountedAllocations counted) {
    Attempt a;
    a.kept = vorna::testing::blocksKeptBy([&] {
        vorna::testing::failAllocationNumber(nth, counted);
        try {
            a.failed = c.create() != QUIL_OK;
        } catch (const std::exception&) {
            a.failed = true;
        }
        a.reached = vorna::testing::stopFailingAllocations();
    });
    return a;
}

const Creation kMessageQueue{"message queue", [] {
                                 quil_msg_queue queue = nullptr;
                                 const int32_t rc = quil_msg_queue_create(&queue, "mem", 24, 8);
                                 if (rc == QUIL_OK) (void)quil_msg_queue_delete(queue, 1);
                                 return rc;
                             }};
const Creation kBoundedQueue{"bounded queue", [] {
                                 quil_rtos_queue queue = nullptr;
                                 const int32_t rc = quil_rtos_queue_create(&queue, "mem", 24, 8);
                                 if (rc == QUIL_OK) (void)quil_rtos_queue_delete(queue);
                                 return rc;
                             }};
// Each allocation of the bounded queue (its record, its name, its ring) may fail and is
// reported; the message queue builds on one, and its own record and pool are the layer's
// handles, so its callocs, those of the bounded queue, are failed.
TEST(QueueMemory, AnAllocationThatFailsInAQueueCreationKeepsNoBlock) {
    if (!vorna::testing::allocationFailuresCanBeMade()) {
        GTEST_SKIP() << "the sanitizer's allocator cannot be made to fail";
    }
    const struct {
        Creation creation;
        CountedAllocations counted;
    } cases[] = {
        {kBoundedQueue, CountedAllocations::All},
        {kMessageQueue, CountedAllocations::CallocOnly},
    };
    for (const auto& c : cases) {
        long failures = 0;
        for (long nth = 1;; ++nth) {
            SCOPED_TRACE(std::string(c.creation.what) + ", allocation " + std::to_string(nth) +
                         " fails");
            const Attempt a = attempt(c.creation, nth, c.counted);
            if (!a.reached) {
                EXPECT_FALSE(a.failed);
                EXPECT_EQ(a.kept, 0);
                break;
            }
            ++failures;
            EXPECT_TRUE(a.failed);
            EXPECT_EQ(a.kept, 0);
            ASSERT_LT(nth, 20) << "the creation never got through";
        }
        EXPECT_GT(failures, 0) << c.creation.what;
    }
}

// The packet queue's last allocation is its table of slots, made once the layer's handles are
// there.
TEST(QueueMemory, APacketQueueWhoseSlotTableCannotBeHadKeepsNoBlock) {
    if (!vorna::testing::allocationFailuresCanBeMade()) {
        GTEST_SKIP() << "the sanitizer's allocator cannot be made to fail";
    }
    quil_pkt_queue queue = nullptr;
    const auto create = [&queue] { return quil_pkt_queue_create(&queue, "mem", 8, 64, 16); };
    int32_t rc = QUIL_ERR_FAILURE;
    const long made = vorna::testing::allocationsMadeBy([&] { rc = create(); });
    ASSERT_EQ(rc, QUIL_OK);
    ASSERT_EQ(quil_pkt_queue_delete(queue, 1), QUIL_OK);
    ASSERT_GT(made, 0);

    queue = nullptr;
    const Attempt a = attempt(Creation{"packet queue", create}, made, CountedAllocations::All);
    ASSERT_TRUE(a.reached);
    EXPECT_TRUE(a.failed);
    EXPECT_EQ(a.kept, 0);
    EXPECT_EQ(queue, nullptr) << "a failed creation hands out no queue";
}

}  // namespace
