// A slice decoder with the entropy stages, fed through the fake imaging channel: tests
// write a slice with the test slice writer and the entropy writer and decode it whole.
// The stages not built here succeed without doing anything.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "core/imaging/tile/decode_error.h"
#include "core/imaging/tile/entropy_stages.h"
#include "core/imaging/tile/imaging_channel_fake.h"
#include "core/imaging/tile/passing_stages_testing.h"
#include "core/imaging/tile/slice_decoder.h"
#include "core/imaging/tile/slice_packet_queue.h"
#include "testing/tile/entropy_writer.h"
#include "testing/tile/slice_writer.h"

namespace vorna::imaging::tile::testing {

namespace writer = vorna::testing::tile;

// A slice decoder around the stages a rig gives it, fed through the fake imaging channel and
// bound to a band of one macroblock row whose bank 0 is the target.
class SliceDecoderRig {
public:
    explicit SliceDecoderRig(uint32_t descriptors) : pools(descriptors) {}

    // Receives and decodes the slice; the decode error, if any.
    std::optional<DecodeError> decode(const writer::SliceMuxer& slice) {
        EXPECT_TRUE(channel.pushSlice(slice.packets(1400), slice.headerWord()));
        try {
            decoder->receiveSlicePackets();
            result = decoder->decodeSlice();
        } catch (const DecodeError& e) {
            decoder->abortSlice();
            return e;
        }
        return std::nullopt;
    }

    DescriptorPools pools;
    FakeImagingChannel channel;
    SlicePacketQueue queue{channel};
    DecoderSettings settings;
    std::unique_ptr<SliceDecoder> decoder;
    BandBuffers band{0, 16, 1, 6};
    int32_t result = -1;

protected:
    void start(std::unique_ptr<ISliceStages> stages) {
        decoder = std::make_unique<SliceDecoder>(settings, std::move(stages));
        decoder->setSettingReader(nullptr);
        queue.stopWaiting();
        decoder->init(&queue);
        decoder->bind(&band, ColumnMask().set(), 1);
    }
};

class EntropySliceRig : public SliceDecoderRig {
public:
    explicit EntropySliceRig(const EntropySettings& entropy = {}, bool sse2 = false,
                             uint32_t descriptors = 256)
        : SliceDecoderRig(descriptors) {
        auto rest = std::make_unique<PassingStages>();
        passing = rest.get();
        auto owned = std::make_unique<EntropyStages>(entropy, sse2, std::move(rest));
        stages = owned.get();
        start(std::move(owned));
    }

    SliceBlock& block(uint32_t bx, uint32_t by) {
        SliceBlock* b = decoder->state().findBlock(position::fromBlock(bx, by));
        EXPECT_NE(b, nullptr);
        return b != nullptr ? *b : *decoder->state().sentinel();
    }

    PassingStages* passing = nullptr;
    EntropyStages* stages = nullptr;
};

// A slice of the given context whose entropy stage comes from `blocks` (which also gives
// the content mode and the mask models); `colours` is sub-stream 5.
inline writer::SliceMuxer entropySlice(writer::ContextFields fields,
                                       const writer::EntropySliceWriter& blocks,
                                       const writer::BitWriter& colours = {}) {
    fields.content_mode = blocks.content_mode;
    fields.ls_mask_model = blocks.ls_mask_model;
    fields.ls_implied_mask_model = blocks.ls_implied_mask_model;
    fields.ly_mask_model = blocks.ly_mask_model;
    writer::SliceMuxer slice({});
    writer::BitWriter header = fields.write();
    blocks.write(header, slice);
    slice.stream(0, header);
    if (colours.bitCount() > 0) slice.stream(5, colours);
    return slice;
}

}  // namespace vorna::imaging::tile::testing
