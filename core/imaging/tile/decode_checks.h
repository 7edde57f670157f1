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
inline constexpr const char* kDecodeSlice = "KIC2::cSW_CLIENT_DECODER::decode_vorna_slice";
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
}  // namespace check

}  // namespace vorna::imaging::tile
