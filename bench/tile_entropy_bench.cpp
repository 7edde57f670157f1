// The tile decoder's binary arithmetic decoding engine (decisions per second over
// mask-like data on a few contexts), its forward bit reader (bits per second, reading
// fields of several widths across packet-sized segments, the width given at run time or
// written into the call) and the Golomb codes read from it (codes per second), and the
// reverse bit reader over a stream cut into many segments. Targets: >= 50 M decisions/s;
// >= 1 Gbit/s for both readers at every width, single-bit reads included. A single-bit read
// is a few instructions, the register's count stored and loaded again each time: about
// 1.3 Gbit/s at best on a 2.95 GHz Zen 3 core, far less while the neighbouring cores are busy,
// so run it on a core of its own and compare the best repetitions.
//
//   taskset -c <core> build/bench/tile_entropy_bench --benchmark_repetitions=10
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "core/imaging/tile/arith_decoder.h"
#include "core/imaging/tile/bit_reader.h"
#include "testing/tile/arith_encoder.h"

namespace {

using namespace vorna::imaging::tile;
namespace writer = vorna::testing::tile;

constexpr uint32_t kDecisions = 1 << 20;
constexpr uint32_t kContexts = 8;

struct CodedBins {
    writer::BitWriter bits;
    std::vector<uint8_t> bytes;
};

// Bins of sources from nearly constant to even, as masks and flags give them.
const CodedBins& codedBins() {
    static const CodedBins coded = [] {
        std::mt19937 random(3);
        const uint32_t percent[kContexts] = {1, 3, 10, 25, 50, 75, 90, 99};
        std::vector<uint8_t> state(kContexts, 0), mps(kContexts, 0);
        writer::ArithEncoder encoder;
        for (uint32_t i = 0; i < kDecisions; ++i) {
            const uint32_t c = i % kContexts;
            encoder.encode(state[c], mps[c], random() % 100 < percent[c] ? 1 : 0);
        }
        CodedBins out{encoder.finish(), {}};
        out.bytes = out.bits.data();
        return out;
    }();
    return coded;
}

void BM_ArithDecisions(benchmark::State& state) {
    const CodedBins& coded = codedBins();
    auto reader = std::make_unique<BitReader>();
    uint32_t ones = 0;
    for (auto _ : state) {
        reader->reset();
        reader->append(static_cast<uint32_t>(coded.bits.bitCount()), coded.bytes.data());
        ContextSet<kContexts> contexts;
        ArithDecoder engine;
        engine.setReader(reader.get());
        engine.start();
        for (uint32_t i = 0; i < kDecisions; ++i) {
            const uint32_t c = i % kContexts;
            ones += engine.decodeDecision(contexts.state[c], contexts.mps[c]);
        }
        benchmark::DoNotOptimize(ones);
    }
    state.counters["decisions/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kDecisions, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ArithDecisions)->Unit(benchmark::kMillisecond);

// 1 MiB of stream data in 1,400-byte segments, read in fields of `width` bits by
// read_field(reader).
template <typename ReadField>
void readFields(benchmark::State& state, uint32_t width, ReadField read_field) {
    constexpr size_t kBytes = 1 << 20;
    constexpr size_t kSegment = 1400;
    std::vector<uint8_t> data(kBytes);
    for (size_t i = 0; i < kBytes; ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
    auto reader = std::make_unique<BitReader>();
    const uint64_t fields = kBytes * 8 / width;
    uint32_t sum = 0;
    for (auto _ : state) {
        reader->reset();
        for (size_t start = 0; start < kBytes; start += kSegment) {
            const size_t n = std::min(kSegment, kBytes - start);
            reader->append(static_cast<uint32_t>(n * 8), data.data() + start);
        }
        for (uint64_t i = 0; i < fields; ++i) sum += read_field(*reader);
        benchmark::DoNotOptimize(sum);
    }
    state.counters["bits/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * static_cast<double>(fields * width),
        benchmark::Counter::kIsRate);
}

// The width known only when the program runs, as the arithmetic decoder's renormalisation
// and the Golomb codes' suffixes read.
void BM_BitReader(benchmark::State& state) {
    const auto width = static_cast<uint32_t>(state.range(0));
    readFields(state, width, [width](BitReader& reader) { return reader.read(width); });
}
BENCHMARK(BM_BitReader)->Arg(1)->Arg(8)->Arg(13)->Arg(32)->Unit(benchmark::kMillisecond);

// The width written into the call, as the flag, mask and header fields are read.
template <uint32_t kWidth>
void BM_BitReaderFixedWidth(benchmark::State& state) {
    readFields(state, kWidth, [](BitReader& reader) { return reader.read(kWidth); });
}
BENCHMARK(BM_BitReaderFixedWidth<1>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BitReaderFixedWidth<8>)->Unit(benchmark::kMillisecond);

// The same 1.4 MB of stream data for the reverse reader, cut into `segments` segments (a
// slice's chunks may be short): the time per bit should not depend on how many there are.
void BM_ReverseBitReaderSegments(benchmark::State& state) {
    const auto segments = static_cast<size_t>(state.range(0));
    constexpr size_t kBytes = 1400 * 1000;
    std::vector<uint8_t> data(kBytes);
    for (size_t i = 0; i < kBytes; ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
    auto reader = std::make_unique<ReverseBitReader>();
    const size_t segment = kBytes / segments;
    const uint64_t fields = kBytes * 8 / 13;
    uint32_t sum = 0;
    for (auto _ : state) {
        reader->reset();
        for (size_t i = 0; i < segments; ++i) {
            reader->append(static_cast<uint32_t>(segment * 8), data.data() + i * segment);
        }
        for (uint64_t i = 0; i < fields; ++i) sum += reader->read(13);
        benchmark::DoNotOptimize(sum);
    }
    state.counters["bits/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * static_cast<double>(fields * 13),
        benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReverseBitReaderSegments)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(4000)
    ->Unit(benchmark::kMillisecond);

constexpr uint32_t kGolombCodes = 1 << 18;

// Exp-Golomb and Golomb-Rice (k = 2) codes in turn, of small values as colour indices and
// residuals give them, with a few escaped Golomb-Rice values.
const writer::BitWriter& golombCodes() {
    static const writer::BitWriter coded = [] {
        std::mt19937 random(5);
        std::geometric_distribution<uint32_t> small(0.3);
        writer::BitWriter bits;
        for (uint32_t i = 0; i < kGolombCodes; ++i) {
            if (i % 2 == 0) {
                bits.expGolomb(std::min(small(random), 30u));
            } else if (random() % 16 == 0) {
                bits.put(1, 8).put(random() % 256, 8);  // seven zeros, a one, 8 plain bits
            } else {
                bits.golombRice(std::min(small(random), 27u), 2);
            }
        }
        return bits;
    }();
    return coded;
}

void BM_GolombCodes(benchmark::State& state) {
    const writer::BitWriter& coded = golombCodes();
    auto reader = std::make_unique<BitReader>();
    uint32_t sum = 0;
    for (auto _ : state) {
        reader->reset();
        reader->append(static_cast<uint32_t>(coded.bitCount()), coded.data().data());
        for (uint32_t i = 0; i < kGolombCodes; i += 2) {
            sum += decodeExpGolomb(*reader);
            sum += decodeGolombRice(*reader, 2);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.counters["codes/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kGolombCodes, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GolombCodes)->Unit(benchmark::kMillisecond);

}  // namespace
