#include "core/managers/dmt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "testing/support/event_log_capture.h"

namespace {

quil_dmt_timing entry(int32_t index) {
    quil_dmt_timing t{};
    quil_dmt_lookup_dmt(index, &t);
    return t;
}

TEST(DmtTable, EveryEntryKeepsTheRelationsOfItsCounts) {
    for (int32_t i = 0; i < static_cast<int32_t>(QUIL_DMT_TABLE_SIZE); ++i) {
        SCOPED_TRACE(i);
        const quil_dmt_timing t = entry(i);
        EXPECT_EQ(t.h_total, t.h_active + t.h_blank + t.h_border_left + t.h_border_right);
        EXPECT_EQ(t.h_active_end, t.h_active + t.h_border_left);
        EXPECT_EQ(t.h_freq, quil_dmt_round_div(t.pixel_clock, t.h_total));
        if (i != 14) {
            EXPECT_EQ(t.v_total, t.v_active + t.v_blank + t.v_border_top + t.v_border_bottom);
            EXPECT_EQ(t.v_sync_start, t.v_active + t.v_border_top + t.v_front_porch);
            EXPECT_EQ(t.v_back_porch, t.v_blank - t.v_front_porch - t.v_sync_width);
        }
        if (i != 94) {
            EXPECT_EQ(t.h_sync_start, t.h_active + t.h_border_left + t.h_front_porch);
            EXPECT_EQ(t.h_back_porch, t.h_blank - t.h_front_porch - t.h_sync_width);
        }
        if (i != 4 && i != 14) {
            EXPECT_EQ(t.v_freq, quil_dmt_round_div(t.pixel_clock,
                                                   static_cast<uint64_t>(t.h_total) * t.v_total));
        }
    }
}

TEST(DmtTable, PatchedEntriesHoldTheirOwnValues) {
    const quil_dmt_timing vga60 = entry(3);
    EXPECT_EQ(vga60.h_active_end, 648);
    EXPECT_EQ(vga60.v_active_end, 488);
    EXPECT_EQ(vga60.h_blank, 144);
    EXPECT_EQ(vga60.v_blank, 29);
    EXPECT_EQ(vga60.h_border_right, 8);
    EXPECT_EQ(vga60.v_border_top, 8);
    EXPECT_EQ(entry(4).v_freq, 72u);  // the rounding rule gives 73
    EXPECT_EQ(quil_dmt_round_div(entry(4).pixel_clock, 832u * 520u), 73u);
    const quil_dmt_timing interlaced = entry(14);
    EXPECT_EQ(interlaced.v_freq, 86u);
    EXPECT_EQ(interlaced.v_blank, 24);
    EXPECT_EQ(interlaced.v_sync_start, 768);
    EXPECT_EQ(interlaced.v_back_porch, 20);
    EXPECT_EQ(interlaced.v_total, 817);
    EXPECT_EQ(entry(94).h_sync_start, 3888);
    EXPECT_EQ(entry(94).h_back_porch, 50);
}

TEST(DmtTable, RowsReadAsPrinted) {
    struct Row {
        int32_t index;
        uint16_t w, h;
        uint32_t refresh, clock;
        uint16_t h_total, v_total, h_sync, v_sync;
        uint8_t h_positive, v_positive;
    };
    const Row rows[] = {
        {0, 640, 350, 85, 31500000, 832, 445, 64, 3, 1, 0},
        {15, 1024, 768, 60, 65000000, 1344, 806, 136, 6, 0, 0},
        {22, 1280, 768, 60, 79500000, 1664, 798, 128, 7, 0, 1},
        {71, 1920, 1080, 60, 148500000, 2200, 1125, 44, 5, 1, 1},
        {72, 1920, 1200, 60, 154000000, 2080, 1235, 32, 6, 1, 0},
        {87, 4096, 2160, 60, 556188000, 4176, 2222, 32, 8, 1, 0},
        {95, 3440, 1440, 60, 319750000, 3600, 1481, 32, 10, 1, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.index);
        const quil_dmt_timing t = entry(r.index);
        EXPECT_EQ(t.h_active, r.w);
        EXPECT_EQ(t.v_active, r.h);
        EXPECT_EQ(t.v_freq, r.refresh);
        EXPECT_EQ(t.pixel_clock, r.clock);
        EXPECT_EQ(t.h_total, r.h_total);
        EXPECT_EQ(t.v_total, r.v_total);
        EXPECT_EQ(t.h_sync_width, r.h_sync);
        EXPECT_EQ(t.v_sync_width, r.v_sync);
        EXPECT_EQ(t.h_sync_positive, r.h_positive);
        EXPECT_EQ(t.v_sync_positive, r.v_positive);
    }
}

TEST(DmtLookup, IndexOutsideTheTableIsLoggedAndGives1024x768) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_DMT);
    for (int32_t index : {-1, 96, 1000}) {
        quil_dmt_timing t{};
        quil_dmt_lookup_dmt(index, &t);
        EXPECT_EQ(t.h_active, 1024);
        EXPECT_EQ(t.pixel_clock, 65000000u);
    }
    EXPECT_EQ(log.closeAndFind("(dmt_lookup): Illegal lookup index 96 requested.  Returning "
                               "1024x768.")
                  .size(),
              1u);
}

TEST(DmtLookup, ByModeFindsTheFirstEntryAndAnswers73HzWithEntry4) {
    struct Case {
        quil_dmt_mode mode;
        quil_result result;
        uint32_t clock;
    };
    const Case cases[] = {
        {{640, 480, 73}, QUIL_OK, 31500000},
        {{640, 480, 72}, QUIL_OK, 31500000},
        {{1280, 768, 60}, QUIL_OK, 79500000},
        {{1920, 1200, 60}, QUIL_OK, 154000000},
        {{4096, 2160, 60}, QUIL_OK, 556744000},
        {{1920, 1080, 59}, QUIL_ERR_NOT_SUPPORTED, 0},
        {{640, 481, 73}, QUIL_ERR_NOT_SUPPORTED, 0},
        // Only 73 Hz stands for entry 4: other rates of that size find their own entry.
        {{640, 480, 85}, QUIL_OK, 36000000},
        {{640, 480, 74}, QUIL_ERR_NOT_SUPPORTED, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.mode.width << "x" << c.mode.height << "@" << c.mode.refresh);
        quil_dmt_timing t;
        std::memset(&t, 0xAB, sizeof t);
        EXPECT_EQ(quil_dmt_lookup_dmt_from_resolution(c.mode, &t), c.result);
        EXPECT_EQ(t.pixel_clock, c.clock);
        if (c.result != QUIL_OK) {
            EXPECT_EQ(t.h_total, 0);
        }
    }
}

TEST(DmtLookup, ByParametersNeedsAllFive) {
    quil_dmt_timing t{};
    EXPECT_EQ(quil_dmt_lookup_dmt_from_parameters(1280, 768, 60, 1440, 790, &t), QUIL_OK);
    EXPECT_EQ(t.pixel_clock, 68250000u);
    // Entry 23 (1280x768 at 60 Hz, 1440 x 790) with one value off at a time.
    const int32_t off_by_one[][5] = {
        {1281, 768, 60, 1440, 790}, {1280, 769, 60, 1440, 790}, {1280, 768, 61, 1440, 790},
        {1280, 768, 60, 1441, 790}, {1280, 768, 60, 1440, 791},
    };
    for (const auto& p : off_by_one) {
        SCOPED_TRACE(testing::Message()
                     << p[0] << " " << p[1] << " " << p[2] << " " << p[3] << " " << p[4]);
        t.h_active = 1;
        EXPECT_EQ(quil_dmt_lookup_dmt_from_parameters(p[0], p[1], p[2], p[3], p[4], &t),
                  QUIL_ERR_NOT_SUPPORTED);
        EXPECT_EQ(t.h_active, 0);
    }
}

TEST(DmtBestFit, PicksTheLargestFittingPreferredMode) {
    struct Case {
        quil_dmt_mode requested, expected;
    };
    const Case cases[] = {
        {{1920, 1080, 0}, {1920, 1080, 60}},
        {{1920, 1080, 75}, {1920, 1080, 60}},
        {{1900, 1000, 60}, {1600, 900, 60}},
        {{600, 400, 60}, {640, 480, 60}},
        {{5000, 3000, 60}, {3840, 2160, 60}},
        {{1366, 768, 60}, {1366, 768, 60}},
        // A candidate as wide or as tall as the request still fits.
        {{1920, 1150, 60}, {1920, 1080, 60}},
        {{1700, 1050, 60}, {1680, 1050, 60}},
    };
    for (const Case& c : cases) {
        quil_dmt_mode out{};
        quil_dmt_get_bestfit_vesa_60hz_timing(c.requested, &out);
        EXPECT_TRUE(quil_dmt_mode_equal(out, c.expected))
            << c.requested.width << "x" << c.requested.height << " gave " << out.width << "x"
            << out.height << "@" << out.refresh;
    }
}

TEST(DmtBestFit, StepReplacesOnExactMatchOrSmallerGap) {
    quil_dmt_mode best{1600, 900, 60};
    quil_dmt_bestfit_step({1680, 1050, 60}, {1900, 1000, 60}, &best);  // too tall
    EXPECT_EQ(best.width, 1600u);
    quil_dmt_bestfit_step({1280, 1024, 60}, {1900, 1200, 60}, &best);  // fits, larger gap
    EXPECT_EQ(best.width, 1600u);
    quil_dmt_bestfit_step({1900, 1200, 75}, {1900, 1200, 60}, &best);  // exact size
    EXPECT_TRUE(quil_dmt_mode_equal(best, {1900, 1200, 75}));
    quil_dmt_bestfit_step({1900, 1200, 60}, {1900, 1200, 60}, &best);  // a later exact match
    EXPECT_EQ(best.refresh, 60u);
    best = {1280, 1024, 60};
    quil_dmt_bestfit_step({1280, 1024, 75}, {1900, 1200, 60}, &best);  // an equal gap
    EXPECT_TRUE(quil_dmt_mode_equal(best, {1280, 1024, 60}));
}

TEST(DmtModeList, SingleLinkKeeps19ModesAndDualLinkAll29) {
    quil_dmt_mode single[QUIL_DMT_PREFERRED_MODES];
    EXPECT_EQ(quil_dmt_get_mode_list(single, 0), 19u);
    EXPECT_TRUE(quil_dmt_mode_equal(single[0], {2048, 1152, 60}));
    EXPECT_TRUE(quil_dmt_mode_equal(single[18], {640, 480, 60}));
    for (uint32_t i = 19; i < QUIL_DMT_PREFERRED_MODES; ++i) EXPECT_EQ(single[i].width, 0u);
    std::vector<uint32_t> widths;
    for (uint32_t i = 0; i < 19; ++i) widths.push_back(single[i].width * 10000 + single[i].height);
    for (uint32_t dropped : {38402160u, 34401440u, 38401600u, 38401440u, 25601600u, 25601440u,
                             25601080u, 19201440u, 18561392u, 17921344u}) {
        EXPECT_EQ(std::count(widths.begin(), widths.end(), dropped), 0) << dropped;
    }
    EXPECT_EQ(std::count(widths.begin(), widths.end(), 16001200u), 1);

    quil_dmt_mode dual[QUIL_DMT_PREFERRED_MODES];
    EXPECT_EQ(quil_dmt_get_mode_list(dual, 1), 29u);
    EXPECT_TRUE(quil_dmt_mode_equal(dual[0], {3840, 2160, 60}));
    EXPECT_TRUE(quil_dmt_mode_equal(dual[28], {640, 480, 60}));
}

TEST(DmtCompare, FrequenciesDifferingInLowBitsPassWithALogLine) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_DMT);
    const quil_dmt_timing a = entry(72);
    quil_dmt_timing b = a;
    EXPECT_TRUE(quil_dmt_compare_timing(&a, &b, 1));
    b.pixel_clock = a.pixel_clock ^ 0xFFFu;
    b.h_freq = a.h_freq ^ 0xFFu;
    EXPECT_TRUE(quil_dmt_compare_timing(&a, &b, 1));
    b.pixel_clock = a.pixel_clock ^ 0x1000u;
    EXPECT_FALSE(quil_dmt_compare_timing(&a, &b, 1));
    EXPECT_TRUE(quil_dmt_compare_timing(&a, &b, 0));
    b = a;
    b.h_freq = a.h_freq ^ 0x100u;
    EXPECT_FALSE(quil_dmt_compare_timing(&a, &b, 1));
    b = a;
    b.v_border_bottom = 1;
    EXPECT_FALSE(quil_dmt_compare_timing(&a, &b, 0));
    b = a;
    b.h_sync_positive = 0;
    EXPECT_FALSE(quil_dmt_compare_timing(&a, &b, 0));
    b = a;
    b.v_sync_positive = 1;
    EXPECT_FALSE(quil_dmt_compare_timing(&a, &b, 0));
    b = a;
    b.v_freq = 61;
    EXPECT_FALSE(quil_dmt_compare_timing(&a, &b, 0));
    const auto lines = log.closeAndFind("are not exact matches.");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "PixelClock 154000000 and " + std::to_string(154000000u ^ 0xFFFu) +
                            " are not exact matches.");
}

TEST(DmtDeath, NullOutputStopsTheProcess) {
    EXPECT_DEATH(quil_dmt_lookup_dmt(0, nullptr), "");
}

}  // namespace
