#include "core/managers/dmt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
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
    // 640x480 at 72 Hz has the same borders.
    const quil_dmt_timing vga72 = entry(4);
    EXPECT_EQ(vga72.h_active_end, 648);
    EXPECT_EQ(vga72.v_active_end, 488);
    EXPECT_EQ(vga72.h_blank, 176);
    EXPECT_EQ(vga72.v_blank, 24);
    EXPECT_EQ(vga72.h_border_left, 8);
    EXPECT_EQ(vga72.v_border_bottom, 8);
    EXPECT_EQ(vga72.h_sync_start, 664);
    EXPECT_EQ(vga72.v_sync_start, 489);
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
        uint32_t refresh, clock_khz;
        uint16_t h_total, h_fp, h_sync, v_total, v_fp, v_sync;
        uint8_t h_positive, v_positive;
    };
    // Every entry: size, stored refresh, clock (kHz), horizontal total, front porch and sync,
    // vertical total, front porch and sync, polarities (1 positive).
    // clang-format off
    const Row rows[] = {
        {0, 640, 350, 85, 31500, 832, 32, 64, 445, 32, 3, 1, 0},
        {1, 640, 400, 85, 31500, 832, 32, 64, 445, 1, 3, 0, 1},
        {2, 720, 400, 85, 35500, 936, 36, 72, 446, 1, 3, 0, 1},
        {3, 640, 480, 60, 25175, 800, 8, 96, 525, 2, 2, 0, 0},
        {4, 640, 480, 72, 31500, 832, 16, 40, 520, 1, 3, 0, 0},
        {5, 640, 480, 75, 31500, 840, 16, 64, 500, 1, 3, 0, 0},
        {6, 640, 480, 85, 36000, 832, 56, 56, 509, 1, 3, 0, 0},
        {7, 800, 600, 56, 36000, 1024, 24, 72, 625, 1, 2, 1, 1},
        {8, 800, 600, 60, 40000, 1056, 40, 128, 628, 1, 4, 1, 1},
        {9, 800, 600, 72, 50000, 1040, 56, 120, 666, 37, 6, 1, 1},
        {10, 800, 600, 75, 49500, 1056, 16, 80, 625, 1, 3, 1, 1},
        {11, 800, 600, 85, 56250, 1048, 32, 64, 631, 1, 3, 1, 1},
        {12, 800, 600, 120, 73250, 960, 48, 32, 636, 3, 4, 1, 0},
        {13, 848, 480, 60, 33750, 1088, 16, 112, 517, 6, 8, 1, 1},
        {14, 1024, 768, 86, 44900, 1264, 8, 176, 817, 0, 4, 1, 1},
        {15, 1024, 768, 60, 65000, 1344, 24, 136, 806, 3, 6, 0, 0},
        {16, 1024, 768, 70, 75000, 1328, 24, 136, 806, 3, 6, 0, 0},
        {17, 1024, 768, 75, 78750, 1312, 16, 96, 800, 1, 3, 1, 1},
        {18, 1024, 768, 85, 94500, 1376, 48, 96, 808, 1, 3, 1, 1},
        {19, 1024, 768, 120, 115500, 1184, 48, 32, 813, 3, 4, 1, 0},
        {20, 1152, 864, 75, 108000, 1600, 64, 128, 900, 1, 3, 1, 1},
        {21, 1280, 720, 60, 74250, 1650, 110, 40, 750, 5, 5, 1, 1},
        {22, 1280, 768, 60, 79500, 1664, 64, 128, 798, 3, 7, 0, 1},
        {23, 1280, 768, 60, 68250, 1440, 48, 32, 790, 3, 7, 1, 0},
        {24, 1280, 768, 75, 102250, 1696, 80, 128, 805, 3, 7, 0, 1},
        {25, 1280, 768, 85, 117500, 1712, 80, 136, 809, 3, 7, 0, 1},
        {26, 1280, 768, 120, 140250, 1440, 48, 32, 813, 3, 7, 1, 0},
        {27, 1280, 800, 60, 83500, 1680, 72, 128, 831, 3, 6, 0, 1},
        {28, 1280, 800, 60, 71000, 1440, 48, 32, 823, 3, 6, 1, 0},
        {29, 1280, 800, 75, 106500, 1696, 80, 128, 838, 3, 6, 0, 1},
        {30, 1280, 800, 85, 122500, 1712, 80, 136, 843, 3, 6, 0, 1},
        {31, 1280, 800, 120, 146250, 1440, 48, 32, 847, 3, 6, 1, 0},
        {32, 1280, 960, 60, 108000, 1800, 96, 112, 1000, 1, 3, 1, 1},
        {33, 1280, 960, 85, 148500, 1728, 64, 160, 1011, 1, 3, 1, 1},
        {34, 1280, 960, 120, 175500, 1440, 48, 32, 1017, 3, 4, 1, 0},
        {35, 1280, 1024, 60, 108000, 1688, 48, 112, 1066, 1, 3, 1, 1},
        {36, 1280, 1024, 75, 135000, 1688, 16, 144, 1066, 1, 3, 1, 1},
        {37, 1280, 1024, 85, 157500, 1728, 64, 160, 1072, 1, 3, 1, 1},
        {38, 1280, 1024, 120, 187250, 1440, 48, 32, 1084, 3, 7, 1, 0},
        {39, 1360, 768, 60, 85500, 1792, 64, 112, 795, 3, 6, 1, 1},
        {40, 1360, 768, 120, 148250, 1520, 48, 32, 813, 3, 5, 1, 0},
        {41, 1366, 768, 60, 85500, 1792, 70, 143, 798, 3, 3, 1, 1},
        {42, 1366, 768, 60, 72000, 1500, 14, 56, 800, 1, 3, 1, 1},
        {43, 1400, 1050, 60, 121750, 1864, 88, 144, 1089, 3, 4, 0, 1},
        {44, 1400, 1050, 60, 101000, 1560, 48, 32, 1080, 3, 4, 1, 0},
        {45, 1400, 1050, 75, 156000, 1896, 104, 144, 1099, 3, 4, 0, 1},
        {46, 1400, 1050, 85, 179500, 1912, 104, 152, 1105, 3, 4, 0, 1},
        {47, 1400, 1050, 120, 208000, 1560, 48, 32, 1112, 3, 4, 1, 0},
        {48, 1440, 900, 60, 106500, 1904, 80, 152, 934, 3, 6, 0, 1},
        {49, 1440, 900, 60, 88750, 1600, 48, 32, 926, 3, 6, 1, 0},
        {50, 1440, 900, 75, 136750, 1936, 96, 152, 942, 3, 6, 0, 1},
        {51, 1440, 900, 85, 157000, 1952, 104, 152, 948, 3, 6, 0, 1},
        {52, 1440, 900, 120, 182750, 1600, 48, 32, 953, 3, 6, 1, 0},
        {53, 1600, 900, 60, 108000, 1800, 24, 80, 1000, 1, 3, 1, 1},
        {54, 1600, 1200, 60, 162000, 2160, 64, 192, 1250, 1, 3, 1, 1},
        {55, 1600, 1200, 65, 175500, 2160, 64, 192, 1250, 1, 3, 1, 1},
        {56, 1600, 1200, 70, 189000, 2160, 64, 192, 1250, 1, 3, 1, 1},
        {57, 1600, 1200, 75, 202500, 2160, 64, 192, 1250, 1, 3, 1, 1},
        {58, 1600, 1200, 85, 229500, 2160, 64, 192, 1250, 1, 3, 1, 1},
        {59, 1600, 1200, 120, 268250, 1760, 48, 32, 1271, 3, 4, 1, 0},
        {60, 1680, 1050, 60, 146250, 2240, 104, 176, 1089, 3, 6, 0, 1},
        {61, 1680, 1050, 60, 119000, 1840, 48, 32, 1080, 3, 6, 1, 0},
        {62, 1680, 1050, 75, 187000, 2272, 120, 176, 1099, 3, 6, 0, 1},
        {63, 1680, 1050, 85, 214750, 2288, 128, 176, 1105, 3, 6, 0, 1},
        {64, 1680, 1050, 120, 245500, 1840, 48, 32, 1112, 3, 6, 1, 0},
        {65, 1792, 1344, 60, 204750, 2448, 128, 200, 1394, 1, 3, 0, 1},
        {66, 1792, 1344, 75, 261000, 2456, 96, 216, 1417, 1, 3, 0, 1},
        {67, 1792, 1344, 120, 333250, 1952, 48, 32, 1423, 3, 4, 1, 0},
        {68, 1856, 1392, 60, 218250, 2528, 96, 224, 1439, 1, 3, 0, 1},
        {69, 1856, 1392, 75, 288000, 2560, 128, 224, 1500, 1, 3, 0, 1},
        {70, 1856, 1392, 120, 356500, 2016, 48, 32, 1474, 3, 4, 1, 0},
        {71, 1920, 1080, 60, 148500, 2200, 88, 44, 1125, 4, 5, 1, 1},
        {72, 1920, 1200, 60, 154000, 2080, 48, 32, 1235, 3, 6, 1, 0},
        {73, 1920, 1200, 60, 193250, 2592, 136, 200, 1245, 3, 6, 0, 1},
        {74, 1920, 1200, 75, 245250, 2608, 136, 208, 1255, 3, 6, 0, 1},
        {75, 1920, 1200, 85, 281250, 2624, 144, 208, 1262, 3, 6, 0, 1},
        {76, 1920, 1200, 120, 317000, 2080, 48, 32, 1271, 3, 6, 1, 0},
        {77, 1920, 1440, 60, 234000, 2600, 128, 208, 1500, 1, 3, 0, 1},
        {78, 1920, 1440, 75, 297000, 2640, 144, 224, 1500, 1, 3, 0, 1},
        {79, 1920, 1440, 120, 380500, 2080, 48, 32, 1525, 3, 4, 1, 0},
        {80, 2048, 1152, 60, 162000, 2250, 26, 80, 1200, 1, 3, 1, 1},
        {81, 2560, 1600, 60, 268500, 2720, 48, 32, 1646, 3, 6, 1, 0},
        {82, 2560, 1600, 60, 348500, 3504, 192, 280, 1658, 3, 6, 0, 1},
        {83, 2560, 1600, 75, 443250, 3536, 208, 280, 1672, 3, 6, 0, 1},
        {84, 2560, 1600, 85, 505250, 3536, 208, 280, 1682, 3, 6, 0, 1},
        {85, 2560, 1600, 120, 552750, 2720, 48, 32, 1694, 3, 6, 1, 0},
        {86, 4096, 2160, 60, 556744, 4176, 8, 32, 2222, 48, 8, 1, 0},
        {87, 4096, 2160, 60, 556188, 4176, 8, 32, 2222, 48, 8, 1, 0},
        {88, 2560, 1600, 30, 134310, 2720, 48, 32, 1646, 3, 6, 1, 0},
        {89, 2560, 1080, 60, 181250, 2720, 48, 32, 1111, 3, 10, 1, 0},
        {90, 2560, 1440, 60, 241500, 2720, 48, 32, 1481, 3, 5, 1, 0},
        {91, 3840, 1440, 60, 348331, 3920, 8, 32, 1481, 27, 8, 1, 0},
        {92, 3840, 2160, 30, 257661, 3920, 8, 32, 2191, 17, 8, 1, 0},
        {93, 3840, 2160, 60, 522614, 3920, 8, 32, 2222, 48, 8, 1, 0},
        {94, 3840, 1600, 60, 395000, 4000, 30, 20, 1646, 3, 10, 1, 0},
        {95, 3440, 1440, 60, 319750, 3600, 48, 32, 1481, 3, 10, 1, 0},
    };
    // clang-format on
    ASSERT_EQ(std::size(rows), QUIL_DMT_TABLE_SIZE);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.index);
        const quil_dmt_timing t = entry(r.index);
        EXPECT_EQ(t.h_active, r.w);
        EXPECT_EQ(t.v_active, r.h);
        EXPECT_EQ(t.v_freq, r.refresh);
        EXPECT_EQ(t.pixel_clock, r.clock_khz * 1000u);
        EXPECT_EQ(t.h_total, r.h_total);
        EXPECT_EQ(t.h_front_porch, r.h_fp);
        EXPECT_EQ(t.h_sync_width, r.h_sync);
        EXPECT_EQ(t.v_total, r.v_total);
        EXPECT_EQ(t.v_front_porch, r.v_fp);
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
        uint16_t h_total;
    };
    const Case cases[] = {
        // Entry 4 (832 pixels a line), not entry 5 (840) of the same clock.
        {{640, 480, 73}, QUIL_OK, 31500000, 832},
        {{640, 480, 72}, QUIL_OK, 31500000, 832},
        {{640, 480, 75}, QUIL_OK, 31500000, 840},
        {{1280, 768, 60}, QUIL_OK, 79500000, 1664},
        {{1920, 1200, 60}, QUIL_OK, 154000000, 2080},
        {{4096, 2160, 60}, QUIL_OK, 556744000, 4176},
        {{1920, 1080, 59}, QUIL_ERR_NOT_SUPPORTED, 0, 0},
        {{640, 481, 73}, QUIL_ERR_NOT_SUPPORTED, 0, 0},
        // Only 73 Hz stands for entry 4: other rates of that size find their own entry.
        {{640, 480, 85}, QUIL_OK, 36000000, 832},
        {{640, 480, 74}, QUIL_ERR_NOT_SUPPORTED, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.mode.width << "x" << c.mode.height << "@" << c.mode.refresh);
        quil_dmt_timing t;
        std::memset(&t, 0xAB, sizeof t);
        EXPECT_EQ(quil_dmt_lookup_dmt_from_resolution(c.mode, &t), c.result);
        EXPECT_EQ(t.pixel_clock, c.clock);
        EXPECT_EQ(t.h_total, c.h_total);
    }
}

TEST(DmtLookup, ByParametersNeedsAllFive) {
    quil_dmt_timing t{};
    EXPECT_EQ(quil_dmt_lookup_dmt_from_parameters(1280, 768, 60, 1440, 790, &t), QUIL_OK);
    EXPECT_EQ(t.pixel_clock, 68250000u);
    // Entry 23 (1280x768 at 60 Hz, 1440 x 790) with one value off at a time.
    const int32_t off_by_one[][5] = {
        {1281, 768, 60, 1440, 790},
        {1280, 769, 60, 1440, 790},
        {1280, 768, 61, 1440, 790},
        {1280, 768, 60, 1441, 790},
        {1280, 768, 60, 1440, 791},
        // and one below: a total smaller than the entry's does not match either
        {1279, 768, 60, 1440, 790},
        {1280, 767, 60, 1440, 790},
        {1280, 768, 59, 1440, 790},
        {1280, 768, 60, 1439, 790},
        {1280, 768, 60, 1440, 789},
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
    quil_dmt_bestfit_step({1900, 1250, 60}, {1900, 1200, 60}, &best);  // as wide, too tall
    EXPECT_EQ(best.width, 1600u);
    quil_dmt_bestfit_step({1950, 1200, 60}, {1900, 1200, 60}, &best);  // as tall, too wide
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

// Callers offer the modes in list order: largest first, the 4K and ultra-wide timings ahead
// of 2560x1600, and each size with the refresh of its listed entry.
TEST(DmtModeList, ModesComeInTheOrderOfThePreferredList) {
    // The whole list; a 0 marks the modes past the single-link clock.
    struct Listed {
        quil_dmt_mode mode;
        bool single_link;
    };
    const Listed listed[] = {
        {{3840, 2160, 60}, false}, {{3440, 1440, 60}, false}, {{3840, 1600, 60}, false},
        {{3840, 1440, 60}, false}, {{2560, 1600, 60}, false}, {{2560, 1440, 60}, false},
        {{2560, 1080, 60}, false}, {{2048, 1152, 60}, true},  {{1920, 1440, 60}, false},
        {{1920, 1200, 60}, true},  {{1920, 1080, 60}, true},  {{1856, 1392, 60}, false},
        {{1792, 1344, 60}, false}, {{1680, 1050, 60}, true},  {{1600, 1200, 60}, true},
        {{1600, 900, 60}, true},   {{1440, 900, 60}, true},   {{1400, 1050, 60}, true},
        {{1366, 768, 60}, true},   {{1360, 768, 60}, true},   {{1280, 1024, 60}, true},
        {{1280, 960, 60}, true},   {{1280, 800, 60}, true},   {{1280, 768, 60}, true},
        {{1280, 720, 60}, true},   {{1024, 768, 60}, true},   {{848, 480, 60}, true},
        {{800, 600, 60}, true},    {{640, 480, 60}, true},
    };
    ASSERT_EQ(std::size(listed), QUIL_DMT_PREFERRED_MODES);
    for (uint8_t dual_link : {0, 1}) {
        SCOPED_TRACE(dual_link ? "dual link" : "single link");
        quil_dmt_mode modes[QUIL_DMT_PREFERRED_MODES];
        const uint32_t count = quil_dmt_get_mode_list(modes, dual_link);
        uint32_t slot = 0;
        for (const Listed& l : listed) {
            if (!dual_link && !l.single_link) continue;
            ASSERT_LT(slot, count);
            EXPECT_TRUE(quil_dmt_mode_equal(modes[slot], l.mode))
                << slot << ": " << modes[slot].width << "x" << modes[slot].height << "@"
                << modes[slot].refresh;
            ++slot;
        }
        EXPECT_EQ(slot, count);
    }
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
