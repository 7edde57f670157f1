// Typed metadata items that producers attach to a frame for its consumers.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

namespace vorna::imaging {

enum class MetadataKey : uint32_t {
    ChangeMap = 0,
    ContrastMap = 1,
    BlockValueMap = 5,
    DataTagValue = 6,   // 32-bit value copied from the data tag a frame came from
    FrameSequence = 8,  // decoders' frame sequence values, read by frame pacing
    FrameSubSequence = 9,
    ChangedBlockCount = 10,
    ChangedRowMask = 11,
    CodecFourCC = 14,
    ClientTimePoint = 15,  // attached by the client program
    BufferPoolIndex = 16,
    BufferWaitTime = 17,
};

using ByteMap = std::vector<std::vector<uint8_t>>;
using WordMap = std::vector<std::vector<uint32_t>>;
using RowMask = std::vector<bool>;
using FourCC = std::array<uint8_t, 4>;

// Flags carried with an item: how its value came about.
inline constexpr int32_t kMetadataRecorded = 1;
inline constexpr int32_t kMetadataNoChange = 2;
inline constexpr int32_t kMetadataComputed = 32;

// The value type of each key.
template <MetadataKey K>
struct MetadataValue;
template <>
struct MetadataValue<MetadataKey::ChangeMap> {
    using type = ByteMap;
};
template <>
struct MetadataValue<MetadataKey::ContrastMap> {
    using type = ByteMap;
};
template <>
struct MetadataValue<MetadataKey::BlockValueMap> {
    using type = WordMap;
};
template <>
struct MetadataValue<MetadataKey::DataTagValue> {
    using type = uint32_t;
};
template <>
struct MetadataValue<MetadataKey::FrameSequence> {
    using type = uint16_t;
};
template <>
struct MetadataValue<MetadataKey::FrameSubSequence> {
    using type = uint16_t;
};
template <>
struct MetadataValue<MetadataKey::ChangedBlockCount> {
    using type = uint32_t;
};
template <>
struct MetadataValue<MetadataKey::ChangedRowMask> {
    using type = RowMask;
};
template <>
struct MetadataValue<MetadataKey::CodecFourCC> {
    using type = FourCC;
};
template <>
struct MetadataValue<MetadataKey::ClientTimePoint> {
    using type = std::chrono::steady_clock::time_point;
};
template <>
struct MetadataValue<MetadataKey::BufferPoolIndex> {
    using type = uint32_t;
};
template <>
struct MetadataValue<MetadataKey::BufferWaitTime> {
    using type = std::chrono::microseconds;
};

template <MetadataKey K>
using MetadataValueT = typename MetadataValue<K>::type;

constexpr FourCC makeFourCC(const char (&text)[5]) {
    return {static_cast<uint8_t>(text[0]), static_cast<uint8_t>(text[1]),
            static_cast<uint8_t>(text[2]), static_cast<uint8_t>(text[3])};
}

}  // namespace vorna::imaging
