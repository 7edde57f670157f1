// The decoder settings of the entropy stage: per arithmetic-coded decoder whether it reads
// plain bits instead, whether its contexts keep their states from slice to slice, and the
// state and most probable symbol its contexts start from. All zero: arithmetic coding,
// contexts in state 0 with symbol 0 at every slice.
#pragma once

#include <cstdint>

namespace vorna::imaging::tile {

struct EntropySettings {
    uint32_t ctx_ordr_raw = 0;
    uint32_t ctx_ordr_keep = 0;
    uint32_t ctx_ordr_init_state = 0;
    uint32_t ctx_ordr_init_mps = 0;
    uint32_t bmask_raw = 0;
    uint32_t bmask_keep = 0;
    uint32_t bmask_init_state = 0;
    uint32_t bmask_init_mps = 0;
    uint32_t mask_keep = 0;  // both the colour-layer and the transform-layer mask
    uint32_t lsmask_raw = 0;
    uint32_t lsmask_init_state = 0;
    uint32_t lsmask_init_mps = 0;
    uint32_t lymask_raw = 0;
    uint32_t lymask_init_state = 0;
    uint32_t lymask_init_mps = 0;
};

}  // namespace vorna::imaging::tile
