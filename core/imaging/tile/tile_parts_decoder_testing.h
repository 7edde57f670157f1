// A slice decoder with this module's entropy and reconstruction stages and tile parts, the
// stages after them passing: what the slice-run tests, the fuzz program and the benchmark
// drive. It reads no settings of its own; `settings` is kept by reference and must outlive it.
#pragma once

#include <memory>

#include "core/imaging/tile/entropy_stages.h"
#include "core/imaging/tile/passing_stages_testing.h"
#include "core/imaging/tile/reconstruction_stages.h"
#include "core/imaging/tile/slice_decoder.h"
#include "core/imaging/tile/tile_parts.h"

namespace vorna::imaging::tile::testing {

inline std::unique_ptr<SliceDecoder> tilePartsDecoder(const DecoderSettings& settings,
                                                      bool vector) {
    ReconstructionSettings recon;
    recon.vector_conversion = vector;
    recon.coef_weights = settings.coef_weights;
    auto rest = std::make_unique<ReconstructionStages>(
        recon, std::make_unique<TileReconstructionParts>(), std::make_unique<PassingStages>());
    auto decoder = std::make_unique<SliceDecoder>(
        settings, std::make_unique<EntropyStages>(EntropySettings{}, vector, std::move(rest)));
    decoder->setSettingReader(nullptr);
    return decoder;
}

}  // namespace vorna::imaging::tile::testing
