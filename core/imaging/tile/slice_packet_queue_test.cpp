#include "core/imaging/tile/slice_packet_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "core/imaging/tile/imaging_channel_fake.h"
#include "testing/support/event_log_capture.h"
#include "testing/support/eventually.h"

namespace vorna::imaging::tile {
namespace {

using testing::DescriptorPools;
using testing::FakeImagingChannel;
using testing::FakeSliceReadyPoster;

class SlicePacketQueueTest : public ::testing::Test {
protected:
    // The next packet, taken the way a packet manager does: under the reception lock.
    SlicePacket* next(SliceTicket* ticket = nullptr) {
        std::lock_guard<ISlicePacketSource> reception(queue);
        return queue.nextPacket(ticket);
    }

    DescriptorPools pools{1100};
    FakeImagingChannel channel;
    SlicePacketQueue queue{channel};
};

TEST_F(SlicePacketQueueTest, SliceOfOnePacket) {
    ASSERT_TRUE(channel.pushSlice({{1, 2, 3}}, 0x00ABCDEF12345678ull));
    SliceTicket ticket;
    SlicePacket* packet = next(&ticket);
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(packet->end, 3u);
    EXPECT_EQ(packet->read_pos, 0u);
    EXPECT_EQ(packet->buffer[2], 3);
    // Bits 32-55 from the descriptor's low 24 flag bits, bits 0-31 from its user word.
    EXPECT_EQ(packet->header_word, 0x00ABCDEF12345678ull);
    EXPECT_FALSE(ticket.truncated);
    EXPECT_EQ(queue.unreadPacketCount(), 0u);
    EXPECT_EQ(next(), nullptr);  // used up: unloaded
    queue.freePackets(ticket.handle);
}

// The two queue queries read the transport's queue figures in its order: the slices waiting are
// the receive queue's used slots (its fourth figure), the other query the transmit queue's used
// slots (its second).
TEST_F(SlicePacketQueueTest, QueueQueriesReadTheirOwnFiguresOfTheChannel) {
    channel.transmit_used = 5;
    ASSERT_TRUE(channel.pushSlice({{1}}, 1));
    ASSERT_TRUE(channel.pushSlice({{2}, {3}}, 2));
    EXPECT_EQ(queue.availableSlices(), 2u);
    EXPECT_EQ(queue.transmitQueueUsed(), 5u);
}

TEST_F(SlicePacketQueueTest, SlicesKeepTheirPacketsApart) {
    ASSERT_TRUE(channel.pushSlice({{1}, {2}, {3}}, 1));
    ASSERT_TRUE(channel.pushSlice({{4}}, 2));
    EXPECT_EQ(queue.availableSlices(), 2u);
    std::vector<int> seen;
    SliceTicket first;
    for (SlicePacket* p = next(&first); p != nullptr; p = next()) seen.push_back(p->buffer[0]);
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
    SliceTicket second;
    SlicePacket* p = next(&second);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->buffer[0], 4);
    EXPECT_EQ(p->header_word, 2u);
    EXPECT_NE(first.handle, second.handle);
    EXPECT_EQ(next(), nullptr);
    queue.freePackets(first.handle);
    queue.freePackets(second.handle);
}

// The descriptor marked last ends the slice, even when the chain links on past it.
TEST_F(SlicePacketQueueTest, SliceEndsAtTheDescriptorMarkedLast) {
    ASSERT_TRUE(channel.pushSlice({{1}, {2}, {3}}, 1));
    ASSERT_TRUE(channel.markLast(1));
    std::vector<int> seen;
    SliceTicket ticket;
    for (SlicePacket* p = next(&ticket); p != nullptr; p = next()) seen.push_back(p->buffer[0]);
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
    queue.freePackets(ticket.handle);
}

TEST_F(SlicePacketQueueTest, OneThousandTwentyFourPacketsFillEveryRecord) {
    for (uint32_t count : {1024u, 1025u}) {
        const uint32_t free_before = DescriptorPools::freeLarge();
        ASSERT_TRUE(channel.pushSlice(std::vector<std::vector<uint8_t>>(count, {7}), 0));
        SliceTicket ticket;
        uint32_t handed = 0;
        for (SlicePacket* p = next(&ticket); p != nullptr; p = next()) ++handed;
        EXPECT_EQ(handed, 1024u);
        EXPECT_EQ(ticket.truncated, count > 1024);
        queue.freePackets(ticket.handle);
        EXPECT_EQ(DescriptorPools::freeLarge(), free_before);  // the whole chain went back
    }
}

TEST_F(SlicePacketQueueTest, FailedPostIsPostedWithTheNextSignal) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_MGMT_VORNA_DATA);
    FakeSliceReadyPoster poster;
    const uint8_t message[4] = {1, 2, 3, 4};
    queue.attach(&poster, message, sizeof message, false);
    EXPECT_FALSE(channel.callbackRegistered());
    poster.failures_left = 1;
    queue.signalSliceReady();
    EXPECT_EQ(queue.pendingMessages(), 1u);
    EXPECT_TRUE(poster.posted.empty());
    queue.signalSliceReady();
    EXPECT_EQ(queue.pendingMessages(), 0u);
    ASSERT_EQ(poster.posted.size(), 2u);
    EXPECT_EQ(poster.posted[1], (std::vector<uint8_t>{1, 2, 3, 4}));
    log.close();
    const auto failed = log.find("Failed to queue SLICE_READY_EVENT (count = 1)");
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->level, QUIL_EVENT_LEVEL_INFO);
    EXPECT_EQ(failed->code, QUIL_ERR_TIMEOUT) << "the post's own failure";
}

TEST_F(SlicePacketQueueTest, WithoutAnEventQueueNothingIsPosted) {
    queue.signalSliceReady();
    EXPECT_EQ(queue.pendingMessages(), 0u);
}

TEST_F(SlicePacketQueueTest, ReceiveCallbackSignalsTheQueue) {
    FakeSliceReadyPoster poster;
    const uint8_t message = 9;
    queue.attach(&poster, &message, 1, true);
    ASSERT_TRUE(channel.callbackRegistered());
    channel.deliverCallback();
    channel.deliverCallback();
    EXPECT_EQ(poster.posted.size(), 2u);
}

TEST(SlicePacketQueueLifetimeTest, DestructorDeregistersTheCallback) {
    FakeImagingChannel channel;
    {
        SlicePacketQueue queue(channel);
        FakeSliceReadyPoster poster;
        queue.attach(&poster, nullptr, 0, true);
        EXPECT_TRUE(channel.callbackRegistered());
    }
    EXPECT_FALSE(channel.callbackRegistered());
}

// A reception that finds the channel empty waits for an arrival with the queue unlocked and
// without polling: the queue can be locked meanwhile, and the channel is asked once before
// and once after the arrival.
TEST_F(SlicePacketQueueTest, WaitingForPacketsNeitherHoldsTheLockNorSpins) {
    SlicePacket* received = nullptr;
    SliceTicket ticket;
    std::thread reader([&] { received = next(&ticket); });
    ASSERT_TRUE(vorna::testing::eventually([&] { return channel.receive_calls.load() >= 1; }));
    EXPECT_TRUE(vorna::testing::eventually([&] {
        if (!queue.try_lock()) return false;
        queue.unlock();
        return true;
    }));
    EXPECT_EQ(channel.receive_calls.load(), 1u);
    ASSERT_TRUE(channel.pushSlice({{42}}, 0));
    queue.signalSliceReady();
    reader.join();
    ASSERT_NE(received, nullptr);
    EXPECT_EQ(received->buffer[0], 42);
    EXPECT_EQ(channel.receive_calls.load(), 2u);
    EXPECT_EQ(next(), nullptr);
    queue.freePackets(ticket.handle);
}

TEST_F(SlicePacketQueueTest, StopWaitingEndsAWaitWithNoPacket) {
    SlicePacket* received = reinterpret_cast<SlicePacket*>(1);
    std::thread reader([&] { received = next(); });
    ASSERT_TRUE(vorna::testing::eventually([&] { return channel.receive_calls.load() >= 1; }));
    queue.stopWaiting();
    reader.join();
    EXPECT_EQ(received, nullptr);
}

TEST_F(SlicePacketQueueTest, NoSliceMeansNoHandle) {
    ASSERT_TRUE(channel.pushSlice({{1}}, 0));
    SliceTicket first;
    ASSERT_NE(next(&first), nullptr);
    EXPECT_EQ(next(), nullptr);
    queue.stopWaiting();
    SliceTicket none{reinterpret_cast<void*>(1), true};
    EXPECT_EQ(next(&none), nullptr);
    EXPECT_EQ(none.handle, nullptr) << "the used-up slice is not handed out again";
    EXPECT_FALSE(none.truncated);
    queue.freePackets(first.handle);
}

// A reception that waited while another one took and used up a slice, and is then stopped,
// gets no packet and no handle: the other reception's slice is released by it alone.
TEST_F(SlicePacketQueueTest, AWaitEndedByStopHasNoHandleOfAnotherReception) {
    SliceTicket waited{reinterpret_cast<void*>(1), true};
    SlicePacket* received = reinterpret_cast<SlicePacket*>(1);
    std::thread waiting([&] { received = next(&waited); });
    ASSERT_TRUE(vorna::testing::eventually([&] { return channel.receive_calls.load() >= 1; }));

    ASSERT_TRUE(channel.pushSlice({{5}}, 0));
    SliceTicket taken;
    ASSERT_NE(next(&taken), nullptr);  // locks only once the waiting reception let go
    EXPECT_EQ(next(), nullptr);
    queue.stopWaiting();
    waiting.join();

    EXPECT_EQ(received, nullptr);
    EXPECT_EQ(waited.handle, nullptr) << "the other reception's slice would be freed twice";
    EXPECT_FALSE(waited.truncated);
    queue.freePackets(taken.handle);
}

// A reception the channel fails is logged with the channel's result, and the slices the
// channel still holds are not lost: once it delivers again, the next one is taken.
TEST_F(SlicePacketQueueTest, AFailedReceptionIsLoggedAndTheWaitingSliceIsTakenLater) {
    ASSERT_TRUE(channel.pushSlice({{7, 8}}, 3));
    channel.receive_failure = QUIL_ERR_NOT_INIT;
    queue.stopWaiting();
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_MGMT_IMG);
    EXPECT_EQ(next(), nullptr);
    log.close();
    const auto lines = log.lines();
    const auto line = std::find_if(lines.begin(), lines.end(), [](const auto& l) {
        return l.text == "Slice packet queue: receive failed";
    });
    ASSERT_NE(line, lines.end()) << log.allText();
    EXPECT_EQ(line->level, QUIL_EVENT_LEVEL_ERROR);
    EXPECT_EQ(line->code, QUIL_ERR_NOT_INIT);

    channel.receive_failure = QUIL_OK;
    SliceTicket ticket;
    SlicePacket* packet = next(&ticket);
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(packet->end, 2u);
    EXPECT_EQ(packet->buffer[0], 7);
    queue.freePackets(ticket.handle);
}

TEST_F(SlicePacketQueueTest, FreeingNothingIsLogged) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_MGMT_IMG);
    queue.freePackets(nullptr);
    log.close();
    const auto lines = log.lines();
    const auto line = std::find_if(lines.begin(), lines.end(), [](const auto& l) {
        return l.text.rfind("FreePackets: Packets with slice handle", 0) == 0;
    });
    ASSERT_NE(line, lines.end());
    EXPECT_EQ(line->level, QUIL_EVENT_LEVEL_DEBUG);
}

}  // namespace
}  // namespace vorna::imaging::tile
