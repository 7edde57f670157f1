#include "core/imaging/pixel_shuffle.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/imaging/pixel_channels.h"
#include "core/runtime/system_info.h"

namespace vorna::imaging {
namespace {

constexpr PixelFormat kWordFormats[] = {PixelFormat::BGRA_8888, PixelFormat::ARGB_8888,
                                        PixelFormat::RGBA_8888};
constexpr ShufflePath kVectorPaths[] = {ShufflePath::Ssse3, ShufflePath::Avx2};
constexpr uint8_t kUntouched = 0xEE;

struct Layout {
    uint64_t width;
    uint64_t height;
    uint64_t sourcePadding;       // bytes after each source row
    uint64_t destinationPadding;  // bytes after each destination row
    bool flipped;
};

// Rows of distinct bytes read through `layout`, converted on `path`; the destination keeps
// kUntouched wherever no pixel belongs.
std::vector<uint8_t> convert(PixelFormat from, PixelFormat to, const Layout& layout,
                             ShufflePath path) {
    const uint64_t sourcePitch = layout.width * 4 + layout.sourcePadding;
    const uint64_t destinationPitch = layout.width * 4 + layout.destinationPadding;
    std::vector<uint8_t> source(sourcePitch * layout.height + 1);
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 7 + i / 251);
    std::vector<uint8_t> destination(destinationPitch * layout.height + 1, kUntouched);
    const uint8_t* first = source.data();
    auto step = static_cast<std::ptrdiff_t>(sourcePitch);
    if (layout.flipped && layout.height > 0) {
        first += (layout.height - 1) * sourcePitch;
        step = -step;
    }
    convertPixelRows(
        from, to,
        PixelRows{first, step, destination.data(), destinationPitch, layout.width, layout.height},
        path);
    return destination;
}

std::vector<Layout> layouts() {
    std::vector<Layout> all;
    for (uint64_t width = 0; width <= 40; ++width) all.push_back({width, 3, 0, 0, false});
    for (uint64_t width : {63u, 64u, 65u, 127u, 129u, 1921u}) {
        all.push_back({width, 2, 0, 0, false});
        all.push_back({width, 3, 4, 12, false});  // odd strides on both sides
        all.push_back({width, 3, 36, 4, true});
    }
    return all;
}

TEST(PixelShuffle, EveryVectorPathMatchesTheScalarOne) {
    for (ShufflePath path : kVectorPaths) {
        if (!shufflePathAvailable(path)) continue;  // this processor cannot run it
        for (PixelFormat from : kWordFormats) {
            for (PixelFormat to : kWordFormats) {
                for (const Layout& l : layouts()) {
                    SCOPED_TRACE(
                        "path " + std::to_string(int(path)) + " from " + std::to_string(int(from)) +
                        " to " + std::to_string(int(to)) + " width " + std::to_string(l.width) +
                        " padding " + std::to_string(l.sourcePadding) + "/" +
                        std::to_string(l.destinationPadding) + (l.flipped ? " flipped" : ""));
                    ASSERT_EQ(convert(from, to, l, path),
                              convert(from, to, l, ShufflePath::Scalar));
                }
            }
        }
    }
}

TEST(PixelShuffle, ScalarPathPutsEachChannelInPlace) {
    // One BGRA pixel B=1 G=2 R=3 A=4 in each target format.
    struct Case {
        PixelFormat to;
        uint8_t bytes[4];
    };
    const Case cases[] = {{PixelFormat::RGBA_8888, {3, 2, 1, 4}},
                          {PixelFormat::ARGB_8888, {4, 3, 2, 1}},
                          {PixelFormat::BGRA_8888, {1, 2, 3, 4}}};
    for (const auto& c : cases) {
        for (ShufflePath path : {ShufflePath::Scalar, ShufflePath::Ssse3, ShufflePath::Avx2}) {
            if (!shufflePathAvailable(path)) continue;
            // 17 pixels: vector lanes and a scalar tail.
            std::vector<uint8_t> in, out(17 * 4);
            for (int i = 0; i < 17; ++i) in.insert(in.end(), {1, 2, 3, 4});
            convertPixelRows(PixelFormat::BGRA_8888, c.to,
                             PixelRows{in.data(), 68, out.data(), 68, 17, 1}, path);
            for (int i = 0; i < 17; ++i) {
                EXPECT_EQ(std::memcmp(out.data() + 4 * i, c.bytes, 4), 0)
                    << "pixel " << i << " path " << int(path);
            }
        }
    }
}

TEST(PixelShuffle, PathFollowsTheProcessorCapabilityWord) {
    const uint32_t saved = quil_cpu_id.load();
    struct Case {
        uint32_t word;
        ShufflePath best;
    };
    const Case cases[] = {
        {QUIL_CPU_SSE2 | QUIL_CPU_SSSE3 | QUIL_CPU_AVX2, ShufflePath::Avx2},
        {QUIL_CPU_SSE2 | QUIL_CPU_SSSE3, ShufflePath::Ssse3},
        {QUIL_CPU_SSE2, ShufflePath::Scalar},
    };
    for (const auto& c : cases) {
        quil_cpu_id.store(c.word);
        EXPECT_EQ(bestShufflePath(), c.best) << c.word;
    }
    quil_cpu_id.store(saved);
    // Before the system filled the word, the processor itself decides.
    quil_cpu_id.store(0);
    const uint32_t detected = quil_util_cpu_id_detect();
    EXPECT_EQ(shufflePathAvailable(ShufflePath::Avx2), (detected & QUIL_CPU_AVX2) != 0);
    EXPECT_EQ(shufflePathAvailable(ShufflePath::Ssse3), (detected & QUIL_CPU_SSSE3) != 0);
    quil_cpu_id.store(saved);
}

// A vector path takes every whole vector of four pixels, down to a single one; the scalar
// path takes none.
TEST(PixelShuffle, TheHeadIsEveryWholeGroupOfFourPixels) {
    constexpr PixelByteOrder kSame{0, 1, 2, 3};
    std::vector<uint8_t> in(40 * 4, 1), out(40 * 4);
    for (ShufflePath path : kVectorPaths) {
        if (!shufflePathAvailable(path)) continue;
        for (uint64_t pixels : {3u, 4u, 7u, 8u, 16u, 19u, 32u, 40u}) {
            EXPECT_EQ(shufflePixelsHead(path, in.data(), out.data(), pixels, kSame), pixels / 4 * 4)
                << "path " << int(path) << " pixels " << pixels;
        }
    }
    EXPECT_EQ(shufflePixelsHead(ShufflePath::Scalar, in.data(), out.data(), 8, kSame), 0u);
}

}  // namespace
}  // namespace vorna::imaging
