// The packet layer in steady state, on one thread: a sender's transmit step sends one data
// packet, the receiver's receive handler takes it and its consumer reads it, and the
// receiver's transmit step acknowledges what it owes (reliable channels), which the sender's
// receive handler applies to its retransmit list. Besides the time per packet it reports
// allocs_per_packet, the heap allocations the whole round made per packet (the path should make
// none: the descriptors come from their pools).
//   Unreliable   the unreliable channel 11, no acknowledgements (the imaging channel, which
//                this layer does not send on, skips only its duplicate and order checks)
//   Reliable     the reliable channel 10, range(0) 1 with selective acknowledgement
//   IdleStep     one transmit step of a layer with every channel active and nothing to send:
//                what each wake-up of the transmit thread costs before any work
// The link copies each sent chain into one large descriptor, as the media transport's receive
// side hands a datagram over; that copy is part of the time.
//
//   build/bench/packet_path_bench

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/runtime/desc.h"
#include "core/runtime/rtos.h"
#include "core/transport/data_manager.h"
#include "core/transport/sent_chain_testing.h"
#include "packet_layer_pair.h"
#include "testing/support/allocation_failures.h"

namespace {

constexpr uint32_t kPayload = 1100;

// Carries a layer's packets to its peer on the sending thread.
struct Link {
    vorna_packet_layer* peer = nullptr;

    static int32_t send(void* argument, quil_desc* chain, uint32_t word, uint32_t* bytes) {
        auto* link = static_cast<Link*>(argument);
        quil_desc* copy = vorna::testing::copySentChain(chain);
        if (copy == nullptr) return QUIL_ERR_NO_MEMORY;
        *bytes = static_cast<uint32_t>(copy->data_end - copy->data_start) + 42;
        vorna_media_header_fields header{};
        if (vorna_media_read_header(copy->buffer, VORNA_HEADER_BUFFER_SIZE, &header) != QUIL_OK) {
            return quil_desc_put(copy);
        }
        const int32_t handle = vorna_packet_layer_chan_handle(link->peer, header.channel);
        if (handle < 0) return quil_desc_put(copy);
        (void)vorna_packet_layer_rx_handler(link->peer, copy, word,
                                            link->peer->rows[handle].classification, *bytes);
        return QUIL_OK;
    }
};

// Sender a and receiver b, both stepped on this thread.
class Pair : public vorna::bench::PacketLayerPair<Link> {
public:
    explicit Pair(bool selective) : PacketLayerPair(selective) {}

    // One packet from a to b on `channel`, read by b's consumer; false when none arrived.
    bool round(uint8_t channel) {
        const int32_t handle = vorna_packet_layer_chan_handle(a_.get(), channel);
        quil_desc* d = nullptr;
        if (quil_desc_get(QUIL_DESC_POOL_LARGE_ID, &d) != QUIL_OK) return false;
        std::memset(d->buffer, 0x5A, kPayload);
        d->data_start = d->buffer;
        d->data_end = d->buffer + kPayload;
        d->flags |= QUIL_DESC_FLAG_LAST;
        if (vorna_packet_layer_send(a_.get(), handle, d->buffer, 0) != QUIL_OK) return false;
        step(a_.get());
        step(b_.get());  // b's acknowledgement, when it owes one
        uint8_t* data = nullptr;
        uint32_t length = 0;
        uint64_t tag = 0;
        const int32_t b_handle = vorna_packet_layer_chan_handle(b_.get(), channel);
        bool got = false;
        while (vorna_packet_layer_recv(b_.get(), b_handle, &data, &length, &tag) == QUIL_OK) {
            got = length == kPayload;
            quil_desc_buffer_free(data);
        }
        return got;
    }

    // One transmit step of the receiver, which owes nothing.
    void idleStep() { step(b_.get()); }

private:
    // The layer's transmit step with the bits its thread would have woken for.
    static void step(vorna_packet_layer* layer) {
        uint32_t bits = 0;
        if (quil_rtos_event_get(layer->tx_events, VORNA_TX_WAIT_BITS, QUIL_RTOS_EVENT_OR_CLEAR,
                                &bits, QUIL_NO_WAIT) != QUIL_OK) {
            bits = 0;
        }
        vorna_packet_layer_tx_step(layer, bits & VORNA_TX_WAIT_BITS);
    }
};

void run(benchmark::State& state, uint8_t channel, bool selective) {
    Pair pair(selective);
    for (int i = 0; i < 1000; ++i) {  // into steady state: windows, rates and lists settled
        if (!pair.round(channel)) {
            state.SkipWithError("no packet arrived while warming up");
            return;
        }
    }
    long allocations = 0;
    uint64_t missing = 0;
    for (auto _ : state) {
        bool got = false;
        allocations += vorna::testing::allocationsMadeBy([&] { got = pair.round(channel); });
        missing += got ? 0 : 1;
    }
    const auto packets = static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
    state.counters["allocs_per_packet"] = static_cast<double>(allocations) / packets;
    state.counters["missing"] = static_cast<double>(missing);
}

void Unreliable(benchmark::State& state) {
    run(state, 11, false);
}
BENCHMARK(Unreliable);

void Reliable(benchmark::State& state) {
    run(state, 10, state.range(0) != 0);
}
BENCHMARK(Reliable)->Arg(0)->Arg(1);

void IdleStep(benchmark::State& state) {
    Pair pair(false);
    for (int i = 0; i < 1000; ++i) (void)pair.round(10);
    pair.idleStep();  // the acknowledgement still owed
    long allocations = 0;
    for (auto _ : state) allocations += vorna::testing::allocationsMadeBy([&] { pair.idleStep(); });
    state.counters["allocs_per_step"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations());
}
BENCHMARK(IdleStep);

}  // namespace
