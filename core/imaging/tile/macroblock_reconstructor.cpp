#include "core/imaging/tile/macroblock_reconstructor.h"

#include <algorithm>
#include <cstring>

#include "core/imaging/tile/slice_decoder.h"
#include "core/runtime/event_log.h"

namespace vorna::imaging::tile {

namespace {

constexpr uint8_t kAllBlocks = 15;

uint32_t blockOrigin(uint32_t k) {
    return (k >= 2 ? 8u : 0u) * 16 + 8 * (k & 1);
}

void logMisplaced() {
    mQUIL_EVENT_LOG_MESSAGE(
        QUIL_EVENT_CAT_MGMT_IMG, QUIL_EVENT_LEVEL_DEBUG, 0,
        "cSW_CLIENT_ITSQ::%s: macro block position is not valid in the slice, discard the data",
        "KIC2::cSW_CLIENT_ITSQ::decode");
}

uint8_t clampLimit(int32_t value, int32_t low) {
    return static_cast<uint8_t>(std::clamp(value, low, 15));
}

}  // namespace

std::array<BlockVisit, 4> visitsOf(const SliceMacroblock& mb, bool own_alt) {
    std::array<BlockVisit, 4> visits;
    for (uint32_t k = 0; k < 4; ++k) {
        const SliceBlock& b = mb.blocks[k];
        visits[k].coded = b.coded;
        visits[k].transform_coded = b.ly || b.ly_implied;
        visits[k].alt_quality = own_alt ? b.ly_implied : mb.implied_ly != 0;
    }
    return visits;
}

void updateMaskRows(const SliceMacroblock& mb, std::array<uint16_t, 16>& rows) {
    if (mb.present_mask == 0) return;
    if (mb.ly_full_mask == kAllBlocks) {
        rows.fill(0xFFFF);
        return;
    }
    const bool keep_uncoded = mb.complete_mask != kAllBlocks;
    for (uint32_t i = 0; i < 16; ++i) {
        const uint32_t left = i < 8 ? 0 : 2;
        uint32_t row = 0;
        for (const uint32_t k : {left, left + 1}) {
            const uint32_t shift = (k & 1) * 8;
            const SliceBlock& b = mb.blocks[k];
            if (b.coded || !keep_uncoded) {
                row |= static_cast<uint32_t>(b.ly_mask[i & 7]) << shift;
            } else {
                row |= rows[i] & (0xFFu << shift);
            }
        }
        rows[i] = static_cast<uint16_t>(row);
    }
}

MacroblockReconstructor::MacroblockReconstructor(const ReconstructionSettings& settings,
                                                 std::unique_ptr<IReconstructionParts> parts)
    : settings_(settings),
      parts_(parts ? std::move(parts) : std::make_unique<UnavailableReconstructionParts>()),
      tile_(settings.recon_offset) {
    configure(settings.coef_weights);
}

void MacroblockReconstructor::configure(const std::array<uint8_t, 26>& coef_weights) {
    settings_.coef_weights = coef_weights;
    tile_.configureScaling(coef_weights);
    parts_->configure(settings_);
}

void MacroblockReconstructor::beginSlice(SliceDecoder& decoder) {
    takeSliceSettings(decoder.settings());
    parts_->beginSlice(decoder);
}

// The settings may have changed between slices; a slice decodes with one set throughout.
void MacroblockReconstructor::takeSliceSettings(const DecoderSettings& settings) {
    settings_.gains = {settings.gain_cb, settings.gain_cr};
    settings_.dc_offset_y = settings.dc_offset_y;
    settings_.dc_offset_uv = settings.dc_offset_uv;
    settings_.recon_offset = settings.recon_offset;
    settings_.invert_lossy_image = settings.invert_lossy_image;
    tile_.setReconOffset(settings.recon_offset);
}

void MacroblockReconstructor::outputPlanes(uint32_t* target, bool final, BlockState& record) {
    if (settings_.vector_conversion) {
        convertBlockVector(work_.data(), work_.data() + 256, work_.data() + 512, settings_.gains,
                           target);
    } else {
        convertBlock(work_.data(), work_.data() + 256, work_.data() + 512, settings_.gains, target);
    }
    if (settings_.invert_lossy_image) invertColours(target);
    if (!final) record.planes = work_;
}

// Grid column 16 holds pixel column 15 (column 15 of the lattice has no sample).
void MacroblockReconstructor::outputMasked(MaskedGrids& grids, uint32_t* target,
                                           BlockState& record) const {
    for (uint32_t j = 0; j < 16; ++j) {
        const uint32_t g = j == 15 ? 16 : j;
        for (auto& grid : grids.component) grid[g * 17 + 15] = grid[g * 17 + 16];
        grids.present[g * 17 + 15] = grids.present[g * 17 + 16];
        for (uint32_t k = 0; k < 16; ++k) {
            if (grids.present[g * 17 + k] == 0) continue;
            const int16_t y = grids.component[0][g * 17 + k];
            const int16_t u = grids.component[1][g * 17 + k];
            const int16_t v = grids.component[2][g * 17 + k];
            record.planes[j * 16 + k] = y;
            record.planes[256 + j * 16 + k] = u;
            record.planes[512 + j * 16 + k] = v;
            convertPixel(y, u, v, settings_.gains, target[j * 16 + k]);
        }
    }
    if (settings_.invert_lossy_image) invertColours(target);
}

// Finds the macroblock's tiles and block state; false for a macroblock outside the band.
bool MacroblockReconstructor::load(MacroblockWork& work, SliceDecoder& decoder,
                                   SliceMacroblock& mb) {
    BandBuffers* band = decoder.band();
    const uint32_t c = position::mbX(mb.position);
    const uint32_t r = position::mbY(mb.position);
    if (band == nullptr || c >= band->mb_columns || r >= 4) return false;
    // A set bank-select bit makes bank 0 the target and bank 1 the reference.
    const uint32_t target_bank = decoder.bankSelect()[(c >> 1) & 0x7F] ? 0 : 1;
    work.decoder = &decoder;
    work.mb = &mb;
    work.record = &band->blockState(c, r);
    work.target = band->macroblock(target_bank, c, r);
    work.reference = band->macroblock(target_bank ^ 1, c, r);
    if (decoder.context().ref_vld) {
        work.previous = work.record->quadrants;
    } else {
        work.previous.fill(QuadrantState{});
    }
    return true;
}

int32_t MacroblockReconstructor::decode(SliceDecoder& decoder, SliceMacroblock& mb) {
    MacroblockWork work;
    if (mb.blocks == nullptr || !load(work, decoder, mb)) {
        logMisplaced();
        return QUIL_OK;
    }
    updateMaskRows(mb, work.record->mask_rows);
    if (mb.edge == 0 && mb.ly_full_mask == kAllBlocks) return allTransform(work);
    if (mb.edge == 0 && mb.complete_mask == kAllBlocks && mb.ly_full_mask == 0) {
        completeShortcut(work);
        return QUIL_OK;
    }

    const QualitySchedule schedule = QualitySchedule::of(decoder.context());
    work.step = advanceQuadrants(work.previous, visitsOf(mb, false), schedule);
    if (decoder.context().ref_vld) copyReference(work);
    bool refined = false;
    int32_t result = refine(work, &refined);
    if (result != QUIL_OK) return result;

    mb.changed = refined ? 1 : 0;
    const int32_t j = work.step.last_transform;
    if (j >= 0) {
        const int32_t top = work.step.fresh ? 22 : 15 - work.previous[j].quality;
        const bool planes = planeLimits(work, top);
        if (planes && !work.step.fresh) mb.changed = 1;
        if (planes) {
            const bool all_rows =
                std::all_of(work.record->mask_rows.begin(), work.record->mask_rows.end(),
                            [](uint16_t row) { return row == 0xFFFF; });
            const bool masked =
                !(all_rows && std::all_of(work.step.transform.begin(), work.step.transform.end(),
                                          [](bool t) { return t; }));
            result = masked ? decodeMasked(work) : decodeNonMasked(work);
            if (result != QUIL_OK) return result;
        }
    }
    result = writeLayers(work);
    if (result != QUIL_OK) return result;
    work.record->quadrants = work.step.current;
    return QUIL_OK;
}

// Four transform-coded blocks without a mask: decoded afresh, nothing else to do.
int32_t MacroblockReconstructor::allTransform(MacroblockWork& work) {
    work.mb->changed = 0;
    const QualitySchedule schedule = QualitySchedule::of(work.decoder->context());
    work.step = advanceAllTransform(work.previous, visitsOf(*work.mb, true), schedule);
    planeLimits(work, 22);
    const int32_t result = decodeNonMasked(work);
    if (result != QUIL_OK) return result;
    work.record->quadrants = work.step.current;
    return QUIL_OK;
}

// Background and colour cover every pixel: the assembled pixels are the macroblock.
void MacroblockReconstructor::completeShortcut(MacroblockWork& work) {
    work.mb->changed = 0;
    work.record->quadrants.fill(QuadrantState{quadrant_mode::kLossless, 16, 0, 0, 1, 0});
    std::memcpy(work.target, work.mb->pixels, BandBuffers::kMacroblockPixels * sizeof(uint32_t));
}

// Blocks this slice does not cover wholly keep the reference picture underneath.
void MacroblockReconstructor::copyReference(MacroblockWork& work) const {
    for (uint32_t k = 0; k < 4; ++k) {
        const SliceBlock& b = work.mb->blocks[k];
        if (b.copy || b.ly_mask_full || b.complete) continue;
        work.decoder->state().copyBlock(work.reference + blockOrigin(k),
                                        work.target + blockOrigin(k));
    }
}

// Only blocks in pixel refinement whose level rises, and that this slice does not code,
// have anything to refine.
int32_t MacroblockReconstructor::refine(MacroblockWork& work, bool* refined) {
    bool any = false;
    for (uint32_t k = 0; k < 4; ++k) {
        const QuadrantState& now = work.step.current[k];
        const QuadrantState& before = work.previous[k];
        if (now.mode != quadrant_mode::kLossless || (work.mb->present_mask >> k & 1) != 0) {
            continue;
        }
        const uint32_t from = before.mode == quadrant_mode::kLossless ? before.quality : 0;
        any = any || now.quality > from;
    }
    if (!any) return QUIL_OK;
    return parts_->refineLossless(work, refined);
}

// The window of planes of the last transform block; false when it has none to decode.
bool MacroblockReconstructor::planeLimits(MacroblockWork& work, int32_t top) const {
    const int32_t quality =
        work.step.current[static_cast<uint32_t>(work.step.last_transform)].quality;
    const int32_t m = 16 - quality;
    work.final = quality == 15;
    if (top < m) return false;
    PlaneLimits& p = work.limits;
    p.luma_dc_top = clampLimit(top - settings_.dc_offset_y, 0);
    p.luma_dc_bottom = clampLimit(m - settings_.dc_offset_y, 1);
    p.chroma_dc_top = clampLimit(top - settings_.dc_offset_uv, 0);
    p.chroma_dc_bottom = clampLimit(m - settings_.dc_offset_uv, 1);
    p.top = clampLimit(top, 0);
    p.bottom = quality >= 16 ? 1 : clampLimit(m, 1);
    return true;
}

int32_t MacroblockReconstructor::decodeMasked(MacroblockWork& work) {
    const int32_t result =
        parts_->decodeMasked(work, work.decoder->packets().reverseReader(), masked_);
    if (result != QUIL_OK) return result;
    outputMasked(masked_, work.target, *work.record);
    return QUIL_OK;
}

int32_t MacroblockReconstructor::decodeNonMasked(MacroblockWork& work) {
    ReverseBitReader& reader = work.decoder->packets().reverseReader();
    if (work.step.fresh) {
        tile_.clearCoefs();
        tile_.clearGroupWidths();
    } else {
        work_ = work.record->planes;
        tile_.forwardTransform(work_);
        tile_.scaleQuant(work.limits);
    }
    const int32_t result = parts_->decodeSignificance(work, tile_, reader);
    if (result != QUIL_OK) return result;
    if (work.step.fresh) {
        tile_.decodeCoefsFirst(work.limits, reader);
        tile_.invScaleQuantFirst(work.limits);
    } else {
        tile_.decodeCoefs(work.limits, reader);
        tile_.invScaleQuantRefine(work.limits);
    }
    tile_.inverseTransform(work_);
    outputPlanes(work.target, work.final, *work.record);
    return QUIL_OK;
}

// Background and colour pixels of coded blocks over whatever lies beneath; copy blocks
// from their displaced source.
int32_t MacroblockReconstructor::writeLayers(MacroblockWork& work) {
    SliceState& state = work.decoder->state();
    for (uint32_t k = 0; k < 4; ++k) {
        const SliceBlock& b = work.mb->blocks[k];
        if (!b.coded) continue;
        if (b.copy) {
            if (!state.inside(b.position)) continue;
            const int32_t result = parts_->copyDisplaced(work, k);
            if (result != QUIL_OK) return result;
            continue;
        }
        for (uint32_t i = 0; i < 8; ++i) {
            const uint32_t w = (b.bg_mask[i] | b.ls_mask[i]) & ~b.ly_mask[i] & 0xFF;
            state.copyMaskedRow(b.pixels + i * 16, work.target + blockOrigin(k) + i * 16, w);
        }
    }
    return QUIL_OK;
}

}  // namespace vorna::imaging::tile
