// libFuzzer target: a whole conversation between two packet layers, the client's (a) and the
// host's (b), over a link the input runs. a sends numbered payloads on four reliable channels;
// the link holds every packet either side sends until the input delivers, loses, duplicates
// or damages it; either transmit step runs, the clock moves on, raw packets arrive out of
// nowhere and both ends reset. So acknowledgements (plain and selective), retransmissions,
// window moves, reorder lists and duplicate checks meet in every order within one life of
// both layers. After each event: b hands out what it delivers, and while nothing was damaged
// or made up, each channel's payloads come in the order sent, none twice and none skipped; no
// queue holds more than its depth. At the end the link stops losing, and (with nothing damaged
// or made up) every payload queued reaches b; once both layers are gone, every descriptor is
// back in its pool.
// On the concatenating channel one delivery may hold several payloads, back to back.
// Input: a byte whose bit 0 switches selective acknowledgement on, then records of
// [operation][argument] (operation modulo 10):
//   0 queue 1-4 payloads (argument bits 2-3) on channel kChannels[argument & 3] of a
//   1 a's transmit step                2 b's transmit step
//   3 deliver, 4 lose, 5 duplicate the held packet the argument picks: bit 0 the direction
//     (0: a to b), the rest its place among those held that way
//   6 damage the picked packet at the byte the next input byte names, then deliver it
//   7 move the clock on by 8 ms times the argument
//   8 a packet of its own: the next byte its length, then the media header and payload,
//     handed to b (argument bit 0 clear) or a with classification (argument >> 1) % 11
//   9 both ends reset and start a new connection
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>

#include "core/runtime/desc.h"
#include "core/runtime/rtos.h"
#include "core/runtime/rtos_clock.h"
#include "core/transport/data_manager.h"
#include "core/transport/data_manager_testing.h"
#include "core/transport/packet_layer_fuzz_testing.h"
#include "core/transport/sent_chain_testing.h"

namespace {

// Reliable channels: two plain ones, the concatenating one and one that sends a packet a pass.
constexpr uint8_t kChannels[] = {10, 4, 8, 6};
constexpr size_t kHeld = 96;  // packets the link holds each way at most
// Rounds of 50 ms the link gets to bring everything over once it stops losing (a minute):
// time enough for the longest retransmission time-out many times over.
constexpr int kSettleRounds = 1200;

struct Held {
    quil_desc* packet;
    uint32_t word;
};

// Holds what one layer sends, for the input to deliver to the other.
struct LinkWay {
    std::deque<Held> held;

    static int32_t send(void* argument, quil_desc* chain, uint32_t word, uint32_t* bytes) {
        auto* way = static_cast<LinkWay*>(argument);
        *bytes = 0;
        if (way->held.size() >= kHeld) return QUIL_OK;  // lost on a full link
        quil_desc* copy = vorna::testing::copySentChain(chain);
        if (copy == nullptr) return QUIL_ERR_NO_MEMORY;
        *bytes = static_cast<uint32_t>(copy->data_end - copy->data_start) + 42;
        way->held.push_back({copy, word});
        return QUIL_OK;
    }

    void clear() {
        for (const Held& h : held) (void)quil_desc_put(h.packet);
        held.clear();
    }
};

uint32_t freeCount(uint32_t pool) {
    uint32_t count = 0;
    if (quil_desc_get_free_count(pool, &count) != QUIL_OK) std::abort();
    return count;
}

vorna_media_capabilities everyChannel() {
    return {true, true, false, false, true, true, true, true, true, true};
}

// Hands a packet to a layer's receive path as the media transport would.
void arrive(vorna_packet_layer* layer, quil_desc* packet, uint32_t word, uint32_t classification) {
    const auto wire = static_cast<uint32_t>(packet->data_end - packet->data_start) + 42;
    (void)vorna_packet_layer_rx_handler(layer, packet, word, classification, wire);
}

// The row classification the receive thread gives a packet of the channel its header names.
uint32_t classificationOf(const vorna_packet_layer* layer, const quil_desc* packet) {
    vorna_media_header_fields header{};
    if (vorna_media_read_header(packet->buffer, VORNA_HEADER_BUFFER_SIZE, &header) != QUIL_OK)
        return 0;
    const int32_t handle = vorna_packet_layer_chan_handle(layer, header.channel);
    return handle < 0 ? 0 : layer->rows[handle].classification;
}

// The length of the payload numbered `number`: 16 to 63 bytes.
uint32_t payloadLength(uint32_t number) {
    return 16 + number % 48;
}

class Conversation {
public:
    Conversation(const uint8_t* data, size_t size) : data_(data), size_(size) {
        quil_rtos_test_clock_install(nullptr);  // every conversation starts at the same time
        normalFree_ = freeCount(QUIL_DESC_POOL_NORMAL_ID);
        largeFree_ = freeCount(QUIL_DESC_POOL_LARGE_ID);
        a_ = std::make_unique<vorna_packet_layer>();
        b_ = std::make_unique<vorna_packet_layer>();
        if (vorna_packet_layer_create(a_.get()) != QUIL_OK ||
            vorna_packet_layer_create(b_.get()) != QUIL_OK) {
            std::abort();
        }
        vorna_packet_layer_set_sender(a_.get(), &LinkWay::send, &ways_[0]);
        vorna_packet_layer_set_sender(b_.get(), &LinkWay::send, &ways_[1]);
        selective_ = size > 0 && (data[0] & 1) != 0;
        at_ = 1;
        activate();
    }

    ~Conversation() {
        if (!vorna_packet_layer_destroy(a_.get()) || !vorna_packet_layer_destroy(b_.get()))
            std::abort();
        for (LinkWay& way : ways_) way.clear();
        // Whatever either layer took, it gave back.
        if (freeCount(QUIL_DESC_POOL_NORMAL_ID) != normalFree_ ||
            freeCount(QUIL_DESC_POOL_LARGE_ID) != largeFree_) {
            std::abort();
        }
    }

    void run() {
        while (at_ + 2 <= size_) {
            const uint8_t operation = data_[at_++];
            const uint8_t argument = data_[at_++];
            step(operation % 10, argument);
            collect();
        }
        settle();
    }

private:
    struct Numbering {
        uint32_t sent = 0;       // payloads a queued, numbered from 0
        uint32_t delivered = 0;  // of them, b handed out in order
    };

    void activate() {
        const vorna_media_capabilities caps = everyChannel();
        for (vorna_packet_layer* layer : {a_.get(), b_.get()}) {
            layer->proto.selective_ack = selective_ ? 1 : 0;
            vorna_packet_layer_set_media_activation(layer, &caps, true);
        }
        for (Numbering& n : numbering_) n = {};
    }

    void step(uint8_t operation, uint8_t argument) {
        switch (operation) {
            case 0:
                return queue(argument & 3, 1 + (argument >> 2 & 3));
            case 1:
                return vorna::testing::runTransmitStep(a_.get());
            case 2:
                return vorna::testing::runTransmitStep(b_.get());
            case 3:
            case 4:
            case 5:
            case 6:
                return carry(operation, argument);
            case 7:
                return quil_rtos_test_clock_advance(8u * argument);
            case 8:
                return madeUp(argument);
            default:
                return resetBoth();
        }
    }

    // Numbered payloads of 16 to 63 bytes, as many as a's queue has room for.
    void queue(uint32_t pick, uint32_t count) {
        Numbering& n = numbering_[pick];
        const int32_t handle = vorna_packet_layer_chan_handle(a_.get(), kChannels[pick]);
        int32_t room = 0;
        if (vorna_packet_layer_queue_info(a_.get(), handle, &room, nullptr, nullptr, nullptr) !=
            QUIL_OK) {
            std::abort();
        }
        for (; count > 0 && room > 0; --count, --room) {
            quil_desc* d = nullptr;
            if (quil_desc_get(QUIL_DESC_POOL_LARGE_ID, &d) != QUIL_OK) return;
            const uint32_t length = payloadLength(n.sent);
            std::memset(d->buffer, static_cast<int>(n.sent), length);
            d->buffer[0] = static_cast<uint8_t>(n.sent >> 8);
            d->buffer[1] = static_cast<uint8_t>(n.sent);
            d->data_start = d->buffer;
            d->data_end = d->buffer + length;
            d->flags |= QUIL_DESC_FLAG_LAST;
            if (vorna_packet_layer_send(a_.get(), handle, d->buffer, n.sent) != QUIL_OK)
                std::abort();  // an active channel with room takes it
            ++n.sent;
        }
    }

    void carry(uint8_t operation, uint8_t argument) {
        LinkWay& way = ways_[argument & 1];
        if (way.held.empty()) return;
        const size_t place = (argument >> 1) % way.held.size();
        vorna_packet_layer* to = (argument & 1) == 0 ? b_.get() : a_.get();
        Held h = way.held[place];
        if (operation == 5) {  // the copy arrives, the packet stays on the link
            quil_desc* copy = nullptr;
            if (quil_desc_get(QUIL_DESC_POOL_LARGE_ID, &copy) != QUIL_OK) return;
            std::memcpy(copy->buffer, h.packet->buffer,
                        static_cast<size_t>(h.packet->data_end - h.packet->buffer));
            copy->data_start = copy->buffer + (h.packet->data_start - h.packet->buffer);
            copy->data_end = copy->buffer + (h.packet->data_end - h.packet->buffer);
            copy->flags |= QUIL_DESC_FLAG_LAST;
            return arrive(to, copy, h.word, classificationOf(to, copy));
        }
        way.held.erase(way.held.begin() + static_cast<std::ptrdiff_t>(place));
        if (operation == 4) {
            (void)quil_desc_put(h.packet);
            return;
        }
        if (operation == 6 && at_ < size_) {
            const auto length = static_cast<size_t>(h.packet->data_end - h.packet->data_start);
            h.packet->data_start[data_[at_++] % length] ^= 0x5A;
            made_up_ = true;
        }
        arrive(to, h.packet, h.word, classificationOf(to, h.packet));
    }

    void madeUp(uint8_t argument) {
        if (at_ >= size_) return;
        size_t length = data_[at_++];
        if (length > size_ - at_) length = size_ - at_;
        quil_desc* d = nullptr;
        if (quil_desc_get(QUIL_DESC_POOL_LARGE_ID, &d) != QUIL_OK) return;
        std::memset(d->buffer, 0, VORNA_MEDIA_HEADER_OFFSET);
        d->buffer[25] = VORNA_IP_PROTOCOL;  // the transport's emulated prefix says so
        std::memcpy(d->buffer + VORNA_MEDIA_HEADER_OFFSET, data_ + at_, length);
        at_ += length;
        d->data_start = d->buffer + VORNA_PREFIX_OFFSET;
        d->data_end = d->buffer + VORNA_MEDIA_HEADER_OFFSET + length;
        d->flags |= QUIL_DESC_FLAG_LAST;
        made_up_ = true;
        arrive((argument & 1) == 0 ? b_.get() : a_.get(), d, 0x80000000u, (argument >> 1) % 11u);
    }

    // The link stops losing: everything either side sends arrives, in order, and the clock
    // runs on. Unless a packet was damaged or made up, every payload a queued then reaches b.
    void settle() {
        if (made_up_) return;
        for (int round = 0; round < kSettleRounds && !allDelivered(); ++round) {
            quil_rtos_test_clock_advance(50);
            vorna::testing::runTransmitStep(a_.get());
            deliverAll(ways_[0], b_.get());
            vorna::testing::runTransmitStep(b_.get());
            deliverAll(ways_[1], a_.get());
            collect();
        }
        if (!allDelivered()) std::abort();
    }

    void deliverAll(LinkWay& way, vorna_packet_layer* to) {
        while (!way.held.empty()) {
            const Held h = way.held.front();
            way.held.pop_front();
            arrive(to, h.packet, h.word, classificationOf(to, h.packet));
        }
    }

    bool allDelivered() const {
        for (const Numbering& n : numbering_)
            if (n.delivered != n.sent) return false;
        return true;
    }

    void resetBoth() {
        for (LinkWay& way : ways_) way.clear();
        vorna_packet_layer_reset(a_.get());
        vorna_packet_layer_reset(b_.get());
        activate();
    }

    // Takes what both layers deliver; checks b's order on the numbered channels and every
    // queue's depth.
    void collect() {
        for (vorna_packet_layer* layer : {a_.get(), b_.get()}) {
            for (int32_t handle = 0; handle < layer->row_count; ++handle) {
                const vorna_media_row& row = layer->rows[handle];
                int32_t tx_used = 0, rx_used = 0;
                if (vorna_packet_layer_queue_info(layer, handle, nullptr, &tx_used, nullptr,
                                                  &rx_used) != QUIL_OK ||
                    tx_used > row.tx_depth || rx_used > row.rx_depth) {
                    std::abort();
                }
                Numbering* n = layer == b_.get() ? numberingOf(row.channel) : nullptr;
                uint8_t* data = nullptr;
                uint32_t length = 0;
                uint64_t tag = 0;
                while (vorna_packet_layer_recv(layer, handle, &data, &length, &tag) == QUIL_OK) {
                    if (n != nullptr) received(*n, data, length);
                    quil_desc_buffer_free(data);
                }
            }
        }
    }

    // One delivery: a payload, or on the concatenating channel several sent one after the
    // other, as the consumer reads them apart by the tag.
    void received(Numbering& n, const uint8_t* data, uint32_t length) {
        if (made_up_) return;  // a damaged or made-up packet may say anything
        uint32_t at = 0;
        do {
            if (length - at < 2) std::abort();
            const uint32_t number = uint32_t{data[at]} << 8 | data[at + 1];
            if (number != n.delivered || n.delivered >= n.sent) std::abort();
            at += payloadLength(number);
            ++n.delivered;
        } while (at < length);
        if (at != length) std::abort();
    }

    Numbering* numberingOf(uint8_t channel) {
        for (size_t i = 0; i < sizeof kChannels; ++i)
            if (kChannels[i] == channel) return &numbering_[i];
        return nullptr;
    }

    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
    bool selective_ = false;
    bool made_up_ = false;
    uint32_t normalFree_ = 0;
    uint32_t largeFree_ = 0;
    LinkWay ways_[2];
    Numbering numbering_[sizeof kChannels];
    std::unique_ptr<vorna_packet_layer> a_;
    std::unique_ptr<vorna_packet_layer> b_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = vorna::transport::fuzzing::startRuntime();
    if (!started) std::abort();
    Conversation(data, size).run();
    return 0;
}
