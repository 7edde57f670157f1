// Ranking the timings an EDID lists: ties, clock limits, the native's place, the dual-link
// questions, best fit and the mode check.
#include <gtest/gtest.h>

#include <cstring>

#include "core/managers/edid.h"
#include "core/managers/edid_test_support.h"

namespace {

using namespace edid_testing;

quil_dmt_mode modeOfTiming(const quil_dmt_timing& t) {
    return {t.h_active, t.v_active, t.v_freq};
}

TEST(EdidRanking, HighestEstablishedTimingTiesGoTo60HzAndTheClockLimitIsInclusive) {
    struct Case {
        const char* name;
        uint8_t byte35, byte36;
        uint32_t max_clock;
        quil_dmt_mode expected;
    };
    const Case cases[] = {
        {"1024x768 at 75, 70 and 60", 0x00, 0x0E, QUIL_DMT_SINGLE_LINK_MAX_CLOCK, {1024, 768, 60}},
        {"800x600 at 60, then 56", 0x03, 0x00, QUIL_DMT_SINGLE_LINK_MAX_CLOCK, {800, 600, 60}},
        {"1024x768 at 60 at its clock", 0x00, 0x08, 65000000, {1024, 768, 60}},
        {"1024x768 at 60 below its clock", 0x00, 0x08, 65000000 - 1, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EdidBuffer edid = defaultDisplayPort();
        edid[35] = c.byte35;
        edid[36] = c.byte36;
        edid[37] = 0;
        quil_dmt_timing t{};
        quil_edid_get_highest_established_timing(edid.data(), c.max_clock, &t);
        EXPECT_TRUE(quil_dmt_mode_equal(modeOfTiming(t), c.expected)) << modeText(modeOfTiming(t));
    }
}

TEST(EdidRanking, HighestDetailedTimingTakesDescriptorFourAndAClockAtTheLimit) {
    const EdidBuffer edid = threeTimings();
    quil_dmt_timing t{};
    quil_edid_get_highest_detailed_timing(edid.data(), QUIL_DMT_SINGLE_LINK_MAX_CLOCK, &t);
    EXPECT_TRUE(quil_dmt_mode_equal(modeOfTiming(t), {1920, 1200, 64}))
        << modeText(modeOfTiming(t));
    quil_edid_get_highest_detailed_timing(edid.data(), 600000000, &t);
    EXPECT_TRUE(quil_dmt_mode_equal(modeOfTiming(t), {3840, 2160, 60}))
        << modeText(modeOfTiming(t));
}

// The native is CVT 1024x768 at 60 Hz (63.5 MHz, 1328 pixels a line); the DisplayPort default
// also lists table entry 15 (1024x768 at 65 MHz) and 1280x1024 at 108 MHz.
TEST(EdidRanking, MaxTimingKeepsTheNativeUnlessAListedTimingIsLarger) {
    EdidBuffer edid = defaultDisplayPort();
    quil_dmt_timing cvt{};
    quil_dmt_calc_cvt_timing(1024, 768, 0, 60, 0, 0, 0, &cvt);
    ASSERT_EQ(cvt.pixel_clock, 63500000u);
    putDescriptor(edid, QUIL_EDID_DESCRIPTOR_1, cvt);
    struct Case {
        uint32_t max_clock;
        uint16_t h_active, h_total;
    };
    const Case cases[] = {
        {63500000, 1024, 1328},   // the native at the limit still counts
        {65000000, 1024, 1328},   // an equal area does not replace it
        {108000000, 1280, 1688},  // a larger one does
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.max_clock);
        quil_dmt_timing t{};
        quil_edid_get_max_timing(edid.data(), c.max_clock, &t);
        EXPECT_EQ(t.h_active, c.h_active);
        EXPECT_EQ(t.h_total, c.h_total);
    }
}

TEST(EdidRanking, DualLinkOnlyNeedsEveryTimingAtOrAbove165MHz) {
    EdidBuffer only = defaultDvi();
    only[35] = only[36] = only[37] = 0;
    clearStandard(only);
    setStandard(only, 0, 0xD1, 0x19);  // 1920x1200 at 85 Hz, 281.25 MHz
    std::memset(only.data() + QUIL_EDID_DESCRIPTOR_2, 0, 18);
    ASSERT_TRUE(quil_edid_is_dual_link_only(only.data()));
    struct Case {
        const char* name;
        void (*edit)(EdidBuffer&);
        bool only;
    };
    const Case cases[] = {
        {"1152x870 established", [](EdidBuffer& e) { e[37] = 0x80; }, false},
        {"a descriptor at 165 MHz",
         [](EdidBuffer& e) {
             quil_dmt_timing t{};
             quil_dmt_lookup_dmt(72, &t);
             t.pixel_clock = QUIL_DMT_SINGLE_LINK_MAX_CLOCK;
             putDescriptor(e, QUIL_EDID_DESCRIPTOR_2, t);
         },
         true},
        {"a descriptor at 164.99 MHz",
         [](EdidBuffer& e) {
             quil_dmt_timing t{};
             quil_dmt_lookup_dmt(72, &t);
             t.pixel_clock = QUIL_DMT_SINGLE_LINK_MAX_CLOCK - 10000;
             putDescriptor(e, QUIL_EDID_DESCRIPTOR_2, t);
         },
         false},
        // Modes the table lacks count refresh x width x height.
        {"1920x1080 at 61 Hz, 126.5 MHz", [](EdidBuffer& e) { setStandard(e, 1, 0xD1, 0xC1); },
         false},
        {"2288x1430 at 123 Hz, 402.4 MHz", [](EdidBuffer& e) { setStandard(e, 1, 0xFF, 0x3F); },
         true},
    };
    for (const Case& c : cases) {
        EdidBuffer edid = only;
        c.edit(edid);
        EXPECT_EQ(quil_edid_is_dual_link_only(edid.data()), c.only) << c.name;
    }
}

TEST(EdidRanking, BestFitSkipsUnknownStandardTimingsAndANativeOfAnotherRefresh) {
    EdidBuffer edid = defaultDisplayPort();
    putDescriptor(edid, QUIL_EDID_DESCRIPTOR_1, qhd60());  // 2560x1440 at 60 Hz
    setStandard(edid, 1, 0xD1, 0xC1);                      // 1920x1080 at 61 Hz: not in the table
    quil_edid_update_checksum(edid.data());
    struct Case {
        quil_dmt_mode requested, expected;
    };
    for (const Case& c : {Case{{1920, 1080, 61}, {0, 0, 0}}, Case{{3000, 2000, 75}, {0, 0, 0}},
                          Case{{3000, 2000, 0}, {2560, 1440, 60}}}) {
        quil_dmt_mode out{9, 9, 9};
        quil_edid_get_bestfit(edid.data(), c.requested, &out);
        EXPECT_TRUE(quil_dmt_mode_equal(out, c.expected))
            << modeText(c.requested) << " gave " << modeText(out);
    }
}

TEST(EdidRanking, SupportsModeReadsEveryCodePlaceAndTheRefreshOfDetailedTimings) {
    struct Case {
        const char* name;
        void (*edit)(EdidBuffer&);
        quil_dmt_mode mode;
        bool supported;
    };
    const Case cases[] = {
        {"sixth code of a 0xFA descriptor",
         [](EdidBuffer& e) {
             uint8_t* d = e.data() + QUIL_EDID_DESCRIPTOR_3;
             std::memset(d, 0, 18);
             d[3] = 0xFA;
             for (uint32_t i = 5; i < 17; ++i) d[i] = 0x01;
             d[15] = 0x81;
             d[16] = 0x8F;
         },
         {1280, 1024, 75},
         true},
        {"the same code in a text descriptor",
         [](EdidBuffer& e) {
             uint8_t* d = e.data() + QUIL_EDID_DESCRIPTOR_3;
             std::memset(d, 0, 18);
             d[3] = 0xFE;
             d[5] = 0x81;
             d[6] = 0x8F;
         },
         {1280, 1024, 75},
         false},
        {"1152x870 of byte 37", [](EdidBuffer& e) { e[37] = 0x80; }, {1152, 870, 75}, true},
        {"descriptor 2 at another refresh", [](EdidBuffer&) {}, {2560, 1600, 75}, false},
        {"descriptor 2 at its refresh", [](EdidBuffer&) {}, {2560, 1600, 60}, true},
    };
    for (const Case& c : cases) {
        EdidBuffer edid = defaultDvi();
        c.edit(edid);
        EXPECT_EQ(quil_edid_supports_mode(edid.data(), c.mode), c.supported) << c.name;
    }
}

}  // namespace
