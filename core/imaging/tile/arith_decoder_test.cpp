#include "core/imaging/tile/arith_decoder.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "testing/tile/arith_encoder.h"

namespace vorna::imaging::tile {
namespace {

namespace writer = vorna::testing::tile;

// Sections of code bits, each one marked off, behind one forward reader.
class Sections {
public:
    Sections& add(const writer::BitWriter& bits) {
        storage_.push_back(bits.data());
        reader_->append(static_cast<uint32_t>(bits.bitCount()), storage_.back().data());
        reader_->mark();
        return *this;
    }
    BitReader& reader() { return *reader_; }

private:
    std::vector<std::vector<uint8_t>> storage_ = std::vector<std::vector<uint8_t>>(0);
    std::unique_ptr<BitReader> reader_ = std::make_unique<BitReader>();
};

TEST(ArithTablesTest, KeepTheUsualTablesButTheTwoChangedTransitions) {
    EXPECT_EQ(arith::kLpsRange[0][0], 128);
    EXPECT_EQ(arith::kLpsRange[0][3], 240);
    EXPECT_EQ(arith::kLpsRange[31][2], 41);
    EXPECT_EQ(arith::kLpsRange[62][3], 9);
    EXPECT_EQ(arith::kLpsRange[63][0], 2);
    EXPECT_EQ(arith::kNextOnLps[0], 0);
    EXPECT_EQ(arith::kNextOnLps[31], 24);
    EXPECT_EQ(arith::kNextOnLps[62], 38);
    EXPECT_EQ(arith::kNextOnLps[63], 38) << "changed: the usual table stays in 63";
    EXPECT_EQ(arith::kNextOnMps[61], 62);
    EXPECT_EQ(arith::kNextOnMps[62], 63) << "changed: the usual table stays in 62";
    EXPECT_EQ(arith::kNextOnMps[63], 63);
}

// Worked by hand: an empty section starts with offset 511 (nine missing ones); the first
// decision in state 0 (range 510, LPS range 240) is an LPS, flips the symbol, leaves range
// 240, which one shift brings to 480 with a missing one shifted in.
TEST(ArithDecoderTest, EmptySectionReadsOnes) {
    Sections s;
    s.add(writer::BitWriter{});
    ArithDecoder engine;
    engine.setReader(&s.reader());
    engine.start();
    EXPECT_EQ(engine.offset(), 511u);
    uint8_t state = 0, mps = 0;
    EXPECT_EQ(engine.decodeDecision(state, mps), 1u);
    EXPECT_EQ(mps, 1);
    EXPECT_EQ(state, 0);
    EXPECT_EQ(engine.range(), 480u);
    EXPECT_EQ(engine.offset(), 483u);
}

// Five bits 10110 of nine: offset = ((10110b + 1) << 4) - 1 = 367.
TEST(ArithDecoderTest, ShortSectionPadsTheOffsetWithOnes) {
    Sections s;
    s.add(writer::BitWriter().put(0b10110, 5));
    ArithDecoder engine;
    engine.setReader(&s.reader());
    engine.start();
    EXPECT_EQ(engine.offset(), 367u);
    engine.start();  // started already: reads nothing
    EXPECT_EQ(engine.offset(), 367u);
}

// Offset 500: in state 62 (range 510, LPS range 9) 500 < 501 is an MPS and the state moves
// to 63; there (LPS range 2) 500 >= 499 is an LPS: offset 1, range 2, state 38, and a shift
// of 7 brings range 256 and offset 128 + the next seven bits (0000011b).
TEST(ArithDecoderTest, StateSixtyTwoAndSixtyThreeMoveAsChanged) {
    Sections s;
    s.add(writer::BitWriter().put(500, 9).put(0b0000011, 7));
    ArithDecoder engine;
    engine.setReader(&s.reader());
    engine.start();
    uint8_t state = 62, mps = 0;
    EXPECT_EQ(engine.decodeDecision(state, mps), 0u);
    EXPECT_EQ(state, 63);
    EXPECT_EQ(engine.decodeDecision(state, mps), 1u);
    EXPECT_EQ(state, 38);
    EXPECT_EQ(mps, 0);
    EXPECT_EQ(engine.range(), 256u);
    EXPECT_EQ(engine.offset(), 131u);
}

// As above with only three of the seven bits present (101b): 128 + (101b << 4) + 15.
TEST(ArithDecoderTest, RenormalisationPadsMissingBitsWithOnes) {
    Sections s;
    s.add(writer::BitWriter().put(500, 9).put(0b101, 3));
    ArithDecoder engine;
    engine.setReader(&s.reader());
    engine.start();
    uint8_t state = 62, mps = 1;
    EXPECT_EQ(engine.decodeDecision(state, mps), 1u);
    EXPECT_EQ(engine.decodeDecision(state, mps), 0u);
    EXPECT_EQ(engine.offset(), 128u + (0b101u << 4) + 15u);
}

TEST(ArithDecoderTest, FinishSkipsToTheNextSection) {
    Sections s;
    s.add(writer::BitWriter().put(0, 9).put(0x3FF, 10)).add(writer::BitWriter().put(0x155, 9));
    ArithDecoder engine;
    engine.setReader(&s.reader());
    engine.start();
    EXPECT_EQ(engine.offset(), 0u);
    engine.finish();
    EXPECT_FALSE(engine.started());
    engine.start();
    EXPECT_EQ(engine.offset(), 0x155u);
}

// Bins of skewed sources on several contexts, cut into sections, come back as encoded.
TEST(ArithDecoderTest, RoundTripsThroughTheTestEncoder) {
    std::mt19937 random(7);
    const std::vector<uint32_t> bias{2, 50, 98, 100, 0};  // percent of ones per context
    const uint32_t sections = 6;
    const uint32_t per_section = 3000;
    std::vector<std::vector<uint32_t>> bins(sections);
    Sections s;
    std::vector<uint8_t> state(bias.size(), 0), mps(bias.size(), 0);
    for (uint32_t k = 0; k < sections; ++k) {
        writer::ArithEncoder encoder;
        for (uint32_t i = 0; i < per_section; ++i) {
            const uint32_t c = i % bias.size();
            const uint32_t bin = random() % 100 < bias[c] ? 1 : 0;
            bins[k].push_back(bin);
            encoder.encode(state[c], mps[c], bin);
        }
        s.add(encoder.finish());
    }
    std::vector<uint8_t> dstate(bias.size(), 0), dmps(bias.size(), 0);
    ArithDecoder engine;
    engine.setReader(&s.reader());
    for (uint32_t k = 0; k < sections; ++k) {
        engine.start();
        for (uint32_t i = 0; i < per_section; ++i) {
            const uint32_t c = i % bias.size();
            ASSERT_EQ(engine.decodeDecision(dstate[c], dmps[c]), bins[k][i])
                << "section " << k << " bin " << i;
        }
        engine.finish();
    }
    EXPECT_EQ(dstate, state);
    EXPECT_EQ(dmps, mps);
    EXPECT_TRUE(std::find(state.begin(), state.end(), 63) != state.end() ||
                std::find(state.begin(), state.end(), 62) != state.end())
        << "the constant sources reach the top states";
}

}  // namespace
}  // namespace vorna::imaging::tile
