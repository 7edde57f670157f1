// Frame analysis of a CodecPixelContainer: which 8x8 blocks changed since the previous frame,
// and how much contrast each block has.
#include <algorithm>
#include <cstring>

#include "core/imaging/codec_pixel_container.h"

namespace vorna::imaging {
namespace {

constexpr uint32_t kColourMask = 0xFFFFFF;    // BGRA without alpha
constexpr uint32_t kTenBitMask = 0x3FFFFFFF;  // the three 10-bit channels
constexpr uint8_t kChangedCombined = 1;
constexpr uint8_t kChangedChangeOnly = 255;
constexpr uint32_t kInitialBlockValue = 5;

uint64_t ceilDiv(uint64_t a, uint64_t b) {
    return (a + b - 1) / b;
}

// Blocks of the picture; the maps are larger: block counts rounded up to a multiple of 8.
struct Grid {
    uint64_t columns;
    uint64_t rows;
    Dimensions mapSize;  // width = entries per row, height = rows
};

// A picture with one side 0 has no block and so no map entry: sizing its maps by the other
// side alone would take memory in proportion to a length that holds no pixel.
Grid gridOf(Dimensions res) {
    if (res.width == 0 || res.height == 0) return {0, 0, {0, 0}};
    return {ceilDiv(res.width, 8),
            ceilDiv(res.height, 8),
            {8 * ceilDiv(res.width, 64), 8 * ceilDiv(res.height, 64)}};
}

template <typename T>
std::vector<std::vector<T>> makeMap(Dimensions size, T value) {
    return std::vector<std::vector<T>>(size.height, std::vector<T>(size.width, value));
}

template <typename T>
bool covers(const std::vector<std::vector<T>>& map, Dimensions size) {
    return map.size() >= size.height && (map.empty() || map[0].size() >= size.width);
}

template <typename T>
void resetMap(std::vector<std::vector<T>>& map, Dimensions size, T value) {
    map.resize(size.height);
    for (auto& row : map) row.assign(size.width, value);
}

// A 32-bit picture as the analysis reads it.
struct Picture {
    const uint8_t* pixels;
    uint64_t pitch;
    Dimensions resolution;
    Dimensions footprint;
    bool storageCoversFootprint;

    uint32_t at(uint64_t row, uint64_t column) const {
        uint32_t word;
        std::memcpy(&word, pixels + row * pitch + column * 4, 4);
        return word;
    }
};

// A codec container can tell how much storage it has; other kinds answer for their own.
bool storageCovers(const IPixelContainer& c, Dimensions footprint) {
    const auto* owner = dynamic_cast<const CodecPixelContainer*>(&c);
    if (!owner) return true;
    uint64_t area = 0;
    uint64_t bytes = 0;
    return !__builtin_mul_overflow(footprint.width, footprint.height, &area) &&
           !__builtin_mul_overflow(area, 4, &bytes) && owner->storageSize(kPlaneWhole) >= bytes;
}

Picture pictureOf(const IPixelContainer& c) {
    const Dimensions footprint = c.footprint();
    return {c.data(), footprint.width * 4, c.resolution(), footprint, storageCovers(c, footprint)};
}

// Pixels to compare, a footprint around the picture and storage under the whole footprint:
// otherwise the frame cannot be read.
bool readable(const Picture& p, const Grid& grid) {
    if (grid.rows == 0 || grid.columns == 0) return true;
    return p.pixels && p.storageCoversFootprint && p.footprint.width >= p.resolution.width &&
           p.footprint.height >= p.resolution.height;
}

bool blockChanged(const Picture& now, const Picture& before, uint64_t r, uint64_t c,
                  uint32_t mask) {
    const uint64_t rowEnd = std::min(8 * r + 8, now.resolution.height);
    const uint64_t colEnd = std::min(8 * c + 8, now.resolution.width);
    for (uint64_t y = 8 * r; y < rowEnd; ++y) {
        const uint8_t* a = now.pixels + y * now.pitch;
        const uint8_t* b = before.pixels + y * before.pitch;
        for (uint64_t x = 8 * c; x < colEnd; ++x) {
            uint32_t pa, pb;
            std::memcpy(&pa, a + x * 4, 4);
            std::memcpy(&pb, b + x * 4, 4);
            if ((pa ^ pb) & mask) return true;
        }
    }
    return false;
}

// Eight samples that visit every row and every column of the block once.
constexpr uint8_t kContrastSamples[8][2] = {{0, 0}, {1, 5}, {2, 2}, {3, 7},
                                            {4, 1}, {5, 4}, {6, 6}, {7, 3}};

uint8_t blockContrast(const Picture& p, uint64_t r, uint64_t c) {
    int minL = 4080, maxL = 0;
    for (const auto& s : kContrastSamples) {
        // Edge blocks read the footprint margin; beyond the footprint the last row or
        // column is used, so no read leaves the plane's storage.
        const uint64_t y = std::min<uint64_t>(8 * r + s[0], p.footprint.height - 1);
        const uint64_t x = std::min<uint64_t>(8 * c + s[1], p.footprint.width - 1);
        const uint32_t px = p.at(y, x);
        const int b = px & 0xFF, g = (px >> 8) & 0xFF, red = (px >> 16) & 0xFF;
        const int l = 2 * b + 9 * g + 5 * red;
        minL = std::min(minL, l);
        maxL = std::max(maxL, l);
    }
    return static_cast<uint8_t>((maxL - minL) / 16);
}

const ByteMap kNoChangePlaceholder{{0}};

}  // namespace

bool CodecPixelContainer::analysisComparable(const IPixelContainer& previous) const {
    return previous.resolution() == resolution() && previous.footprint() == footprint() &&
           previous.pixelOrder() == pixelOrder() && previous.pixelFormat() == pixelFormat();
}

void CodecPixelContainer::prepareAnalysisMaps(Dimensions mapSize) {
    changedBlockCount_ = 0;
    resetMap<uint8_t>(changeMap_, mapSize, 0);
    changedRowMask_.assign(mapSize.height, false);
    // Kept from earlier analyses; re-created only when the picture outgrew it.
    if (blockValueMap_.empty() || !covers(blockValueMap_, mapSize)) {
        blockValueMap_ = makeMap<uint32_t>(mapSize, kInitialBlockValue);
    }
}

// A frame without a changed block publishes its change items as "no change".
bool CodecPixelContainer::publishChangeMetadata(bool rowMaskRequested, bool blockValuesRequested) {
    const bool changed = changedBlockCount_ > 0;
    const int32_t flags = changed ? kMetadataComputed : kMetadataNoChange;
    setMetadata<MetadataKey::ChangeMap>(flags, changed ? changeMap_ : kNoChangePlaceholder);
    if (rowMaskRequested) setMetadata<MetadataKey::ChangedRowMask>(flags, changedRowMask_);
    setMetadata<MetadataKey::ChangedBlockCount>(flags, changedBlockCount_);
    if (blockValuesRequested) {
        setMetadata<MetadataKey::BlockValueMap>(kMetadataComputed, blockValueMap_);
    }
    return changed;
}

bool CodecPixelContainer::computeFrameMetadata(const IPixelContainer* previous,
                                               const MetadataKeySet& requested) {
    const bool change = requested.count(MetadataKey::ChangeMap) > 0;
    const bool rowMask = requested.count(MetadataKey::ChangedRowMask) > 0;
    const bool blockValues = requested.count(MetadataKey::BlockValueMap) > 0;
    const bool contrast = requested.count(MetadataKey::ContrastMap) > 0 &&
                          pixelFormat() == PixelFormat::BGRA_8888 &&
                          pixelOrder() == PixelOrder::TopDown;

    if (change && contrast && previous && analysisComparable(*previous)) {
        return combinedPass(*previous, rowMask, blockValues);
    }
    if (contrast) {
        computeContrastMap();
    } else {
        setMetadata<MetadataKey::ContrastMap>(kMetadataComputed, ByteMap{});
    }
    return change ? computeChangeMap(previous, rowMask, blockValues) : true;
}

bool CodecPixelContainer::combinedPass(const IPixelContainer& previous, bool rowMaskRequested,
                                       bool blockValuesRequested) {
    const Picture now = pictureOf(*this);
    const Picture before = pictureOf(previous);
    const Grid grid = gridOf(now.resolution);
    if (!readable(now, grid) || !readable(before, grid)) return true;

    prepareAnalysisMaps(grid.mapSize);
    if (contrastMap_.empty() || !covers(contrastMap_, grid.mapSize)) {
        contrastMap_ = makeMap<uint8_t>(grid.mapSize, 0);
    }
    for (uint64_t r = 0; r < grid.rows; ++r) {
        for (uint64_t c = 0; c < grid.columns; ++c) {
            if (!blockChanged(now, before, r, c, kColourMask)) continue;
            changeMap_[r][c] = kChangedCombined;
            ++changedBlockCount_;
            contrastMap_[r][c] = blockContrast(now, r, c);
            changedRowMask_[r] = true;
        }
    }

    const bool changed = publishChangeMetadata(rowMaskRequested, blockValuesRequested);
    setMetadata<MetadataKey::ContrastMap>(kMetadataComputed, contrastMap_);
    return changed;
}

bool CodecPixelContainer::computeChangeMap(const IPixelContainer* previous, bool rowMaskRequested,
                                           bool blockValuesRequested) {
    if (!previous || pixelOrder() != PixelOrder::TopDown) return true;
    const PixelFormat format = pixelFormat();
    uint32_t mask;
    switch (format) {
        case PixelFormat::BGRA_8888:
            mask = kColourMask;
            break;
        case PixelFormat::RGB_101010:
        case PixelFormat::BGR_101010:
            mask = kTenBitMask;
            break;
        default:
            return true;
    }
    if (!analysisComparable(*previous)) return true;

    const Picture now = pictureOf(*this);
    const Picture before = pictureOf(*previous);
    const Grid grid = gridOf(now.resolution);
    if (!readable(now, grid) || !readable(before, grid)) return true;

    prepareAnalysisMaps(grid.mapSize);
    for (uint64_t r = 0; r < grid.rows; ++r) {
        for (uint64_t c = 0; c < grid.columns; ++c) {
            if (!blockChanged(now, before, r, c, mask)) continue;
            changeMap_[r][c] = kChangedChangeOnly;
            ++changedBlockCount_;
            changedRowMask_[r] = true;
        }
    }

    return publishChangeMetadata(rowMaskRequested, blockValuesRequested);
}

void CodecPixelContainer::computeContrastMap() {
    if (pixelFormat() != PixelFormat::BGRA_8888 || pixelOrder() != PixelOrder::TopDown) return;
    const Picture now = pictureOf(*this);
    const Grid grid = gridOf(now.resolution);
    if (!readable(now, grid)) return;

    resetMap<uint8_t>(contrastMap_, grid.mapSize, 0);
    for (uint64_t r = 0; r < grid.rows; ++r) {
        for (uint64_t c = 0; c < grid.columns; ++c) contrastMap_[r][c] = blockContrast(now, r, c);
    }
    setMetadata<MetadataKey::ContrastMap>(kMetadataComputed, contrastMap_);
}

}  // namespace vorna::imaging
