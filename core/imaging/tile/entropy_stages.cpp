#include "core/imaging/tile/entropy_stages.h"

#include "core/imaging/tile/slice_decoder.h"

namespace vorna::imaging::tile {

EntropyStages::EntropyStages(const EntropySettings& settings, bool sse2,
                             std::unique_ptr<ISliceStages> rest)
    : settings_(settings),
      rest_(rest ? std::move(rest) : std::make_unique<UnavailableStages>()),
      flags_(settings_),
      bg_mask_(settings_),
      ly_mask_(settings_),
      ls_mask_(settings_),
      entropy_(sse2) {}

int32_t EntropyStages::decodeBlockFlags(SliceDecoder& d) {
    PacketManager& p = d.packets();
    flags_.bindStreams(&p.forwardReader(0), &p.forwardReader(1), &d.state());
    flags_.decode(d.context(), p.chunkMarkerCount(), p.chunkMarkers());
    return QUIL_OK;
}

// Background, transform layer, colour layer, each over its own sub-stream and list.
int32_t EntropyStages::decodeMasks(SliceDecoder& d) {
    PacketManager& p = d.packets();
    SliceState& s = d.state();
    bg_mask_.bindStreams(&p.forwardReader(2), &s);
    ly_mask_.bindStreams(&p.forwardReader(4), &s);
    ls_mask_.bindStreams(&p.forwardReader(3), &s);
    bg_mask_.decode(d.context(), p.chunkMarkerCount(), p.chunkMarkers(), s.bg_list);
    ly_mask_.decode(d.context(), p.chunkMarkerCount(), p.chunkMarkers(), s.ly_list);
    ls_mask_.decode(d.context(), p.chunkMarkerCount(), p.chunkMarkers(), s.ls_list);
    return QUIL_OK;
}

int32_t EntropyStages::beginSlice(SliceDecoder& d) {
    entropy_.bindStreams(&d.packets().forwardReader(5), &d.state());
    entropy_.prepareSlice(d.context(), true);
    return rest_->beginSlice(d);
}

int32_t EntropyStages::loadRasterData(SliceDecoder& d) {
    if (d.band() == nullptr) return QUIL_ERR_NOT_INIT;
    entropy_.loadRasterData(d.context(), *d.band());
    return QUIL_OK;
}

int32_t EntropyStages::decodeMacroblock(SliceDecoder&, SliceMacroblock& mb) {
    entropy_.decode(mb);
    return QUIL_OK;
}

int32_t EntropyStages::insertRasterPixels(SliceDecoder& d) {
    if (d.band() == nullptr) return QUIL_ERR_NOT_INIT;
    entropy_.insertRasterPixels(*d.band(), d.bankSelect());
    return QUIL_OK;
}

}  // namespace vorna::imaging::tile
