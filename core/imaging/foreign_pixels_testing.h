// A picture that is no codec container, for tests: its pixels and geometry are whatever it
// says, and it holds the given number of bytes (none: it has no pixels at all).
#pragma once

#include <cstdint>
#include <vector>

#include "core/imaging/pixel_container.h"

namespace vorna::imaging::testing {

class ForeignPixels final : public IPixelContainerWritable {
public:
    ForeignPixels(Dimensions resolution, Dimensions footprint,
                  PixelFormat format = PixelFormat::BGRA_8888, size_t bytes = 64,
                  uint8_t fill = 0x5A)
        : IPixelContainerWritable(PixelOrder::TopDown, format, MemoryLocality::System, resolution,
                                  footprint, {}),
          pixels_(bytes, fill) {}
    const uint8_t* data() const override { return pixels_.empty() ? nullptr : pixels_.data(); }
    uint8_t* mutableData() override { return pixels_.empty() ? nullptr : pixels_.data(); }
    void setFrameOrigin(FrameOrigin) override {}
    void setAccessState(int32_t) override {}
    void setResolution(Dimensions, Dimensions) override {}
    void setPixelFormat(PixelFormat) override {}
    void setPixelOrder(PixelOrder) override {}

private:
    std::vector<uint8_t> pixels_;
};

}  // namespace vorna::imaging::testing
