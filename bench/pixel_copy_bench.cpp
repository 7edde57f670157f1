// Copy with channel reorder of a 1920x1080 frame against one memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "core/imaging/codec_pixel_container.h"
#include "core/imaging/pixel_shuffle.h"
#include "core/runtime/system_info.h"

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

// The copy with channel reorder as the product runs it, on each shuffle path the processor
// has: the argument is the ShufflePath, reached by narrowing the processor capability word.
void BM_CopyBgraToRgba(benchmark::State& state) {
    const auto path = static_cast<ShufflePath>(state.range(0));
    if (!shufflePathAvailable(path)) {
        state.SkipWithError("this processor lacks the path");
        return;
    }
    constexpr uint32_t kWords[] = {QUIL_CPU_SSE2, QUIL_CPU_SSE2 | QUIL_CPU_SSSE3,
                                   QUIL_CPU_SSE2 | QUIL_CPU_SSSE3 | QUIL_CPU_AVX2};
    const uint32_t saved = quil_cpu_id.exchange(kWords[state.range(0)]);
    CodecPixelContainer destination(kFullHd, kFullHd, PixelFormat::RGBA_8888, PixelOrder::TopDown,
                                    {}, MemoryLocality::System);
    for (auto _ : state) {
        destination << sourceFrame();
        benchmark::ClobberMemory();
    }
    quil_cpu_id.store(saved);
    state.SetBytesProcessed(int64_t(state.iterations() * kFullHd.width * kFullHd.height * 4));
}
BENCHMARK(BM_CopyBgraToRgba)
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
