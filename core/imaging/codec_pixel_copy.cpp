// Copies into a CodecPixelContainer: same-format, channel-reordering, per-pixel converting,
// and edge padding of the footprint margin.
#include <cstddef>
#include <cstring>
#include <stdexcept>

#include "core/imaging/codec_pixel_container.h"
#include "core/imaging/pixel_channels.h"
#include "core/imaging/storage_math.h"

namespace vorna::imaging {
namespace {

void requireNotPlanar(const IPixelContainer& a, const IPixelContainer& b, const char* what) {
    if (a.pixelFormat() == PixelFormat::Planar || b.pixelFormat() == PixelFormat::Planar) {
        throw std::runtime_error(what);
    }
}

constexpr const char* kCopyPlanar = "copyFrom not implemented for planar pixel container formats";

bool isBadSourceFootprint(Dimensions res, Dimensions fp) {
    constexpr uint64_t U = Dimensions::UNSET;
    return fp.isEmpty() || res.width == U || res.height == U || fp.width == U || fp.height == U ||
           fp.width < res.width || fp.height < res.height;
}

// Rows of a picture as a start pointer and a signed step, so a flipped read is one loop.
struct RowWalk {
    const uint8_t* first;
    std::ptrdiff_t step;
};

RowWalk sourceRows(const uint8_t* base, uint64_t stride, uint64_t rows, bool flip) {
    if (!flip) return {base, static_cast<std::ptrdiff_t>(stride)};
    return {base + (rows - 1) * stride, -static_cast<std::ptrdiff_t>(stride)};
}

// The source's pixels, when its storage holds `rows` rows of `stride` bytes. A codec container
// can tell how much storage it has; other kinds answer for their own pointers.
const uint8_t* requireSourcePixels(const IPixelContainer& source, uint64_t stride, uint64_t rows) {
    const uint8_t* pixels = source.data();
    if (!pixels) throw std::invalid_argument("Invalid footprint");
    if (const auto* owner = dynamic_cast<const CodecPixelContainer*>(&source)) {
        if (owner->storageSize(kPlaneWhole) < storageBytes(stride, rows, 1)) {
            throw std::out_of_range("source storage smaller than its footprint");
        }
    }
    return pixels;
}

}  // namespace

CodecPixelContainer::PackedView CodecPixelContainer::packedDestination() const {
    PackedView view{};
    {
        std::lock_guard lock(containerMutex());
        view.resolution = planeResolutions_.at(kPlaneWhole);
        view.footprint = planeFootprints_.at(kPlaneWhole);
        view.format = pixelFormat_;
        view.order = pixelOrder_;
    }
    const uint64_t bpp = bytesPerPixel(view.format);
    view.pitch = view.footprint.width * bpp;
    // Writes stay inside the picture's own storage whatever geometry a caller set.
    if (view.footprint.width < view.resolution.width ||
        view.footprint.height < view.resolution.height) {
        throw std::invalid_argument("Invalid footprint");
    }
    std::lock_guard storage(storageMutex_);
    const PlaneBuffer& buffer = planeBuffers_.at(kPlaneWhole);
    if (buffer.size() < storageBytes(view.footprint.width, view.footprint.height, bpp)) {
        throw std::out_of_range("plane 0 storage smaller than its footprint");
    }
    view.pixels = buffer.data();
    return view;
}

CodecPixelContainer& CodecPixelContainer::operator<<(const IPixelContainer& source) {
    requireNotPlanar(source, *this,
                     "<< operator not implemented for planar pixel container formats");
    const Dimensions sourceResolution = source.resolution();
    if (resolution() != sourceResolution) {
        throw std::invalid_argument(
            "Can't copy assign to CodecPixeContainer if the resolutions don't match");
    }
    if (isBadSourceFootprint(sourceResolution, source.footprint())) {
        throw std::invalid_argument("Invalid footprint");
    }
    const PixelOrder sourceOrder = source.pixelOrder();
    if (sourceOrder != PixelOrder::TopDown && sourceOrder != PixelOrder::BottomUp) {
        throw std::invalid_argument("Unsupported pixel order");
    }
    if (bytesPerPixel(source.pixelFormat()) == 0) {
        throw std::invalid_argument("Unsupported pixel format");
    }
    // Copying a container onto itself would read what it overwrites and drop its metadata.
    if (&source == this) return *this;

    if (source.pixelFormat() == pixelFormat()) {
        copySameFormat(source);
    } else {
        copyConverting(source);
    }
    setFrameOrigin(source.frameOrigin());
    copyMetadataFrom(source);
    return *this;
}

void CodecPixelContainer::copySameFormat(const IPixelContainer& source) {
    requireNotPlanar(source, *this, kCopyPlanar);
    const PackedView dst = packedDestination();
    const Dimensions sourceFootprint = source.footprint();
    const uint64_t sourcePitch = source.pitch();
    const uint64_t rowBytes = dst.resolution.width * bytesPerPixel(dst.format);
    if (dst.resolution.width == 0 || dst.resolution.height == 0) return;
    const uint8_t* src = requireSourcePixels(source, sourcePitch, sourceFootprint.height);
    const bool flip = source.pixelOrder() != dst.order;

    if (!flip && sourceFootprint == dst.footprint && sourcePitch == dst.pitch) {
        std::memcpy(dst.pixels, src, dst.footprint.height * dst.pitch);  // margins included
        return;
    }
    const RowWalk rows = sourceRows(src, sourcePitch, dst.resolution.height, flip);
    const uint8_t* in = rows.first;
    uint8_t* out = dst.pixels;
    for (uint64_t y = 0; y < dst.resolution.height; ++y, in += rows.step, out += dst.pitch) {
        std::memcpy(out, in, rowBytes);
    }
}

void CodecPixelContainer::copyConverting(const IPixelContainer& source) {
    requireNotPlanar(source, *this, kCopyPlanar);
    const PackedView dst = packedDestination();
    if (dst.resolution.width == 0 || dst.resolution.height == 0) return;  // no pixel, no check
    const PixelFormat sourceFormat = source.pixelFormat();
    const Dimensions sourceFootprint = source.footprint();
    const uint64_t sourceStride = sourceFootprint.width * bytesPerPixel(sourceFormat);
    const uint8_t* src = requireSourcePixels(source, sourceStride, sourceFootprint.height);
    const bool flip = source.pixelOrder() != dst.order;
    const RowWalk rows = sourceRows(src, sourceStride, dst.resolution.height, flip);
    convertPixelRows(sourceFormat, dst.format,
                     PixelRows{rows.first, rows.step, dst.pixels, dst.pitch, dst.resolution.width,
                               dst.resolution.height});
}

void CodecPixelContainer::copyConvertPixels(const IPixelContainer& source,
                                            const PixelConverter& converter) {
    if (source.resolution() != resolution()) {
        throw std::runtime_error("Cannot copy convert pixel container to one of a different size");
    }
    if (!is32BitFormat(pixelFormat()) || !is32BitFormat(source.pixelFormat())) {
        throw std::runtime_error("Copy convert routine is for 32-bit pixels only");
    }
    copyMetadataFrom(source);

    const PackedView dst = packedDestination();
    if (dst.resolution.width == 0 || dst.resolution.height == 0) return;
    const Dimensions sourceFootprint = source.footprint();
    if (isBadSourceFootprint(dst.resolution, sourceFootprint)) {
        throw std::invalid_argument("Invalid footprint");
    }
    const uint64_t sourceStride = sourceFootprint.width * 4;
    const uint8_t* in = requireSourcePixels(source, sourceStride, sourceFootprint.height);
    uint8_t* out = dst.pixels;
    for (uint64_t y = 0; y < dst.resolution.height; ++y, in += sourceStride, out += dst.pitch) {
        for (uint64_t x = 0; x < dst.resolution.width; ++x) {
            uint32_t pixel;
            std::memcpy(&pixel, in + x * 4, 4);
            pixel = converter(pixel);
            std::memcpy(out + x * 4, &pixel, 4);
        }
    }
}

void CodecPixelContainer::copyMetadataFrom(const IPixelContainer& source) {
    if (&source == this) return;
    MetadataMap& mine = metadata();
    mine.clear();
    for (const auto& [key, item] : source.metadata()) mine.emplace(key, item);
}

void CodecPixelContainer::padToFootprint() {
    PixelOrder order;
    PixelFormat format;
    Dimensions res;
    Dimensions fp;
    {
        std::lock_guard lock(containerMutex());
        order = pixelOrder_;
        format = pixelFormat_;
        if (order != PixelOrder::TopDown || !is32BitFormat(format)) return;
        fp = planeFootprints_.at(kPlaneWhole);
        res = planeResolutions_.at(kPlaneWhole);
    }
    std::lock_guard storage(storageMutex_);
    PlaneBuffer& buffer = planeBuffers_.at(kPlaneWhole);
    if (fp == res || fp.width < res.width || fp.height < res.height) return;
    // An empty picture has no edge pixel to repeat.
    if (res.width == 0 || res.height == 0) return;
    const uint64_t pitch = fp.width * 4;
    if (buffer.size() < storageBytes(fp.width, fp.height, 4)) return;

    uint8_t* pixels = buffer.data();
    for (uint64_t y = 0; y < res.height; ++y) {
        uint8_t* row = pixels + y * pitch;
        uint32_t edge;
        std::memcpy(&edge, row + (res.width - 1) * 4, 4);
        for (uint64_t x = res.width; x < fp.width; ++x) std::memcpy(row + x * 4, &edge, 4);
    }
    for (uint64_t y = res.height; y < fp.height; ++y) {
        std::memcpy(pixels + y * pitch, pixels + (y - 1) * pitch, pitch);
    }
}

}  // namespace vorna::imaging
