// A slice intake for tests: descriptor pools, a fake imaging channel, the slice packet queue
// and a packet manager reading from it; slices come from the test slice writer.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/imaging/tile/decode_error.h"
#include "core/imaging/tile/imaging_channel_fake.h"
#include "core/imaging/tile/packet_manager.h"
#include "core/imaging/tile/slice_packet_queue.h"
#include "testing/tile/slice_writer.h"

namespace vorna::imaging::tile::testing {

namespace writer = vorna::testing::tile;

class SliceIntake {
public:
    // The queue never waits: a slice that could not be queued reads as an empty one.
    explicit SliceIntake(uint32_t descriptors = 64) : pools(descriptors) {
        manager.setPacketSource(&queue);
        queue.stopWaiting();
    }

    // Queues the slice on the channel, cut into packets of at most packet_size bytes.
    void push(const writer::SliceMuxer& slice, size_t packet_size = 1400) {
        ASSERT_TRUE(channel.pushSlice(slice.packets(packet_size), slice.headerWord()));
    }
    void receive(const writer::SliceMuxer& slice, size_t packet_size = 1400) {
        push(slice, packet_size);
        manager.receivePackets(context);
    }
    // The decode error that receiving the slice raises, if any.
    std::optional<DecodeError> refusal(const writer::SliceMuxer& slice, size_t packet_size = 1400) {
        push(slice, packet_size);
        try {
            manager.receivePackets(context);
        } catch (const DecodeError& e) {
            return e;
        }
        return std::nullopt;
    }

    DescriptorPools pools;
    FakeImagingChannel channel;
    SlicePacketQueue queue{channel};
    DecoderSettings settings;
    PacketManager manager{settings};
    SliceContext context;
};

// A slice of the given header whose sub-stream 0 holds the given context header.
inline writer::SliceMuxer sliceWithContext(const writer::ContextFields& fields,
                                           writer::PacketHeaderFields header = {}) {
    writer::SliceMuxer slice(header);
    slice.stream(0, fields.write());
    return slice;
}

}  // namespace vorna::imaging::tile::testing
