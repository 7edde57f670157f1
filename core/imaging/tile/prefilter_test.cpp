#include "core/imaging/tile/prefilter.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/imaging/tile/decode_error.h"
#include "testing/support/event_log_capture.h"

namespace vorna::imaging::tile {
namespace {

using Bytes = std::vector<uint8_t>;

// Runs the input through the state (a failure gives no bytes, and a log line).
Bytes run(PrefilterState& state, const Bytes& in, size_t capacity = 256) {
    Bytes out(capacity + 4, 0xEE);
    const size_t n = prefilter(state, in.data(), in.size(), out.data(), capacity);
    EXPECT_EQ(out[capacity], 0xEE) << "nothing is written past the capacity";
    out.resize(n);
    return out;
}

PrefilterState fresh() {
    PrefilterState state;
    prefilterInit(state);
    return state;
}

// The example: the first byte becomes the escape, and the escape followed by 0 stands for
// itself.
TEST(PrefilterTest, EscapeFollowedByZeroStandsForItself) {
    PrefilterState state = fresh();
    EXPECT_EQ(run(state, {0x41, 0x42, 0x41, 0x00}), (Bytes{0x42, 0x41}));
    EXPECT_EQ(state.escape, 0x41);
    EXPECT_EQ(state.state, 0u);
}

TEST(PrefilterTest, EscapeFollowedByOneRestoresTheIdentityAndTakesANewEscape) {
    PrefilterState state = fresh();
    // Escape 0x41; define 0x10 -> AA BB; restore; new escape 0x42.
    ASSERT_EQ(run(state, {0x41, 0x41, 4, 1, 0x10, 0xAA, 0xBB, 0x10}), (Bytes{0xAA, 0xBB}));
    EXPECT_EQ(run(state, {0x41, 1, 0x42, 0x10, 0x41, 0x42, 0x00}), (Bytes{0x10, 0x41, 0x42}));
    EXPECT_EQ(state.escape, 0x42);
}

TEST(PrefilterTest, SeparateAndConsecutiveDefinitions) {
    PrefilterState state = fresh();
    // Escape 0xFF. Separate definitions of length 3 (code 5): two of them, each named.
    // Consecutive definitions of length 2 (code 21): three, starting at entry 0x20.
    const Bytes in{0xFF, 0xFF, 5, 2, 0x01, 1,  2,  3,  0x05, 4,    5,    6,    0xFF, 21,
                   3,    0x20, 7, 8, 9,    10, 11, 12, 0x01, 0x20, 0x21, 0x22, 0x05, 0x23};
    EXPECT_EQ(run(state, in), (Bytes{1, 2, 3, 7, 8, 9, 10, 11, 12, 4, 5, 6, 0x23}));
}

// A definition count of 0 still starts definitions, and they do not end after the first:
// every following byte names an entry or fills one, also in the next call.
TEST(PrefilterTest, DefinitionCountZeroKeepsDefining) {
    PrefilterState state = fresh();
    EXPECT_EQ(run(state, {0x41, 0x41, 3, 0, 0x50, 0x77, 0x51}), Bytes{});
    EXPECT_EQ(run(state, {0x78, 0x50}), Bytes{});
    EXPECT_EQ(state.state, 4u);
    EXPECT_EQ(state.entries[0x50].expansion[0], 0x77);
    EXPECT_EQ(state.entries[0x51].expansion[0], 0x78);
    EXPECT_EQ(state.def_entry, 0x50);
}

// Consecutive definitions with count 0 run on until the last entry, where they are refused.
TEST(PrefilterTest, ConsecutiveDefinitionsWithCountZeroStopAtTheLastEntry) {
    PrefilterState state = fresh();
    const Bytes in{0x41, 0x41, 20, 0, 0xFE, 1, 2, 3};
    Bytes out(16);
    try {
        prefilter(state, in.data(), in.size(), out.data(), out.size());
        ADD_FAILURE() << "definitions past entry 255 were taken";
    } catch (const DecodeError& e) {
        EXPECT_EQ(e.check, 1087);
    }
    EXPECT_EQ(state.entries[0xFE].expansion[0], 1);
    EXPECT_EQ(state.entries[0xFF].expansion[0], 2);
}

TEST(PrefilterTest, DefiningTheEscapeKeepsItTheEscape) {
    PrefilterState state = fresh();
    // Escape 0x30, redefined as 0x31 0x32; escape + 0 now gives its new expansion.
    EXPECT_EQ(run(state, {0x30, 0x30, 4, 1, 0x30, 0x31, 0x32, 0x30, 0x00, 0x30}),
              (Bytes{0x31, 0x32}));
    EXPECT_EQ(state.state, 1u);
}

TEST(PrefilterTest, DroppedEscapeBecomesAnOrdinaryEntry) {
    PrefilterState state = fresh();
    EXPECT_EQ(run(state, {0x30, 0x30, 2, 0x40, 0x30, 0x40, 0x00}), (Bytes{0x30, 0x40}));
    EXPECT_EQ(state.escape, 0x40);
}

TEST(PrefilterTest, DictionaryCarriesOverBetweenCalls) {
    PrefilterState state = fresh();
    ASSERT_EQ(run(state, {0x01, 0x01, 3, 1, 0x50}), Bytes{});
    EXPECT_EQ(run(state, {0x77}), Bytes{});  // the expansion of entry 0x50
    EXPECT_EQ(run(state, {0x50}), Bytes{0x77});
}

// Restoring the identity covers every entry, the first and the last as well: each redefined
// one stands for itself again.
TEST(PrefilterTest, IdentityRestoresTheFirstAndLastEntries) {
    PrefilterState state = fresh();
    // Escape 0x41; separate definitions 0x00 -> 0x5A and 0xFF -> 0xA5; then the identity,
    // with 0x42 as the new escape.
    ASSERT_EQ(run(state, {0x41, 0x41, 3, 2, 0x00, 0x5A, 0xFF, 0xA5, 0x00, 0xFF}),
              (Bytes{0x5A, 0xA5}));
    EXPECT_EQ(run(state, {0x41, 1, 0x42, 0x00, 0xFF, 0x41}), (Bytes{0x00, 0xFF, 0x41}));
}

TEST(PrefilterTest, ResetDictionaryKeepsTheState) {
    PrefilterState state = fresh();
    ASSERT_EQ(run(state, {0x01, 0x01, 3, 1, 0x50, 0x77}), Bytes{});
    prefilterResetDictionary(state);
    EXPECT_EQ(state.escape, -1);
    EXPECT_EQ(state.state, 0u);
    EXPECT_EQ(run(state, {0x50, 0x01}), (Bytes{0x50, 0x01}));
}

TEST(PrefilterTest, MalformedInputFailsWithItsMessage) {
    struct Case {
        const char* name;
        Bytes in;
        size_t capacity;
        const char* message;
    };
    const Case cases[] = {
        {"unknown escape code", {0x41, 0x41, 37}, 256, "Prefilter ERROR: Unknown escape code!"},
        {"output larger than the target",
         {0x41, 1, 2, 3, 4},
         3,
         "Prefilter ERROR: Overwrote end of target memory buffer!"},
    };
    for (const Case& c : cases) {
        vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_IMG_DECODER);
        PrefilterState state = fresh();
        EXPECT_EQ(run(state, c.in, c.capacity), Bytes{}) << c.name;
        log.close();
        const auto line = log.find(c.message);
        ASSERT_TRUE(line.has_value()) << c.name;
        EXPECT_EQ(line->level, 0);
        EXPECT_EQ(line->code, -500);
    }
}

// Output that fills the target exactly fits; one byte more does not. The escape's entry
// holds its true length plus 17.
TEST(PrefilterTest, OutputFillingTheTargetExactlyFits) {
    PrefilterState state = fresh();
    EXPECT_EQ(run(state, {0x41, 1, 2, 3, 0x41, 0}, 4), (Bytes{1, 2, 3, 0x41}));
    EXPECT_EQ(state.entries[0x41].length, 1 + 17);
}

// No entry can hold a definition of 17 bytes, and consecutive definitions end at entry 255:
// such data refuses the slice, with the line that says why.
TEST(PrefilterTest, DefinitionsOutsideTheDictionaryRefuseTheSlice) {
    struct Case {
        const char* name;
        Bytes in;
        const char* message;
    };
    const Case cases[] = {
        {"separate definition of 17 bytes",
         {0x41, 0x42, 0x41, 19, 1, 0x50},
         "Prefilter ERROR: Definition longer than an entry!"},
        {"consecutive definition of 17 bytes",
         {0x41, 0x42, 0x41, 36, 1, 0x50},
         "Prefilter ERROR: Definition longer than an entry!"},
        {"consecutive definitions past entry 255",
         {0x41, 0x42, 0x41, 20, 2, 0xFF, 1, 2, 0x42},
         "Prefilter ERROR: Definition past the last entry!"},
    };
    for (const Case& c : cases) {
        vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_IMG_DECODER);
        PrefilterState state = fresh();
        Bytes out(256);
        try {
            prefilter(state, c.in.data(), c.in.size(), out.data(), out.size());
            ADD_FAILURE() << c.name << " was taken";
        } catch (const DecodeError& e) {
            EXPECT_EQ(e.check, 1087) << c.name;
            EXPECT_STREQ(e.function, "KIC2::cSW_CLIENT_PACKET_MANAGER::prefilter") << c.name;
        }
        log.close();
        const auto line = log.find(c.message);
        ASSERT_TRUE(line.has_value()) << c.name;
        EXPECT_EQ(line->level, 0);
        EXPECT_EQ(line->code, -500);
    }
}

// After a refusal the band's dictionary no longer matches the host's: later calls (later
// slices) are refused too, and none of their bytes lands in the dictionary, least of all
// past the last entry where the refused definition stopped, until the state is set up anew.
TEST(PrefilterTest, RefusalHoldsUntilTheStateIsSetUpAnew) {
    Bytes past_last{0x41, 0x41, 35, 2, 0xFF};  // code 35: consecutive definitions of 16 bytes
    for (uint8_t i = 0; i < 16; ++i) past_last.push_back(static_cast<uint8_t>(0x80 + i));
    const struct {
        const char* name;
        Bytes in;
    } cases[] = {
        {"definition longer than an entry", {0x41, 0x41, 19, 1, 0x50}},
        {"definitions past entry 255", past_last},
    };
    for (const auto& c : cases) {
        PrefilterState state = fresh();
        Bytes out(256);
        EXPECT_THROW(prefilter(state, c.in.data(), c.in.size(), out.data(), out.size()),
                     DecodeError)
            << c.name;
        const PrefilterState refused = state;
        const Bytes later{0x99, 0x98, 0x97, 0x96, 0x41, 0x00, 0x50};
        for (int call = 0; call < 3; ++call) {
            vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_IMG_DECODER);
            try {
                prefilter(state, later.data(), later.size(), out.data(), out.size());
                ADD_FAILURE() << c.name << ": call " << call << " after the refusal was taken";
            } catch (const DecodeError& e) {
                EXPECT_EQ(e.check, 1087) << c.name;
            }
            EXPECT_EQ(log.closeAndFind("Prefilter ERROR: Dictionary lost").size(), 1u) << c.name;
            EXPECT_EQ(state.escape, 0x41) << c.name;
            EXPECT_LT(state.def_pos, 16u) << c.name;
            EXPECT_LE(state.def_entry, 255) << c.name;
            for (uint32_t e = 0; e < 256; ++e) {
                ASSERT_EQ(state.entries[e].length, refused.entries[e].length) << c.name << e;
                ASSERT_EQ(state.entries[e].expansion, refused.entries[e].expansion) << c.name << e;
            }
        }
        prefilterInit(state);
        EXPECT_EQ(run(state, {0x41, 0x42, 0x41, 0x00}), (Bytes{0x42, 0x41})) << c.name;
    }
}

TEST(PrefilterTest, BadStateFails) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_IMG_DECODER);
    PrefilterState state = fresh();
    state.state = 9;
    EXPECT_EQ(run(state, {1}), Bytes{});
    log.close();
    EXPECT_TRUE(log.contains("Prefilter ERROR: Bad state!"));
}

// The dictionary reset keeps the state, so it may come between an escape and the byte after
// it. There is no escape entry then for "the escape itself" (0) or "drop the escape" (2) to
// act on: the input fails instead of reaching outside the dictionary. The other commands do
// not need the entry and still work.
TEST(PrefilterTest, EscapeCommandsWithoutAnEscapeEntryFail) {
    for (uint8_t code : {0, 2}) {
        vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_IMG_DECODER);
        PrefilterState state = fresh();
        ASSERT_EQ(run(state, {0x41, 0x42, 0x41}), (Bytes{0x42}));
        prefilterResetDictionary(state);
        ASSERT_EQ(state.state, 1u);
        EXPECT_EQ(run(state, {code, 0x50}), Bytes{}) << int{code};
        log.close();
        const auto line = log.find("Prefilter ERROR: Bad state!");
        ASSERT_TRUE(line.has_value()) << int{code};
        EXPECT_EQ(line->level, 0);
        EXPECT_EQ(line->code, -500);
        for (uint32_t e = 0; e < 256; ++e) ASSERT_EQ(state.entries[e].length, 1) << e;
    }
    PrefilterState state = fresh();
    ASSERT_EQ(run(state, {0x41, 0x41}), Bytes{});
    prefilterResetDictionary(state);
    EXPECT_EQ(run(state, {1, 0x42, 0x41, 0x42, 0x00}), (Bytes{0x41, 0x42}));
}

TEST(PrefilterTest, SixteenByteDefinitionsAreAccepted) {
    PrefilterState state = fresh();
    Bytes in{0x41, 0x41, 18, 1, 0x60};  // code 18: one definition of 16 bytes
    for (uint8_t i = 0; i < 16; ++i) in.push_back(i);
    in.push_back(0x60);
    Bytes expected;
    for (uint8_t i = 0; i < 16; ++i) expected.push_back(i);
    EXPECT_EQ(run(state, in), expected);
}

}  // namespace
}  // namespace vorna::imaging::tile
