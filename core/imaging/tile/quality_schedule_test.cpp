#include "core/imaging/tile/quality_schedule.h"

#include <gtest/gtest.h>

namespace vorna::imaging::tile {
namespace {

// q_base 4, q_base_alt 6, q_dly_base 2, q_dly_base_alt 3, q_knee 10, q_step_low 2,
// q_step_high 1, dly_count as given, ll_step 4.
QualitySchedule scheduleWith(uint8_t dly_count) {
    return {4, 6, 2, 3, 10, 2, 1, dly_count, 4};
}

// mode, quality, count, dlyflag, losslessblk, alt_quality
QuadrantState q(uint8_t mode, uint8_t quality, uint8_t count = 0, uint8_t dlyflag = 0,
                uint8_t lossless = 0, uint8_t alt = 0) {
    return {mode, quality, count, dlyflag, lossless, alt};
}

void expectState(const QuadrantState& got, const QuadrantState& want) {
    EXPECT_EQ(got.mode, want.mode);
    EXPECT_EQ(got.quality, want.quality);
    EXPECT_EQ(got.count, want.count);
    EXPECT_EQ(got.dlyflag, want.dlyflag);
    EXPECT_EQ(got.losslessblk, want.losslessblk);
    EXPECT_EQ(got.alt_quality, want.alt_quality);
}

struct TransitionCase {
    const char* name;
    QuadrantState previous;
    BlockVisit visit;
    QuadrantState want;
    bool transform;
    bool fresh;
};

// One block (block 0) against blocks that were never picture-coded and are not coded now.
TEST(QualityScheduleTest, TransitionTable) {
    const BlockVisit none{};
    const BlockVisit picture{true, true, false};
    const BlockVisit alt_picture{true, true, true};
    const BlockVisit colours{true, false, false};
    const TransitionCase cases[] = {
        {"fresh picture", q(0, 0), picture, q(1, 4, 0), true, true},
        {"fresh picture, alternative quality", q(2, 16, 0, 0, 1), alt_picture, q(1, 6, 0, 0, 0, 1),
         true, true},
        {"fresh picture over a refinement", q(1, 9, 0, 0, 0, 1), picture, q(1, 4), true, true},
        {"refine below the base", q(1, 2), none, q(1, 4), true, false},
        {"refine with the low step", q(1, 5), none, q(1, 7), true, false},
        {"refine above the knee", q(1, 12), none, q(1, 13), true, false},
        {"refine at the knee takes the high step", q(1, 10), none, q(1, 11), true, false},
        {"refine from the alternative base", q(1, 5, 0, 0, 0, 1), none, q(1, 6, 0, 0, 0, 1), true,
         false},
        {"last low step below the knee", q(1, 9), none, q(1, 11), true, false},
        {"held refinement", q(1, 5, 2, 1), none, q(3, 5, 1), true, false},
        {"held until the count runs out", q(3, 5, 2), none, q(3, 5, 1), true, false},
        {"released", q(3, 5, 1), none, q(1, 7), true, false},
        {"coded without a picture", q(1, 5, 3, 0, 0, 1), colours, q(2, 16, 0, 0, 1), false, true},
        {"colours only", q(0, 0), colours, q(2, 16, 0, 0, 1), false, false},
        {"final picture turns lossless", q(1, 15), none, q(2, 4), false, false},
        {"released at quality 15", q(3, 15), none, q(2, 4), false, false},
        {"lossless steps", q(2, 8, 0, 0, 1), none, q(2, 12, 0, 0, 1), false, false},
        {"lossless stops at 16", q(2, 14, 0, 0, 1), none, q(2, 16, 0, 0, 1), false, false},
        {"never coded stays", q(0, 0), none, q(0, 0), false, false},
    };
    for (const TransitionCase& c : cases) {
        SCOPED_TRACE(c.name);
        const QuadrantStep step = advanceQuadrants({c.previous, {}, {}, {}},
                                                   {c.visit, none, none, none}, scheduleWith(0));
        expectState(step.current[0], c.want);
        EXPECT_EQ(step.transform[0], c.transform);
        EXPECT_EQ(step.fresh, c.fresh);
        EXPECT_EQ(step.last_transform, c.transform ? 0 : -1);
    }
}

TEST(QualityScheduleTest, RefinementStepCapsAt15) {
    QualitySchedule s = scheduleWith(0);
    s.q_step_high = 3;
    const QuadrantStep step = advanceQuadrants({q(1, 14), {}, {}, {}}, {}, s);
    EXPECT_EQ(step.current[0].quality, 15);

    // Below the knee the low step stops at 15 too.
    s = scheduleWith(0);
    s.q_knee = 15;
    s.q_step_low = 3;
    const QuadrantStep low = advanceQuadrants({q(1, 14), {}, {}, {}}, {}, s);
    EXPECT_EQ(low.current[0].quality, 15);
}

// A slice without a delay count never holds a fresh picture, even while blocks still count
// down from an earlier slice's.
TEST(QualityScheduleTest, NoDelayWithoutADelayCount) {
    const BlockVisit picture{true, true, false};
    const std::array<QuadrantState, 4> states = {q(0, 0), q(1, 5, 3), q(0, 0), q(0, 0)};
    const QuadrantStep step = advanceQuadrants(states, {picture, {}, {}, {}}, scheduleWith(0));
    expectState(step.current[0], q(1, 4, 0, 0));
}

// The last transform block is the highest-numbered one with a transform.
TEST(QualityScheduleTest, LastTransformBlockIsTheHighest) {
    const BlockVisit picture{true, true, false};
    const QuadrantStep step =
        advanceQuadrants({}, {picture, BlockVisit{}, picture, BlockVisit{}}, scheduleWith(0));
    EXPECT_EQ(step.transform, (std::array<bool, 4>{true, false, true, false}));
    EXPECT_EQ(step.last_transform, 2);
}

// With dly_count 2: a block pictured while the delay is armed is held for one visit, then
// refined; with dly_count 1 nothing is ever held.
TEST(QualityScheduleTest, DelayHoldsARefinement) {
    const BlockVisit none{};
    const BlockVisit picture{true, true, false};
    // Block 1 is still counting down from an earlier picture: the delay is armed.
    std::array<QuadrantState, 4> states = {q(0, 0), q(1, 5, 1), q(0, 0), q(0, 0)};
    QuadrantStep step = advanceQuadrants(states, {picture, none, none, none}, scheduleWith(2));
    expectState(step.current[0], q(1, 2, 2, 1));
    states = step.current;
    step = advanceQuadrants(states, {}, scheduleWith(2));
    expectState(step.current[0], q(3, 2, 1, 0));
    EXPECT_TRUE(step.transform[0]);
    states = step.current;
    step = advanceQuadrants(states, {}, scheduleWith(2));
    expectState(step.current[0], q(1, 4, 0, 0));

    states = {q(0, 0), q(1, 5, 0), q(0, 0), q(0, 0)};
    step = advanceQuadrants(states, {picture, none, none, none}, scheduleWith(1));
    expectState(step.current[0], q(1, 4, 1, 0));
    states = step.current;
    step = advanceQuadrants(states, {}, scheduleWith(1));
    expectState(step.current[0], q(1, 6, 0, 0));
}

// A picture of the alternative quality set taken while the delay is armed starts from the
// delayed alternative base.
TEST(QualityScheduleTest, DelayedAlternativePictureStartsFromItsOwnBase) {
    const BlockVisit alt_picture{true, true, true};
    const std::array<QuadrantState, 4> states = {q(0, 0), q(1, 5, 1), q(0, 0), q(0, 0)};
    const QuadrantStep step = advanceQuadrants(states, {alt_picture, {}, {}, {}}, scheduleWith(2));
    expectState(step.current[0], q(1, 3, 2, 1, 0, 1));
}

TEST(QualityScheduleTest, LosslessBlocksDoNotArmTheDelay) {
    const BlockVisit picture{true, true, false};
    const std::array<QuadrantState, 4> states = {q(0, 0), q(2, 8, 3, 0, 1), q(0, 0), q(0, 0)};
    const QuadrantStep step = advanceQuadrants(states, {picture, {}, {}, {}}, scheduleWith(2));
    expectState(step.current[0], q(1, 4, 2, 0));
}

TEST(QualityScheduleTest, AllTransformTakesEachBlocksOwnQualitySet) {
    const std::array<BlockVisit, 4> visits = {
        BlockVisit{true, true, false}, BlockVisit{true, true, true}, BlockVisit{true, true, false},
        BlockVisit{true, true, true}};
    const QuadrantStep step =
        advanceAllTransform({q(1, 9), q(2, 16, 0, 0, 1), {}, {}}, visits, scheduleWith(0));
    EXPECT_TRUE(step.fresh);
    EXPECT_EQ(step.last_transform, 3);
    for (uint32_t k = 0; k < 4; ++k) {
        expectState(step.current[k], k % 2 == 0 ? q(1, 4) : q(1, 6, 0, 0, 0, 1));
    }
}

}  // namespace
}  // namespace vorna::imaging::tile
