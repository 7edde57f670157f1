// The slice decoder: one per decoder thread. It owns its packet manager, its slice state
// and its stages; per slice the front end has it receive the packets, binds it to the
// band, and runs decodeSlice() on a decoder thread, or abortSlice() when reception,
// acceptance or decoding failed.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/imaging/tile/band.h"
#include "core/imaging/tile/packet_manager.h"
#include "core/imaging/tile/slice_context.h"
#include "core/imaging/tile/slice_stages.h"
#include "core/imaging/tile/slice_state.h"

namespace vorna::imaging::tile {

class SliceDecoder {
public:
    // Decode results besides QUIL_ERR_NOT_SUPPORTED (a stage not available).
    static constexpr int32_t kDecoded = 0;
    static constexpr int32_t kTilesMissing = 2;

    // Reads a configuration value by name (0 when it is not set).
    using SettingReader = std::function<uint32_t(const char* name)>;

    // Without stages: the entropy and reconstruction stages, of the processor family the
    // capability word allows (logged), taking their values from `settings` at reset and at
    // every slice start; the others not available.
    SliceDecoder(const DecoderSettings& settings, std::unique_ptr<ISliceStages> stages);
    ~SliceDecoder();
    SliceDecoder(const SliceDecoder&) = delete;
    SliceDecoder& operator=(const SliceDecoder&) = delete;

    // Binds the packet source, then resets.
    void init(ISlicePacketSource* source);
    // Hands the stages the settings' coefficient shift record.
    void reset();
    // Malformed data leaves through DecodeError.
    int32_t receiveSlicePackets();
    // The band the slice decodes into, which 32-pixel columns use macroblock store 0, and
    // the slice's running number.
    void bind(BandBuffers* band, const ColumnMask& bank_select, int32_t slice_order);
    // kDecoded, kTilesMissing or QUIL_ERR_NOT_SUPPORTED; malformed data leaves through
    // DecodeError.
    int32_t decodeSlice();
    void abortSlice();

    // Appends the block states of one macroblock of the bound band to a CSV file; nothing for a
    // column outside the band.
    void dumpBlockState(uint32_t mb_x, uint32_t mb_y,
                        const std::string& path = "client_block_state.csv") const;

    void setSettingReader(SettingReader reader) { read_setting_ = std::move(reader); }

    // Stages take what they use of it at each slice start.
    const DecoderSettings& settings() const { return settings_; }
    ISliceStages& stages() { return *stages_; }
    SliceContext& context() { return context_; }
    PacketManager& packets() { return packets_; }
    SliceState& state() { return *state_; }
    BandBuffers* band() { return band_; }
    const ColumnMask& bankSelect() const { return bank_select_; }
    int32_t sliceOrder() const { return slice_order_; }
    // The changed byte of each macroblock of the last slice, [mb_x][mb_y].
    uint8_t changed(uint32_t mb_x, uint32_t mb_y) const { return changed_[mb_x & 0xFF][mb_y & 3]; }
    // With tile caching: what the last slice did to each 32x32 tile wholly inside it.
    enum class TileMark : uint8_t { Untouched = 0, Changed = 1, Coded = 2 };
    TileMark tileMark(uint32_t tile_x, uint32_t tile_row) const {
        return tile_marks_[tile_x & 0x7F][tile_row & 1];
    }
    bool anyMacroblockChanged() const { return any_changed_; }
    bool anyBlockCodedOrCopied() const { return any_coded_; }

private:
    int32_t runStages();
    int32_t prepareStages();
    void checkListsDrained() const;
    int32_t finishStages();
    int32_t macroblockPass();
    void markDecimated(SliceMacroblock& mb) const;
    void noteMacroblock(const SliceMacroblock& mb);
    void upsampleDecimated();
    void growGroup(uint32_t x, uint32_t y, uint32_t last_dx);
    uint32_t* bandMacroblock(uint32_t tx, uint32_t ty);
    void outlineDecimated();
    uint32_t bankOf(uint32_t mb_x) const { return bank_select_[(mb_x >> 1) & 0x7F] ? 0 : 1; }

    const DecoderSettings& settings_;
    SliceContext context_;
    PacketManager packets_;
    std::unique_ptr<SliceState> state_;
    std::unique_ptr<ISliceStages> stages_;
    BandBuffers* band_ = nullptr;
    ColumnMask bank_select_;
    int32_t slice_order_ = 0;
    uint32_t show_decimated_ = 0;
    std::array<std::array<uint8_t, 4>, 256> changed_{};
    std::array<std::array<TileMark, 2>, 128> tile_marks_{};
    bool any_changed_ = false;
    bool any_coded_ = false;
    SettingReader read_setting_;
};

}  // namespace vorna::imaging::tile
