#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/runtime/event_log_testing.h"
#include "core/runtime/lockless_queue.h"
#include "core/runtime/message_queue.h"
#include "core/runtime/msg_queue.h"
#include "core/runtime/pkt_queue.h"
#include "core/runtime/quil_result.h"
#include "core/runtime/rtos_clock.h"
#include "core/runtime/rtos_queue.h"
#include "testing/support/deadline.h"
#include "testing/support/event_log_capture.h"
#include "testing/support/runtime_test_clock.h"

namespace {

using namespace std::chrono_literals;

class OnTestClock : public ::testing::Test {
protected:
    void SetUp() override { quil_rtos_test_clock_install(nullptr); }
    void TearDown() override { quil_rtos_test_clock_reset(); }
};

// ---- bounded queue ------------------------------------------------------------------

using BoundedQueue = OnTestClock;

TEST_F(BoundedQueue, FrontPutIsTakenFirst) {
    quil_rtos_queue queue;
    ASSERT_EQ(QUIL_OK, quil_rtos_queue_create(&queue, "q", sizeof(char), 3));
    for (char c : {'A', 'B'}) ASSERT_EQ(quil_rtos_queue_put(queue, &c, 1, QUIL_NO_WAIT), QUIL_OK);
    char c = 'C';
    ASSERT_EQ(quil_rtos_queue_front_put(queue, &c, 1, QUIL_NO_WAIT), QUIL_OK);
    std::string order;
    uint32_t size = 0;
    while (quil_rtos_queue_get(queue, &c, 1, QUIL_NO_WAIT, &size) == QUIL_OK) order += c;
    EXPECT_EQ(order, "CAB");
    EXPECT_EQ(size, 1u);
    ASSERT_EQ(QUIL_OK, quil_rtos_queue_delete(queue));
}

TEST_F(BoundedQueue, TriesOnAFullOrEmptyQueueFailAtOnce) {
    quil_rtos_queue queue;
    ASSERT_EQ(QUIL_OK, quil_rtos_queue_create(&queue, "q", sizeof(uint32_t), 2));
    uint32_t value = 0, size = 0;
    EXPECT_EQ(quil_rtos_queue_get(queue, &value, 4, QUIL_NO_WAIT, &size), QUIL_ERR_TIMEOUT);
    for (uint32_t v : {1u, 2u}) ASSERT_EQ(QUIL_OK, quil_rtos_queue_put(queue, &v, 4, QUIL_NO_WAIT));
    EXPECT_EQ(quil_rtos_queue_put(queue, &value, 4, QUIL_NO_WAIT), QUIL_ERR_TIMEOUT);
    EXPECT_EQ(quil_rtos_queue_front_put(queue, &value, 4, QUIL_NO_WAIT), QUIL_ERR_TIMEOUT);
    uint32_t count = 0;
    ASSERT_EQ(QUIL_OK, quil_rtos_queue_num_msgs(queue, &count));
    EXPECT_EQ(count, 2u);
    ASSERT_EQ(QUIL_OK, quil_rtos_queue_flush(queue));
    ASSERT_EQ(QUIL_OK, quil_rtos_queue_num_msgs(queue, &count));
    EXPECT_EQ(count, 0u);
    ASSERT_EQ(QUIL_OK, quil_rtos_queue_delete(queue));
}

TEST_F(BoundedQueue, TimedGetWaitsForAPutOrItsTimeOut) {
    quil_rtos_queue queue;
    ASSERT_EQ(QUIL_OK, quil_rtos_queue_create(&queue, "q", sizeof(uint32_t), 2));
    auto get = [&] {
        uint32_t value = 0, size = 0;
        int32_t rc = quil_rtos_queue_get(queue, &value, 4, 5000, &size);
        return rc == QUIL_OK ? static_cast<int32_t>(value) : rc;
    };
    auto first = std::async(std::launch::async, get);
    ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_waiters(1, 5000));
    uint32_t v = 42;
    ASSERT_EQ(QUIL_OK, quil_rtos_queue_put(queue, &v, 4, QUIL_NO_WAIT));
    EXPECT_EQ(first.get(), 42);

    auto second = std::async(std::launch::async, get);
    ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_waiters(1, 5000));
    quil_rtos_test_clock_advance(5000);
    EXPECT_EQ(second.get(), QUIL_ERR_TIMEOUT);
    ASSERT_EQ(QUIL_OK, quil_rtos_queue_delete(queue));
}

// A put waiting on a full queue takes the room a get makes, or times out.
TEST_F(BoundedQueue, TimedPutWaitsForAGetOrItsTimeOut) {
    quil_rtos_queue queue;
    ASSERT_EQ(QUIL_OK, quil_rtos_queue_create(&queue, "q", sizeof(uint32_t), 2));
    for (uint32_t v : {1u, 2u}) ASSERT_EQ(QUIL_OK, quil_rtos_queue_put(queue, &v, 4, QUIL_NO_WAIT));
    const uint32_t third = 3;
    auto put = [&] { return quil_rtos_queue_put(queue, &third, 4, 5000); };
    auto waiting = std::async(std::launch::async, put);
    ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_waiters(1, 5000));
    uint32_t value = 0, size = 0;
    ASSERT_EQ(QUIL_OK, quil_rtos_queue_get(queue, &value, 4, QUIL_NO_WAIT, &size));
    const bool woken = waiting.wait_for(5s) == std::future_status::ready;
    if (!woken) quil_rtos_test_clock_advance(5000);  // releases the put left waiting
    EXPECT_TRUE(woken);
    EXPECT_EQ(waiting.get(), QUIL_OK);

    auto timing_out = std::async(std::launch::async, put);
    ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_waiters(1, 5000));
    quil_rtos_test_clock_advance(5000);
    EXPECT_EQ(timing_out.get(), QUIL_ERR_TIMEOUT);
    for (uint32_t expected : {2u, 3u}) {
        ASSERT_EQ(QUIL_OK, quil_rtos_queue_get(queue, &value, 4, QUIL_NO_WAIT, &size));
        EXPECT_EQ(value, expected);
    }
    ASSERT_EQ(QUIL_OK, quil_rtos_queue_delete(queue));
}

// A flush wakes a put waiting on the full queue, which then finds room.
TEST_F(BoundedQueue, FlushWakesAWaitingPut) {
    quil_rtos_queue queue;
    ASSERT_EQ(QUIL_OK, quil_rtos_queue_create(&queue, "q", sizeof(uint32_t), 2));
    for (uint32_t v : {1u, 2u}) ASSERT_EQ(QUIL_OK, quil_rtos_queue_put(queue, &v, 4, QUIL_NO_WAIT));
    const uint32_t third = 3;
    auto waiting =
        std::async(std::launch::async, [&] { return quil_rtos_queue_put(queue, &third, 4, 5000); });
    ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_waiters(1, 5000));
    ASSERT_EQ(QUIL_OK, quil_rtos_queue_flush(queue));
    const bool woken = waiting.wait_for(5s) == std::future_status::ready;
    if (!woken) quil_rtos_test_clock_advance(5000);  // releases the put left waiting
    EXPECT_TRUE(woken);
    EXPECT_EQ(waiting.get(), QUIL_OK);
    uint32_t value = 0, size = 0;
    ASSERT_EQ(QUIL_OK, quil_rtos_queue_get(queue, &value, 4, QUIL_NO_WAIT, &size));
    EXPECT_EQ(value, 3u);
    ASSERT_EQ(QUIL_OK, quil_rtos_queue_delete(queue));
}

// The ring of two places is passed round several times, and a flush that leaves the indices
// part-way round starts the next messages from the front.
TEST_F(BoundedQueue, MessagesKeepTheirOrderRoundTheRingAndAfterAFlush) {
    quil_rtos_queue queue;
    ASSERT_EQ(QUIL_OK, quil_rtos_queue_create(&queue, "q", sizeof(uint32_t), 3));
    auto put = [&](uint32_t v) { return quil_rtos_queue_put(queue, &v, 4, QUIL_NO_WAIT); };
    auto take = [&] {
        uint32_t value = 0, size = 0;
        EXPECT_EQ(QUIL_OK, quil_rtos_queue_get(queue, &value, 4, QUIL_NO_WAIT, &size));
        return value;
    };
    ASSERT_EQ(put(1), QUIL_OK);
    for (uint32_t v = 2; v <= 5; ++v) {
        ASSERT_EQ(put(v), QUIL_OK);
        EXPECT_EQ(take(), v - 1);
    }
    // 5 goes, with the write index at 2 and the read index at 1: the flush must reset both.
    ASSERT_EQ(QUIL_OK, quil_rtos_queue_flush(queue));
    ASSERT_EQ(put(7), QUIL_OK);
    ASSERT_EQ(put(8), QUIL_OK);
    EXPECT_EQ(take(), 7u);
    EXPECT_EQ(take(), 8u);
    ASSERT_EQ(QUIL_OK, quil_rtos_queue_delete(queue));
}

// ---- message queue ------------------------------------------------------------------

using MessageQueueC = OnTestClock;

struct Message {
    uint32_t kind;
    char text[12];
};

TEST_F(MessageQueueC, CopiesMessagesInAndOut) {
    quil_msg_queue queue;
    ASSERT_EQ(QUIL_OK, quil_msg_queue_create(&queue, "m", sizeof(Message), 2));
    Message in{7, "hello"};
    ASSERT_EQ(quil_msg_queue_put(queue, &in, 4, QUIL_NO_WAIT),
              QUIL_OK);  // kind only: the rest is zero
    Message front{9, "first"};
    ASSERT_EQ(quil_msg_queue_front_put(queue, &front, sizeof front, QUIL_NO_WAIT), QUIL_OK);
    EXPECT_EQ(quil_msg_queue_put(queue, &in, sizeof in, QUIL_NO_WAIT), QUIL_ERR_TIMEOUT);

    Message out{};
    uint32_t length = 0;
    ASSERT_EQ(quil_msg_queue_get(queue, &out, sizeof out, QUIL_NO_WAIT, &length), QUIL_OK);
    EXPECT_EQ(out.kind, 9u);
    EXPECT_STREQ(out.text, "first");
    ASSERT_EQ(quil_msg_queue_get(queue, &out, sizeof out, QUIL_NO_WAIT, &length), QUIL_OK);
    EXPECT_EQ(out.kind, 7u);
    EXPECT_STREQ(out.text, "");
    EXPECT_EQ(length, sizeof(Message));
    EXPECT_EQ(quil_msg_queue_get(queue, &out, sizeof out, QUIL_NO_WAIT, &length), QUIL_ERR_TIMEOUT);
    EXPECT_EQ(quil_msg_queue_get(queue, nullptr, sizeof out, QUIL_NO_WAIT, &length),
              QUIL_ERR_NULL_PTR);
    ASSERT_EQ(QUIL_OK, quil_msg_queue_put(queue, &in, sizeof in, QUIL_NO_WAIT));
    EXPECT_EQ(quil_msg_queue_get(queue, &out, sizeof out, QUIL_NO_WAIT, nullptr),
              QUIL_ERR_NULL_PTR);
    ASSERT_EQ(QUIL_OK, quil_msg_queue_delete(queue, 1));
}

// A front put takes the whole message size from its source, up to the last byte.
TEST_F(MessageQueueC, FrontPutCopiesTheWholeMessage) {
    quil_msg_queue queue;
    ASSERT_EQ(QUIL_OK, quil_msg_queue_create(&queue, "m", sizeof(Message), 2));
    Message full{0x01020304, {}};
    std::memset(full.text, 'x', sizeof full.text);
    ASSERT_EQ(quil_msg_queue_front_put(queue, &full, 0, QUIL_NO_WAIT), QUIL_OK);
    Message out{};
    uint32_t length = 0;
    ASSERT_EQ(quil_msg_queue_get(queue, &out, sizeof out, QUIL_NO_WAIT, &length), QUIL_OK);
    EXPECT_EQ(std::memcmp(&out, &full, sizeof full), 0);
    ASSERT_EQ(QUIL_OK, quil_msg_queue_delete(queue, 1));
}

TEST_F(MessageQueueC, RefusesAMessageLongerThanItsSize) {
    quil_msg_queue queue;
    ASSERT_EQ(QUIL_OK, quil_msg_queue_create(&queue, "m", 8, 2));
    char big[9] = {};
    EXPECT_EQ(quil_msg_queue_put(queue, big, sizeof big, QUIL_NO_WAIT), QUIL_ERR_INVALID_ARG);
    uint32_t count = 1;
    ASSERT_EQ(QUIL_OK, quil_msg_queue_num_msgs(queue, &count));
    EXPECT_EQ(count, 0u);
    ASSERT_EQ(QUIL_OK, quil_msg_queue_delete(queue, 1));
}

TEST_F(MessageQueueC, FlushReturnsEveryQueuedMessage) {
    quil_msg_queue queue;
    ASSERT_EQ(QUIL_OK, quil_msg_queue_create(&queue, "m", sizeof(Message), 4));
    Message m{1, "x"};
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(QUIL_OK, quil_msg_queue_put(queue, &m, sizeof m, QUIL_NO_WAIT));
    ASSERT_EQ(QUIL_OK, quil_msg_queue_flush(queue));
    uint32_t count = 1;
    ASSERT_EQ(QUIL_OK, quil_msg_queue_num_msgs(queue, &count));
    EXPECT_EQ(count, 0u);
    ASSERT_EQ(QUIL_OK, quil_msg_queue_put(queue, &m, sizeof m, QUIL_NO_WAIT));
    ASSERT_EQ(QUIL_OK, quil_msg_queue_delete(queue, 1));  // frees the one still queued
}

// ---- caller errors ------------------------------------------------------------------

// A put without a queue stops the process through the assertion, which names the put that
// was called: the back and the front put of each queue are told apart.
TEST(QueuePutDeathTest, APutWithoutAQueueStopsNamingItself) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const uint32_t message = 7;
    const struct {
        const char* function;
        int32_t (*put)(const uint32_t* message);
    } cases[] = {
        {"quil_rtos_queue_put",
         [](const uint32_t* m) { return quil_rtos_queue_put(nullptr, m, 4, QUIL_NO_WAIT); }},
        {"quil_rtos_queue_front_put",
         [](const uint32_t* m) { return quil_rtos_queue_front_put(nullptr, m, 4, QUIL_NO_WAIT); }},
        {"quil_msg_queue_put",
         [](const uint32_t* m) { return quil_msg_queue_put(nullptr, m, 4, QUIL_NO_WAIT); }},
        {"quil_msg_queue_front_put",
         [](const uint32_t* m) { return quil_msg_queue_front_put(nullptr, m, 4, QUIL_NO_WAIT); }},
    };
    for (const auto& c : cases) {
        EXPECT_DEATH(
            {
                vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_ASSERT);
                log.echoToStandardError();
                quil_event_log_set_assert_sleep([](uint32_t) {});
                (void)c.put(&message);
            },
            std::string("Assert in function ") + c.function + " at line")
            << c.function;
    }
}

// ---- packet queue -------------------------------------------------------------------

class PacketQueue : public OnTestClock {
protected:
    static constexpr uint32_t kHeader = 4;
    static constexpr uint32_t kMax = 16;
    void SetUp() override {
        OnTestClock::SetUp();
        ASSERT_EQ(QUIL_OK, quil_pkt_queue_create(&queue_, "p", kHeader, kMax, 2));
    }
    void TearDown() override {
        quil_pkt_queue_test_set_woken_hook(nullptr, nullptr);  // a test that left early
        ASSERT_EQ(QUIL_OK, quil_pkt_queue_delete(queue_, 1));
        OnTestClock::TearDown();
    }
    int32_t put(const char* text, uint32_t timeout = QUIL_NO_WAIT) {
        return quil_pkt_queue_put(queue_, text, static_cast<uint32_t>(std::strlen(text)), timeout,
                                  nullptr, nullptr, 0);
    }
    quil_pkt_queue queue_ = nullptr;
};

TEST_F(PacketQueue, CopiesAfterTheHeaderAreaAndCounts) {
    uint32_t count = 0, bytes = 0;
    ASSERT_EQ(quil_pkt_queue_put(queue_, "abc", 3, QUIL_NO_WAIT, &count, &bytes, 0), QUIL_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(bytes, 3u);
    ASSERT_EQ(put("defgh"), QUIL_OK);
    uint32_t space = 9, header = 0;
    ASSERT_EQ(QUIL_OK, quil_pkt_queue_get_info(queue_, &count, &bytes, &space, &header));
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(bytes, 8u);
    EXPECT_EQ(space, 0u);
    EXPECT_EQ(header, kHeader);

    char buffer[kHeader + kMax];
    std::memset(buffer, '#', sizeof buffer);
    uint32_t length = 0;
    ASSERT_EQ(quil_pkt_queue_get(queue_, buffer, sizeof buffer, QUIL_NO_WAIT, &length), QUIL_OK);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(std::string(buffer, kHeader + 3), "####abc");
    ASSERT_EQ(QUIL_OK, quil_pkt_queue_num_bytes(queue_, &bytes));
    EXPECT_EQ(bytes, 5u);  // the packet taken no longer counts
    EXPECT_EQ(quil_pkt_queue_get(queue_, buffer, kHeader + 4, QUIL_NO_WAIT, &length),
              QUIL_ERR_NO_MEMORY);
    EXPECT_EQ(length, 5u);
    ASSERT_EQ(QUIL_OK, quil_pkt_queue_num_pkts(queue_, &count));
    EXPECT_EQ(count, 1u);  // still queued
    ASSERT_EQ(QUIL_OK, quil_pkt_queue_num_space_remaining(queue_, &space));
    EXPECT_EQ(space, 1u);  // of the two places
    // A buffer of exactly the header area and the packet is large enough.
    ASSERT_EQ(quil_pkt_queue_get(queue_, buffer, kHeader + 5, QUIL_NO_WAIT, &length), QUIL_OK);
    EXPECT_EQ(std::string(buffer + kHeader, 5), "defgh");
    ASSERT_EQ(QUIL_OK, quil_pkt_queue_get_info(queue_, &count, &bytes, &space, nullptr));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(space, 2u);
}

// The ring of two slots is passed round several times, from both ends' positions after a
// flush too; packets come out in the order they went in.
TEST_F(PacketQueue, PacketsKeepTheirOrderRoundTheRingAndAfterAFlush) {
    char buffer[kHeader + kMax];
    uint32_t length = 0;
    auto take = [&] {
        EXPECT_EQ(quil_pkt_queue_get(queue_, buffer, sizeof buffer, QUIL_NO_WAIT, &length),
                  QUIL_OK);
        return std::string(buffer + kHeader, length);
    };
    ASSERT_EQ(put("a"), QUIL_OK);
    for (const char* next : {"b", "c", "d", "e"}) {
        ASSERT_EQ(put(next), QUIL_OK);
        EXPECT_EQ(take(), std::string(1, static_cast<char>(next[0] - 1)));
    }
    ASSERT_EQ(QUIL_OK, quil_pkt_queue_flush(queue_));  // "e" goes, with the indices part-way round
    ASSERT_EQ(QUIL_OK, quil_pkt_queue_flush_reset(queue_));
    ASSERT_EQ(put("g"), QUIL_OK);
    ASSERT_EQ(put("h"), QUIL_OK);
    EXPECT_EQ(take(), "g");
    EXPECT_EQ(take(), "h");
}

TEST_F(PacketQueue, RefusesAPacketLongerThanTheMaximumAndStaysUnchanged) {
    char big[kMax + 1] = {};
    EXPECT_EQ(quil_pkt_queue_put(queue_, big, kMax + 1, QUIL_NO_WAIT, nullptr, nullptr, 0),
              QUIL_ERR_NO_MEMORY);
    uint32_t count = 9, bytes = 9;
    ASSERT_EQ(QUIL_OK, quil_pkt_queue_num_pkts(queue_, &count));
    ASSERT_EQ(QUIL_OK, quil_pkt_queue_num_bytes(queue_, &bytes));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(quil_pkt_queue_put(queue_, big, kMax, QUIL_NO_WAIT, nullptr, nullptr, 0), QUIL_OK);
}

TEST_F(PacketQueue, FullQueueTimesOutOrTakesTheFreedSlot) {
    put("a");
    put("b");
    EXPECT_EQ(put("c"), QUIL_ERR_TIMEOUT);
    auto waiting = std::async(std::launch::async, [&] { return put("c", 1000); });
    ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_waiters(1, 5000));
    char buffer[kHeader + kMax];
    uint32_t length = 0;
    ASSERT_EQ(QUIL_OK, quil_pkt_queue_get(queue_, buffer, sizeof buffer, QUIL_NO_WAIT, &length));
    EXPECT_EQ(waiting.get(), QUIL_OK);

    auto timing_out = std::async(std::launch::async, [&] { return put("d", 1000); });
    ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_waiters(1, 5000));
    quil_rtos_test_clock_advance(1000);
    EXPECT_EQ(timing_out.get(), QUIL_ERR_TIMEOUT);
}

// Two producers wait on a full queue; the consumer then takes both packets, which announces
// room only once (when the queue stops being full). The producer that wakes must pass the
// room it leaves on, or the other waits on an empty queue for good.
TEST_F(PacketQueue, EveryProducerWaitingOnAFullQueueGetsTheRoomADrainMakes) {
    ASSERT_EQ(put("a"), QUIL_OK);
    ASSERT_EQ(put("b"), QUIL_OK);
    auto first = std::async(std::launch::async, [&] { return put("c", QUIL_WAIT_FOREVER); });
    auto second = std::async(std::launch::async, [&] { return put("d", QUIL_WAIT_FOREVER); });
    ASSERT_TRUE(quil_rtos_test_wait_for_blocked_waiters(2, 5000));
    char buffer[kHeader + kMax];
    uint32_t length = 0;
    ASSERT_EQ(QUIL_OK, quil_pkt_queue_get(queue_, buffer, sizeof buffer, QUIL_NO_WAIT, &length));
    ASSERT_EQ(QUIL_OK, quil_pkt_queue_get(queue_, buffer, sizeof buffer, QUIL_NO_WAIT, &length));

    const bool both_put = first.wait_for(5s) == std::future_status::ready &&
                          second.wait_for(5s) == std::future_status::ready;
    if (!both_put) {
        ASSERT_EQ(QUIL_OK, quil_pkt_queue_flush(queue_));  // releases the one stuck
    }
    EXPECT_TRUE(both_put);
    EXPECT_EQ(first.get(), QUIL_OK);
    EXPECT_EQ(second.get(), QUIL_OK);
    uint32_t count = 0;
    ASSERT_EQ(QUIL_OK, quil_pkt_queue_num_pkts(queue_, &count));
    EXPECT_EQ(count, 2u);
}

// The mirror case: two consumers wait on an empty queue and two packets arrive, which
// announces data only once (when the queue stops being empty).
TEST_F(PacketQueue, EveryConsumerWaitingOnAnEmptyQueueGetsThePacketsThatArrive) {
    auto take = [&] {
        char buffer[kHeader + kMax];
        uint32_t length = 0;
        return quil_pkt_queue_get(queue_, buffer, sizeof buffer, QUIL_WAIT_FOREVER, &length);
    };
    auto first = std::async(std::launch::async, take);
    auto second = std::async(std::launch::async, take);
    ASSERT_TRUE(quil_rtos_test_wait_for_blocked_waiters(2, 5000));
    ASSERT_EQ(put("a"), QUIL_OK);
    ASSERT_EQ(put("b"), QUIL_OK);

    const bool both_taken = first.wait_for(5s) == std::future_status::ready &&
                            second.wait_for(5s) == std::future_status::ready;
    if (!both_taken) {
        ASSERT_EQ(QUIL_OK, quil_pkt_queue_flush(queue_));  // releases the one stuck
    }
    EXPECT_TRUE(both_taken);
    EXPECT_EQ(first.get(), QUIL_OK);
    EXPECT_EQ(second.get(), QUIL_OK);
    uint32_t count = 9;
    ASSERT_EQ(QUIL_OK, quil_pkt_queue_num_pkts(queue_, &count));
    EXPECT_EQ(count, 0u);
}

// A put or get with the longest time-out (one less than forever) that a producer or consumer
// beats to the slot it was woken for waits only for the rest of its time-out. When it looks
// at the clock again only 2^32 ms or more after the call (here the overtaker also moves the
// clock past the time-out unannounced, as a waiter that runs late would find it), nothing is
// left and it times out. Measured in 32 bits that elapsed time wraps to a few milliseconds
// and the wait would start over for another 49.7 days.
struct Overtaker {
    quil_pkt_queue queue;
    bool takes;  // a consumer that takes the announced packet, else a producer filling the room
    uint32_t late_ms;  // how far past the time-out the woken waiter looks at the clock
    int32_t rc = QUIL_ERR_FAILURE;
    static void overtake(void* context) {
        auto* self = static_cast<Overtaker*>(context);
        char buffer[64];  // more than the header area and the longest packet
        uint32_t length = 0;
        self->rc =
            self->takes
                ? quil_pkt_queue_get(self->queue, buffer, sizeof buffer, QUIL_NO_WAIT, &length)
                : quil_pkt_queue_put(self->queue, "z", 1, QUIL_NO_WAIT, nullptr, nullptr, 0);
        quil_rtos_test_clock_advance_unannounced(1 + self->late_ms);
        quil_pkt_queue_test_set_woken_hook(nullptr, nullptr);
    }
};

TEST_F(PacketQueue, LongestWaitsOvertakenPastTwoToThe32TimeOut) {
    struct Case {
        const char* name;
        bool get;  // a get on an empty queue, else a put on a full one
        uint32_t tick_start_ms;
        uint32_t late_ms;
    };
    const Case cases[] = {
        {"get, 2 ms late", true, 1000000, 2},
        {"get begun just before the tick wraps, 1 s late", true, 0xFFFFFFFFu - 50, 1000},
        {"put, 2 ms late", false, 1000000, 2},
        {"put begun just before the tick wraps, 1 s late", false, 0xFFFFFFFFu - 50, 1000},
    };
    constexpr uint32_t kLongest = QUIL_WAIT_FOREVER - 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vorna::testing::installTestClockAt(c.tick_start_ms);
        ASSERT_EQ(QUIL_OK, quil_pkt_queue_flush(queue_));
        ASSERT_EQ(QUIL_OK, quil_pkt_queue_flush_reset(queue_));
        if (!c.get) {
            ASSERT_EQ(put("a"), QUIL_OK);
            ASSERT_EQ(put("b"), QUIL_OK);
        }
        auto waiting = std::async(std::launch::async, [&] {
            char buffer[kHeader + kMax];
            uint32_t length = 0;
            return c.get ? quil_pkt_queue_get(queue_, buffer, sizeof buffer, kLongest, &length)
                         : put("c", kLongest);
        });
        ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_wait_with(kLongest, 5000));
        quil_rtos_test_clock_advance(kLongest - 1);
        ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_wait_with(1, 5000));
        Overtaker overtaker{queue_, c.get, c.late_ms};
        quil_pkt_queue_test_set_woken_hook(&Overtaker::overtake, &overtaker);
        if (c.get) {
            ASSERT_EQ(put("x"), QUIL_OK);  // announces data, which the overtaker takes
        } else {
            char buffer[kHeader + kMax];
            uint32_t length = 0;
            ASSERT_EQ(QUIL_OK,  // announces room, which the overtaker fills
                      quil_pkt_queue_get(queue_, buffer, sizeof buffer, QUIL_NO_WAIT, &length));
        }
        const bool ended = waiting.wait_for(10s) == std::future_status::ready;
        if (!ended) {
            ASSERT_EQ(QUIL_OK, quil_pkt_queue_flush(queue_));  // releases the one stuck
        }
        EXPECT_TRUE(ended);
        EXPECT_EQ(waiting.get(), QUIL_ERR_TIMEOUT);
        EXPECT_EQ(overtaker.rc, QUIL_OK);
        quil_pkt_queue_test_set_woken_hook(nullptr, nullptr);
    }
}

TEST_F(PacketQueue, FlushReleasesAWaitingGetUntilReset) {
    auto waiting = std::async(std::launch::async, [&] {
        char buffer[kHeader + kMax];
        uint32_t length = 0;
        return quil_pkt_queue_get(queue_, buffer, sizeof buffer, QUIL_WAIT_FOREVER, &length);
    });
    ASSERT_TRUE(quil_rtos_test_wait_for_blocked_waiters(1, 5000));  // the get waits
    ASSERT_EQ(QUIL_OK, quil_pkt_queue_flush(queue_));
    EXPECT_EQ(waiting.get(), QUIL_ERR_ABORT);

    ASSERT_EQ(QUIL_OK, quil_pkt_queue_flush_reset(queue_));
    auto next = std::async(std::launch::async, [&] {
        char buffer[kHeader + kMax];
        uint32_t length = 0;
        return quil_pkt_queue_get(queue_, buffer, sizeof buffer, 2000, &length);
    });
    ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_waiters(1, 5000));
    EXPECT_EQ(next.wait_for(20ms), std::future_status::timeout);  // waits for data again
    put("x");
    EXPECT_EQ(next.get(), QUIL_OK);
}

// A flush nobody waited through still ends the next wait on each side, at once and with
// the flush's answer rather than a time-out, until it is reset.
TEST_F(PacketQueue, FlushBeforeAWaitAbortsItUntilReset) {
    ASSERT_EQ(QUIL_OK, quil_pkt_queue_flush(queue_));
    char buffer[kHeader + kMax];
    uint32_t length = 0;
    EXPECT_EQ(quil_pkt_queue_get(queue_, buffer, sizeof buffer, 1000, &length), QUIL_ERR_ABORT);
    put("a");
    put("b");
    EXPECT_EQ(put("c", 1000), QUIL_ERR_ABORT);

    ASSERT_EQ(QUIL_OK, quil_pkt_queue_flush(queue_));
    ASSERT_EQ(QUIL_OK, quil_pkt_queue_flush_reset(queue_));
    put("a");
    put("b");
    auto waiting = std::async(std::launch::async, [&] { return put("c", 1000); });
    ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_waiters(1, 5000));  // waits for room again
    quil_rtos_test_clock_advance(1000);
    EXPECT_EQ(waiting.get(), QUIL_ERR_TIMEOUT);
}

TEST_F(PacketQueue, FlushDuringANoCopyReadReleasesNothingTwice) {
    put("lent");
    put("other");
    void* block = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(quil_pkt_queue_get_no_copy(queue_, QUIL_NO_WAIT, &block, &length), QUIL_OK);
    EXPECT_EQ(length, 4u);
    ASSERT_EQ(QUIL_OK, quil_pkt_queue_flush(queue_));
    // The reader still owns its block until it says it is done.
    EXPECT_EQ(std::memcmp(static_cast<char*>(block) + kHeader, "lent", 4), 0);
    ASSERT_EQ(QUIL_OK, quil_pkt_queue_flush_reset(queue_));
    put("new");
    uint32_t count = 0;
    EXPECT_EQ(quil_pkt_queue_get_no_copy_done(queue_, &count), QUIL_OK);
    EXPECT_EQ(count, 1u);  // the new packet is untouched
    char buffer[kHeader + kMax];
    ASSERT_EQ(quil_pkt_queue_get(queue_, buffer, sizeof buffer, QUIL_NO_WAIT, &length), QUIL_OK);
    EXPECT_EQ(std::string(buffer + kHeader, length), "new");
}

// The reader that was lent a packet across a flush takes that flush's answer for the get side
// when it says it is done: the next get waits for data instead of aborting.
TEST_F(PacketQueue, NoCopyDoneAfterAFlushConsumesTheFlushForTheReader) {
    put("lent");
    void* block = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(quil_pkt_queue_get_no_copy(queue_, QUIL_NO_WAIT, &block, &length), QUIL_OK);
    ASSERT_EQ(QUIL_OK, quil_pkt_queue_flush(queue_));
    uint32_t count = 9;
    ASSERT_EQ(quil_pkt_queue_get_no_copy_done(queue_, &count), QUIL_OK);
    EXPECT_EQ(count, 0u);

    auto next = std::async(std::launch::async, [&] {
        char buffer[kHeader + kMax];
        uint32_t got = 0;
        return quil_pkt_queue_get(queue_, buffer, sizeof buffer, 1000, &got);
    });
    ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_waiters(1, 5000));
    quil_rtos_test_clock_advance(1000);
    EXPECT_EQ(next.get(), QUIL_ERR_TIMEOUT);
}

TEST_F(PacketQueue, NoCopyDoneReleasesTheLentPacket) {
    put("one");
    void* block = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(quil_pkt_queue_get_no_copy(queue_, QUIL_NO_WAIT, &block, &length), QUIL_OK);
    uint32_t count = 9;
    ASSERT_EQ(QUIL_OK, quil_pkt_queue_num_pkts(queue_, &count));
    EXPECT_EQ(count, 1u);
    ASSERT_EQ(QUIL_OK, quil_pkt_queue_get_no_copy_done(queue_, &count));
    EXPECT_EQ(count, 0u);
}

TEST_F(PacketQueue, PauseHoldsOtherOperationsUntilResume) {
    uint32_t count = 9;
    ASSERT_EQ(quil_pkt_queue_put(queue_, "k", 1, QUIL_NO_WAIT, &count, nullptr, 1),
              QUIL_OK);  // stays locked
    auto blocked = std::async(std::launch::async, [&] { return put("z"); });
    EXPECT_EQ(blocked.wait_for(30ms), std::future_status::timeout);
    ASSERT_EQ(QUIL_OK, quil_pkt_queue_resume(queue_));
    EXPECT_EQ(blocked.get(), QUIL_OK);

    ASSERT_EQ(QUIL_OK, quil_pkt_queue_pause(queue_, &count));
    EXPECT_EQ(count, 2u);
    ASSERT_EQ(QUIL_OK, quil_pkt_queue_resume(queue_));
}

// ---- lock-free queue ----------------------------------------------------------------

TEST(LocklessQueue, DepthFourTakesFourAndRefusesTheFifth) {
    quil_lockless_queue_attr attr{4, sizeof(uint64_t)};
    quil_lockless_queue queue;
    ASSERT_EQ(quil_lockless_queue_create(&attr, &queue), QUIL_OK);
    EXPECT_TRUE(quil_lockless_queue_is_empty(queue));
    for (uint64_t v = 1; v <= 4; ++v) EXPECT_EQ(quil_lockless_queue_put(queue, &v), QUIL_OK);
    uint64_t fifth = 5;
    EXPECT_EQ(quil_lockless_queue_put(queue, &fifth), QUIL_ERR_NO_ROOM);
    EXPECT_EQ(quil_lockless_queue_get_size(queue), 4u);
    for (uint64_t v = 1; v <= 4; ++v) {
        uint64_t out = 0;
        EXPECT_EQ(quil_lockless_queue_get(queue, &out), QUIL_OK);
        EXPECT_EQ(out, v);
    }
    uint64_t out = 0xFFFF;
    EXPECT_EQ(quil_lockless_queue_get(queue, &out), QUIL_ERR_POOL_EMPTY);
    EXPECT_EQ(out, 0u);
    EXPECT_TRUE(quil_lockless_queue_is_empty(queue));
    // Round and round: the slots are reused.
    for (uint64_t v = 0; v < 100; ++v) {
        ASSERT_EQ(quil_lockless_queue_put(queue, &v), QUIL_OK);
        ASSERT_EQ(quil_lockless_queue_get(queue, &out), QUIL_OK);
        ASSERT_EQ(out, v);
    }
    quil_lockless_queue_delete(queue);
}

// Entries of a size that is no multiple of eight keep to their own slots.
TEST(LocklessQueue, OddSizedEntriesKeepTheirBytes) {
    struct Entry {
        uint8_t bytes[13];
    };
    quil_lockless_queue_attr attr{3, sizeof(Entry)};
    quil_lockless_queue queue;
    ASSERT_EQ(quil_lockless_queue_create(&attr, &queue), QUIL_OK);
    // Slots that overlapped would spoil each other's turn and leave a put or get spinning.
    vorna::testing::returnsWithin(std::chrono::seconds(10), "odd-sized entries", [&] {
        for (uint8_t v = 1; v <= 3; ++v) {
            Entry in;
            std::memset(in.bytes, v, sizeof in.bytes);
            EXPECT_EQ(quil_lockless_queue_put(queue, &in), QUIL_OK);
        }
        for (uint8_t v = 1; v <= 3; ++v) {
            Entry out{}, expected;
            std::memset(expected.bytes, v, sizeof expected.bytes);
            EXPECT_EQ(quil_lockless_queue_get(queue, &out), QUIL_OK);
            EXPECT_EQ(std::memcmp(out.bytes, expected.bytes, sizeof out.bytes), 0) << int{v};
        }
    });
    quil_lockless_queue_delete(queue);
}

// With a single slot the entry just put and the slot's next free turn must not look alike:
// a put on the full queue is refused and the entry stays to be taken.
TEST(LocklessQueue, DepthOneRefusesASecondPutAndKeepsTheFirst) {
    quil_lockless_queue_attr attr{1, sizeof(uint64_t)};
    quil_lockless_queue queue;
    ASSERT_EQ(quil_lockless_queue_create(&attr, &queue), QUIL_OK);
    for (uint64_t round = 0; round < 3; ++round) {
        const uint64_t first = 10 + round, second = 20 + round;
        ASSERT_EQ(quil_lockless_queue_put(queue, &first), QUIL_OK);
        ASSERT_EQ(quil_lockless_queue_put(queue, &second), QUIL_ERR_NO_ROOM);
        EXPECT_EQ(quil_lockless_queue_get_size(queue), 1u);
        EXPECT_FALSE(quil_lockless_queue_is_empty(queue));
        uint64_t out = 0;
        ASSERT_EQ(quil_lockless_queue_get(queue, &out), QUIL_OK);
        EXPECT_EQ(out, first);
        EXPECT_EQ(quil_lockless_queue_get(queue, &out), QUIL_ERR_POOL_EMPTY);
    }
    quil_lockless_queue_delete(queue);
}

// Every value put by four producers is taken exactly once by four consumers. Run under
// ThreadSanitizer too (see core/runtime/README.md).
TEST(LocklessQueue, ManyProducersAndConsumersLoseAndDuplicateNothing) {
    constexpr uint32_t kPerProducer = 20000;
    constexpr int kThreads = 4;
    quil_lockless_queue_attr attr{8, sizeof(uint64_t)};
    quil_lockless_queue queue;
    ASSERT_EQ(QUIL_OK, quil_lockless_queue_create(&attr, &queue));
    std::vector<std::atomic<uint8_t>> seen(kThreads * kPerProducer);
    std::atomic<uint32_t> taken{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < kThreads; ++p) {
        threads.emplace_back([&, p] {
            for (uint32_t i = 0; i < kPerProducer; ++i) {
                uint64_t value = static_cast<uint64_t>(p) * kPerProducer + i;
                while (quil_lockless_queue_put(queue, &value) != QUIL_OK) std::this_thread::yield();
            }
        });
        threads.emplace_back([&] {
            while (taken.load() < kThreads * kPerProducer) {
                uint64_t value = 0;
                if (quil_lockless_queue_get(queue, &value) == QUIL_OK) {
                    seen[value].fetch_add(1);
                    taken.fetch_add(1);
                } else {
                    std::this_thread::yield();
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << i;
    EXPECT_TRUE(quil_lockless_queue_is_empty(queue));
    quil_lockless_queue_delete(queue);
}

// Entries of two words, the second derived from the first, through a ring of depth three that
// wraps all the time: every entry is taken once and whole (never half of one put and half of
// another, nor read before its put wrote it), and each consumer takes the entries of any one
// producer in the order they were put, as positions are claimed in order on both sides. Run
// under ThreadSanitizer too.
TEST(LocklessQueue, EachConsumerTakesAProducersEntriesWholeAndInTheirOrder) {
    struct Entry {
        uint64_t value;
        uint64_t check;
    };
    constexpr uint64_t kCheck = 0x9E3779B97F4A7C15u;
    constexpr uint32_t kPerProducer = 20000;
    constexpr int kProducers = 3, kConsumers = 3;
    quil_lockless_queue_attr attr{3, sizeof(Entry)};
    quil_lockless_queue queue;
    ASSERT_EQ(QUIL_OK, quil_lockless_queue_create(&attr, &queue));
    std::vector<std::atomic<uint8_t>> seen(kProducers * kPerProducer);
    std::atomic<uint32_t> taken{0}, torn{0}, out_of_order{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
        threads.emplace_back([&, p] {
            for (uint32_t i = 0; i < kPerProducer; ++i) {
                const uint64_t value = static_cast<uint64_t>(p) * kPerProducer + i;
                const Entry entry{value, value ^ kCheck};
                while (quil_lockless_queue_put(queue, &entry) != QUIL_OK) std::this_thread::yield();
            }
        });
    }
    for (int c = 0; c < kConsumers; ++c) {
        threads.emplace_back([&] {
            std::vector<int64_t> last(kProducers, -1);  // index of the last entry taken
            while (taken.load() < kProducers * kPerProducer) {
                Entry entry{};
                if (quil_lockless_queue_get(queue, &entry) != QUIL_OK) {
                    std::this_thread::yield();
                    continue;
                }
                taken.fetch_add(1);
                if (entry.check != (entry.value ^ kCheck) || entry.value >= seen.size()) {
                    torn.fetch_add(1);
                    continue;
                }
                seen[entry.value].fetch_add(1);
                const auto producer = static_cast<size_t>(entry.value / kPerProducer);
                const auto index = static_cast<int64_t>(entry.value % kPerProducer);
                if (index <= last[producer]) out_of_order.fetch_add(1);
                last[producer] = index;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(torn.load(), 0u);
    EXPECT_EQ(out_of_order.load(), 0u);
    for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << i;
    EXPECT_TRUE(quil_lockless_queue_is_empty(queue));
    quil_lockless_queue_delete(queue);
}

// Each of four threads takes one entry and puts it back, round after round, on a ring of
// depth eight holding eight entries in all: when a thread puts, its own entry is out of
// the ring, so the ring can never be full and every put must succeed at the first try.
// A put that stalls while the readers overtake its position must not take that for a
// full ring.
TEST(LocklessQueue, PutOnARingThatCannotFillAlwaysSucceeds) {
    constexpr int kThreads = 4;
    constexpr uint32_t kDepth = 8;
    constexpr uint32_t kRounds = 500000;
    quil_lockless_queue_attr attr{kDepth, sizeof(uint64_t)};
    quil_lockless_queue queue;
    ASSERT_EQ(quil_lockless_queue_create(&attr, &queue), QUIL_OK);
    for (uint64_t v = 0; v < kDepth; ++v) ASSERT_EQ(quil_lockless_queue_put(queue, &v), QUIL_OK);
    std::atomic<uint32_t> refused_puts{0};
    std::atomic<uint32_t> empty_gets{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (uint32_t round = 0; round < kRounds; ++round) {
                uint64_t value = 0;
                if (quil_lockless_queue_get(queue, &value) != QUIL_OK) {
                    empty_gets.fetch_add(1);
                    return;
                }
                if (quil_lockless_queue_put(queue, &value) != QUIL_OK) {
                    refused_puts.fetch_add(1);
                    return;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(refused_puts.load(), 0u);
    EXPECT_EQ(empty_gets.load(), 0u);
    EXPECT_EQ(quil_lockless_queue_get_size(queue), kDepth);
    quil_lockless_queue_delete(queue);
}

// A put finds the ring full and stalls there while other threads empty it, put one entry
// and take that too, so the readers are past the position the stalled put read: it must
// take the room there is, not report the ring full.
struct OvertakingReaders {
    quil_lockless_queue queue;
    bool done = false;

    static void overtake(void* context) {
        auto* self = static_cast<OvertakingReaders*>(context);
        if (self->done) return;
        self->done = true;
        uint64_t value = 0;
        while (quil_lockless_queue_get(self->queue, &value) == QUIL_OK) {
        }
        value = 100;
        EXPECT_EQ(quil_lockless_queue_put(self->queue, &value), QUIL_OK);
        EXPECT_EQ(quil_lockless_queue_get(self->queue, &value), QUIL_OK);
    }
};

TEST(LocklessQueue, PutOvertakenByReadersWhileStalledTakesTheRoomThereIs) {
    quil_lockless_queue_attr attr{4, sizeof(uint64_t)};
    OvertakingReaders readers{};
    ASSERT_EQ(quil_lockless_queue_create(&attr, &readers.queue), QUIL_OK);
    for (uint64_t v = 0; v < 4; ++v) {
        ASSERT_EQ(quil_lockless_queue_put(readers.queue, &v), QUIL_OK);
    }
    quil_lockless_queue_test_set_put_stall_hook(OvertakingReaders::overtake, &readers);
    uint64_t stalled = 7;
    EXPECT_EQ(quil_lockless_queue_put(readers.queue, &stalled), QUIL_OK);
    quil_lockless_queue_test_set_put_stall_hook(nullptr, nullptr);
    EXPECT_TRUE(readers.done);
    EXPECT_EQ(quil_lockless_queue_get_size(readers.queue), 1u);
    uint64_t out = 0;
    EXPECT_EQ(quil_lockless_queue_get(readers.queue, &out), QUIL_OK);
    EXPECT_EQ(out, 7u);
    quil_lockless_queue_delete(readers.queue);
}

// A put holds its claimed position before writing the entry; a later put publishes the next
// position meanwhile. A get of the first position waits for that entry: it neither reports
// the queue empty nor passes on to the later entry or the unwritten slot, and the entries
// come out in the order their puts claimed positions.
class HalfFinishedPut {
public:
    // Holds the first put that reaches its claim until released; later ones pass.
    static void claimed(void* context) {
        auto* self = static_cast<HalfFinishedPut*>(context);
        std::unique_lock lock(self->mutex_);
        if (self->held_) return;
        self->held_ = true;
        self->changed_.notify_all();
        self->changed_.wait(lock, [self] { return self->released_; });
    }
    static void getWaits(void* context) {
        auto* self = static_cast<HalfFinishedPut*>(context);
        std::lock_guard lock(self->mutex_);
        self->get_waited_ = true;
        self->changed_.notify_all();
    }
    void getEnded() {
        std::lock_guard lock(mutex_);
        get_ended_ = true;
        changed_.notify_all();
    }
    bool waitHeld() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [this] { return held_; });
    }
    // True when the get waited on the held put; false when it ended without waiting.
    bool waitGetWaits() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 10s, [this] { return get_waited_ || get_ended_; });
        return get_waited_;
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool released_ = false;
    bool get_waited_ = false;
    bool get_ended_ = false;
};

TEST(LocklessQueue, AGetWaitsForAHalfFinishedPutOfItsPosition) {
    quil_lockless_queue_attr attr{4, sizeof(uint64_t)};
    quil_lockless_queue queue;
    ASSERT_EQ(quil_lockless_queue_create(&attr, &queue), QUIL_OK);
    HalfFinishedPut puts;
    quil_lockless_queue_test_set_put_claimed_hook(&HalfFinishedPut::claimed, &puts);
    quil_lockless_queue_test_set_get_waits_hook(&HalfFinishedPut::getWaits, &puts);
    auto first = std::async(std::launch::async, [&] {
        const uint64_t value = 11;
        return quil_lockless_queue_put(queue, &value);
    });
    ASSERT_TRUE(puts.waitHeld()) << "the first put claimed position 0";
    const uint64_t second = 22;
    EXPECT_EQ(quil_lockless_queue_put(queue, &second), QUIL_OK);  // position 1, published
    auto got = std::async(std::launch::async, [&] {
        uint64_t value = 0;
        const int32_t rc = quil_lockless_queue_get(queue, &value);
        puts.getEnded();
        return std::pair<int32_t, uint64_t>{rc, value};
    });
    EXPECT_TRUE(puts.waitGetWaits()) << "the get waits for the entry of position 0";
    puts.release();
    EXPECT_EQ(first.get(), QUIL_OK);
    EXPECT_EQ(got.get(), (std::pair<int32_t, uint64_t>{QUIL_OK, 11}));
    quil_lockless_queue_test_set_put_claimed_hook(nullptr, nullptr);
    quil_lockless_queue_test_set_get_waits_hook(nullptr, nullptr);
    uint64_t out = 0;
    EXPECT_EQ(quil_lockless_queue_get(queue, &out), QUIL_OK);
    EXPECT_EQ(out, 22u);
    EXPECT_TRUE(quil_lockless_queue_is_empty(queue));
    quil_lockless_queue_delete(queue);
}

// ---- vorna::MessageQueue ------------------------------------------------------------

struct Note : vorna::IMessage {
    explicit Note(int v, std::atomic<int>* destroyed = nullptr) : value(v), destroyed(destroyed) {}
    ~Note() override {
        if (destroyed) destroyed->fetch_add(1);
    }
    int value;
    std::atomic<int>* destroyed;
};

TEST(VornaMessageQueue, TakeBlocksUntilAPostArrives) {
    vorna::MessageQueue queue;
    auto taken =
        std::async(std::launch::async, [&] { return static_cast<Note*>(queue.take().release()); });
    EXPECT_EQ(taken.wait_for(30ms), std::future_status::timeout);
    queue.post(std::make_unique<Note>(5));
    std::unique_ptr<Note> note(taken.get());
    EXPECT_EQ(note->value, 5);
}

TEST(VornaMessageQueue, KeepsOrderAndDestroysWhatIsLeft) {
    std::atomic<int> destroyed{0};
    {
        vorna::MessageQueue queue;
        for (int i = 0; i < 3; ++i) queue.post(std::make_unique<Note>(i, &destroyed));
        auto first = queue.take();
        EXPECT_EQ(static_cast<Note*>(first.get())->value, 0);
    }
    EXPECT_EQ(destroyed.load(), 3);
}

}  // namespace
