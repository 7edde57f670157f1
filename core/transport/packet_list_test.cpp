#include "core/transport/packet_list.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/runtime/event_log.h"
#include "testing/support/event_log_capture.h"

namespace {

std::vector<quil_desc*> g_released;
quil_desc* g_refused = nullptr;  // its release reports failure

int32_t recordRelease(quil_desc* packet) {
    g_released.push_back(packet);
    return packet == g_refused ? QUIL_ERR_FAILURE : QUIL_OK;
}

class PacketLists : public ::testing::Test {
protected:
    void SetUp() override {
        g_released.clear();
        g_refused = nullptr;
        vorna_data_list_init(recordRelease);
    }
    void TearDown() override {
        if (reorder_ != nullptr) {
            EXPECT_EQ(vorna_data_list_reorder_flush(reorder_), QUIL_OK);
            vorna_data_list_reorder_destroy(reorder_);
        }
        if (retrans_ != nullptr) {
            EXPECT_EQ(vorna_data_list_retrans_flush(retrans_), QUIL_OK);
            vorna_data_list_retrans_destroy(retrans_);
        }
    }

    quil_desc* packet(uint32_t n) { return &packets_[n % 64]; }

    quil_desc packets_[64] = {};
    vorna_data_list reorder_ = nullptr;
    vorna_data_list retrans_ = nullptr;
};

TEST_F(PacketLists, ReorderListKeepsWindowOrderAcrossTheWrap) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_MGMT_VORNA_DATA);
    ASSERT_EQ(vorna_data_list_reorder_create(&reorder_, 16), QUIL_OK);
    const uint16_t lo = 65530;
    const uint16_t hi = 7;
    for (uint16_t s : {2, 65533, 3, 65531, 0, 7, 65529}) {
        EXPECT_EQ(vorna_data_list_reorder_put(reorder_, s, lo, hi, packet(s)), QUIL_OK) << s;
    }
    EXPECT_EQ(vorna_data_list_reorder_size(reorder_), 5u);
    vorna_data_list_reorder_debug_dump(reorder_);
    const auto discarded = log.closeAndFind("because it isn't in Rx window");
    EXPECT_TRUE(log.contains("--> 65531 65533 0 2 3"));
    EXPECT_EQ(
        discarded,
        (std::vector<std::string>{
            "list_reorder_put: Discarding datagram 7 because it isn't in Rx window (65530:7)!",
            "list_reorder_put: Discarding datagram 65529 because it isn't in Rx window "
            "(65530:7)!"}));
    EXPECT_TRUE(g_released.empty()) << "a packet outside the window is not taken";
}

// The window holds lo up to but not including hi: a window whose ends meet holds nothing.
TEST_F(PacketLists, ReorderWindowEndsBeforeItsEndNumber) {
    ASSERT_EQ(vorna_data_list_reorder_create(&reorder_, 8), QUIL_OK);
    const struct {
        uint16_t seq, lo, hi;
        bool kept;
    } cases[] = {{99, 1, 100, true}, {100, 1, 100, false},    {5, 5, 5, false},    {6, 5, 5, false},
                 {4, 5, 5, false},   {65535, 65530, 3, true}, {3, 65530, 3, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(vorna_data_list_reorder_put(reorder_, c.seq, c.lo, c.hi, packet(c.seq)), QUIL_OK);
        EXPECT_EQ(vorna_data_list_reorder_size(reorder_), c.kept ? 1u : 0u)
            << c.seq << " in " << c.lo << ":" << c.hi;
        EXPECT_EQ(vorna_data_list_reorder_flush(reorder_), QUIL_OK);
    }
}

// The window's first number belongs before the wrap: it goes ahead of everything held.
TEST_F(PacketLists, ReorderPutOfTheWindowStartGoesFirstAcrossTheWrap) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_MGMT_VORNA_DATA);
    ASSERT_EQ(vorna_data_list_reorder_create(&reorder_, 8), QUIL_OK);
    for (uint16_t s : {65531, 2, 65530}) {
        ASSERT_EQ(vorna_data_list_reorder_put(reorder_, s, 65530, 7, packet(s)), QUIL_OK) << s;
    }
    vorna_data_list_reorder_debug_dump(reorder_);
    log.close();
    EXPECT_TRUE(log.contains("--> 65530 65531 2")) << log.allText();
}

// A flush gives every packet a list holds back, once, and leaves the list empty.
TEST_F(PacketLists, FlushReleasesEveryPacketHeld) {
    ASSERT_EQ(vorna_data_list_reorder_create(&reorder_, 8), QUIL_OK);
    ASSERT_EQ(vorna_data_list_retrans_create(&retrans_, 8), QUIL_OK);
    for (uint16_t s : {3, 1, 2}) {
        ASSERT_EQ(vorna_data_list_reorder_put(reorder_, s, 1, 100, packet(s)), QUIL_OK);
    }
    ASSERT_EQ(vorna_data_list_reorder_flush(reorder_), QUIL_OK);
    EXPECT_EQ(g_released, (std::vector<quil_desc*>{packet(1), packet(2), packet(3)}));
    EXPECT_EQ(vorna_data_list_reorder_size(reorder_), 0u);
    g_released.clear();
    uint8_t was_empty = 0;
    for (uint16_t s : {10, 11}) {
        ASSERT_EQ(vorna_data_list_retrans_put(retrans_, s, packet(s), &was_empty), QUIL_OK);
    }
    ASSERT_EQ(vorna_data_list_retrans_flush(retrans_), QUIL_OK);
    EXPECT_EQ(g_released, (std::vector<quil_desc*>{packet(10), packet(11)}));
    EXPECT_EQ(vorna_data_list_retrans_size(retrans_), 0u);
}

TEST_F(PacketLists, ReorderDuplicateAndFullListReleaseTheNewPacket) {
    ASSERT_EQ(vorna_data_list_reorder_create(&reorder_, 2), QUIL_OK);
    EXPECT_EQ(vorna_data_list_reorder_put(reorder_, 5, 1, 100, packet(5)), QUIL_OK);
    EXPECT_EQ(vorna_data_list_reorder_put(reorder_, 5, 1, 100, packet(6)), QUIL_OK);
    EXPECT_EQ(g_released, std::vector<quil_desc*>{packet(6)});
    EXPECT_EQ(vorna_data_list_reorder_put(reorder_, 9, 1, 100, packet(9)), QUIL_OK);
    EXPECT_EQ(vorna_data_list_reorder_put(reorder_, 7, 1, 100, packet(7)), QUIL_ERR_NO_ROOM);
    EXPECT_EQ(g_released.back(), packet(7));
    EXPECT_EQ(vorna_data_list_reorder_size(reorder_), 2u);
}

TEST_F(PacketLists, ReorderGetTakesOnlyTheExpectedFirstEntry) {
    ASSERT_EQ(vorna_data_list_reorder_create(&reorder_, 4), QUIL_OK);
    quil_desc* got = nullptr;
    EXPECT_EQ(vorna_data_list_reorder_get(reorder_, 3, &got), QUIL_ERR_POOL_EMPTY);
    EXPECT_EQ(vorna_data_list_reorder_put(reorder_, 4, 1, 100, packet(4)), QUIL_OK);
    EXPECT_EQ(vorna_data_list_reorder_get(reorder_, 3, &got), QUIL_ERR_NO_DEVICE);
    EXPECT_EQ(vorna_data_list_reorder_get(reorder_, 4, &got), QUIL_OK);
    EXPECT_EQ(got, packet(4));
    vorna_data_list again = reorder_;
    EXPECT_EQ(vorna_data_list_reorder_create(&again, 4), QUIL_OK);
    EXPECT_EQ(again, reorder_) << "a second create keeps the existing list";
}

TEST_F(PacketLists, RunPairsAfterTheAcknowledgement) {
    ASSERT_EQ(vorna_data_list_reorder_create(&reorder_, 8), QUIL_OK);
    for (uint16_t s : {13, 14, 17}) {
        ASSERT_EQ(vorna_data_list_reorder_put(reorder_, s, 11, 100, packet(s)), QUIL_OK);
    }
    struct Case {
        bool all;
        uint32_t room;
        std::vector<uint8_t> expected;
    };
    for (const Case& c : {Case{true, 8, {2, 2, 2, 1}}, Case{false, 8, {2, 2}},
                          Case{true, 2, {2, 2}}, Case{true, 3, {2, 2}}}) {
        uint8_t buffer[8] = {};
        uint32_t size = c.room;
        ASSERT_EQ(vorna_data_list_reorder_get_pkt_runs(reorder_, 10, c.all, buffer, &size),
                  QUIL_OK);
        EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + size), c.expected)
            << "all=" << c.all << " room=" << c.room;
    }
}

TEST_F(PacketLists, RunPairsAcrossTheWrapLimitLongRunsAndRefuseTheAckNumber) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_MGMT_VORNA_DATA);
    ASSERT_EQ(vorna_data_list_reorder_create(&reorder_, 8), QUIL_OK);
    ASSERT_EQ(vorna_data_list_reorder_put(reorder_, 1, 65534, 400, packet(1)), QUIL_OK);
    ASSERT_EQ(vorna_data_list_reorder_put(reorder_, 300, 65534, 400, packet(2)), QUIL_OK);
    uint8_t buffer[8] = {};
    uint32_t size = sizeof buffer;
    ASSERT_EQ(vorna_data_list_reorder_get_pkt_runs(reorder_, 65533, true, buffer, &size), QUIL_OK);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + size), (std::vector<uint8_t>{3, 1, 255, 1}))
        << "65534, 65535, 0 missing; then 2..299 (298) limited to 255";
    size = sizeof buffer;
    EXPECT_EQ(vorna_data_list_reorder_get_pkt_runs(reorder_, 1, true, buffer, &size),
              QUIL_ERR_FAILURE);
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(log.closeAndFind("Limiting it to 255").size() == 1);
    EXPECT_EQ(log.texts("seq-num == ack-num").size(), 1u);
}

// A run of 255 fits its byte: only a longer one is limited, and logged.
TEST_F(PacketLists, RunPairsOfExactlyTheLargestRunAreNotLimited) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_MGMT_VORNA_DATA);
    ASSERT_EQ(vorna_data_list_reorder_create(&reorder_, 8), QUIL_OK);
    ASSERT_EQ(vorna_data_list_reorder_put(reorder_, 266, 11, 400, packet(1)), QUIL_OK);
    uint8_t buffer[8] = {};
    uint32_t size = sizeof buffer;
    ASSERT_EQ(vorna_data_list_reorder_get_pkt_runs(reorder_, 10, true, buffer, &size), QUIL_OK);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + size), (std::vector<uint8_t>{255, 1}));
    EXPECT_TRUE(log.closeAndFind("Limiting it to 255").empty());
}

TEST_F(PacketLists, RetransmitListReportsEmptinessAndRefusesWhenFull) {
    ASSERT_EQ(vorna_data_list_retrans_create(&retrans_, 2), QUIL_OK);
    uint8_t was_empty = 9;
    EXPECT_EQ(vorna_data_list_retrans_put(retrans_, 10, packet(10), &was_empty), QUIL_OK);
    EXPECT_EQ(was_empty, 1);
    EXPECT_EQ(vorna_data_list_retrans_put(retrans_, 11, packet(11), &was_empty), QUIL_OK);
    EXPECT_EQ(was_empty, 0);
    EXPECT_EQ(vorna_data_list_retrans_put(retrans_, 12, packet(12), &was_empty), QUIL_ERR_NO_ROOM);
    EXPECT_EQ(was_empty, 0);
    EXPECT_EQ(vorna_data_list_retrans_size(retrans_), 2u);
    quil_desc* got = nullptr;
    EXPECT_EQ(vorna_data_list_retrans_get_seq_num(retrans_, 12, &got), QUIL_ERR_NO_DEVICE);
    EXPECT_EQ(vorna_data_list_retrans_mark_as_received(retrans_, 11), QUIL_OK);
    EXPECT_EQ(vorna_data_list_retrans_mark_as_received(retrans_, 12), QUIL_ERR_NO_DEVICE);
    EXPECT_EQ(vorna_data_list_retrans_get(retrans_, &got), QUIL_OK);
    EXPECT_EQ(got, packet(10)) << "oldest first";
    EXPECT_EQ(vorna_data_list_retrans_get_seq_num(retrans_, 11, &got), QUIL_OK);
    EXPECT_EQ(got, packet(11));
    EXPECT_EQ(vorna_data_list_retrans_get(retrans_, &got), QUIL_ERR_POOL_EMPTY);
}

TEST_F(PacketLists, RetransmitTraversalRemovesAndReleases) {
    ASSERT_EQ(vorna_data_list_retrans_create(&retrans_, 8), QUIL_OK);
    uint8_t was_empty = 0;
    for (uint16_t s = 1; s <= 4; ++s) {
        ASSERT_EQ(vorna_data_list_retrans_put(retrans_, s, packet(s), &was_empty), QUIL_OK);
    }
    ASSERT_EQ(vorna_data_list_retrans_mark_as_received(retrans_, 2), QUIL_OK);
    ASSERT_EQ(vorna_data_list_retrans_mark_as_received(retrans_, 3), QUIL_OK);
    vorna_data_retrans_entry* entry = nullptr;
    std::vector<uint16_t> kept;
    vorna_data_list_retrans_traverse_start(retrans_, &entry);
    while (entry != nullptr) {
        EXPECT_EQ(entry->fast_retransmit_eligible, 1);
        if (entry->acknowledged != 0) {
            vorna_data_list_retrans_traverse_remove(retrans_, &entry);
        } else {
            kept.push_back(entry->seq);
            vorna_data_list_retrans_traverse_next(retrans_, &entry);
        }
    }
    vorna_data_list_retrans_traverse_stop(retrans_);
    EXPECT_EQ(kept, (std::vector<uint16_t>{1, 4}));
    EXPECT_EQ(g_released, (std::vector<quil_desc*>{packet(2), packet(3)}));
    EXPECT_EQ(vorna_data_list_retrans_size(retrans_), 2u);
}

TEST_F(PacketLists, RetransmitTraversalRemovesEvenWhenTheReleaseFailsAndSaysSo) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_MGMT_VORNA_DATA);
    ASSERT_EQ(vorna_data_list_retrans_create(&retrans_, 4), QUIL_OK);
    uint8_t was_empty = 0;
    for (uint16_t s = 1; s <= 3; ++s) {
        ASSERT_EQ(vorna_data_list_retrans_put(retrans_, s, packet(s), &was_empty), QUIL_OK);
    }
    g_refused = packet(1);
    vorna_data_retrans_entry* entry = nullptr;
    vorna_data_list_retrans_traverse_start(retrans_, &entry);
    EXPECT_EQ(vorna_data_list_retrans_traverse_remove(retrans_, &entry), QUIL_ERR_FAILURE);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->seq, 2);
    EXPECT_EQ(vorna_data_list_retrans_traverse_remove(retrans_, &entry), QUIL_OK);
    vorna_data_list_retrans_traverse_stop(retrans_);
    EXPECT_EQ(vorna_data_list_retrans_size(retrans_), 1u);
    EXPECT_EQ(
        log.closeAndFind("list_retrans_traverse_remove"),
        (std::vector<std::string>{"list_retrans_traverse_remove: Failed to free a descriptor!"}));
}

TEST_F(PacketLists, DebugDumpWritesTwelveNumbersPerLine) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_MGMT_VORNA_DATA);
    ASSERT_EQ(vorna_data_list_retrans_create(&retrans_, 16), QUIL_OK);
    vorna_data_list_retrans_debug_dump(retrans_);
    uint8_t was_empty = 0;
    for (uint16_t s = 1; s <= 13; ++s) {
        ASSERT_EQ(vorna_data_list_retrans_put(retrans_, s, packet(s), &was_empty), QUIL_OK);
    }
    vorna_data_list_retrans_debug_dump(retrans_);
    log.close();
    EXPECT_TRUE(log.contains("--> empty"));
    EXPECT_TRUE(log.contains("--> 1 2 3 4 5 6 7 8 9 10 11 12"));
    EXPECT_TRUE(log.contains("    13"));
}

}  // namespace
