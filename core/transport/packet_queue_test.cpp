#include "core/transport/packet_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/runtime/event_log.h"
#include "core/runtime/rtos.h"
#include "core/runtime/rtos_clock.h"
#include "testing/support/event_log_capture.h"
#include "testing/support/eventually.h"

namespace {

using namespace std::chrono_literals;

class ChannelPacketQueue : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(quil_rtos_event_create(&notify_, "notify"), QUIL_OK);
        ASSERT_EQ(quil_mgmt_vorna_data_queue_create(&queue_, 4), QUIL_OK);
        queue_.notify_group = notify_;
        queue_.notify_bit = 4;
    }
    void TearDown() override {
        quil_mgmt_vorna_data_queue_destroy(&queue_);
        EXPECT_EQ(quil_rtos_event_delete(notify_), QUIL_OK);
    }

    uint32_t takeNotifyBits() {
        uint32_t actual = 0;
        int32_t rc = quil_rtos_event_get(notify_, 0xFFFFFFFF, QUIL_RTOS_EVENT_OR_CLEAR, &actual,
                                         QUIL_NO_WAIT);
        return rc == QUIL_OK ? actual : 0;
    }

    quil_desc packets_[6] = {};
    quil_rtos_event notify_ = nullptr;
    quil_mgmt_vorna_data_queue queue_{};
};

TEST_F(ChannelPacketQueue, FirstPutIntoEmptyQueueNotifiesAndEveryLowPutIsLogged) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_MGMT_VORNA_DATA);
    EXPECT_EQ(quil_mgmt_vorna_data_queue_put(&queue_, &packets_[0]), QUIL_ERR_POOL_EMPTY);
    EXPECT_EQ(takeNotifyBits(), 4u);
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(quil_mgmt_vorna_data_queue_put(&queue_, &packets_[i]), QUIL_OK);
    }
    EXPECT_EQ(takeNotifyBits(), 0u) << "only the put into the empty queue notifies";
    EXPECT_EQ(quil_mgmt_vorna_data_queue_count(&queue_), 4);
    EXPECT_EQ(quil_mgmt_vorna_data_queue_free_slots(&queue_), 0);
    const auto lines = log.closeAndFind("quil_mgmt_vorna_data_queue_put: queue free");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "quil_mgmt_vorna_data_queue_put: queue free = 3 queue size = 4");
    EXPECT_EQ(lines[3], "quil_mgmt_vorna_data_queue_put: queue free = 0 queue size = 4");
}

// Only a put that leaves fewer than five slots free is logged.
TEST_F(ChannelPacketQueue, PutsAreLoggedOnceFewerThanFiveSlotsAreLeft) {
    quil_mgmt_vorna_data_queue larger{};
    ASSERT_EQ(quil_mgmt_vorna_data_queue_create(&larger, 8), QUIL_OK);
    quil_desc packets[8] = {};
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_MGMT_VORNA_DATA);
    for (quil_desc& packet : packets) (void)quil_mgmt_vorna_data_queue_put(&larger, &packet);
    const auto lines = log.closeAndFind("quil_mgmt_vorna_data_queue_put: queue free");
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "quil_mgmt_vorna_data_queue_put: queue free = 4 queue size = 8");
    quil_mgmt_vorna_data_queue_destroy(&larger);
}

TEST_F(ChannelPacketQueue, PutIntoFullQueueBlocksUntilAGet) {
    for (int i = 0; i < 4; ++i) (void)quil_mgmt_vorna_data_queue_put(&queue_, &packets_[i]);
    std::atomic<bool> done{false};
    std::thread producer([&] {
        EXPECT_EQ(quil_mgmt_vorna_data_queue_put(&queue_, &packets_[4]), QUIL_OK);
        done = true;
    });
    ASSERT_TRUE(quil_rtos_test_wait_for_blocked_waiters(1, 5000));
    EXPECT_FALSE(done.load());
    quil_desc* got = nullptr;
    EXPECT_EQ(quil_mgmt_vorna_data_queue_get(&queue_, &got), QUIL_OK);
    EXPECT_EQ(got, &packets_[0]);
    producer.join();
    EXPECT_TRUE(done.load());
    for (int i = 1; i <= 4; ++i) {
        ASSERT_EQ(quil_mgmt_vorna_data_queue_get(&queue_, &got), QUIL_OK);
        EXPECT_EQ(got, &packets_[i]) << "first in, first out across the ring's wrap";
    }
}

// A sender whose thread is asked to stop while it waits for room gives up with an abort,
// not as a failure of the queue, and queues nothing.
TEST_F(ChannelPacketQueue, ATimedPutEndsWithTheTimeOutOrTheStopOfItsThread) {
    ASSERT_EQ(quil_rtos_init(), QUIL_OK);  // the sender runs as a thread of the layer
    ASSERT_EQ(quil_rtos_open(), QUIL_OK);
    quil_mgmt_vorna_data_queue full{};
    ASSERT_EQ(quil_mgmt_vorna_data_queue_create(&full, 2), QUIL_OK);
    for (int i = 0; i < 2; ++i) (void)quil_mgmt_vorna_data_queue_put(&full, &packets_[i]);
    EXPECT_EQ(quil_mgmt_vorna_data_queue_put_timed(&full, &packets_[2], QUIL_NO_WAIT),
              QUIL_ERR_TIMEOUT);
    struct Sender {
        quil_mgmt_vorna_data_queue* queue;
        quil_desc* packet;
        std::atomic<int32_t> result{QUIL_OK};
    } sender{&full, &packets_[2]};
    quil_rtos_thread thread = nullptr;
    quil_rtos_thread_attr attr{"sender",
                               15,
                               0,
                               [](void* argument) {
                                   auto* s = static_cast<Sender*>(argument);
                                   s->result = quil_mgmt_vorna_data_queue_put_timed(
                                       s->queue, s->packet, QUIL_WAIT_FOREVER);
                               },
                               &sender,
                               0,
                               1};
    ASSERT_EQ(quil_rtos_thread_create(&thread, &attr), QUIL_OK);
    ASSERT_TRUE(quil_rtos_test_wait_for_blocked_waiters(1, 5000));
    ASSERT_EQ(quil_rtos_thread_delete(thread), QUIL_OK);  // asks it to stop and joins it
    EXPECT_EQ(sender.result.load(), QUIL_ERR_ABORT);
    EXPECT_EQ(quil_mgmt_vorna_data_queue_count(&full), 2);
    quil_mgmt_vorna_data_queue_destroy(&full);
    EXPECT_EQ(quil_rtos_exit(), QUIL_OK);
}

TEST_F(ChannelPacketQueue, EmptyGetAndShortPeek) {
    quil_desc* got = &packets_[5];
    EXPECT_EQ(quil_mgmt_vorna_data_queue_get(&queue_, &got), QUIL_ERR_POOL_EMPTY);
    EXPECT_EQ(got, nullptr);
    (void)quil_mgmt_vorna_data_queue_put(&queue_, &packets_[0]);
    quil_desc* peeked[2] = {};
    EXPECT_EQ(quil_mgmt_vorna_data_queue_peek(&queue_, peeked, 2), QUIL_ERR_POOL_EMPTY);
    (void)quil_mgmt_vorna_data_queue_put(&queue_, &packets_[1]);
    EXPECT_EQ(quil_mgmt_vorna_data_queue_peek(&queue_, peeked, 2), QUIL_OK);
    EXPECT_EQ(peeked[0], &packets_[0]);
    EXPECT_EQ(peeked[1], &packets_[1]);
    EXPECT_EQ(quil_mgmt_vorna_data_queue_count(&queue_), 2) << "peek leaves the queue as it was";
}

}  // namespace
