#include "core/imaging/tile/entropy_decoder.h"

#include <algorithm>

#include "core/imaging/tile/decode_checks.h"
#include "core/imaging/tile/decode_error.h"
#include "core/runtime/event_log.h"

namespace vorna::imaging::tile {

EntropyDecoder::EntropyDecoder(bool sse2)
    : background_(sse2 ? std::make_unique<BackgroundDecoderSse2>()
                       : std::make_unique<BackgroundDecoder>(true)),
      implied_(std::make_unique<NorthColourDecoder>()),
      colour_(std::make_unique<NorthColourDecoder>()),
      packed_(kRasterBufferBytes),
      intermediate_(kRasterBufferBytes),
      pixels_(kRasterBufferBytes) {
    cursor_ = {pixels_.data(), pixels_.data()};
}

void EntropyDecoder::bindStreams(BitReader* colour_reader, SliceState* state) {
    colour_reader_ = colour_reader;
    state_ = state;
}

void EntropyDecoder::prepareSlice(const SliceContext& context, bool recreate) {
    context_ = &context;
    if (recreate) {
        if (context.raster_mode) {
            background_->setColourDecoder(std::make_unique<RawColourDecoder>());
            colour_ = std::make_unique<RawColourDecoder>();
        } else {
            background_->setColourDecoder(std::make_unique<CachedColourDecoder>());
            colour_ = std::make_unique<NorthColourDecoder>();
        }
        implied_ = std::make_unique<NorthColourDecoder>();
    }
    background_->bind(colour_reader_, &cursor_, state_);
    implied_->init(colour_reader_, &cursor_, state_);
    colour_->init(colour_reader_, &cursor_, state_);
    if (context.raster_mode) {
        // Nothing to read until loadRasterData has expanded this slice's pixels.
        cursor_ = {pixels_.data(), pixels_.data()};
        packed_bytes_ = 0;
        raster_bytes_ = 0;
        for (auto& list : raster_lists_) list.clear();
    }
}

void EntropyDecoder::loadRasterData(const SliceContext& context, BandBuffers& band) {
    const size_t bytes = colour_reader_->remainingBits() / 8;
    if (bytes > kRasterBufferBytes) {
        mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_IMG_DECODER, QUIL_EVENT_LEVEL_ERROR, 0,
                                "%s: %zu bytes of raster data do not fit the %zu-byte buffer",
                                where::kLoadRaster, bytes, kRasterBufferBytes);
        raiseDecodeError(where::kLoadRaster, check::kRasterDataTooLarge);
    }
    if ((context.ctx_flags & ctx_flag::kResetRasterDecompressor) != 0) {
        band.raster_decompressor->reset();
        if (context.raster_two_stage) prefilterInit(band.prefilter_state);
    }
    // Only the whole bytes of each segment are copied, so a segment ending inside a byte
    // leaves fewer bytes copied than the held bits make up: the decompressor takes the bytes
    // copied, never what an earlier slice left behind them.
    packed_bytes_ = colour_reader_->copyBytesOut(packed_.data(), packed_.size());
    const size_t in = std::min(bytes, packed_bytes_);
    uint8_t* first = context.raster_two_stage ? intermediate_.data() : pixels_.data();
    const size_t produced =
        in > 0 ? band.raster_decompressor->decompress(packed_.data(), in, first, kRasterBufferBytes)
               : 0;
    raster_bytes_ = produced;
    if (context.raster_two_stage && produced > 0) {
        raster_bytes_ = prefilter(band.prefilter_state, intermediate_.data(), produced,
                                  pixels_.data(), kRasterBufferBytes);
    }
    // The cursor ends at this slice's pixels: a slice that asks for more runs dry instead of
    // reading what an earlier slice left in the buffer.
    cursor_.end = pixels_.data() + std::min(raster_bytes_, pixels_.size());
}

void EntropyDecoder::clipToSlice(const SliceMacroblock& mb, SliceBlock& block) const {
    if (mb.edge == 0) return;
    const uint32_t dx = state_->width() - position::pixelX(block.position);
    const uint32_t dy = state_->height() - position::pixelY(block.position);
    if (dx >= 8 && dy >= 8) return;
    const uint32_t cols = std::min(dx, 8u);
    const uint32_t rows = std::min(dy, 8u);
    const auto keep = static_cast<uint8_t>((1u << cols) - 1);
    for (uint32_t r = 0; r < 8; ++r) {
        block.ly_mask[r] = r < rows ? static_cast<uint8_t>(block.ly_mask[r] & keep) : 0;
    }
}

// The background and colour pixels of one block; true when they cover it.
bool EntropyDecoder::decodeBlock(SliceBlock& block) {
    if ((block.ls || block.ls_implied) && (block.ly || block.ly_implied)) {
        for (uint32_t j = 0; j < 8; ++j) {
            if ((block.ls_mask[j] & block.ly_mask[j]) != 0) {
                raiseDecodeError(where::kEntropyDecode, check::kLayersOverlap);
            }
        }
    }
    if (block.bg) background_->decodeBlock(block);
    if (block.ls) {
        if (context_->raster_mode && context_->raster_insert && !block.ls_single) {
            colour_->collectRasterPositions(block, raster_lists_);
        } else if (block.ls_single) {
            colour_->decodeBlockSingle(block);
        } else {
            colour_->decodeBlock(block);
        }
    } else if (block.ls_implied) {
        implied_->decodeBlock(block);
    }
    for (uint32_t j = 0; j < 8; ++j) {
        if ((block.bg_mask[j] | block.ls_mask[j]) != 0xFF) return false;
    }
    return true;
}

void EntropyDecoder::decode(SliceMacroblock& mb) {
    for (uint32_t q = 0; q < 4; ++q) {
        SliceBlock& block = mb.blocks[q];
        bool complete = false;
        if (block.coded && !block.copy) {
            clipToSlice(mb, block);
            const bool has_pixels = block.bg || block.ls || block.ls_implied;
            const bool covered = decodeBlock(block);
            if (has_pixels) {
                complete = covered;
                if (!covered) mb.complete_mask = 16;
            }
        }
        block.complete = complete;
        if (mb.complete_mask != 16) {
            mb.complete_mask =
                static_cast<uint8_t>((mb.complete_mask & ~(1u << q)) | (complete ? 1u << q : 0u));
        }
    }
}

void EntropyDecoder::insertRasterPixels(BandBuffers& band, const ColumnMask& bank_select) {
    for (uint32_t r = 0; r < 64; ++r) {
        for (const uint32_t x : raster_lists_[r]) {
            const uint32_t mbx = x / 16;
            if (mbx >= band.mb_columns || x / 32 >= bank_select.size()) {
                mQUIL_EVENT_LOG_MESSAGE(
                    QUIL_EVENT_CAT_MGMT_IMG, QUIL_EVENT_LEVEL_DEBUG, 0,
                    "%s: macro block position is not valid in the slice, discard the data",
                    where::kInsertRaster);
                return;
            }
            const uint32_t bank = bank_select[x / 32] ? 0 : 1;
            band.macroblock(bank, mbx, r / 16)[(r % 16) * 16 + x % 16] = cursor_.takeColour();
        }
    }
}

}  // namespace vorna::imaging::tile
