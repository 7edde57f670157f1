#include "core/imaging/tile/background_decoder.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/imaging/tile/decode_checks.h"
#include "core/imaging/tile/decode_error.h"

namespace vorna::imaging::tile {

namespace {

// Predicted mode by the upper-left, left and upper pixels' modes (0-2 each).
constexpr uint8_t kPrediction[3][3][3] = {
    {{1, 1, 1}, {1, 1, 2}, {2, 1, 2}},
    {{1, 1, 1}, {2, 1, 2}, {2, 1, 2}},
    {{1, 1, 1}, {2, 1, 1}, {2, 1, 2}},
};

// The common value of n entries, or -1 when they differ.
int32_t common(const uint32_t* entries, uint32_t n) {
    for (uint32_t i = 1; i < n; ++i) {
        if (entries[i] != entries[0]) return -1;
    }
    return static_cast<int32_t>(entries[0]);
}

uint32_t exceptionPosition(uint64_t entry) {
    return static_cast<uint32_t>(entry);
}

}  // namespace

BackgroundDecoder::BackgroundDecoder(bool with_colour_decoder) {
    if (with_colour_decoder) colour_decoder_ = std::make_unique<RawColourDecoder>();
}

void BackgroundDecoder::setColourDecoder(std::unique_ptr<RawColourDecoder> decoder) {
    if (decoder.get() == colour_decoder_.get()) {
        // The current one handed back: it stays owned here alone, or the argument would
        // delete it on leaving.
        static_cast<void>(decoder.release());
        return;
    }
    colour_decoder_ = std::move(decoder);
}

void BackgroundDecoder::bind(BitReader* reader, RasterCursor* cursor, SliceState* state) {
    if (colour_decoder_) colour_decoder_->init(reader, cursor, state);
    state_ = state;
    resetColumn();
    above_colour_.fill(kWhite);
    left_colour_.fill(kWhite);
    left_mode_.fill(1);
    last_position_ = 0;
    half_ = 0;
    row_base_ = 0;
}

void BackgroundDecoder::resetColumn() {
    above_mode_.fill(1);
    corner_mode_.fill(1);
}

void BackgroundDecoder::checkExceptions(const SliceBlock& block) const {
    if (state_->bg_exception_list.empty()) return;
    const uint32_t e = exceptionPosition(state_->bg_exception_list.front());
    if (block.bg_nomask) {
        if (e < block.position + 64) {
            raiseDecodeError(where::kBackgroundList, check::kExceptionInsideUniformBlock);
        }
    } else if (e < block.position) {
        raiseDecodeError(where::kBackgroundList, check::kExceptionBeforeBlock);
    }
}

void BackgroundDecoder::updatePosition(const SliceBlock& block) {
    const uint32_t bx = position::blockX(block.position);
    const uint32_t by = position::blockY(block.position);
    const uint32_t pbx = position::blockX(last_position_);
    const bool right = bx % 2 == 1;
    row_base_ = 8 * by;
    const uint32_t r = row_base_;
    auto cornersFromLeft = [&] {
        if (right) {
            corner_mode_[0] = left_mode_[r + 7];
            corner_mode_[1] = leftModeAbove(r);
        } else {
            corner_mode_[0] = corner_mode_[1] = leftModeAbove(r);
        }
    };
    if (bx / 2 != pbx / 2) {
        resetColumn();
        if (by == 0) {
            if (right) corner_mode_[0] = left_mode_[7];
        } else {
            cornersFromLeft();
        }
    } else {
        const uint32_t k = (block.position - last_position_) / 64;
        if (k == 2) {
            if (right) {
                corner_mode_[0] = left_mode_[r + 7];
            } else {
                corner_mode_[1] = leftModeAbove(r);
            }
        } else if (k >= 3) {
            cornersFromLeft();
        }
    }
    half_ = right ? 8 : 0;
    last_position_ = block.position;
}

void BackgroundDecoder::decodeBlock(SliceBlock& block) {
    checkExceptions(block);
    updatePosition(block);
    block.bg_mask.fill(0xFF);
    if (tryUniformFill(block)) return;
    decodePixels(block);
}

void BackgroundDecoder::decodePixels(SliceBlock& block) {
    auto& exceptions = state_->bg_exception_list;
    const uint32_t h = half_ / 8;
    uint32_t p = block.position;
    for (uint32_t i = 0; i < 8; ++i) {
        uint32_t c = left_colour_[row_base_ + i];
        uint32_t d = left_mode_[row_base_ + i];
        for (uint32_t j = 0; j < 8; ++j, ++p) {
            const uint32_t above = above_mode_[half_ + j];
            uint32_t m;
            if (!exceptions.empty() && exceptionPosition(exceptions.front()) == p) {
                m = static_cast<uint32_t>(exceptions.front() >> 32) & 3;
                exceptions.pop_front();
            } else {
                m = kPrediction[corner_mode_[h]][d][above];
            }
            uint32_t colour = 0;
            switch (m) {
                case 0:
                    colour = colour_decoder_ ? colour_decoder_->getColour() : 0;
                    c = colour;
                    d = 0;
                    break;
                case 1:
                    colour = c;
                    d = 1;
                    break;
                case 2:
                    colour = above_colour_[half_ + j];
                    c = colour;
                    d = 2;
                    break;
                default:
                    block.bg_mask[i] = static_cast<uint8_t>(block.bg_mask[i] & ~(1u << j));
                    break;
            }
            if (m != 3) blockPixel(block, i, j) = colour;
            if (j < 7) corner_mode_[h] = above;
            if (m != 3) {
                above_mode_[half_ + j] = m;
                above_colour_[half_ + j] = colour;
            }
        }
        corner_mode_[h] = left_mode_[row_base_ + i];
        left_mode_[row_base_ + i] = d;
        left_colour_[row_base_ + i] = c;
    }
}

bool BackgroundDecoder::tryUniformFill(SliceBlock& block) {
    if (!block.bg_nomask) return false;
    const uint32_t h = half_ / 8;
    const uint32_t rb = row_base_;
    const int32_t u = common(&above_mode_[half_], 8);
    const int32_t u_rest = common(&above_mode_[half_ + 1], 7);
    const int32_t l = common(&left_mode_[rb], 8);
    const uint32_t l0 = left_mode_[rb];
    const uint32_t a0 = above_mode_[half_];
    uint32_t& corner = corner_mode_[h];
    auto leftModesToOne = [&] {
        for (uint32_t i = 0; i < 8; ++i) left_mode_[rb + i] = 1;
    };
    if (u == 1) {
        fillFromLeft(block);
        corner = left_mode_[rb + 7];
        leftModesToOne();
        return true;
    }
    if (l == 1 && corner != 2 && a0 == 2 && u_rest == 1) {
        fillFromAbove(block);
        corner = left_mode_[rb + 7];
        return true;
    }
    if (l0 != 2 && corner == 2 && a0 == 2 && u_rest == 1) {
        fillFromLeft(block);
        corner = left_mode_[rb + 7];
        above_mode_[half_] = 1;
        leftModesToOne();
        return true;
    }
    if ((u == 0 || u == 2) && (l0 == 0 || (u == 0 && corner == 0 && l0 != 2))) {
        fillFromLeft(block);
        corner = left_mode_[rb + 7];
        leftModesToOne();
        for (uint32_t j = 0; j < 8; ++j) above_mode_[half_ + j] = 1;
        return true;
    }
    return false;
}

void BackgroundDecoder::fillFromLeft(SliceBlock& block) {
    for (uint32_t i = 0; i < 8; ++i) {
        for (uint32_t j = 0; j < 8; ++j) blockPixel(block, i, j) = left_colour_[row_base_ + i];
    }
    for (uint32_t j = 0; j < 8; ++j) above_colour_[half_ + j] = left_colour_[row_base_ + 7];
}

void BackgroundDecoder::fillFromAbove(SliceBlock& block) {
    for (uint32_t i = 0; i < 8; ++i) {
        for (uint32_t j = 0; j < 8; ++j) blockPixel(block, i, j) = above_colour_[half_ + j];
    }
    for (uint32_t i = 0; i < 8; ++i) left_colour_[row_base_ + i] = above_colour_[half_ + 7];
}

#if defined(__SSE2__)

namespace {

void storeFour(uint32_t* dst, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
}

__m128i loadFour(const uint32_t* src) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
}

}  // namespace

void BackgroundDecoderSse2::fillFromLeft(SliceBlock& block) {
    for (uint32_t i = 0; i < 8; ++i) {
        const __m128i row = _mm_set1_epi32(static_cast<int32_t>(left_colour_[row_base_ + i]));
        storeFour(&blockPixel(block, i, 0), row);
        storeFour(&blockPixel(block, i, 4), row);
    }
    const __m128i last = _mm_set1_epi32(static_cast<int32_t>(left_colour_[row_base_ + 7]));
    storeFour(&above_colour_[half_], last);
    storeFour(&above_colour_[half_ + 4], last);
}

// The rows are stored four pixels at a time; the first four upper colours of the half end
// up as the eighth, which the generic fill does not do.
void BackgroundDecoderSse2::fillFromAbove(SliceBlock& block) {
    const __m128i first = loadFour(&above_colour_[half_]);
    const __m128i second = loadFour(&above_colour_[half_ + 4]);
    for (uint32_t i = 0; i < 8; ++i) {
        storeFour(&blockPixel(block, i, 0), first);
        storeFour(&blockPixel(block, i, 4), second);
    }
    const __m128i last = _mm_set1_epi32(static_cast<int32_t>(above_colour_[half_ + 7]));
    storeFour(&left_colour_[row_base_], last);
    storeFour(&left_colour_[row_base_ + 4], last);
    storeFour(&above_colour_[half_], last);
}

#else

void BackgroundDecoderSse2::fillFromLeft(SliceBlock& block) {
    BackgroundDecoder::fillFromLeft(block);
}

void BackgroundDecoderSse2::fillFromAbove(SliceBlock& block) {
    BackgroundDecoder::fillFromAbove(block);
    for (uint32_t j = 0; j < 4; ++j) above_colour_[half_ + j] = above_colour_[half_ + 7];
}

#endif

}  // namespace vorna::imaging::tile
