#include "core/imaging/tile/slice_decoder.h"

#include <cstdio>

#include "core/imaging/tile/decode_checks.h"
#include "core/imaging/tile/decode_error.h"
#include "core/imaging/tile/entropy_stages.h"
#include "core/imaging/tile/reconstruction_stages.h"
#include "core/imaging/tile/tile_parts.h"
#include "core/runtime/event_log.h"
#include "core/runtime/mgmt_env.h"
#include "core/runtime/system_info.h"

namespace vorna::imaging::tile {

namespace {

void logDecoder(int32_t level, const char* text) {
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_IMG_DECODER, level, 0, "%s", text);
}

uint32_t configuredValue(const char* name) {
    uint32_t value = 0;
    return quil_mgmt_env_get_uint32_by_name(name, &value) == QUIL_OK ? value : 0;
}

// SSE2, native or through an emulation layer, selects the SSE2 family; the word is fixed
// once the runtime has started, so every decoder chooses alike.
bool sse2FamilyChosen(uint32_t capability_word) {
    if ((capability_word & (QUIL_CPU_SSE2 | QUIL_CPU_SSE_EMULATION)) == 0) {
        logDecoder(QUIL_EVENT_LEVEL_DEBUG,
                   "cSW_CLIENT_DECODER: Not using intrinsic specific components");
        return false;
    }
    mQUIL_EVENT_LOG_MESSAGE(
        QUIL_EVENT_CAT_IMG_DECODER, QUIL_EVENT_LEVEL_DEBUG, 0,
        "cSW_CLIENT_DECODER: SSE2 supported%s",
        (capability_word & QUIL_CPU_SSE_EMULATION) != 0 ? " (via sse2neon)" : "");
    return true;
}

// The SSE2 family has the vector background fills and the vector colour conversion; its
// other parts have no vector form yet and stay generic.
std::unique_ptr<ISliceStages> defaultStages(bool sse2) {
    ReconstructionSettings reconstruction;
    reconstruction.vector_conversion = sse2;
    return std::make_unique<EntropyStages>(
        EntropySettings{}, sse2,
        std::make_unique<ReconstructionStages>(reconstruction,
                                               std::make_unique<TileReconstructionParts>()));
}

}  // namespace

SliceDecoder::SliceDecoder(const DecoderSettings& settings, std::unique_ptr<ISliceStages> stages)
    : settings_(settings),
      packets_(settings),
      state_(std::make_unique<SliceState>()),
      stages_(std::move(stages)),
      read_setting_(configuredValue) {
    logDecoder(QUIL_EVENT_LEVEL_INFO, "cSW_CLIENT_DECODER:constructor");
    if (!stages_) stages_ = defaultStages(sse2FamilyChosen(quil_cpu_id.load()));
}

SliceDecoder::~SliceDecoder() {
    logDecoder(QUIL_EVENT_LEVEL_INFO, "cSW_CLIENT_DECODER:destructor");
}

void SliceDecoder::init(ISlicePacketSource* source) {
    logDecoder(QUIL_EVENT_LEVEL_INFO, "cSW_CLIENT_DECODER:init");
    packets_.setPacketSource(source);
    reset();
}

// The settings may carry a new coefficient shift record since the last reset.
void SliceDecoder::reset() {
    logDecoder(QUIL_EVENT_LEVEL_INFO, "cSW_CLIENT_DECODER:reset");
    stages_->configure(settings_.coef_weights);
}

int32_t SliceDecoder::receiveSlicePackets() {
    packets_.receivePackets(context_);
    return QUIL_OK;
}

void SliceDecoder::bind(BandBuffers* band, const ColumnMask& bank_select, int32_t slice_order) {
    band_ = band;
    bank_select_ = bank_select;
    slice_order_ = slice_order;
}

void SliceDecoder::abortSlice() {
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_IMG_DECODER, QUIL_EVENT_LEVEL_DEBUG, 0,
                            "cSW_CLIENT_DECODER:abort_slice %d", static_cast<int>(slice_order_));
    packets_.reset();
}

int32_t SliceDecoder::decodeSlice() {
    context_.header.f_seq = context_.f_seq_id;
    show_decimated_ = read_setting_ ? read_setting_("vorna.show_decimated") : 0;
    return runStages();
}

namespace {

// A stage that did not finish ends the slice with its result; one that is not available
// yet is logged by name.
bool stageFailed(int32_t result, const char* stage, int32_t slice_order) {
    if (result == QUIL_OK) return false;
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_IMG_DECODER, QUIL_EVENT_LEVEL_INFO, result,
                            "cSW_CLIENT_DECODER: slice %d stopped at %s: %s",
                            static_cast<int>(slice_order), stage,
                            result == QUIL_ERR_NOT_SUPPORTED ? "not supported" : "failed");
    return true;
}

}  // namespace

#define VORNA_TILE_STAGE(call, name)                                            \
    do {                                                                        \
        const int32_t stage_result = (call);                                    \
        if (stageFailed(stage_result, name, slice_order_)) return stage_result; \
    } while (0)

int32_t SliceDecoder::runStages() {
    const int32_t prepared = prepareStages();
    if (prepared != QUIL_OK) return prepared;
    const int32_t pass = macroblockPass();
    if (pass != QUIL_OK) return pass;
    checkListsDrained();
    return finishStages();
}

// Everything the macroblock pass needs: cache and band state, block flags, masks and tables.
int32_t SliceDecoder::prepareStages() {
    const SliceContext& c = context_;
    VORNA_TILE_STAGE(stages_->processCacheSwitch(*this), "cache switch");
    VORNA_TILE_STAGE(stages_->updateBandGeneration(*this), "band generation");
    if (c.tile_caching_enabled && c.header.has_cache_preamble) {
        VORNA_TILE_STAGE(stages_->clearCacheBlockStates(*this), "cache block states");
    }
    state_->setup(c.column_mask, c.width, c.height);
    VORNA_TILE_STAGE(stages_->decodeBlockFlags(*this), "block flags");
    VORNA_TILE_STAGE(stages_->decodeMasks(*this), "masks");
    VORNA_TILE_STAGE(stages_->beginSlice(*this), "slice start");
    if (c.raster_mode) VORNA_TILE_STAGE(stages_->loadRasterData(*this), "raster data");
    if (c.tile_caching_enabled) VORNA_TILE_STAGE(stages_->setupTileTables(*this), "tile tables");
    return QUIL_OK;
}

// The macroblock pass takes every block the mask lists hold; one left over is malformed data.
void SliceDecoder::checkListsDrained() const {
    if (!state_->bg_list.empty()) raiseDecodeError(where::kDecodeSlice, check::kBackgroundListLeft);
    if (!state_->ls_list.empty()) raiseDecodeError(where::kDecodeSlice, check::kLosslessListLeft);
    if (!state_->ly_list.empty()) raiseDecodeError(where::kDecodeSlice, check::kLayerListLeft);
    if (!state_->bg_exception_list.empty()) {
        raiseDecodeError(where::kDecodeSlice, check::kBackgroundExceptionListLeft);
    }
}

// Raster insertion, the tile and temporal caches and the decimated groups, after the pass.
int32_t SliceDecoder::finishStages() {
    const SliceContext& c = context_;
    if (c.raster_mode && c.raster_insert) {
        VORNA_TILE_STAGE(stages_->insertRasterPixels(*this), "raster insertion");
    }
    int32_t result = kDecoded;
    if (c.tile_caching_enabled) {
        bool missing = false;
        VORNA_TILE_STAGE(stages_->cacheTiles(*this, &missing), "tile caching");
        if (missing) result = kTilesMissing;
    }
    if (c.temporal_enabled && result == kDecoded) {
        VORNA_TILE_STAGE(stages_->storeTemporal(*this), "temporal cache");
    }
    if ((c.ctx_flags & ctx_flag::kDecimation) != 0 && band_ != nullptr) {
        upsampleDecimated();
        if (show_decimated_ != 0) outlineDecimated();
    }
    return result;
}

int32_t SliceDecoder::macroblockPass() {
    for (auto& column : changed_) column.fill(0);
    for (auto& column : tile_marks_) column.fill(TileMark::Untouched);
    any_changed_ = false;
    any_coded_ = false;
    const bool decimated = (context_.ctx_flags & ctx_flag::kDecimation) != 0;
    for (uint32_t ci = 0; ci < state_->columnCount(); ++ci) {
        SliceColumn& column = state_->column(ci);
        for (uint32_t mi = 0; mi < column.mb_count; ++mi) {
            SliceMacroblock& mb = column.mbs[mi];
            mb.decimation_mark = 0;
            if (decimated) markDecimated(mb);
            VORNA_TILE_STAGE(stages_->decodeMacroblock(*this, mb), "entropy");
            VORNA_TILE_STAGE(stages_->reconstructMacroblock(*this, mb), "reconstruction");
            noteMacroblock(mb);
        }
    }
    return QUIL_OK;
}

// Records what the macroblock pass did, for the tile cache: the changed byte, whether any
// macroblock changed or any block was coded or copied, and per tile wholly inside the slice
// whether it was coded or only changed.
void SliceDecoder::noteMacroblock(const SliceMacroblock& mb) {
    const uint32_t x = position::mbX(mb.position);
    const uint32_t y = position::mbY(mb.position);
    changed_[x][y] = mb.changed;
    bool coded = false;
    for (uint32_t b = 0; b < 4; ++b) coded = coded || mb.blocks[b].coded || mb.blocks[b].copy;
    any_changed_ = any_changed_ || mb.changed != 0;
    any_coded_ = any_coded_ || coded;
    if (!context_.tile_caching_enabled) return;
    const uint32_t tile_x = x & ~1u;
    const uint32_t tile_y = y & ~1u;
    const bool inside =
        tile_x < ((state_->width() / 16) & ~1u) && tile_y < ((state_->height() / 16) & ~1u);
    if (!inside) return;
    TileMark& mark = tile_marks_[(x >> 1) & 0x7F][y >> 1];
    if (coded) {
        mark = TileMark::Coded;
    } else if (mb.changed != 0 && mark == TileMark::Untouched) {
        mark = TileMark::Changed;
    }
}

#undef VORNA_TILE_STAGE

void SliceDecoder::markDecimated(SliceMacroblock& mb) const {
    const uint32_t x = position::mbX(mb.position);
    const uint32_t y = position::mbY(mb.position);
    if (context_.decimation == 1 && x % 2 == 0 && y % 2 == 0) mb.decimation_mark = 1;
    if (context_.decimation == 2 && x % 4 == 0 && y % 4 == 0) mb.decimation_mark = 2;
}

namespace {

constexpr uint32_t kColourBytes = 0x00FFFFFF;

uint32_t channel(uint32_t pixel, uint32_t byte) {
    return pixel >> (8 * byte) & 0xFF;
}

// Bytes 0-2 averaged over `n` (2 or 4) pixels; byte 3 from `keep`.
uint32_t average(const uint32_t* pixels, uint32_t n, uint32_t keep) {
    uint32_t out = keep & ~kColourBytes;
    for (uint32_t byte = 0; byte < 3; ++byte) {
        uint32_t sum = 0;
        for (uint32_t i = 0; i < n; ++i) sum += channel(pixels[i], byte);
        out |= (n == 4 ? sum >> 2 : sum >> 1) << (8 * byte);
    }
    return out;
}

// The pixel at (k, l), 0..31, of a 32x32 group grown from the 16x16 source.
uint32_t grownPixel(const uint32_t* src, uint32_t k, uint32_t l, uint32_t keep) {
    auto s = [src](uint32_t i, uint32_t j) { return src[j * 16 + i]; };
    const bool k_copy = k % 2 == 0 || k == 31;
    const bool l_copy = l % 2 == 0 || l == 31;
    const uint32_t i = k / 2;
    const uint32_t j = l / 2;
    if (k_copy && l_copy) return s(i, j);
    if (l_copy) {
        const uint32_t pair[2] = {s(i, j), s(i + 1, j)};
        return average(pair, 2, keep);
    }
    if (k_copy) {
        const uint32_t pair[2] = {s(i, j), s(i, j + 1)};
        return average(pair, 2, keep);
    }
    const uint32_t four[4] = {s(i, j), s(i + 1, j), s(i, j + 1), s(i + 1, j + 1)};
    return average(four, 4, keep);
}

constexpr uint32_t kBandMbRows = 4;  // a band is four macroblocks tall
constexpr uint32_t kMbSide = 16;     // a macroblock is 16x16 pixels

// Macroblock (dx, dy) of a group, 0..1 each, written from the group's half-resolution source.
void growMacroblock(uint32_t* target, const uint32_t* source, uint32_t dx, uint32_t dy) {
    for (int32_t row = kMbSide - 1; row >= 0; --row) {
        for (int32_t col = kMbSide - 1; col >= 0; --col) {
            uint32_t& pixel = target[row * kMbSide + col];
            pixel = grownPixel(source, dx * kMbSide + static_cast<uint32_t>(col),
                               dy * kMbSide + static_cast<uint32_t>(row), pixel);
        }
    }
}

// Each colour byte of the pixel halved and its top bit set.
uint32_t outlinedPixel(uint32_t pixel) {
    uint32_t out = pixel & ~kColourBytes;
    for (uint32_t byte = 0; byte < 3; ++byte) {
        out |= ((channel(pixel, byte) >> 1) | 0x80) << (8 * byte);
    }
    return out;
}

// The square border of rows and columns 2 and 13.
void outlineMacroblock(uint32_t* target) {
    constexpr uint32_t kFirst = 2, kLast = 13;
    for (uint32_t row = kFirst; row <= kLast; ++row) {
        for (uint32_t col = kFirst; col <= kLast; ++col) {
            const bool border = row == kFirst || row == kLast || col == kFirst || col == kLast;
            if (border) target[row * kMbSide + col] = outlinedPixel(target[row * kMbSide + col]);
        }
    }
}

}  // namespace

// The macroblock of the band at (tx, ty); null when it lies outside the band.
uint32_t* SliceDecoder::bandMacroblock(uint32_t tx, uint32_t ty) {
    if (tx >= band_->mb_columns || ty >= kBandMbRows) return nullptr;
    return band_->macroblock(bankOf(tx), tx, ty);
}

// Each macroblock marked 1 holds its 32x32 group at half resolution; the group is grown back
// in place from a copy of it, and each written macroblock's block state is reset.
void SliceDecoder::upsampleDecimated() {
    for (uint32_t ci = 0; ci < state_->columnCount(); ++ci) {
        SliceColumn& column = state_->column(ci);
        const uint32_t last_dx = column.pixel_width <= kMbSide ? 0 : 1;
        for (uint32_t mi = 0; mi < column.mb_count; ++mi) {
            const SliceMacroblock& mb = column.mbs[mi];
            if (mb.decimation_mark != 1) continue;
            const uint32_t x = position::mbX(mb.position);
            const uint32_t y = position::mbY(mb.position);
            if (x < band_->mb_columns) growGroup(x, y, last_dx);
        }
    }
}

void SliceDecoder::growGroup(uint32_t x, uint32_t y, uint32_t last_dx) {
    std::array<uint32_t, BandBuffers::kMacroblockPixels> source;
    const uint32_t* stored = band_->macroblock(bankOf(x), x, y);
    std::copy_n(stored, source.size(), source.begin());
    for (int32_t dx = static_cast<int32_t>(last_dx); dx >= 0; --dx) {
        for (int32_t dy = 1; dy >= 0; --dy) {
            const uint32_t tx = x + static_cast<uint32_t>(dx);
            const uint32_t ty = y + static_cast<uint32_t>(dy);
            uint32_t* target = bandMacroblock(tx, ty);
            if (target == nullptr) continue;
            growMacroblock(target, source.data(), static_cast<uint32_t>(dx),
                           static_cast<uint32_t>(dy));
            resetBlockState(band_->blockState(tx, ty));
        }
    }
}

// Debug overlay: a square border in every macroblock of each marked group.
void SliceDecoder::outlineDecimated() {
    for (uint32_t ci = 0; ci < state_->columnCount(); ++ci) {
        SliceColumn& column = state_->column(ci);
        for (uint32_t mi = 0; mi < column.mb_count; ++mi) {
            const SliceMacroblock& mb = column.mbs[mi];
            if (mb.decimation_mark == 0) continue;
            const uint32_t x = position::mbX(mb.position);
            const uint32_t y = position::mbY(mb.position);
            for (uint32_t tx = x; tx <= x + 1; ++tx) {
                for (uint32_t ty = y; ty <= y + 1; ++ty) {
                    uint32_t* target = bandMacroblock(tx, ty);
                    if (target != nullptr) outlineMacroblock(target);
                }
            }
        }
    }
}

void SliceDecoder::dumpBlockState(uint32_t mb_x, uint32_t mb_y, const std::string& path) const {
    // A column past the band has no block states to write.
    if (band_ == nullptr || mb_x >= band_->mb_columns) return;
    FILE* file = std::fopen(path.c_str(), "ae");  // close-on-exec: no started program gets it
    if (file == nullptr) return;
    std::fprintf(file, "%d,%d,%d,%d,%d", context_.header.displayid, context_.header.fsp,
                 band_->last_fsid, static_cast<int>(mb_x), static_cast<int>(mb_y));
    const BlockState& state = band_->block_states[static_cast<size_t>(mb_x) * 4 + (mb_y & 3)];
    for (const QuadrantState& q : state.quadrants) {
        std::fprintf(file, ",count=%d,quality=%d,mode=%d,dlyflag=%d,losslessblk=%d", q.count,
                     q.quality, q.mode, q.dlyflag, q.losslessblk);
    }
    std::fputc('\n', file);
    std::fclose(file);
}

}  // namespace vorna::imaging::tile
