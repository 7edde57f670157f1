#include "core/transport/data_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/transport/data_manager_testing.h"
#include "core/transport/vsdp.h"
#include "core/transport/vsdp_testing.h"
#include "testing/support/allocation_failures.h"
#include "testing/support/event_log_capture.h"

namespace {

using vorna::testing::PacketLayerPair;

class DataManagerTable : public PacketLayerPair {};

TEST_F(DataManagerTable, HandlesFollowTheTableOrder) {
    const struct {
        uint32_t channel;
        int32_t handle;
    } cases[] = {{13, 0}, {2, 1}, {16, 2}, {4, 3},  {12, 4}, {10, 5}, {11, 6},
                 {6, 7},  {7, 8}, {8, 9},  {9, 10}, {5, -1}, {0, -1}, {17, -1}};
    for (const auto& c : cases) {
        EXPECT_EQ(vorna_packet_layer_chan_handle(a(), c.channel), c.handle) << c.channel;
    }
}

int32_t DataManagerRxService(void*, quil_desc* in, quil_desc** out, uint32_t*) {
    *out = in;
    return QUIL_OK;
}
int32_t DataManagerTxService(void*, quil_desc* in, quil_desc** out) {
    *out = in;
    return QUIL_OK;
}
int32_t DataManagerAppHandler(void*, uint32_t, uint32_t) {
    return QUIL_OK;
}
void DataManagerRxCallback(void*, uint32_t) {}

TEST_F(DataManagerTable, RegistrationsRefuseSecondsAndUnknownChannels) {
    EXPECT_EQ(vorna_packet_layer_register_rx_service(a(), 12, &DataManagerRxService, nullptr),
              QUIL_OK);
    EXPECT_EQ(vorna_packet_layer_register_rx_service(a(), 12, &DataManagerRxService, nullptr),
              QUIL_ERR_NO_ROOM);
    EXPECT_EQ(vorna_packet_layer_deregister_rx_service(a(), 12), QUIL_OK);
    EXPECT_EQ(vorna_packet_layer_deregister_rx_service(a(), 12), QUIL_ERR_POOL_EMPTY);
    EXPECT_EQ(vorna_packet_layer_register_tx_service(a(), 4, &DataManagerTxService, nullptr),
              QUIL_OK);
    EXPECT_EQ(vorna_packet_layer_register_tx_service(a(), 4, &DataManagerTxService, nullptr),
              QUIL_ERR_NO_ROOM);
    EXPECT_EQ(vorna_packet_layer_register_app_handler(a(), 17, &DataManagerAppHandler, nullptr),
              QUIL_ERR_INVALID_ARG);
    EXPECT_EQ(vorna_packet_layer_register_app_handler(a(), 3, &DataManagerAppHandler, nullptr),
              QUIL_ERR_NO_DEVICE);
}

TEST_F(DataManagerTable, CallbackRegistrationsCheckTheHandle) {
    for (int32_t bad : {-1, 11, 100}) {
        EXPECT_EQ(
            vorna_packet_layer_register_rx_callback(a(), bad, &DataManagerRxCallback, nullptr),
            QUIL_ERR_INVALID_ARG);
        EXPECT_EQ(vorna_packet_layer_deregister_rx_callback(a(), bad), QUIL_ERR_INVALID_ARG);
    }
    EXPECT_EQ(vorna_packet_layer_register_rx_callback(a(), 3, nullptr, nullptr),
              QUIL_ERR_INVALID_ARG);
    EXPECT_EQ(vorna_packet_layer_register_rx_callback(a(), 3, &DataManagerRxCallback, nullptr),
              QUIL_OK);
    EXPECT_EQ(vorna_packet_layer_deregister_rx_callback(a(), 3), QUIL_OK);
}

// Which receive callback was told of a packet, with the queue's state it was given.
struct DataManagerRxHeard {
    std::vector<std::pair<int, uint32_t>> calls;  // {which, first in the queue}
};
DataManagerRxHeard g_rx_heard;
void DataManagerRxFirst(void*, uint32_t first) {
    g_rx_heard.calls.push_back({1, first});
}
void DataManagerRxSecond(void* which, uint32_t first) {
    g_rx_heard.calls.push_back({*static_cast<int*>(which), first});
}

// A second registration on a channel replaces the first callback and its argument, and says
// so: only the second hears of the packets that arrive.
TEST_F(DataManagerTable, ASecondCallbackRegistrationReplacesTheFirst) {
    activate(false);
    g_rx_heard = {};
    const int32_t handle = vorna_packet_layer_chan_handle(b(), 12);
    int second = 2;
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_MGMT_VORNA_DATA);
    ASSERT_EQ(vorna_packet_layer_register_rx_callback(b(), handle, &DataManagerRxFirst, nullptr),
              QUIL_OK);
    ASSERT_EQ(vorna_packet_layer_register_rx_callback(b(), handle, &DataManagerRxSecond, &second),
              QUIL_OK);
    log.close();
    queue(a(), 12, 1);
    vorna_packet_layer_tx_step(a(), 0);
    EXPECT_EQ(g_rx_heard.calls, (std::vector<std::pair<int, uint32_t>>{{2, 1}}))
        << "the second callback, for a queue that was empty";
    const auto replaced = log.find(
        "Register Rx Callback: protocol channel 12 has been registered! Overwritting previous "
        "callback and userarg");
    ASSERT_TRUE(replaced.has_value()) << log.allText();
    EXPECT_EQ(replaced->level, QUIL_EVENT_LEVEL_INFO);
    EXPECT_EQ(vorna_packet_layer_deregister_rx_callback(b(), handle), QUIL_OK);
}

// Every handle operation refuses a handle that is not in the table, where a handle used
// as a row index would read past it.
TEST_F(DataManagerTable, HandleOperationsRefuseHandlesOutsideTheTable) {
    activate(false);
    uint8_t* data = nullptr;
    uint32_t length = 0;
    uint64_t tag = 0;
    for (int32_t bad : {-1, 11, 17}) {
        EXPECT_EQ(vorna_packet_layer_recv(a(), bad, &data, &length, &tag), QUIL_ERR_INVALID_ARG);
        EXPECT_EQ(vorna_packet_layer_peek(a(), bad, &data, &length, &tag), QUIL_ERR_INVALID_ARG);
        EXPECT_EQ(vorna_packet_layer_queue_info(a(), bad, nullptr, nullptr, nullptr, nullptr),
                  QUIL_ERR_INVALID_ARG);
        uint32_t before = 0;
        ASSERT_EQ(quil_desc_get_free_count(QUIL_DESC_POOL_LARGE_ID, &before), QUIL_OK);
        EXPECT_EQ(vorna_packet_layer_send(a(), bad, payload(10, 0), 0), QUIL_ERR_INVALID_ARG);
        uint32_t after = 0;
        ASSERT_EQ(quil_desc_get_free_count(QUIL_DESC_POOL_LARGE_ID, &after), QUIL_OK);
        EXPECT_EQ(after, before) << "the refused packet is released";
    }
}

TEST_F(DataManagerTable, SendsThatCannotBeMadeReturnErrorsAndReleaseThePacket) {
    uint32_t before = 0;
    ASSERT_EQ(quil_desc_get_free_count(QUIL_DESC_POOL_LARGE_ID, &before), QUIL_OK);
    // Nothing is active yet.
    EXPECT_EQ(vorna_packet_layer_send(a(), 5, payload(10, 0), 0), QUIL_ERR_NOT_INIT);
    uint8_t stack_buffer[8] = {};
    EXPECT_EQ(vorna_packet_layer_send(a(), 5, stack_buffer, 0), QUIL_ERR_NULL_PTR);
    EXPECT_EQ(vorna_packet_layer_send(a(), 5, nullptr, 0), QUIL_ERR_NULL_PTR);
    uint32_t after = 0;
    ASSERT_EQ(quil_desc_get_free_count(QUIL_DESC_POOL_LARGE_ID, &after), QUIL_OK);
    EXPECT_EQ(after, before);
    int32_t tx_used = -1;
    ASSERT_EQ(vorna_packet_layer_queue_info(a(), 5, nullptr, &tx_used, nullptr, nullptr), QUIL_OK);
    EXPECT_EQ(tx_used, 0);
}

TEST_F(DataManagerTable, SendOfABufferNoDescriptorOwnsNamesBufferAndDescriptor) {
    uint8_t stack_buffer[8] = {};
    vorna::testing::EventLogCapture capture(QUIL_EVENT_CAT_MGMT_VORNA_DATA);
    EXPECT_EQ(vorna_packet_layer_send(a(), 5, stack_buffer, 0), QUIL_ERR_NULL_PTR);
    capture.close();
    char expected[128];
    std::snprintf(expected, sizeof expected,
                  "quil_vorna_data_send: Invalid buffer pointer (handle = 5, buffer = 0x%08x, "
                  "desc = 0x00000000)!",
                  static_cast<uint32_t>(reinterpret_cast<uintptr_t>(stack_buffer)));
    const auto line = capture.find(expected);
    ASSERT_TRUE(line.has_value()) << capture.allText();
    EXPECT_EQ(line->level, QUIL_EVENT_LEVEL_ERROR);
}

// A receive queue whose head holds no descriptor: recv and peek each say which of them met it.
TEST_F(DataManagerTable, NullDescriptorAtTheHeadIsLoggedByTheOperationThatMetIt) {
    const struct {
        bool take;
        const char* text;
    } cases[] = {
        {false, "quil_vorna_data_peek: NULL descriptor peeked (chan handle=10)!"},
        {true, "quil_vorna_data_recv: NULL descriptor received (chan handle=10)!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        quil_mgmt_vorna_data_queue& queue = a()->rows[10].rx_queue;
        quil_desc* desc = nullptr;
        ASSERT_EQ(quil_desc_find(&desc, payload(12, 0)), QUIL_OK);
        ASSERT_EQ(quil_mgmt_vorna_data_queue_put(&queue, desc), QUIL_ERR_POOL_EMPTY);
        queue.slots[queue.read_index] = nullptr;
        uint8_t* data = nullptr;
        uint32_t length = 0;
        uint64_t tag = 0;
        vorna::testing::EventLogCapture capture(QUIL_EVENT_CAT_MGMT_VORNA_DATA);
        EXPECT_EQ(c.take ? vorna_packet_layer_recv(a(), 10, &data, &length, &tag)
                         : vorna_packet_layer_peek(a(), 10, &data, &length, &tag),
                  QUIL_OK);
        capture.close();
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(capture.count(c.text), 1u) << capture.allText();
        if (!c.take) {  // the peek left the empty head in place
            queue.slots[queue.read_index] = desc;
            quil_desc* taken = nullptr;
            ASSERT_EQ(quil_mgmt_vorna_data_queue_get(&queue, &taken), QUIL_OK);
        }
        quil_desc_buffer_free(desc->buffer);
    }
}

// A connection's reset empties both sides' queues, each side saying what it purged.
TEST_F(DataManagerTable, ResetPurgesEachSideAndSaysHowMuch) {
    activate(false);
    uint32_t before = 0;
    ASSERT_EQ(quil_desc_get_free_count(QUIL_DESC_POOL_LARGE_ID, &before), QUIL_OK);
    queue(a(), 10, 3);
    for (uint8_t i = 0; i < 2; ++i) {
        quil_desc* desc = nullptr;
        ASSERT_EQ(quil_desc_find(&desc, payload(12, i)), QUIL_OK);
        ASSERT_NE(quil_mgmt_vorna_data_queue_put(&a()->rows[6].rx_queue, desc), QUIL_ERR_FAILURE);
    }
    vorna::testing::EventLogCapture capture(QUIL_EVENT_CAT_MGMT_VORNA_DATA);
    vorna_packet_layer_reset(a());
    capture.close();
    std::vector<std::string> said;
    for (const auto& line : capture.lines()) {
        if (line.text.find("Reset") != std::string::npos ||
            line.text.find("Purged") != std::string::npos) {
            said.push_back(line.text);
            EXPECT_EQ(line.level, QUIL_EVENT_LEVEL_INFO) << line.text;
        }
    }
    EXPECT_EQ(said, (std::vector<std::string>{
                        "Reset TX control block",
                        "mgmt_vorna_data_quil_reset_tx: Purged 3 item(s) from the TX queue of "
                        "media table for channel 10",
                        "Reset RX control block",
                        "mgmt_vorna_data_quil_reset_rx: Purged 2 item(s) from the RX queue of "
                        "media table for channel 11",
                    }));
    uint32_t after = 0;
    ASSERT_EQ(quil_desc_get_free_count(QUIL_DESC_POOL_LARGE_ID, &after), QUIL_OK);
    EXPECT_EQ(after, before);
}

TEST_F(DataManagerTable, ActivationFollowsTheNegotiatedCapabilities) {
    vorna_media_capabilities caps{};
    caps.usb = caps.usb_ohci = caps.usb_ehci = true;
    caps.audio = caps.legacy_audio_format = true;
    vorna_packet_layer_set_media_activation(a(), &caps, true);
    const struct {
        uint32_t channel;
        uint8_t active;
    } without_urb[] = {{4, 1}, {5, 1}, {16, 0}, {12, 1}, {13, 0}, {2, 0},
                       {8, 1}, {9, 1}, {10, 1}, {11, 1}, {6, 0},  {7, 0}};
    for (const auto& c : without_urb) {
        EXPECT_EQ(a()->tx[c.channel].active.load(), c.active) << c.channel;
        EXPECT_EQ(a()->rx[c.channel].active.load(), c.active) << c.channel;
    }
    caps.usb_urb = true;
    vorna_packet_layer_set_media_activation(a(), &caps, true);
    EXPECT_EQ(a()->tx[16].active.load(), 1);
    EXPECT_EQ(a()->tx[4].active.load(), 0);
    EXPECT_EQ(a()->tx[5].active.load(), 0);
}

TEST_F(DataManagerTable, SelectiveAcknowledgementGivesActiveReliableRowsAReorderList) {
    activate(true);
    EXPECT_NE(a()->proto.reorder_lists[10], nullptr);
    EXPECT_NE(a()->proto.reorder_lists[4], nullptr);
    EXPECT_EQ(a()->proto.reorder_lists[16], nullptr) << "inactive without the URB transport";
    EXPECT_EQ(a()->proto.reorder_lists[11], nullptr) << "unreliable";
    vorna_media_capabilities none{};
    vorna_packet_layer_set_media_activation(a(), &none, false);
    EXPECT_EQ(a()->proto.reorder_lists[10], nullptr);
}

// Over TCP the stream keeps the order: no row gets a reorder list, selective
// acknowledgement or not.
TEST_F(DataManagerTable, MediaOverTcpGetsNoReorderLists) {
    vorna_packet_layer_set_over_tcp(a(), true);
    vorna_packet_layer_set_over_tcp(b(), true);
    activate(true);
    for (uint32_t channel = 0; channel < VORNA_MEDIA_CHANNELS; ++channel) {
        EXPECT_EQ(a()->proto.reorder_lists[channel], nullptr) << channel;
    }
}

TEST_F(DataManagerTable, SendRaisesThePriorityThresholdAndCarriesTheTag) {
    activate(false);
    queue(a(), 13, 1, 40, 0x00ABCDEF12345678ull);
    EXPECT_EQ(a()->priority_threshold.load(), 7u);
    vorna_packet_layer_tx_step(a(), 0);
    ASSERT_EQ(a_to_b.sent.size(), 1u);
    EXPECT_EQ(a_to_b.sent[0].header.word_a, 0x12345678u);
    EXPECT_EQ(a_to_b.sent[0].header.word_b, 0x00ABCDEFu);
    uint8_t* data = nullptr;
    uint32_t length = 0;
    uint64_t tag = 0;
    ASSERT_EQ(vorna_packet_layer_recv(b(), 0, &data, &length, &tag), QUIL_OK);
    EXPECT_EQ(length, 40u);
    EXPECT_EQ(tag, 0x00ABCDEF12345678ull);
    quil_desc_buffer_free(data);
}

// A consumer whose transmit queue stays full is not held for ever: its send gives up after
// a bounded wait and releases the packet.
TEST_F(DataManagerTable, SendOnAFullQueueEndsAfterABoundedWait) {
    activate(false);
    queue(a(), 4, 20);  // the OHCI row's transmit queue holds 20
    uint8_t* extra = payload(16, 0);
    auto result =
        std::async(std::launch::async, [&] { return vorna_packet_layer_send(a(), 3, extra, 0); });
    ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_waiters(1, 5000));
    quil_rtos_test_clock_advance(VORNA_DATA_SEND_WAIT_MS);
    EXPECT_EQ(result.get(), QUIL_ERR_TIMEOUT);
    int32_t tx_used = 0;
    ASSERT_EQ(vorna_packet_layer_queue_info(a(), 3, nullptr, &tx_used, nullptr, nullptr), QUIL_OK);
    EXPECT_EQ(tx_used, 20);
}

TEST_F(DataManagerTable, ProcessWideDataManagerAnswersUntilItsExit) {
    EXPECT_EQ(quil_vorna_data_get_chan_handle(9), -1) << "before init";
    ASSERT_EQ(quil_mgmt_vorna_data_init_layer(), QUIL_OK);
    EXPECT_EQ(quil_vorna_data_get_chan_handle(9), 10);
    EXPECT_EQ(quil_vorna_data_get_chan_handle(5), -1);
    uint8_t* data = nullptr;
    uint32_t length = 0;
    uint64_t tag = 0;
    EXPECT_EQ(quil_vorna_data_recv(10, &data, &length, &tag), QUIL_ERR_POOL_EMPTY);
    EXPECT_EQ(data, nullptr);
    quil_mgmt_vorna_data_exit_layer();
    EXPECT_EQ(quil_vorna_data_recv(10, &data, &length, &tag), QUIL_ERR_NOT_INIT);
    EXPECT_EQ(quil_vorna_data_get_chan_handle(9), -1);
}

// The media transport's packet thread hands packets over from before the data manager starts
// until after it exits: each one is queued or released, none meets a layer half made or freed.
TEST_F(DataManagerTable, PacketsArrivingAcrossStartsAndExitsAreQueuedOrReleased) {
    uint32_t before = 0;
    ASSERT_EQ(quil_desc_get_free_count(QUIL_DESC_POOL_LARGE_ID, &before), QUIL_OK);
    uint8_t header[VORNA_HEADER_BUFFER_SIZE] = {};  // built once: a start rewrites the templates
    ASSERT_EQ(build_packet_header(header, 8, 0, 9, VORNA_FLAG_DATA, 0, 0, 0, 0, 0, 0), QUIL_OK);
    std::atomic<bool> done{false};
    std::thread packet_thread([&done, &header] {
        const uint32_t classification = 5;  // media channel 9's row
        while (!done.load()) {
            quil_desc* d = nullptr;
            if (quil_desc_get(QUIL_DESC_POOL_LARGE_ID, &d) != QUIL_OK) continue;
            std::memcpy(d->buffer, header, sizeof header);
            d->data_start = d->buffer + VORNA_PREFIX_OFFSET;
            d->data_end = d->buffer + VORNA_HEADER_BUFFER_SIZE + 8;
            d->flags |= QUIL_DESC_FLAG_LAST;
            (void)quil_mgmt_vorna_data_rx_handler(d, 0, classification, 100);
        }
    });
    for (int i = 0; i < 200; ++i) {
        if (quil_mgmt_vorna_data_init_layer() != QUIL_OK) {
            ADD_FAILURE() << "start " << i;
            break;
        }
        quil_mgmt_vorna_data_layer()->rx[9].active = 1;  // the packets reach its queue
        quil_mgmt_vorna_data_exit_layer();
    }
    done = true;
    packet_thread.join();
    uint32_t after = 0;
    ASSERT_EQ(quil_desc_get_free_count(QUIL_DESC_POOL_LARGE_ID, &after), QUIL_OK);
    EXPECT_EQ(after, before) << "every packet was released, by the handler or by the exit's purge";
}

// A start whose queue cannot get memory fails and gives back what the rows before had taken,
// the half-made row's other queue among them; the next start succeeds. The callocs counted are
// those of the first three rows' transmit and receive queues, in that order.
TEST_F(DataManagerTable, StartWhoseQueueCannotGetMemoryKeepsNothingAndTheNextSucceeds) {
    if (!vorna::testing::allocationFailuresCanBeMade()) {
        GTEST_SKIP() << "the sanitizer's allocator cannot be made to fail";
    }
    for (long nth = 1; nth <= 6; ++nth) {
        SCOPED_TRACE("calloc " + std::to_string(nth) + " fails");
        auto failedStart = [nth] {
            vorna::testing::failAllocationNumber(nth,
                                                 vorna::testing::CountedAllocations::CallocOnly);
            EXPECT_NE(quil_mgmt_vorna_data_init_layer(), QUIL_OK);
            EXPECT_TRUE(vorna::testing::stopFailingAllocations());
            EXPECT_EQ(quil_mgmt_vorna_data_layer(), nullptr);
        };
        EXPECT_EQ(vorna::testing::blocksKeptBy(failedStart), 0);
        ASSERT_EQ(quil_mgmt_vorna_data_init_layer(), QUIL_OK);
        EXPECT_EQ(quil_vorna_data_get_chan_handle(9), 10);
        quil_mgmt_vorna_data_exit_layer();
    }
}

// From the close on, the process-wide calls act as before init, releasing what they are
// handed, while the layer itself lives on for the exit.
TEST_F(DataManagerTable, ClosedDataManagerTurnsCallsAwayUntilItsExit) {
    ASSERT_EQ(quil_mgmt_vorna_data_init_layer(), QUIL_OK);
    vorna_packet_layer* layer = quil_mgmt_vorna_data_layer();
    layer->tx[9].active = 1;
    layer->rx[9].active = 1;
    quil_mgmt_vorna_data_close_layer();
    EXPECT_EQ(quil_mgmt_vorna_data_layer(), nullptr);
    uint32_t before = 0;
    ASSERT_EQ(quil_desc_get_free_count(QUIL_DESC_POOL_LARGE_ID, &before), QUIL_OK);
    EXPECT_EQ(quil_vorna_data_send(10, payload(12, 0), 0), QUIL_ERR_NOT_INIT);
    quil_desc* packet = nullptr;
    ASSERT_EQ(quil_desc_get(QUIL_DESC_POOL_LARGE_ID, &packet), QUIL_OK);
    ASSERT_EQ(build_packet_header(packet->buffer, 8, 0, 9, VORNA_FLAG_DATA, 0, 0, 0, 0, 0, 0),
              QUIL_OK);
    packet->data_start = packet->buffer + VORNA_PREFIX_OFFSET;
    packet->data_end = packet->buffer + VORNA_HEADER_BUFFER_SIZE + 8;
    packet->flags |= QUIL_DESC_FLAG_LAST;
    EXPECT_EQ(quil_mgmt_vorna_data_rx_handler(packet, 0, 5, 100), QUIL_OK);
    uint32_t after = 0;
    ASSERT_EQ(quil_desc_get_free_count(QUIL_DESC_POOL_LARGE_ID, &after), QUIL_OK);
    EXPECT_EQ(after, before) << "the sent and the received packet were released";
    EXPECT_EQ(quil_mgmt_vorna_data_queue_count(&layer->rows[10].tx_queue), 0);
    EXPECT_EQ(quil_mgmt_vorna_data_queue_count(&layer->rows[10].rx_queue), 0);
    quil_mgmt_vorna_data_exit_layer();
}

void DataManagerMtuSeen(void* argument, const uint32_t* payload) {
    static_cast<std::vector<uint32_t>*>(argument)->push_back(*payload);
}

TEST_F(DataManagerTable, MtuChangesReachEveryRegisteredCallbackAndTheConcatenationLimit) {
    std::vector<uint32_t> seen;
    EXPECT_EQ(quil_mgmt_vorna_data_register_event_mtu_cback(&DataManagerMtuSeen, &seen),
              QUIL_ERR_NOT_INIT);
    EXPECT_EQ(quil_mgmt_vorna_data_set_mtu(1000), QUIL_ERR_NOT_INIT);
    ASSERT_EQ(quil_mgmt_vorna_data_init_layer(), QUIL_OK);
    for (uint32_t i = 0; i < VORNA_DATA_CALLBACKS_MAX; ++i) {
        ASSERT_EQ(quil_mgmt_vorna_data_register_event_mtu_cback(&DataManagerMtuSeen, &seen),
                  QUIL_OK);
    }
    EXPECT_EQ(quil_mgmt_vorna_data_register_event_mtu_cback(&DataManagerMtuSeen, &seen),
              QUIL_ERR_NO_ROOM);
    ASSERT_EQ(quil_mgmt_vorna_data_set_mtu(1100), QUIL_OK);
    EXPECT_EQ(seen, std::vector<uint32_t>(VORNA_DATA_CALLBACKS_MAX, 1100u)) << "the list kept 16";
    EXPECT_EQ(quil_mgmt_vorna_data_layer()->tx[4].concat_limit, 1100u);
    // A payload above the largest is refused and logged; nothing hears of it.
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_MGMT_VORNA_DATA);
    EXPECT_EQ(quil_mgmt_vorna_data_set_mtu(VORNA_DATA_PAYLOAD_MAX + 1), QUIL_ERR_INVALID_ARG);
    log.close();
    EXPECT_EQ(seen.size(), VORNA_DATA_CALLBACKS_MAX);
    EXPECT_EQ(quil_mgmt_vorna_data_layer()->tx[4].concat_limit, 1100u);
    EXPECT_EQ(log.count("quil_mgmt_vorna_data_set_mtu: payload 1501 above 1500"), 1u)
        << log.allText();
    quil_mgmt_vorna_data_exit_layer();
}

TEST_F(DataManagerTable, QueueAccessorsOfTheProcessWideDataManager) {
    quil_mgmt_vorna_data_queue* queue = nullptr;
    EXPECT_EQ(quil_vorna_data_get_tx_queue(9, &queue), QUIL_ERR_NOT_INIT);
    EXPECT_EQ(quil_vorna_data_get_rx_queue_head(9), nullptr);
    ASSERT_EQ(quil_mgmt_vorna_data_init_layer(), QUIL_OK);
    vorna_packet_layer* layer = quil_mgmt_vorna_data_layer();
    ASSERT_EQ(quil_vorna_data_get_tx_queue(9, &queue), QUIL_OK);
    EXPECT_EQ(queue, &layer->rows[9].tx_queue);
    EXPECT_EQ(quil_vorna_data_get_tx_queue(11, &queue), QUIL_ERR_INVALID_ARG);
    EXPECT_EQ(quil_vorna_data_get_rx_queue_head(9), nullptr) << "empty";
    EXPECT_EQ(quil_vorna_data_get_rx_queue_head(-1), nullptr);
    quil_desc* desc = nullptr;
    uint8_t* buffer = payload(12, 0);
    ASSERT_EQ(quil_desc_find(&desc, buffer), QUIL_OK);
    EXPECT_EQ(quil_mgmt_vorna_data_queue_put(&layer->rows[9].rx_queue, desc), QUIL_ERR_POOL_EMPTY)
        << "queued; the queue was empty before";
    EXPECT_EQ(quil_vorna_data_get_rx_queue_head(9), desc);
    quil_desc_buffer_free(buffer);
    quil_mgmt_vorna_data_exit_layer();
}

// The application queue of a channel holds its depth and refuses the next, keeping every
// message it took, in order, for the transmit passes.
TEST_F(DataManagerTable, ApplicationQueueHoldsItsDepthAndRefusesTheNext) {
    activate(false);
    a_to_b.peer = nullptr;
    for (uint32_t i = 0; i < VORNA_DATA_APP_QUEUE_DEPTH; ++i) {
        ASSERT_EQ(
            vorna_packet_layer_send_app_packet(a(), VORNA_DATA_APP_CHANNEL, VORNA_APP_TYPE_LOSS, i),
            QUIL_OK)
            << i;
    }
    EXPECT_EQ(
        vorna_packet_layer_send_app_packet(a(), VORNA_DATA_APP_CHANNEL, VORNA_APP_TYPE_LOSS, 1000),
        QUIL_ERR_NO_ROOM);
    EXPECT_EQ(vorna_packet_layer_send_app_packet(a(), VORNA_MEDIA_CHANNELS, VORNA_APP_TYPE_LOSS, 0),
              QUIL_ERR_INVALID_ARG);
    for (int pass = 0; pass < int(2 * VORNA_DATA_APP_QUEUE_DEPTH) &&
                       a()->tx[VORNA_DATA_APP_CHANNEL].app_count != 0;
         ++pass) {
        vorna_packet_layer_tx_step(a(), 0);  // no time passes: no report or ping of its own
    }
    std::vector<uint32_t> values;
    for (const auto& p : a_to_b.sent) {
        if ((p.header.flags & VORNA_FLAG_APPLICATION) && p.header.word_a == VORNA_APP_TYPE_LOSS) {
            values.push_back(p.header.word_b);
        }
    }
    std::vector<uint32_t> expected(VORNA_DATA_APP_QUEUE_DEPTH);
    for (uint32_t i = 0; i < VORNA_DATA_APP_QUEUE_DEPTH; ++i) expected[i] = i;
    EXPECT_EQ(values, expected);
}

// A queued application message wakes the transmit thread with the application bit, the one
// bit of its event group that names no transmit queue and no retransmission.
TEST_F(DataManagerTable, AnApplicationMessagePostsTheApplicationBit) {
    uint32_t bits = 0;
    (void)quil_rtos_event_get(a()->tx_events, VORNA_TX_WAIT_BITS, QUIL_RTOS_EVENT_OR_CLEAR, &bits,
                              QUIL_NO_WAIT);  // whatever the set-up posted
    ASSERT_EQ(
        vorna_packet_layer_send_app_packet(a(), VORNA_DATA_APP_CHANNEL, VORNA_APP_TYPE_LOSS, 1),
        QUIL_OK);
    bits = 0;
    ASSERT_EQ(quil_rtos_event_get(a()->tx_events, VORNA_TX_WAIT_BITS, QUIL_RTOS_EVENT_OR_CLEAR,
                                  &bits, QUIL_NO_WAIT),
              QUIL_OK);
    EXPECT_EQ(bits, 0x2u);
}

// ---- the flush of an application queue ---------------------------------------------------

// a's packets over the link, the first one held in the sender until the test lets it go: a
// message the transmit thread has taken but not yet sent.
class HeldFirstSend {
public:
    vorna::testing::PacketLink link;

    static int32_t send(void* argument, quil_desc* chain, uint32_t word, uint32_t* bytes) {
        auto* self = static_cast<HeldFirstSend*>(argument);
        {
            std::unique_lock guard(self->lock_);
            if (self->sends_++ == 0) {
                self->held_ = true;
                self->changed_.notify_all();
                self->changed_.wait(guard, [self] { return self->released_; });
            }
        }
        return vorna::testing::PacketLink::send(&self->link, chain, word, bytes);
    }
    void waitUntilHeld() {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [this] { return held_; });
    }
    void release() {
        {
            std::lock_guard guard(lock_);
            released_ = true;
        }
        changed_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    uint32_t sends_ = 0;
    bool held_ = false;
    bool released_ = false;
};

// Layer a with its own transmit thread; what it sends is only recorded.
class DataManagerFlush : public PacketLayerPair {
protected:
    static constexpr uint32_t kShort = 5;      // ms: a flush meant to time out
    static constexpr uint32_t kBound = 10000;  // ms: a flush meant to end well before

    void SetUp() override {
        PacketLayerPair::SetUp();
        a_to_b.peer = nullptr;
    }

    // Queues {PING, first + i} for i below count on a channel of a.
    void queueApp(uint32_t channel, uint32_t count, uint32_t first = 0) {
        for (uint32_t i = 0; i < count; ++i) {
            ASSERT_EQ(
                vorna_packet_layer_send_app_packet(a(), channel, VORNA_APP_TYPE_PING, first + i),
                QUIL_OK);
        }
    }
    // The application queue of a channel of a: messages waiting, and one taken being sent.
    std::pair<uint32_t, uint8_t> appQueue(uint32_t channel) {
        vorna_tx_cb& tx = a()->tx[channel];
        std::lock_guard lock(tx.app_mutex);
        return {tx.app_count, tx.app_sending};
    }
    // The values of the PINGs that went over a link (read once the thread has stopped).
    static std::vector<uint32_t> pingValues(const vorna::testing::PacketLink& link) {
        std::vector<uint32_t> values;
        for (const auto& p : link.sent) {
            if ((p.header.flags & VORNA_FLAG_APPLICATION) &&
                p.header.word_a == VORNA_APP_TYPE_PING) {
                values.push_back(p.header.word_b);
            }
        }
        return values;
    }
    static std::vector<uint32_t> upTo(uint32_t count) {
        std::vector<uint32_t> values(count);
        for (uint32_t i = 0; i < count; ++i) values[i] = i;
        return values;
    }
};

// Nothing to wait for: with nothing queued, or without the thread (whoever drives the passes
// takes the queue), the flush answers at once and leaves the queue as it is. A channel
// outside the table is refused, whether the thread runs or not.
TEST_F(DataManagerFlush, NothingToWaitForAnswersAtOnceAndABadChannelIsRefused) {
    activate(false);
    queueApp(VORNA_DATA_APP_CHANNEL, 3);
    EXPECT_EQ(vorna_packet_layer_flush_app_queue(a(), VORNA_DATA_APP_CHANNEL, kBound), QUIL_OK)
        << "no thread";
    EXPECT_EQ(appQueue(VORNA_DATA_APP_CHANNEL), std::make_pair(3u, uint8_t{0}));
    EXPECT_EQ(vorna_packet_layer_flush_app_queue(a(), VORNA_MEDIA_CHANNELS, kShort),
              QUIL_ERR_INVALID_ARG);
    vorna_packet_layer_tx_step(a(), 0);
    ASSERT_EQ(appQueue(VORNA_DATA_APP_CHANNEL).first, 0u);
    ASSERT_EQ(vorna_packet_layer_start_thread(a()), QUIL_OK);
    for (uint32_t channel : {0u, 9u, 16u}) {
        EXPECT_EQ(vorna_packet_layer_flush_app_queue(a(), channel, kBound), QUIL_OK)
            << "nothing queued on " << channel;
    }
    EXPECT_EQ(vorna_packet_layer_flush_app_queue(a(), VORNA_MEDIA_CHANNELS, kShort),
              QUIL_ERR_INVALID_ARG);
    EXPECT_EQ(vorna_packet_layer_flush_app_queue(a(), UINT32_MAX, kShort), QUIL_ERR_INVALID_ARG);
    vorna_packet_layer_stop_thread(a());
    EXPECT_EQ(pingValues(a_to_b), upTo(3));
}

// The flush ends once the thread has taken every message and each send is over, also when
// they are more than a row's limit of new packets per pass: passes after the first would
// come of the flush's own wake-ups (the thread's idle wait, on the test clock, never ends).
// Messages of a channel switched off are taken and dropped by the pass, which ends the flush as
// well, nothing sent.
TEST_F(DataManagerFlush, FlushEndsOnceTheThreadHasTakenEveryMessage) {
    struct Case {
        const char* name;
        bool active;
        uint32_t count;
        std::vector<uint32_t> sent;
    };
    const Case cases[] = {
        {"switched off: dropped", false, 25, {}},  // first: activation stays for the rest
        {"one pass", true, 3, upTo(3)},
        {"past the row's limit per pass", true, 3 * 10 + 5, upTo(35)},
        {"a full queue", true, VORNA_DATA_APP_QUEUE_DEPTH, upTo(VORNA_DATA_APP_QUEUE_DEPTH)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        a_to_b.sent.clear();
        if (c.active) activate(false);
        queueApp(VORNA_DATA_APP_CHANNEL, c.count);
        ASSERT_EQ(vorna_packet_layer_start_thread(a()), QUIL_OK);
        EXPECT_EQ(vorna_packet_layer_flush_app_queue(a(), VORNA_DATA_APP_CHANNEL, kBound), QUIL_OK);
        EXPECT_EQ(appQueue(VORNA_DATA_APP_CHANNEL), std::make_pair(0u, uint8_t{0}));
        vorna_packet_layer_stop_thread(a());
        EXPECT_EQ(pingValues(a_to_b), c.sent);
    }
}

// A message the thread has taken but whose send is not over keeps the flush waiting, as do
// those queued behind it: success only once all of them have gone.
TEST_F(DataManagerFlush, AMessageStillBeingSentKeepsTheFlushWaiting) {
    activate(false);
    HeldFirstSend wire;
    vorna_packet_layer_set_sender(a(), &HeldFirstSend::send, &wire);
    ASSERT_EQ(vorna_packet_layer_start_thread(a()), QUIL_OK);
    queueApp(VORNA_DATA_APP_CHANNEL, 1);
    wire.waitUntilHeld();
    EXPECT_EQ(appQueue(VORNA_DATA_APP_CHANNEL), std::make_pair(0u, uint8_t{1}));
    EXPECT_EQ(vorna_packet_layer_flush_app_queue(a(), VORNA_DATA_APP_CHANNEL, kShort),
              QUIL_ERR_TIMEOUT)
        << "taken, not yet sent";
    queueApp(VORNA_DATA_APP_CHANNEL, 2, 1);
    EXPECT_EQ(vorna_packet_layer_flush_app_queue(a(), VORNA_DATA_APP_CHANNEL, kShort),
              QUIL_ERR_TIMEOUT);
    EXPECT_EQ(appQueue(VORNA_DATA_APP_CHANNEL), std::make_pair(2u, uint8_t{1}));
    wire.release();
    EXPECT_EQ(vorna_packet_layer_flush_app_queue(a(), VORNA_DATA_APP_CHANNEL, kBound), QUIL_OK);
    EXPECT_EQ(appQueue(VORNA_DATA_APP_CHANNEL), std::make_pair(0u, uint8_t{0}));
    vorna_packet_layer_stop_thread(a());
    EXPECT_EQ(pingValues(wire.link), upTo(3));
}

// Messages the thread does not take time the flush out and stay queued: those of a channel
// without a row are never taken, by this pass or a later one; those waiting while the pass
// is held off (a reset under way holds it) go with the next pass, which a later flush sees.
TEST_F(DataManagerFlush, MessagesTheThreadDoesNotTakeTimeTheFlushOutAndStayQueued) {
    struct Case {
        const char* name;
        uint32_t channel;
        bool hold_pass;
        std::vector<uint32_t> sent_later;
    };
    const Case cases[] = {
        {"no row", 0, false, {}},
        {"pass held off", VORNA_DATA_APP_CHANNEL, true, upTo(3)},
    };
    activate(false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        a_to_b.sent.clear();
        ASSERT_EQ(vorna_packet_layer_start_thread(a()), QUIL_OK);
        std::unique_lock pass(a()->tx_mutex, std::defer_lock);
        if (c.hold_pass) pass.lock();
        queueApp(c.channel, 3);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(vorna_packet_layer_flush_app_queue(a(), c.channel, kShort), QUIL_ERR_TIMEOUT);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kShort));
        EXPECT_EQ(appQueue(c.channel), std::make_pair(3u, uint8_t{0}));
        if (c.hold_pass) {
            pass.unlock();
            EXPECT_EQ(vorna_packet_layer_flush_app_queue(a(), c.channel, kBound), QUIL_OK);
        }
        vorna_packet_layer_stop_thread(a());
        vorna_packet_layer_tx_step(a(), 0);  // a later pass of its own
        EXPECT_EQ(appQueue(c.channel).first, c.sent_later.empty() ? 3u : 0u);
        EXPECT_EQ(pingValues(a_to_b), c.sent_later);
    }
}

// The offer wraps its AES-256-GCM key under the broker's key with memory of its own: when
// an allocation of the offer fails, the offer either fails as a whole or is made whole, and
// the local context keeps its plain key. (The test is here because this is the test file that
// takes over the allocator.)
TEST(VsdpOfferWithoutMemory, AnOfferWhoseAllocationFailsKeepsThePlainKey) {
    if (!vorna::testing::allocationFailuresCanBeMade()) {
        GTEST_SKIP() << "the sanitizer's allocator cannot be made to fail";
    }
    namespace vsdp = vorna::vsdp::testing;
    auto s = vsdp::session();
    vsdp::fillLocal(*s);
    for (int i = 0; i < 32; ++i) {
        s->local.offer_pad[i] = static_cast<uint8_t>(0x90 + i);
        s->broker_key[i] = static_cast<uint8_t>(i * 3);
    }
    s->local.scramble_values_valid = s->local.scrambling_enabled = 1;
    s->broker_key_present = 1;
    const std::vector<uint8_t> plain(s->local.aes256.key, s->local.aes256.key + 32);
    const quil_vsdp_address address = vsdp::address();
    std::vector<uint8_t> buffer(QUIL_VSDP_OFFER_SIZE);
    long failures = 0;
    for (long nth = 1;; ++nth) {
        SCOPED_TRACE("allocation " + std::to_string(nth) + " fails");
        uint32_t length = 0;
        vorna::testing::failAllocationNumber(nth);
        const int32_t made = quil_vsdp_create_offer(s.get(), &address, buffer.data(), &length);
        const bool failed = vorna::testing::stopFailingAllocations();
        EXPECT_EQ(std::vector<uint8_t>(s->local.aes256.key, s->local.aes256.key + 32), plain);
        if (!failed) {
            EXPECT_EQ(made, 0) << "no allocation failed";
            break;
        }
        ++failures;
        if (made != 0) {
            EXPECT_EQ(made, QUIL_VSDP_ERR_REJECTED);
            continue;
        }
        const std::vector<vsdp::Record> records = vsdp::walk(buffer.data(), length);
        const vsdp::Record* key = vsdp::find(records, "2key");
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(key->value.size(), 64u) << "a whole offer carries the wrapped key";
    }
    EXPECT_GT(failures, 0) << "the wrap allocates";
}

}  // namespace
