// How soon the packet layer's transmit thread sends what it owes, on the real clock. Targets:
// it waits 16 ms at a time while an acknowledgement is owed and 100 ms otherwise, so an owed
// acknowledgement goes within 16 ms of the channel's 50 ms stand-alone interval passing, and a
// loss report within 100 ms of the loss.
//   OwedAcknowledgement  a reliable packet arrives 0 to 16 ms after the previous
//                        acknowledgement and a pass finds the acknowledgement held back by
//                        the interval: from the end of the interval until the acknowledgement
//                        is sent
//   LossReport           unreliable packets arrive after a gap while the thread is idle: from
//                        the arrival that makes the gap a loss until the loss report is sent
// max_ms is the worst of the run. The receiving layer runs its own transmit thread; the
// sending layer is stepped here, and packets go from one to the other on the sending thread.
//
//   build/bench/packet_layer_thread_bench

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
#include "core/transport/sent_chain_testing.h"
#include "packet_layer_pair.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kReliableChannel = 10;  // HDC: reliable, 50 ms acknowledgement interval
constexpr uint8_t kOtherChannel = 11;     // UHDC: unreliable; a packet on it wakes the thread
constexpr auto kAckInterval = std::chrono::milliseconds(50);

// Carries the reliable channel's packets to `peer`, and the unreliable channel's when told to
// (the next of them is lost when asked; other channels' packets are dropped), and notes when
// a stand-alone acknowledgement of the reliable channel and a loss report went.
struct Link {
    vorna_packet_layer* peer = nullptr;
    bool carriesUnreliable = false;  // b's own unreliable packets only wake its thread
    std::atomic<bool> dropNextUnreliable{false};
    std::atomic<uint64_t> acks{0};
    std::atomic<Clock::rep> lastAck{0};
    std::atomic<uint64_t> lossReports{0};
    std::atomic<Clock::rep> lastLossReport{0};

    static int32_t send(void* argument, quil_desc* chain, uint32_t word, uint32_t* bytes) {
        return static_cast<Link*>(argument)->carry(chain, word, bytes);
    }

private:
    static void note(std::atomic<uint64_t>& count, std::atomic<Clock::rep>& at) {
        at.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        count.fetch_add(1, std::memory_order_release);
    }

    int32_t carry(quil_desc* chain, uint32_t word, uint32_t* bytes) {
        quil_desc* copy = vorna::testing::copySentChain(chain);
        if (copy == nullptr) return QUIL_ERR_NO_MEMORY;
        uint8_t* end = copy->data_end;
        *bytes = static_cast<uint32_t>(end - copy->data_start) + 42;
        vorna_media_header_fields header{};
        if (vorna_media_read_header(copy->buffer, VORNA_HEADER_BUFFER_SIZE, &header) != QUIL_OK) {
            return quil_desc_put(copy);
        }
        const bool data = (header.flags & VORNA_FLAG_DATA) != 0;
        if (header.channel == kReliableChannel && !data && (header.flags & VORNA_FLAG_ACK) != 0) {
            note(acks, lastAck);
        }
        if (header.channel == VORNA_DATA_APP_CHANNEL &&
            (header.flags & VORNA_FLAG_APPLICATION) != 0 && header.word_a == VORNA_APP_TYPE_LOSS &&
            header.word_b != 0) {
            note(lossReports, lastLossReport);
        }
        const bool carried = header.channel == kReliableChannel ||
                             (header.channel == kOtherChannel && data && carriesUnreliable &&
                              !dropNextUnreliable.exchange(false));
        if (!carried) return quil_desc_put(copy);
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
class Pair : public vorna::bench::PacketLayerPair<Link> {
public:
    Pair() : PacketLayerPair(false) {
        a_to_b_.carriesUnreliable = true;
        if (vorna_packet_layer_start_thread(b_.get()) != QUIL_OK) std::abort();
    }

    // A packet of a's reliable channel, sent to b.
    void sendReliable() { sendOn(kReliableChannel); }
    // A packet of a's unreliable channel, sent to b or lost on the way.
    void sendUnreliable(bool lost) {
        a_to_b_.dropNextUnreliable = lost;
        sendOn(kOtherChannel);
    }
    // Wakes b's transmit thread for a pass.
    void wakeReceiver() { queue(b_.get(), kOtherChannel); }
    // Takes what b received, as its consumer would, so that its receive queue never fills.
    void consume() {
        for (uint8_t channel : {kReliableChannel, kOtherChannel}) {
            const int32_t handle = vorna_packet_layer_chan_handle(b_.get(), channel);
            uint8_t* data = nullptr;
            uint32_t length = 0;
            uint64_t tag = 0;
            while (vorna_packet_layer_recv(b_.get(), handle, &data, &length, &tag) == QUIL_OK) {
                quil_desc_buffer_free(data);
            }
        }
    }
    // Waits for b's next stand-alone acknowledgement after `seen`; its time.
    Clock::time_point nextAck(uint64_t seen) { return next(b_to_a_.acks, b_to_a_.lastAck, seen); }
    uint64_t acks() const { return b_to_a_.acks.load(std::memory_order_acquire); }
    // The same for b's loss reports.
    Clock::time_point nextLossReport(uint64_t seen) {
        return next(b_to_a_.lossReports, b_to_a_.lastLossReport, seen);
    }
    uint64_t lossReports() const { return b_to_a_.lossReports.load(std::memory_order_acquire); }

private:
    void sendOn(uint8_t channel) {
        queue(a_.get(), channel);
        vorna_packet_layer_tx_step(a_.get(), 0);
    }
    static Clock::time_point next(const std::atomic<uint64_t>& count,
                                  const std::atomic<Clock::rep>& at, uint64_t seen) {
        const auto until = Clock::now() + std::chrono::seconds(1);
        while (count.load(std::memory_order_acquire) == seen) {
            if (Clock::now() > until) std::abort();
            std::this_thread::yield();
        }
        return Clock::time_point(Clock::duration(at.load()));
    }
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

void LossReport(benchmark::State& state) {
    auto pair = std::make_unique<Pair>();
    double worst = 0;
    int phase = 0;
    for (auto _ : state) {
        // At another point of b's idle wait each time.
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + phase++ * 13 % 100));
        // The receiver counts a gap as a loss once VORNA_DATA_LOSS_PENDING packets have come
        // after it.
        pair->sendUnreliable(false);
        pair->sendUnreliable(true);
        for (uint32_t i = 1; i < VORNA_DATA_LOSS_PENDING; ++i) pair->sendUnreliable(false);
        const uint64_t seen = pair->lossReports();
        const auto arrived = Clock::now();  // the last one arrives in this call
        pair->sendUnreliable(false);
        const Clock::time_point reported = pair->nextLossReport(seen);
        pair->consume();
        const double seconds = std::chrono::duration<double>(reported - arrived).count();
        state.SetIterationTime(seconds);
        worst = std::max(worst, seconds * 1000);
    }
    state.counters["max_ms"] = worst;
}
BENCHMARK(LossReport)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
