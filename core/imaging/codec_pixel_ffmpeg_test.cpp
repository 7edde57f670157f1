// The copy operations checked against FFmpeg's own raw-video conversions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "core/imaging/codec_pixel_container.h"
#include "testing/support/temp_folder.h"

namespace vorna::imaging {
namespace {

namespace fs = std::filesystem;

struct RawFormat {
    const char* ffmpegName;
    PixelFormat format;
    bool hasAlpha;
};

const RawFormat kFormats[] = {
    {"bgra", PixelFormat::BGRA_8888, true}, {"rgba", PixelFormat::RGBA_8888, true},
    {"argb", PixelFormat::ARGB_8888, true}, {"rgb24", PixelFormat::RGB_888, false},
    {"bgr24", PixelFormat::BGR_888, false},
};

class FfmpegOracle : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::system("ffmpeg -version >/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "ffmpeg is not installed; the FFmpeg comparisons are skipped";
        }
    }

    fs::path path(const std::string& name) const { return folder_.file(name); }
    fs::path inputPath() const { return path("in.raw"); }

    static void writeFile(const fs::path& p, const uint8_t* data, size_t size) {
        std::ofstream out(p, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    static std::vector<uint8_t> readFile(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // ffmpeg -f rawvideo in -> rawvideo out, with an optional filter.
    std::vector<uint8_t> convert(const RawFormat& from, const RawFormat& to, Dimensions size,
                                 const std::vector<uint8_t>& input, const char* filter = "") {
        writeFile(path("in.raw"), input.data(), input.size());
        const std::string command =
            "ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt " + std::string(from.ffmpegName) +
            " -s " + std::to_string(size.width) + "x" + std::to_string(size.height) + " -i " +
            path("in.raw").string() + " " + filter + " -f rawvideo -pix_fmt " + to.ffmpegName +
            " " + path("out.raw").string();
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return readFile(path("out.raw"));
    }

    // FFmpeg's frame size of the 1919x1079 BGRA input converted to `pixFmt`.
    uint64_t ffmpegFrameSize(const char* pixFmt) {
        const fs::path out = path(std::string("frame.") + pixFmt);
        const std::string command =
            "ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt bgra -s 1919x1079 -i " +
            inputPath().string() + " -frames:v 1 -pix_fmt " + pixFmt + " -f rawvideo " +
            out.string();
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return fs::file_size(out);
    }

    vorna::testing::TempFolder folder_{"vorna_ffmpeg"};
};

std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// A container of the given format holding `pixels` as tightly packed rows.
std::unique_ptr<CodecPixelContainer> containerWith(const RawFormat& f, Dimensions size,
                                                   PixelOrder order,
                                                   const std::vector<uint8_t>& pixels) {
    auto c = std::make_unique<CodecPixelContainer>(size, size, f.format, order, FrameOrigin{},
                                                   MemoryLocality::System);
    std::memcpy(c->mutableData(), pixels.data(), pixels.size());
    return c;
}

std::vector<uint8_t> contentOf(const CodecPixelContainer& c) {
    const Dimensions fp = c.footprint();
    return {c.data(), c.data() + fp.height * c.pitch()};
}

constexpr Dimensions kOddSize{37, 23};

TEST_F(FfmpegOracle, ChannelReorderMatchesFfmpeg) {
    uint32_t seed = 1;
    for (const auto& from : kFormats) {
        const auto input =
            randomBytes(kOddSize.width * kOddSize.height * bytesPerPixel(from.format), seed++);
        auto source = containerWith(from, kOddSize, PixelOrder::TopDown, input);
        for (const auto& to : kFormats) {
            if (from.format == to.format) continue;
            const auto expected = convert(from, to, kOddSize, input);
            CodecPixelContainer destination(kOddSize, kOddSize, to.format, PixelOrder::TopDown, {},
                                            MemoryLocality::System);
            destination << *source;
            auto ours = contentOf(destination);
            ASSERT_EQ(ours.size(), expected.size()) << from.ffmpegName << " -> " << to.ffmpegName;
            if (!from.hasAlpha && to.hasAlpha) {
                // FFmpeg makes the missing alpha opaque; these copies leave it 0. Compare the
                // colour bytes and check the alpha bytes separately.
                const size_t alphaAt = to.format == PixelFormat::ARGB_8888 ? 0 : 3;
                auto theirs = expected;
                for (size_t i = alphaAt; i < ours.size(); i += 4) {
                    ASSERT_EQ(ours[i], 0) << "alpha of " << to.ffmpegName;
                    ASSERT_EQ(theirs[i], 255);
                    theirs[i] = 0;
                }
                EXPECT_EQ(ours, theirs) << from.ffmpegName << " -> " << to.ffmpegName;
            } else {
                EXPECT_EQ(ours, expected) << from.ffmpegName << " -> " << to.ffmpegName;
            }
        }
    }
}

TEST_F(FfmpegOracle, BottomUpCopyMatchesVflip) {
    const RawFormat& bgra = kFormats[0];
    const auto input = randomBytes(kOddSize.width * kOddSize.height * 4, 42);
    const auto expected = convert(bgra, bgra, kOddSize, input, "-vf vflip");
    auto source = containerWith(bgra, kOddSize, PixelOrder::BottomUp, input);
    CodecPixelContainer destination(kOddSize);
    destination << *source;
    EXPECT_EQ(contentOf(destination), expected);
}

TEST_F(FfmpegOracle, FlipWithReorderMatchesVflipAndConversion) {
    const RawFormat& bgra = kFormats[0];
    const RawFormat& rgb24 = kFormats[3];
    const auto input = randomBytes(kOddSize.width * kOddSize.height * 4, 7);
    const auto expected = convert(bgra, rgb24, kOddSize, input, "-vf vflip");
    auto source = containerWith(bgra, kOddSize, PixelOrder::BottomUp, input);
    CodecPixelContainer destination(kOddSize, kOddSize, PixelFormat::RGB_888, PixelOrder::TopDown,
                                    {}, MemoryLocality::System);
    destination << *source;
    EXPECT_EQ(contentOf(destination), expected);
}

uint64_t visiblePlaneBytes(const CodecPixelContainer& c, std::initializer_list<uint32_t> planes) {
    uint64_t total = 0;
    for (uint32_t plane : planes) {
        const Dimensions r = c.resolution(plane);
        total += r.width * r.height * (plane == kPlaneUV ? 2 : 1);
    }
    return total;
}

// FFmpeg's raw frame of an odd-sized 4:2:0 picture is the sum of the visible plane sizes, with
// the chroma planes rounded up (960x540 for 1919x1079).
TEST_F(FfmpegOracle, PlaneSizesOf420LayoutsMatchFfmpegFrames) {
    const Dimensions size{1919, 1079};
    const auto picture = randomBytes(size.width * size.height * 4, 3);
    writeFile(inputPath(), picture.data(), picture.size());
    CodecPixelContainer yuv(size, PlanarFormat::YUV420, PixelOrder::TopDown, {},
                            MemoryLocality::System);
    CodecPixelContainer nv12(size, PlanarFormat::NV12, PixelOrder::TopDown, {},
                             MemoryLocality::System);
    EXPECT_EQ(visiblePlaneBytes(yuv, {kPlaneY, kPlaneU, kPlaneV}), ffmpegFrameSize("yuv420p"));
    EXPECT_EQ(visiblePlaneBytes(nv12, {kPlaneY, kPlaneUV}), ffmpegFrameSize("nv12"));
    // Storage covers every visible sample of every plane.
    for (uint32_t plane : {kPlaneY, kPlaneU, kPlaneV}) {
        EXPECT_GE(yuv.storageSize(plane), visiblePlaneBytes(yuv, {plane}));
    }
    EXPECT_GE(nv12.storageSize(kPlaneUV), visiblePlaneBytes(nv12, {kPlaneUV}));
}

}  // namespace
}  // namespace vorna::imaging
