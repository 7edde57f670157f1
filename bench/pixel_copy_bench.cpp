// Copy with channel reorder of a 1920x1080 frame against one memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "core/imaging/codec_pixel_container.h"
#include "core/imaging/pixel_channels.h"

namespace {

using namespace vorna::imaging;

constexpr Dimensions kFullHd{1920, 1080};

CodecPixelContainer& sourceFrame() {
    static CodecPixelContainer source(kFullHd);
    static const bool filled = [] {
        uint8_t* p = source.mutableData();
        for (uint64_t i = 0; i < kFullHd.width * kFullHd.height * 4; ++i) p[i] = uint8_t(i * 31);
        return true;
    }();
    (void)filled;
    return source;
}

void BM_MemcpyFrame(benchmark::State& state) {
    const uint64_t bytes = kFullHd.width * kFullHd.height * 4;
    const uint8_t* from = sourceFrame().data();
    CodecPixelContainer destination(kFullHd);
    for (auto _ : state) {
        std::memcpy(destination.mutableData(), from, bytes);
        benchmark::DoNotOptimize(destination.mutableData());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}
BENCHMARK(BM_MemcpyFrame)->Unit(benchmark::kMicrosecond);

void BM_CopyBgraToRgba(benchmark::State& state) {
    CodecPixelContainer destination(kFullHd, kFullHd, PixelFormat::RGBA_8888, PixelOrder::TopDown,
                                    {}, MemoryLocality::System);
    for (auto _ : state) {
        destination << sourceFrame();
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kFullHd.width * kFullHd.height * 4));
}
BENCHMARK(BM_CopyBgraToRgba)->Unit(benchmark::kMicrosecond);

// The reorder alone on each shuffle path the processor has; the argument is the ShufflePath.
void BM_ReorderBgraToRgba(benchmark::State& state) {
    const auto path = static_cast<ShufflePath>(state.range(0));
    if (!shufflePathAvailable(path)) {
        state.SkipWithError("this processor lacks the path");
        return;
    }
    CodecPixelContainer destination(kFullHd, kFullHd, PixelFormat::RGBA_8888, PixelOrder::TopDown,
                                    {}, MemoryLocality::System);
    const uint64_t pitch = kFullHd.width * 4;
    const PixelRows rows{sourceFrame().data(),
                         static_cast<std::ptrdiff_t>(pitch),
                         destination.mutableData(),
                         pitch,
                         kFullHd.width,
                         kFullHd.height};
    for (auto _ : state) {
        convertPixelRows(PixelFormat::BGRA_8888, PixelFormat::RGBA_8888, rows, path);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * pitch * kFullHd.height));
}
BENCHMARK(BM_ReorderBgraToRgba)
    ->Arg(int(ShufflePath::Scalar))
    ->Arg(int(ShufflePath::Ssse3))
    ->Arg(int(ShufflePath::Avx2))
    ->Unit(benchmark::kMicrosecond);

void BM_CopyBgraFlipped(benchmark::State& state) {
    CodecPixelContainer destination(kFullHd, kFullHd, PixelFormat::BGRA_8888, PixelOrder::BottomUp,
                                    {}, MemoryLocality::System);
    for (auto _ : state) {
        destination << sourceFrame();
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kFullHd.width * kFullHd.height * 4));
}
BENCHMARK(BM_CopyBgraFlipped)->Unit(benchmark::kMicrosecond);

}  // namespace
