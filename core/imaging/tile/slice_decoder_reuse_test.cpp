// One slice decoder serves slice after slice while the settings, the band, the slice size and
// the packet sizes change between them: what it decodes into a band must be what a decoder
// fresh at those settings decodes there. The slices are the seed corpora of the fuzz programs,
// decoded and refused alike, read as those programs read them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/imaging/tile/entropy_stages.h"
#include "core/imaging/tile/fuzz_input_testing.h"
#include "core/imaging/tile/passing_stages_testing.h"
#include "core/imaging/tile/reconstruction_stages.h"
#include "core/imaging/tile/slice_decoder.h"
#include "core/imaging/tile/slice_packet_list_testing.h"
#include "core/imaging/tile/tile_parts.h"
#include "core/imaging/tile/tile_parts_decoder_testing.h"

namespace vorna::imaging::tile {
namespace {

using Seed = std::vector<uint8_t>;

std::vector<Seed> seedsOf(const std::string& corpus, size_t minimum) {
    std::vector<Seed> seeds;
    const char* root = std::getenv("VORNA_SOURCE_DIR");
    if (root == nullptr) return seeds;
    std::vector<std::filesystem::path> files;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::string(root) + "/testdata/fuzz/" + corpus))
        files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        Seed seed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (seed.size() >= minimum) seeds.push_back(std::move(seed));
    }
    return seeds;
}

BandBuffers newBand() {
    return BandBuffers(0, 8, 1, 6);
}

void expectSameBand(const BandBuffers& reused, const BandBuffers& fresh) {
    EXPECT_TRUE(reused.mb_store == fresh.mb_store) << "macroblock stores differ";
    ASSERT_EQ(reused.block_states.size(), fresh.block_states.size());
    for (size_t i = 0; i < reused.block_states.size(); ++i) {
        const BlockState& a = reused.block_states[i];
        const BlockState& b = fresh.block_states[i];
        EXPECT_TRUE(a.mask_rows == b.mask_rows && a.planes == b.planes) << "block state " << i;
        for (size_t q = 0; q < a.quadrants.size(); ++q) {
            const QuadrantState& x = a.quadrants[q];
            const QuadrantState& y = b.quadrants[q];
            EXPECT_TRUE(x.mode == y.mode && x.quality == y.quality && x.count == y.count &&
                        x.dlyflag == y.dlyflag && x.losslessblk == y.losslessblk &&
                        x.alt_quality == y.alt_quality)
                << "block state " << i << " quadrant " << q;
        }
    }
    EXPECT_EQ(reused.last_fsid, fresh.last_fsid);
    EXPECT_EQ(reused.extfsid, fresh.extfsid);
}

uint64_t headerWord(uint8_t bits) {
    return static_cast<uint64_t>(bits & 1) << 52 | static_cast<uint64_t>((bits >> 1) & 1) << 38;
}

// The decoder of tile_parts_fuzz: this module's reconstruction parts, and a run of up to four
// slices per seed on alternating banks, the settings taken from the seed's first bytes.
class TilePartsRun {
public:
    explicit TilePartsRun(bool vector) : decoder_(testing::tilePartsDecoder(settings_, vector)) {}

    void decode(const Seed& seed, BandBuffers& band) {
        const uint8_t* d = seed.data();
        settings_ = testing::decoderSettingsOf(d);
        const size_t packet_size = d[6] == 0 ? 256 : d[6];
        size_t at = kHeader;
        for (int slice = 0; slice < 4 && at + 3 <= seed.size(); ++slice) {
            const uint8_t header = d[at];
            const size_t length =
                std::min<size_t>(d[at + 1] << 8 | d[at + 2], seed.size() - at - 3);
            at += 3;
            testing::PacketList packets(d + at, length, packet_size, headerWord(header));
            at += length;
            testing::decodeSlice(*decoder_, packets, band,
                                 slice % 2 == 0 ? ColumnMask().set() : ColumnMask(), slice + 1);
        }
    }

    static constexpr size_t kHeader = 7;
    // The decoder holds the settings by reference.
    TilePartsRun(const TilePartsRun&) = delete;
    TilePartsRun& operator=(const TilePartsRun&) = delete;

private:
    DecoderSettings settings_;
    std::unique_ptr<SliceDecoder> decoder_;
};

// The decoder of entropy_fuzz: the entropy stages only, with the raster switches of the seed.
class EntropyStagesRun {
public:
    EntropyStagesRun() {
        decoder_ = std::make_unique<SliceDecoder>(
            settings_, std::make_unique<EntropyStages>(EntropySettings{}, false,
                                                       std::make_unique<testing::PassingStages>()));
        decoder_->setSettingReader(nullptr);
    }

    void decode(const Seed& seed, BandBuffers& band) {
        const uint8_t* d = seed.data();
        settings_.column_mask_coded = d[0] & 2;
        settings_.offset_axes = (d[0] >> 3) & 3;
        settings_.raster_allowed = d[0] & 0x80;
        settings_.raster_insert = d[0] & 0x40;
        settings_.raster_two_stage = d[0] & 0x20;
        const size_t packet_size = d[2] == 0 ? 256 : d[2];
        testing::PacketList packets(d + kHeader, seed.size() - kHeader, packet_size,
                                    headerWord(d[1]));
        testing::decodeSlice(*decoder_, packets, band, ColumnMask().set(0).set(2), 1);
    }

    static constexpr size_t kHeader = 4;
    EntropyStagesRun(const EntropyStagesRun&) = delete;
    EntropyStagesRun& operator=(const EntropyStagesRun&) = delete;

private:
    DecoderSettings settings_;
    std::unique_ptr<SliceDecoder> decoder_;
};

// Each seed after two others, its neighbour and one further on: every seed is decoded both
// first and second, with another slice size and other settings before it.
template <typename Decoder, typename Make>
void expectReuseDecodesAsFresh(const std::string& corpus, Make make) {
    const std::vector<Seed> seeds = seedsOf(corpus, Decoder::kHeader);
    if (seeds.empty()) GTEST_SKIP() << "VORNA_SOURCE_DIR is not set or " << corpus << " is empty";
    for (size_t i = 0; i < seeds.size(); ++i) {
        for (const size_t step : {size_t{1}, size_t{7}}) {
            const Seed& before = seeds[i];
            const Seed& seed = seeds[(i + step) % seeds.size()];
            SCOPED_TRACE(corpus + " seed " + std::to_string((i + step) % seeds.size()) +
                         " after seed " + std::to_string(i));
            Decoder reused = make(seed);
            Decoder fresh = make(seed);
            BandBuffers earlier = newBand();
            BandBuffers after = newBand();
            BandBuffers alone = newBand();
            reused.decode(before, earlier);
            reused.decode(seed, after);
            fresh.decode(seed, alone);
            expectSameBand(after, alone);
            if (::testing::Test::HasFailure()) return;
        }
    }
}

TEST(SliceDecoderReuse, ReconstructionAfterOtherSlicesMatchesAFreshDecoder) {
    expectReuseDecodesAsFresh<TilePartsRun>(
        "tile_parts_fuzz", [](const Seed& seed) { return TilePartsRun((seed[0] & 0x20) != 0); });
}

TEST(SliceDecoderReuse, EntropyAndRasterAfterOtherSlicesMatchAFreshDecoder) {
    expectReuseDecodesAsFresh<EntropyStagesRun>("entropy_fuzz",
                                                [](const Seed&) { return EntropyStagesRun(); });
}

}  // namespace
}  // namespace vorna::imaging::tile
