// Whole slices through one slice decoder with this module's reconstruction parts, as a decoder
// thread decodes slice after slice into its band: the slices of the tile-parts seed corpus
// (testdata/fuzz/tile_parts_fuzz/, read as that fuzz program reads them), each decoder and
// band made once per seed and kept, bound once to the seed's packets. Reports slices per
// second, and per slice the heap allocations the decode made (allocs_per_slice) and the
// bytes it asked for (bytes_per_slice), for the slices decoded and those refused apart.
//
//   build/bench/tile_slice_bench

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/imaging/tile/decode_error.h"
#include "core/imaging/tile/entropy_stages.h"
#include "core/imaging/tile/fuzz_input_testing.h"
#include "core/imaging/tile/passing_stages_testing.h"
#include "core/imaging/tile/reconstruction_stages.h"
#include "core/imaging/tile/slice_decoder.h"
#include "core/imaging/tile/slice_packet.h"
#include "core/imaging/tile/tile_parts.h"
#include "core/imaging/tile/tile_parts_decoder_testing.h"
#include "testing/support/allocation_failures.h"
#include "testing/support/built_file.h"

namespace {

using namespace vorna::imaging::tile;
using Bytes = std::vector<uint8_t>;

constexpr size_t kHeader = 7;  // the seed's settings bytes before its slices
constexpr int kMaxSlices = 4;

std::vector<Bytes> seeds() {
    std::vector<std::filesystem::path> files;
    const std::string corpus =
        vorna::testing::builtFile(VORNA_BENCH_SOURCE_DIR) + "/testdata/fuzz/tile_parts_fuzz";
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    std::vector<Bytes> out;
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        Bytes seed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (seed.size() >= kHeader) out.push_back(std::move(seed));
    }
    return out;
}

// The packets of a seed's slices, handed out one slice at a time as the slice packet queue
// hands out the channel's: null at a slice's end, then the next slice's packets.
class SeedPackets final : public ISlicePacketSource {
public:
    void addSlice(const uint8_t* payload, size_t size, size_t packet_size, uint64_t header_word) {
        std::vector<SlicePacket> packets;
        for (size_t start = 0; start < size || start == 0; start += packet_size) {
            const size_t n = std::min(packet_size, size - start);
            packets.push_back({static_cast<uint32_t>(n), 0, header_word, payload + start});
            if (size == 0) break;
        }
        slices_.push_back(std::move(packets));
    }
    size_t sliceCount() const { return slices_.size(); }
    // Back to the first slice, every packet unread.
    void rewind() {
        for (auto& slice : slices_) {
            for (SlicePacket& packet : slice) packet.read_pos = 0;
        }
        slice_ = 0;
        cursor_ = 0;
    }
    void lock() override {}
    void unlock() override {}
    SlicePacket* nextPacket(SliceTicket* ticket) override {
        if (ticket != nullptr) *ticket = {this, false};
        if (slice_ >= slices_.size()) return nullptr;
        std::vector<SlicePacket>& slice = slices_[slice_];
        if (cursor_ < slice.size()) return &slice[cursor_++];
        ++slice_;  // used up: unloaded
        cursor_ = 0;
        return nullptr;
    }
    void freePackets(void*) override {}

private:
    std::vector<std::vector<SlicePacket>> slices_;
    size_t slice_ = 0;
    size_t cursor_ = 0;
};

// One seed's decoder and band, bound once to the seed's packets, as a decoder thread is to
// the slice packet queue.
class SeedRun {
public:
    explicit SeedRun(const Bytes& seed) : settings_(testing::decoderSettingsOf(seed.data())) {
        const bool vector = (seed[0] & 0x20) != 0;
        const size_t packet_size = seed[6] == 0 ? 256 : seed[6];
        decoder_ = testing::tilePartsDecoder(settings_, vector);
        size_t at = kHeader;
        for (int i = 0; i < kMaxSlices && at + 3 <= seed.size(); ++i) {
            const uint8_t header = seed[at];
            const size_t length =
                std::min<size_t>(seed[at + 1] << 8 | seed[at + 2], seed.size() - at - 3);
            at += 3;
            packets_.addSlice(seed.data() + at, length, packet_size,
                              static_cast<uint64_t>(header & 1) << 52 |
                                  static_cast<uint64_t>((header >> 1) & 1) << 38);
            at += length;
        }
        decoder_->init(&packets_);
    }

    size_t sliceCount() const { return packets_.sliceCount(); }
    void rewind() { packets_.rewind(); }
    // Decodes the next slice on alternate banks, as the fuzz program does; false when it was
    // refused.
    bool decodeNext(size_t i) {
        decoder_->bind(&band_, i % 2 == 0 ? ColumnMask().set() : ColumnMask(),
                       static_cast<int32_t>(i + 1));
        bool decoded = true;
        try {
            decoder_->receiveSlicePackets();
            decoded = decoder_->decodeSlice() == SliceDecoder::kDecoded;
        } catch (const DecodeError&) {
            decoder_->abortSlice();
            decoded = false;
        }
        decoder_->packets().reset();
        return decoded;
    }

    SeedRun(const SeedRun&) = delete;
    SeedRun& operator=(const SeedRun&) = delete;

private:
    DecoderSettings settings_;  // the decoder holds it by reference
    SeedPackets packets_;
    std::unique_ptr<SliceDecoder> decoder_;
    BandBuffers band_{0, 8, 1, 6};
};

struct Tally {
    double slices = 0;
    double allocations = 0;
    double bytes = 0;
    void add(long allocated, size_t asked) {
        ++slices;
        allocations += static_cast<double>(allocated);
        bytes += static_cast<double>(asked);
    }
};

void BM_SeedSlices(benchmark::State& state) {
    const std::vector<Bytes> corpus = seeds();
    std::vector<std::unique_ptr<SeedRun>> runs;
    for (const Bytes& seed : corpus) runs.push_back(std::make_unique<SeedRun>(seed));
    Tally decoded;
    Tally refused;
    for (auto _ : state) {
        for (auto& run : runs) {
            run->rewind();
            for (size_t i = 0; i < run->sliceCount(); ++i) {
                bool ok = false;
                size_t asked = 0;
                const long allocated = vorna::testing::allocationsMadeBy([&] {
                    asked = vorna::testing::bytesAllocatedBy([&] { ok = run->decodeNext(i); });
                });
                (ok ? decoded : refused).add(allocated, asked);
            }
        }
    }
    state.counters["slices"] =
        benchmark::Counter(decoded.slices + refused.slices, benchmark::Counter::kIsRate);
    const auto per = [](double total, double count) { return count > 0 ? total / count : 0; };
    state.counters["decoded_allocs_per_slice"] = per(decoded.allocations, decoded.slices);
    state.counters["decoded_bytes_per_slice"] = per(decoded.bytes, decoded.slices);
    state.counters["refused_allocs_per_slice"] = per(refused.allocations, refused.slices);
    state.counters["decoded_share"] = per(decoded.slices, decoded.slices + refused.slices);
}
BENCHMARK(BM_SeedSlices)->Unit(benchmark::kMillisecond);

}  // namespace
