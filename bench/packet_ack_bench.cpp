// How late the packet layer's transmit thread sends an acknowledgement it owes, on the real
// clock. Target: while an acknowledgement is owed the thread waits 16 ms at a time, so once
// the channel's 50 ms stand-alone acknowledgement interval has passed the acknowledgement goes
// within 16 ms (OwedAcknowledgement: a reliable packet arrives 0 to 16 ms after the previous
// acknowledgement and a pass finds the acknowledgement held back by the interval; the time from
// the end of the interval until the acknowledgement is sent; max_ms is the worst of the run).
// The receiving layer runs its own transmit thread; the sending layer is stepped here, and
// packets go from one to the other on the sending thread.
//
//   build/bench/packet_ack_bench

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "core/runtime/desc.h"
#include "core/runtime/rtos.h"
#include "core/transport/data_manager.h"
#include "core/transport/media_packet.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr quil_desc_config kPools{60, 4096, 1600, 4096};
constexpr uint8_t kReliableChannel = 10;  // HDC: reliable, 50 ms acknowledgement interval
constexpr uint8_t kOtherChannel = 11;     // UHDC: unreliable; a packet on it wakes the thread
constexpr auto kAckInterval = std::chrono::milliseconds(50);

// Carries the reliable channel's packets to `peer` (the others are dropped) and notes when
// a stand-alone acknowledgement of that channel went.
struct Link {
    vorna_packet_layer* peer = nullptr;
    std::atomic<uint64_t> acks{0};
    std::atomic<Clock::rep> lastAck{0};

    static int32_t send(void* argument, quil_desc* chain, uint32_t word, uint32_t* bytes) {
        return static_cast<Link*>(argument)->carry(chain, word, bytes);
    }

private:
    int32_t carry(quil_desc* chain, uint32_t word, uint32_t* bytes) {
        quil_desc* copy = nullptr;
        if (quil_desc_get(QUIL_DESC_POOL_LARGE_ID, &copy) != QUIL_OK) return QUIL_ERR_NO_MEMORY;
        std::memcpy(copy->buffer, chain->buffer, VORNA_HEADER_BUFFER_SIZE);
        uint8_t* end = copy->buffer + VORNA_HEADER_BUFFER_SIZE;
        for (quil_desc* d = chain->next; d != nullptr;
             d = (d->flags & QUIL_DESC_FLAG_LAST) != 0 ? nullptr : d->next) {
            const size_t n = static_cast<size_t>(d->data_end - d->data_start);
            std::memcpy(end, d->data_start, n);
            end += n;
        }
        copy->data_start = copy->buffer + VORNA_PREFIX_OFFSET;
        copy->data_end = end;
        copy->flags |= QUIL_DESC_FLAG_LAST;
        *bytes = static_cast<uint32_t>(end - copy->data_start) + 42;
        vorna_media_header_fields header{};
        if (vorna_media_read_header(copy->buffer, VORNA_HEADER_BUFFER_SIZE, &header) != QUIL_OK ||
            header.channel != kReliableChannel) {
            return quil_desc_put(copy);
        }
        if ((header.flags & VORNA_FLAG_DATA) == 0 && (header.flags & VORNA_FLAG_ACK) != 0) {
            lastAck.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
            acks.fetch_add(1, std::memory_order_release);
        }
        const int32_t handle = vorna_packet_layer_chan_handle(peer, header.channel);
        (void)vorna_packet_layer_rx_handler(peer, copy, word, peer->rows[handle].classification,
                                            *bytes);
        return QUIL_OK;
    }
};

// A large descriptor's buffer holding `length` bytes, for vorna_packet_layer_send.
uint8_t* payload(uint32_t length) {
    quil_desc* d = nullptr;
    if (quil_desc_get(QUIL_DESC_POOL_LARGE_ID, &d) != QUIL_OK) std::abort();
    std::memset(d->buffer, 0x5A, length);
    d->data_start = d->buffer;
    d->data_end = d->buffer + length;
    d->flags |= QUIL_DESC_FLAG_LAST;
    return d->buffer;
}

void queue(vorna_packet_layer* layer, uint8_t channel) {
    const int32_t handle = vorna_packet_layer_chan_handle(layer, channel);
    if (handle < 0 || vorna_packet_layer_send(layer, handle, payload(100), 0) != QUIL_OK) {
        std::abort();
    }
}

// Sender a, stepped on this thread, and receiver b with its transmit thread.
class Pair {
public:
    Pair() {
        if (quil_rtos_init() != QUIL_OK || quil_rtos_open() != QUIL_OK ||
            quil_desc_init(&kPools) != QUIL_OK || vorna_packet_layer_create(a_.get()) != QUIL_OK ||
            vorna_packet_layer_create(b_.get()) != QUIL_OK) {
            std::abort();
        }
        a_to_b_.peer = b_.get();
        b_to_a_.peer = a_.get();
        vorna_packet_layer_set_sender(a_.get(), &Link::send, &a_to_b_);
        vorna_packet_layer_set_sender(b_.get(), &Link::send, &b_to_a_);
        const vorna_media_capabilities caps{true, true, false, false, true,
                                            true, true, true,  true,  true};
        for (vorna_packet_layer* layer : {a_.get(), b_.get()}) {
            layer->proto.selective_ack = 0;
            vorna_packet_layer_set_media_activation(layer, &caps, true);
        }
        if (vorna_packet_layer_start_thread(b_.get()) != QUIL_OK) std::abort();
    }
    ~Pair() {
        vorna_packet_layer_destroy(b_.get());
        vorna_packet_layer_destroy(a_.get());
        quil_desc_exit();
        (void)quil_rtos_exit();
    }
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;

    // A packet of a's reliable channel, sent to b.
    void sendReliable() {
        queue(a_.get(), kReliableChannel);
        vorna_packet_layer_tx_step(a_.get(), 0);
    }
    // Wakes b's transmit thread for a pass.
    void wakeReceiver() { queue(b_.get(), kOtherChannel); }
    // Takes what b received, as its consumer would, so that its receive queue never fills.
    void consume() {
        const int32_t handle = vorna_packet_layer_chan_handle(b_.get(), kReliableChannel);
        uint8_t* data = nullptr;
        uint32_t length = 0;
        uint64_t tag = 0;
        while (vorna_packet_layer_recv(b_.get(), handle, &data, &length, &tag) == QUIL_OK) {
            quil_desc_buffer_free(data);
        }
    }
    // Waits for b's next stand-alone acknowledgement after `seen`; its time.
    Clock::time_point nextAck(uint64_t seen) {
        const auto until = Clock::now() + std::chrono::seconds(1);
        while (b_to_a_.acks.load(std::memory_order_acquire) == seen) {
            if (Clock::now() > until) std::abort();
            std::this_thread::yield();
        }
        return Clock::time_point(Clock::duration(b_to_a_.lastAck.load()));
    }
    uint64_t acks() const { return b_to_a_.acks.load(std::memory_order_acquire); }

private:
    // Value-initialised, as the layer expects of its storage.
    std::unique_ptr<vorna_packet_layer> a_ = std::make_unique<vorna_packet_layer>();
    std::unique_ptr<vorna_packet_layer> b_ = std::make_unique<vorna_packet_layer>();
    Link a_to_b_;
    Link b_to_a_;
};

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

void OwedAcknowledgement(benchmark::State& state) {
    auto pair = std::make_unique<Pair>();
    double worst = 0;
    double early = 0;
    int phase = 0;
    for (auto _ : state) {
        // Long enough after the last acknowledgement that the first goes at b's next pass.
        std::this_thread::sleep_for(std::chrono::milliseconds(60 + phase++ * 13 % 100));
        uint64_t seen = pair->acks();
        pair->sendReliable();
        const Clock::time_point first = pair->nextAck(seen);
        // The second packet 0 to 16 ms after that acknowledgement, so that the 16 ms waits
        // fall at another point of the interval each time; the pass it wakes finds the
        // acknowledgement owed and held back by the interval.
        std::this_thread::sleep_for(std::chrono::milliseconds(phase * 5 % 17));
        seen = pair->acks();
        pair->sendReliable();
        pair->wakeReceiver();
        const Clock::time_point second = pair->nextAck(seen);
        pair->consume();
        const double late = ms(second - (first + kAckInterval));
        state.SetIterationTime(std::max(late, 0.0) / 1000);
        worst = std::max(worst, late);
        early = std::max(early, -late);
    }
    state.counters["max_ms"] = worst;
    // > 0: went before the interval had passed on this clock (the layer counts it from its
    // pass, on the millisecond tick, a little before the acknowledgement is sent).
    state.counters["early_ms"] = early;
}
BENCHMARK(OwedAcknowledgement)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
