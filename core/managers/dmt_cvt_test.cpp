// The CVT generator against its own examples and against the X.Org `cvt` tool (xcvt).
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "core/managers/dmt.h"
#include "testing/support/child_process.h"

namespace {

quil_dmt_timing cvt(uint16_t w, uint16_t h, uint32_t refresh, bool reduced, bool v2 = false,
                    bool video = false) {
    quil_dmt_timing t{};
    quil_dmt_calc_cvt_timing(w, h, 0, refresh, reduced, v2, video, &t);
    return t;
}

TEST(Cvt, ReducedBlanking1920x1200EqualsTableEntry72) {
    quil_dmt_timing table{};
    quil_dmt_lookup_dmt(72, &table);
    const quil_dmt_timing t = cvt(1920, 1200, 60, true);
    EXPECT_EQ(t.pixel_clock, 154000000u);
    EXPECT_TRUE(quil_dmt_compare_timing(&t, &table, 1));
    EXPECT_EQ(t.h_freq, table.h_freq);
}

TEST(Cvt, ExamplesOfBothBlankingModes) {
    struct Case {
        uint16_t w, h;
        uint32_t refresh;
        bool reduced;
        uint32_t clock;
        uint16_t h_active, h_total, v_total, v_sync;
    };
    const Case cases[] = {
        {1280, 1024, 60, true, 91000000, 1280, 1440, 1054, 7},
        {1024, 768, 60, false, 63500000, 1024, 1328, 798, 4},
        {1920, 1080, 60, true, 138500000, 1920, 2080, 1111, 5},
        {1700, 900, 60, true, 103000000, 1696, 1856, 926, 10},   // width rounded down to 8
        {1280, 800, 60, true, 71000000, 1280, 1440, 823, 6},     // table entry 28
        {1400, 1050, 60, true, 101000000, 1400, 1560, 1080, 4},  // table entry 44
        {720, 400, 50, false, 18500000, 720, 896, 419, 10},      // back porch of 6 lines
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << (c.reduced ? "R" : ""));
        const quil_dmt_timing t = cvt(c.w, c.h, c.refresh, c.reduced);
        EXPECT_EQ(t.pixel_clock, c.clock);
        EXPECT_EQ(t.h_active, c.h_active);
        EXPECT_EQ(t.h_total, c.h_total);
        EXPECT_EQ(t.v_total, c.v_total);
        EXPECT_EQ(t.v_sync_width, c.v_sync);
        EXPECT_EQ(t.h_sync_positive, c.reduced ? 1 : 0);
        EXPECT_EQ(t.v_sync_positive, c.reduced ? 0 : 1);
        EXPECT_EQ(t.h_active_end, t.h_active);
        EXPECT_EQ(t.h_sync_start, t.h_active + t.h_front_porch);
        EXPECT_EQ(t.v_sync_start, t.v_active + t.v_front_porch);
        EXPECT_EQ(t.v_freq, c.refresh - (c.refresh == 50 ? 1 : 0));  // 720x400: 49.6 Hz
        EXPECT_EQ(t.h_freq, quil_dmt_round_div(t.pixel_clock, t.h_total));
    }
    // 138.5 MHz over 2080 pixels is 66586.54 Hz: the line rate is rounded, not cut.
    EXPECT_EQ(cvt(1920, 1080, 60, true).h_freq, 66587u);
}

// The aspect ratio that picks the vertical sync is judged on the width rounded down to the
// cell: 1366 pixels become 1360, which is 768 x 16/9 (1365) rounded down to 8.
TEST(Cvt, TheAspectIsJudgedOnTheWidthRoundedToTheCell) {
    struct Case {
        uint16_t w, h;
        bool reduced;
        uint16_t h_active, v_sync;
    };
    const Case cases[] = {
        {1366, 768, true, 1360, 5}, {1366, 768, false, 1360, 5}, {1360, 768, true, 1360, 5},
        {1020, 765, true, 1016, 4}, {1367, 768, true, 1360, 5},  {1368, 768, true, 1368, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << (c.reduced ? "R" : ""));
        const quil_dmt_timing t = cvt(c.w, c.h, 60, c.reduced);
        EXPECT_EQ(t.h_active, c.h_active);
        EXPECT_EQ(t.v_sync_width, c.v_sync);
    }
}

// Only reduced blanking version 2 scales its clock for video; version 1 ignores the flag.
// 1280x1024: 91.07 MHz rounds down to 91.00, while 1000/1001 of it would round to 90.75.
TEST(Cvt, VideoOptimisationLeavesVersionOneAlone) {
    const quil_dmt_timing plain = cvt(1280, 1024, 60, true);
    const quil_dmt_timing video = cvt(1280, 1024, 60, true, false, true);
    EXPECT_EQ(video.pixel_clock, 91000000u);
    EXPECT_TRUE(quil_dmt_compare_timing(&video, &plain, 1));
    EXPECT_EQ(video.pixel_clock, plain.pixel_clock);
}

// The version-2 flag without reduced blanking gives normal blanking on one-pixel cells: its
// vertical sync still follows the aspect ratio (16:9, 5 lines); only reduced blanking
// version 2 always takes 8.
TEST(Cvt, NormalBlankingWithTheVersion2FlagKeepsTheAspectSync) {
    const quil_dmt_timing t = cvt(1920, 1080, 60, false, true);
    EXPECT_EQ(t.v_sync_width, 5);
    EXPECT_EQ(t.h_sync_positive, 0);
    EXPECT_EQ(t.v_sync_positive, 1);
    EXPECT_EQ(cvt(1366, 768, 60, false, true).h_active, 1366);
}

TEST(Cvt, ReducedBlankingVersion2MatchesTheTable) {
    struct Case {
        uint16_t w, h;
        uint32_t refresh;
        bool video;
        int32_t index;
    };
    for (const Case& c : {Case{3840, 2160, 60, false, 93}, Case{3840, 2160, 30, false, 92},
                          Case{4096, 2160, 60, false, 86}, Case{4096, 2160, 60, true, 87}}) {
        SCOPED_TRACE(c.index);
        quil_dmt_timing table{};
        quil_dmt_lookup_dmt(c.index, &table);
        const quil_dmt_timing t = cvt(c.w, c.h, c.refresh, true, true, c.video);
        EXPECT_EQ(t.pixel_clock, table.pixel_clock);
        EXPECT_TRUE(quil_dmt_compare_timing(&t, &table, 0));
    }
    // One-pixel cells: an odd width is kept.
    EXPECT_EQ(cvt(1366, 768, 60, true, true).h_active, 1366);
}

TEST(Cvt, OnlyTheLowEightBitsOfTheRefreshCountAndAnEmptyModeGivesNothing) {
    const quil_dmt_timing a = cvt(1920, 1200, 60 + 256, true);
    EXPECT_EQ(a.pixel_clock, 154000000u);
    EXPECT_EQ(cvt(1920, 1200, 256, true).pixel_clock, 0u);
    for (uint32_t no_rate : {0u, 256u}) {
        SCOPED_TRACE(no_rate);
        const quil_dmt_timing none = cvt(1920, 1200, no_rate, true);
        EXPECT_EQ(none.h_total, 0);
        EXPECT_EQ(none.h_active, 0);
        EXPECT_EQ(none.v_total, 0);
    }
    EXPECT_EQ(cvt(0, 1200, 60, false).h_total, 0);
    EXPECT_EQ(cvt(7, 1200, 60, false).h_total, 0);  // rounds down to 0 pixels
    EXPECT_EQ(cvt(1920, 0, 60, false).v_total, 0);
    EXPECT_EQ(cvt(1920, 0, 60, true, true).pixel_clock, 0u);
}

TEST(Cvt, ModesWhoseTotalsPassSixteenBitsGiveNothing) {
    struct Case {
        uint16_t w, h;
        uint32_t refresh;
        bool reduced, v2;
    };
    const Case beyond[] = {
        {50000, 2000, 60, false, false},  // the normal blank takes the line past 65535
        {65535, 1080, 60, true, false},   // 65528 + 160
        {65535, 1080, 60, true, true},    // 65535 + 80
        {1920, 65535, 255, true, false},  // the vertical blank takes the frame past 65535
        {65535, 65535, 255, false, false},
    };
    for (const Case& c : beyond) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << "@" << c.refresh);
        const quil_dmt_timing t = cvt(c.w, c.h, c.refresh, c.reduced, c.v2);
        EXPECT_EQ(t.h_total, 0);
        EXPECT_EQ(t.v_total, 0);
        EXPECT_EQ(t.pixel_clock, 0u);
    }
    // Just within: the totals are whole.
    const quil_dmt_timing wide = cvt(65368, 1080, 60, true);
    EXPECT_EQ(wide.h_total, 65368 + 160);
    EXPECT_GT(wide.h_total, wide.h_active);
    const quil_dmt_timing widest = cvt(65455, 1080, 60, true, true);
    EXPECT_EQ(widest.h_total, 65535);
    EXPECT_EQ(widest.h_active, 65455);
}

TEST(Cvt, AClockPastThirtyTwoBitsSaturatesAtTheLastStep) {
    // 4000x4000 at 255 Hz: 255 x 4532 x 4160 Hz (about 4.8 GHz) with version 1.
    EXPECT_EQ(cvt(4000, 4000, 255, true).pixel_clock, 4294750000u);        // 0.25 MHz steps
    EXPECT_EQ(cvt(4000, 4000, 255, true, true).pixel_clock, 4294967000u);  // 1 kHz steps
}

TEST(Cvt, MarginsAddBordersToTheTotals) {
    quil_dmt_timing t{};
    quil_dmt_calc_cvt_timing(1024, 768, 1, 60, 0, 0, 0, &t);
    EXPECT_EQ(t.h_border_left, 16);  // 1.8 % of 1024, rounded down to the cell
    EXPECT_EQ(t.v_border_top, 13);
    EXPECT_EQ(t.h_total, t.h_active + t.h_blank + 2 * t.h_border_left);
    EXPECT_EQ(t.v_total, t.v_active + t.v_blank + 2 * t.v_border_top);
}

// Values printed by `edid-decode --cvt w=..,h=..,fps=..[,rb=..][,overscan][,alt]` (edid-decode
// of 2022-03-30). Overscan is the 1.8 % margin; its borders count in the totals and so in the
// clock. Small reduced-blanking version 1 modes are left out: edid-decode gives them one more
// back porch line than the 9-line minimum blank this generator keeps.
TEST(Cvt, MatchesEdidDecodeForAspectSyncsMarginsAndVersion2Blanking) {
    struct Case {
        const char* name;
        uint16_t w, h;
        uint32_t refresh;
        uint8_t margins, reduced, v2, video;
        uint32_t clock;
        uint16_t h_fp, h_sync, h_bp, h_border, v_fp, v_sync, v_bp, v_border;
    };
    const Case cases[] = {
        {"1280x768 15:9", 1280, 768, 60, 0, 0, 0, 0, 79500000, 64, 128, 192, 0, 3, 7, 20, 0},
        {"1280x768@75 15:9", 1280, 768, 75, 0, 0, 0, 0, 102250000, 80, 128, 208, 0, 3, 7, 27, 0},
        {"1024x768 overscan", 1024, 768, 60, 1, 0, 0, 0, 68000000, 56, 104, 160, 16, 3, 4, 24, 13},
        {"1024x768 rb overscan", 1024, 768, 60, 1, 1, 0, 0, 59500000, 48, 32, 80, 16, 3, 4, 16, 13},
        {"1024x768 rb2 overscan", 1024, 768, 60, 1, 1, 1, 0, 55882000, 8, 32, 40, 18, 9, 8, 6, 13},
        {"640x480@30 rb2", 640, 480, 30, 0, 1, 1, 0, 10692000, 8, 32, 40, 0, 1, 8, 6, 0},
        {"1280x720@24 rb2", 1280, 720, 24, 0, 1, 1, 0, 23990000, 8, 32, 40, 0, 1, 8, 6, 0},
        {"1920x1080 rb2 video", 1920, 1080, 60, 0, 1, 1, 1, 133186000, 8, 32, 40, 0, 17, 8, 6, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        quil_dmt_timing t{};
        quil_dmt_calc_cvt_timing(c.w, c.h, c.margins, c.refresh, c.reduced, c.v2, c.video, &t);
        EXPECT_EQ(t.pixel_clock, c.clock);
        EXPECT_EQ(t.h_front_porch, c.h_fp);
        EXPECT_EQ(t.h_sync_width, c.h_sync);
        EXPECT_EQ(t.h_back_porch, c.h_bp);
        EXPECT_EQ(t.h_border_left, c.h_border);
        EXPECT_EQ(t.h_border_right, c.h_border);
        EXPECT_EQ(t.h_total, c.w + c.h_fp + c.h_sync + c.h_bp + 2 * c.h_border);
        EXPECT_EQ(t.v_front_porch, c.v_fp);
        EXPECT_EQ(t.v_sync_width, c.v_sync);
        EXPECT_EQ(t.v_back_porch, c.v_bp);
        EXPECT_EQ(t.v_border_top, c.v_border);
        EXPECT_EQ(t.v_border_bottom, c.v_border);
        EXPECT_EQ(t.v_total, c.h + c.v_fp + c.v_sync + c.v_bp + 2 * c.v_border);
        EXPECT_EQ(t.h_sync_positive, c.reduced);
        EXPECT_EQ(t.v_sync_positive, c.reduced ? 0 : 1);
    }
}

// One modeline of the cvt tool.
struct Modeline {
    double clock_mhz = 0;
    int hd = 0, hss = 0, hse = 0, ht = 0, vd = 0, vss = 0, vse = 0, vt = 0;
    bool h_positive = false, v_positive = false;
};

bool runCvt(int w, int h, int refresh, bool reduced, Modeline& out) {
    const std::string command = std::string("cvt ") + (reduced ? "-r " : "") + std::to_string(w) +
                                " " + std::to_string(h) + " " + std::to_string(refresh);
    const vorna::testing::CommandResult result = vorna::testing::runCommand(command);
    const size_t at = result.output.find("Modeline");
    if (result.status != 0 || at == std::string::npos) return false;
    std::istringstream line(result.output.substr(result.output.find('"', at + 10) + 1));
    std::string hsync, vsync;
    line >> out.clock_mhz >> out.hd >> out.hss >> out.hse >> out.ht >> out.vd >> out.vss >>
        out.vse >> out.vt >> hsync >> vsync;
    out.h_positive = hsync == "+hsync";
    out.v_positive = vsync == "+vsync";
    return !line.fail();
}

bool cvtToolPresent() {
    return vorna::testing::runCommand("command -v cvt >/dev/null 2>&1").status == 0;
}

// Where the tool departs from the standard, on purpose of its own:
// - it implements CVT 1.1, whose reduced-blanking clock is the total pixels over the
//   estimated line period; 1.2 (this generator) takes refresh x total lines x total pixels.
//   Both round down to 0.25 MHz, so the reduced-blanking clocks may differ by one step;
// - with normal blanking it rounds the sync start up to the next cell, a whole cell when the
//   8 % sync width is already a multiple of 8, where the standard rounds the width down;
// - it turns 1360x768 into 1366x768, and it keeps a vertical back porch of fewer than the
//   standard's 6 lines on small modes (720x400 at 50 Hz: 416 lines, where 6 lines give 419),
//   so those sizes are not in the grid.
TEST(CvtAgainstTool, GridOfSizesInBothBlankingModes) {
    if (!cvtToolPresent()) GTEST_SKIP() << "the cvt tool (package xcvt) is not installed";
    const int sizes[][2] = {{640, 480},   {800, 600},   {1024, 768},  {1152, 864},  {1280, 720},
                            {1280, 800},  {1280, 1024}, {1440, 900},  {1600, 900},  {1600, 1200},
                            {1680, 1050}, {1920, 1080}, {1920, 1200}, {2048, 1152}, {2560, 1080},
                            {2560, 1440}, {2560, 1600}, {3840, 2160}, {1000, 1000}, {1200, 700},
                            {4096, 2160}, {3440, 1440}};
    int same_clock = 0;
    int compared = 0;
    for (const auto& size : sizes) {
        for (int refresh : {50, 60, 75, 85}) {
            for (bool reduced : {false, true}) {
                if (reduced && refresh != 60) continue;  // the tool allows RB at 60 Hz only
                SCOPED_TRACE(testing::Message() << size[0] << "x" << size[1] << "@" << refresh
                                                << (reduced ? " reduced" : ""));
                Modeline m;
                ASSERT_TRUE(runCvt(size[0], size[1], refresh, reduced, m));
                const quil_dmt_timing t = cvt(static_cast<uint16_t>(size[0]),
                                              static_cast<uint16_t>(size[1]), refresh, reduced);
                EXPECT_EQ(t.h_active, m.hd);
                const int tool_shift = !reduced && (t.h_total * 8 / 100) % 8 == 0 ? 8 : 0;
                EXPECT_EQ(t.h_sync_start + tool_shift, m.hss);
                EXPECT_EQ(t.h_sync_start + t.h_sync_width, m.hse);
                EXPECT_EQ(t.h_total, m.ht);
                EXPECT_EQ(t.v_active, m.vd);
                EXPECT_EQ(t.v_sync_start, m.vss);
                EXPECT_EQ(t.v_sync_start + t.v_sync_width, m.vse);
                EXPECT_EQ(t.v_total, m.vt);
                EXPECT_EQ(t.h_sync_positive != 0, m.h_positive);
                EXPECT_EQ(t.v_sync_positive != 0, m.v_positive);
                const int64_t tool_hz = static_cast<int64_t>(m.clock_mhz * 1000000.0 + 0.5);
                const int64_t difference = static_cast<int64_t>(t.pixel_clock) - tool_hz;
                if (reduced) {
                    EXPECT_TRUE(difference == 0 || difference == 250000) << difference;
                    EXPECT_GE(difference, 0);  // 1.1 lands below the requested rate
                } else {
                    EXPECT_EQ(difference, 0);
                }
                same_clock += difference == 0 ? 1 : 0;
                ++compared;
            }
        }
    }
    EXPECT_GE(same_clock, compared * 9 / 10);
}

}  // namespace
