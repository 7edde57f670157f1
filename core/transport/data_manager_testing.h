// Test equipment for the packet layer: two layers on the test clock joined by an in-memory
// link that records every packet and can drop chosen ones, and helpers that queue payloads.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "core/runtime/desc.h"
#include "core/runtime/rtos.h"
#include "core/runtime/rtos_clock.h"
#include "core/transport/data_manager.h"
#include "core/transport/sent_chain_testing.h"
#include "testing/support/runtime_test_clock.h"

namespace vorna::testing {

// One packet as it went over the link.
struct LinkPacket {
    vorna_media_header_fields header;
    uint8_t selective;
    uint32_t transport_word;
    std::vector<uint8_t> payload;  // after the header, padding included
};

// Carries what one layer sends to another (or only records it when there is no peer).
class PacketLink {
public:
    vorna_packet_layer* peer = nullptr;
    std::function<bool(const LinkPacket&)> drop;  // true: lost on the way
    std::vector<LinkPacket> sent;

    static int32_t send(void* argument, quil_desc* chain, uint32_t word, uint32_t* bytes) {
        return static_cast<PacketLink*>(argument)->carry(chain, word, bytes);
    }

    // The data packets (flag 0x01) of one media channel that were sent.
    std::vector<uint16_t> dataSeqs(uint8_t channel) const {
        std::vector<uint16_t> seqs;
        for (const LinkPacket& p : sent) {
            if (p.header.channel == channel && (p.header.flags & VORNA_FLAG_DATA) != 0) {
                seqs.push_back(p.header.seq);
            }
        }
        return seqs;
    }

private:
    int32_t carry(quil_desc* chain, uint32_t word, uint32_t* bytes) {
        quil_desc* copy = copySentChain(chain);
        if (copy == nullptr) return QUIL_ERR_NO_MEMORY;
        uint8_t* end = copy->data_end;
        LinkPacket packet{};
        EXPECT_EQ(vorna_media_read_header(copy->buffer, VORNA_HEADER_BUFFER_SIZE, &packet.header),
                  QUIL_OK);
        packet.selective = copy->buffer[VORNA_MEDIA_HEADER_OFFSET + 3];
        packet.transport_word = word;
        packet.payload.assign(copy->buffer + VORNA_HEADER_BUFFER_SIZE, end);
        sent.push_back(packet);
        *bytes = static_cast<uint32_t>(end - copy->data_start) + 42;
        if (peer == nullptr || (drop && drop(packet))) return quil_desc_put(copy);
        const int32_t handle = vorna_packet_layer_chan_handle(peer, packet.header.channel);
        if (handle < 0) return quil_desc_put(copy);
        (void)vorna_packet_layer_rx_handler(peer, copy, word, peer->rows[handle].classification,
                                            *bytes);  // the receiver logs its own errors
        return QUIL_OK;
    }
};

constexpr quil_desc_config kPacketLayerPools{60, 4096, 1600, 4096};

// Takes the event bits a layer's transmit thread would have woken for, and runs its step.
inline void runTransmitStep(vorna_packet_layer* layer) {
    uint32_t bits = 0;
    if (quil_rtos_event_get(layer->tx_events, VORNA_TX_WAIT_BITS, QUIL_RTOS_EVENT_OR_CLEAR, &bits,
                            QUIL_NO_WAIT) != QUIL_OK) {
        bits = 0;
    }
    vorna_packet_layer_tx_step(layer, bits & VORNA_TX_WAIT_BITS);
}

// Two layers a and b on the test clock, a's packets carried to b and b's to a.
class PacketLayerPair : public ::testing::Test {
protected:
    void SetUp() override {
        installTestClockAt(tick_start_ms_);
        ASSERT_EQ(quil_rtos_init(), QUIL_OK);
        ASSERT_EQ(quil_rtos_open(), QUIL_OK);
        ASSERT_EQ(quil_desc_init(&kPacketLayerPools), QUIL_OK);
        a_ = std::make_unique<vorna_packet_layer>();
        b_ = std::make_unique<vorna_packet_layer>();
        ASSERT_EQ(vorna_packet_layer_create(a_.get()), QUIL_OK);
        ASSERT_EQ(vorna_packet_layer_create(b_.get()), QUIL_OK);
        a_to_b.peer = b_.get();
        b_to_a.peer = a_.get();
        vorna_packet_layer_set_sender(a_.get(), &PacketLink::send, &a_to_b);
        vorna_packet_layer_set_sender(b_.get(), &PacketLink::send, &b_to_a);
    }
    void TearDown() override {
        vorna_packet_layer_destroy(a_.get());
        vorna_packet_layer_destroy(b_.get());
        quil_desc_exit();
        EXPECT_EQ(quil_rtos_exit(), QUIL_OK);
        quil_rtos_test_clock_reset();
    }

    vorna_packet_layer* a() { return a_.get(); }
    vorna_packet_layer* b() { return b_.get(); }

    // Activates every channel of both layers (USB over OHCI, no URB transport).
    void activate(bool selective) {
        vorna_media_capabilities caps{true, true, false, false, true, true, true, true, true, true};
        for (vorna_packet_layer* layer : {a(), b()}) {
            layer->proto.selective_ack = selective ? 1 : 0;
            vorna_packet_layer_set_media_activation(layer, &caps, true);
        }
    }

    // Queues `count` payloads of `length` bytes on a channel of a layer, each starting
    // with its index.
    static void queue(vorna_packet_layer* layer, uint8_t channel, uint32_t count,
                      uint32_t length = 100, uint64_t tag = 0) {
        const int32_t handle = vorna_packet_layer_chan_handle(layer, channel);
        for (uint32_t i = 0; i < count; ++i) {
            uint8_t* buffer = payload(length, static_cast<uint8_t>(i));
            ASSERT_NE(buffer, nullptr);
            ASSERT_EQ(vorna_packet_layer_send(layer, handle, buffer, tag), QUIL_OK);
        }
    }

    // A large descriptor holding `length` bytes counting up from `first`; its data.
    static uint8_t* payload(uint32_t length, uint8_t first) {
        quil_desc* d = nullptr;
        if (quil_desc_get(QUIL_DESC_POOL_LARGE_ID, &d) != QUIL_OK) return nullptr;
        for (uint32_t i = 0; i < length; ++i) d->buffer[i] = static_cast<uint8_t>(first + i);
        d->data_start = d->buffer;
        d->data_end = d->buffer + length;
        d->flags |= QUIL_DESC_FLAG_LAST;
        return d->buffer;
    }

    // One service pass of a channel's row; the packets it left queued.
    static uint32_t pass(vorna_packet_layer* layer, uint8_t channel, bool trigger = false,
                         uint8_t* ack_pending = nullptr) {
        uint32_t remaining = 0;
        uint8_t pending = 0;
        const int32_t handle = vorna_packet_layer_chan_handle(layer, channel);
        EXPECT_EQ(vorna_packet_layer_service_media(layer, static_cast<uint32_t>(handle), trigger,
                                                   &remaining, &pending),
                  QUIL_OK);
        if (ack_pending != nullptr) *ack_pending = pending;
        return remaining;
    }

    // The first bytes of every payload waiting on a channel of a layer, taken off its queue.
    static std::vector<uint8_t> drain(vorna_packet_layer* layer, uint8_t channel) {
        std::vector<uint8_t> firsts;
        const int32_t handle = vorna_packet_layer_chan_handle(layer, channel);
        uint8_t* data = nullptr;
        uint32_t length = 0;
        uint64_t tag = 0;
        while (vorna_packet_layer_recv(layer, handle, &data, &length, &tag) == QUIL_OK) {
            firsts.push_back(length > 0 ? data[0] : 0);
            quil_desc_buffer_free(data);
        }
        return firsts;
    }

    PacketLink a_to_b;
    PacketLink b_to_a;
    // The tick count the test clock starts at; a fixture sets it before SetUp (near 2^32 for
    // the wrap).
    uint32_t tick_start_ms_ = quil_rtos_test_clock_defaults().tick_start_ms;

private:
    std::unique_ptr<vorna_packet_layer> a_;
    std::unique_ptr<vorna_packet_layer> b_;
};

}  // namespace vorna::testing
