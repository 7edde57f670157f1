// Where the tile decoder refuses malformed slice data: the operation named in the log line
// and the check number of each refusal.
#pragma once

#include <cstdint>

namespace vorna::imaging::tile {

namespace where {
inline constexpr const char* kForwardReaderDepleted =
    "KIC2::cSW_CLIENT_FIFO::bit_register_depleted";
inline constexpr const char* kReverseReaderDepleted =
    "KIC2::cSW_CLIENT_REVERSE_FIFO::bit_register_depleted";
inline constexpr const char* kReverseReaderDepletedRead =
    "KIC2::cSW_CLIENT_REVERSE_FIFO::depleted_read";
inline constexpr const char* kReaderAppend = "KIC2::cSW_CLIENT_FIFO::append";
inline constexpr const char* kReaderMark = "KIC2::cSW_CLIENT_FIFO::mark";
inline constexpr const char* kExpGolomb = "KIC2::cSW_CLIENT_GOLOMB::decode_exp_golomb";
inline constexpr const char* kReceivePackets = "KIC2::cSW_CLIENT_PACKET_MANAGER::receive_packets";
inline constexpr const char* kRetrieveContext = "KIC2::cSW_CLIENT_PACKET_MANAGER::retrieve_context";
inline constexpr const char* kPrefilter = "KIC2::cSW_CLIENT_PACKET_MANAGER::prefilter";
inline constexpr const char* kDecodeSlice = "KIC2::cSW_CLIENT_DECODER::decode_vorna_slice";
// Entropy stage.
inline constexpr const char* kBlockFlags = "KIC2::cSW_CLIENT_ENTROPY_CTX_ORDR::decode";
inline constexpr const char* kSubContext = "KIC2::cSW_CLIENT_ENTROPY_CTX_ORDR::update_sub_context";
inline constexpr const char* kMaskLists =
    "KIC2::cSW_CLIENT_ENTROPY_CTX_ORDR::update_blk_mask_lists";
inline constexpr const char* kMaskDecode = "KIC2::cSW_CLIENT_ENTROPY_MASK::decode";
inline constexpr const char* kCachedColour = "KIC2::cSW_CLIENT_COLOR_GOL::get_color";
inline constexpr const char* kNorthColour = "KIC2::cSW_CLIENT_COLOR_GOL_NORTH::get_color";
inline constexpr const char* kBackgroundList = "KIC2::cSW_CLIENT_BG_COLR::blk_check_errors";
inline constexpr const char* kEntropyDecode = "KIC2::cSW_CLIENT_ENTROPY::decode";
inline constexpr const char* kLoadRaster = "KIC2::cSW_CLIENT_ENTROPY::load_raster_data";
inline constexpr const char* kRasterColour = "KIC2::cSW_CLIENT_COLOR::get_color";
inline constexpr const char* kInsertRaster = "KIC2::cSW_CLIENT_ENTROPY::insert_raster_pixels";
}  // namespace where

namespace check {
// Bit readers.
inline constexpr int32_t kForwardReaderDepleted = 174;
inline constexpr int32_t kTooManySegments = 175;
inline constexpr int32_t kTooManyMarks = 176;
inline constexpr int32_t kReverseReaderDepleted = 234;
inline constexpr int32_t kExpGolombPrefix = 177;
// Slice intake.
inline constexpr int32_t kNoContext = 1084;  // a preamble cut short, or no context bits
inline constexpr int32_t kTooManyChunkMarkers = 1085;
inline constexpr int32_t kTooManyPackets = 1086;
// A raster prefilter definition longer than an entry's 16 bytes, or a run of consecutive
// definitions past the last entry.
inline constexpr int32_t kDefinitionOutsideDictionary = 1087;
inline constexpr int32_t kExtensionTooShort = 1180;
inline constexpr int32_t kFrameHashMissing = 1191;
inline constexpr int32_t kBandOffsetsMissing = 1198;
inline constexpr int32_t kCachePositionMissing = 1205;
inline constexpr int32_t kDecimationMissing = 1212;
inline constexpr int32_t kExtensionLeftOver = 1219;
inline constexpr int32_t kWidthTooLarge = 1226;
inline constexpr int32_t kDelayOff = 1331;
// Decode driver: work lists left non-empty after the macroblock pass.
inline constexpr int32_t kBackgroundListLeft = 1244;
inline constexpr int32_t kLosslessListLeft = 1245;
inline constexpr int32_t kLayerListLeft = 1246;
inline constexpr int32_t kBackgroundExceptionListLeft = 1247;
// Block flags.
inline constexpr int32_t kSubContextWithoutMarkers = 169;
inline constexpr int32_t kNoFirstSubContext = 192;
inline constexpr int32_t kRawFlagsDepleted = 219;
inline constexpr int32_t kBlockPastMarker = 253;
inline constexpr int32_t kEdgeBlockRightOfSlice = 320;
inline constexpr int32_t kEdgeBlockBelowSlice = 321;
inline constexpr int32_t kImpliedAndExplicitLayer = 373;
inline constexpr int32_t kSubContextOrder = 99;
inline constexpr int32_t kSubContextRange = 109;
inline constexpr int32_t kSubContextColumn = 118;
inline constexpr int32_t kCopyWithoutOffsets = 662;
inline constexpr int32_t kLayerBarred = 684;
inline constexpr int32_t kLayerAndImpliedLayer = 688;
// Masks.
inline constexpr int32_t kMaskListWithoutMarkers = 329;
inline constexpr int32_t kMaskBlockPastMarkers = 371;
// Colours and background.
inline constexpr int32_t kColourCode = 175;
inline constexpr int32_t kNorthColourCode = 300;
inline constexpr int32_t kNorthByteIndex = 310;
inline constexpr int32_t kExceptionInsideUniformBlock = 407;
inline constexpr int32_t kExceptionBeforeBlock = 422;
inline constexpr int32_t kLayersOverlap = 313;
// Raster data larger than the packed raster buffer (1 MiB): the slice is refused.
inline constexpr int32_t kRasterDataTooLarge = 1400;
// A raw colour read past the end of the raster pixel buffer.
inline constexpr int32_t kRasterPixelsDepleted = 1401;
}  // namespace check

}  // namespace vorna::imaging::tile
