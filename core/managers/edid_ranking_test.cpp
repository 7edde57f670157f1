// Ranking the timings an EDID lists: ties, clock limits, the native's place, the dual-link
// questions, best fit and the mode check.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/managers/edid.h"
#include "core/managers/edid_test_support.h"
#include "testing/support/event_log_capture.h"

namespace {

using namespace edid_testing;

quil_dmt_mode modeOfTiming(const quil_dmt_timing& t) {
    return {t.h_active, t.v_active, t.v_freq};
}

quil_dmt_timing entryTiming(int32_t index) {
    quil_dmt_timing t{};
    quil_dmt_lookup_dmt(index, &t);
    return t;
}

TEST(EdidRanking, HighestEstablishedTimingTiesGoTo60HzAndTheClockLimitIsInclusive) {
    struct Case {
        const char* name;
        uint8_t byte35, byte36;
        uint32_t max_clock;
        quil_dmt_mode expected;
        uint8_t byte37 = 0;
    };
    const Case cases[] = {
        {"1024x768 at 75, 70 and 60", 0x00, 0x0E, QUIL_DMT_SINGLE_LINK_MAX_CLOCK, {1024, 768, 60}},
        // The timing table has no 1152x870 at 75 Hz: that bit alone gives no timing, and it
        // does not displace one the other bytes give.
        {"1152x870 of byte 37 alone", 0x00, 0x00, QUIL_DMT_SINGLE_LINK_MAX_CLOCK, {0, 0, 0}, 0x80},
        {"1152x870 of byte 37 beside 800x600",
         0x01,
         0x00,
         QUIL_DMT_SINGLE_LINK_MAX_CLOCK,
         {800, 600, 60},
         0x80},
        {"800x600 at 60, then 56", 0x03, 0x00, QUIL_DMT_SINGLE_LINK_MAX_CLOCK, {800, 600, 60}},
        {"800x600 at 72 of byte 36 bit 7",
         0x00,
         0x80,
         QUIL_DMT_SINGLE_LINK_MAX_CLOCK,
         {800, 600, 72}},
        {"1024x768 at 60 at its clock", 0x00, 0x08, 65000000, {1024, 768, 60}},
        {"1024x768 at 60 below its clock", 0x00, 0x08, 65000000 - 1, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EdidBuffer edid = defaultDisplayPort();
        edid[35] = c.byte35;
        edid[36] = c.byte36;
        edid[37] = c.byte37;
        quil_dmt_timing t{};
        quil_edid_get_highest_established_timing(edid.data(), c.max_clock, &t);
        EXPECT_TRUE(quil_dmt_mode_equal(modeOfTiming(t), c.expected)) << modeText(modeOfTiming(t));
    }
}

// Of two standard timings of one size the one at 60 Hz wins, in either order.
TEST(EdidRanking, HighestStandardTimingTiesGoTo60Hz) {
    struct Case {
        uint8_t first_rate, second_rate;  // codes of 1280x1024 (5:4): 60 + the rate bits
    };
    for (const Case& c : {Case{0x8F, 0x80}, Case{0x80, 0x8F}}) {
        EdidBuffer edid = defaultDisplayPort();
        clearStandard(edid);
        setStandard(edid, 0, 0x81, c.first_rate);
        setStandard(edid, 1, 0x81, c.second_rate);
        quil_dmt_timing t{};
        quil_edid_get_highest_standard_timing(edid.data(), QUIL_DMT_SINGLE_LINK_MAX_CLOCK, &t);
        EXPECT_TRUE(quil_dmt_mode_equal(modeOfTiming(t), {1280, 1024, 60}))
            << modeText(modeOfTiming(t));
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

// Each kind of listed timing can be the one that replaces the native.
TEST(EdidRanking, MaxTimingTakesTheLargestOfEachKind) {
    struct Case {
        const char* name;
        void (*edit)(EdidBuffer&);
        uint32_t clock;
        uint16_t h_active;
    };
    // The DisplayPort default lists 1280x1024 at 60 Hz as its one standard timing.
    const auto only_established = [](EdidBuffer& e) {
        clearStandard(e);
        e[36] |= 0x01;  // 1280x1024 at 75
    };
    const auto only_detailed = [](EdidBuffer& e) {
        clearStandard(e);
        putDescriptor(e, QUIL_EDID_DESCRIPTOR_2, entryTiming(71));  // 1920x1080 at 60
    };
    const Case cases[] = {
        {"established", only_established, 135000000, 1280},
        {"detailed", only_detailed, 148500000, 1920},
        {"standard", [](EdidBuffer&) {}, 108000000, 1280},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EdidBuffer edid = defaultDisplayPort();  // native 1024x768 at 60
        c.edit(edid);
        quil_dmt_timing t{};
        quil_edid_get_max_timing(edid.data(), QUIL_DMT_SINGLE_LINK_MAX_CLOCK, &t);
        EXPECT_EQ(t.pixel_clock, c.clock);
        EXPECT_EQ(t.h_active, c.h_active);
    }
}

// A largest timing of exactly 165 MHz still fits one link.
TEST(EdidRanking, NativeNeedsDualLinkOnlyAbove165MHz) {
    for (uint32_t clock :
         {uint32_t{QUIL_DMT_SINGLE_LINK_MAX_CLOCK}, QUIL_DMT_SINGLE_LINK_MAX_CLOCK + 10000u}) {
        SCOPED_TRACE(clock);
        EdidBuffer edid = defaultDisplayPort();
        quil_dmt_timing native = entryTiming(72);
        native.pixel_clock = clock;
        putDescriptor(edid, QUIL_EDID_DESCRIPTOR_1, native);
        EXPECT_EQ(quil_edid_native_needs_dual_link(edid.data()),
                  clock > QUIL_DMT_SINGLE_LINK_MAX_CLOCK);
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
        // Any established bit counts, a mode the table lacks as well.
        {"720x400 at 70 Hz established", [](EdidBuffer& e) { e[35] = 0x80; }, false},
        {"1280x1024 at 75 Hz established", [](EdidBuffer& e) { e[36] = 0x01; }, false},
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
        {"2000x1250 at 66 Hz, exactly 165 MHz",
         [](EdidBuffer& e) { setStandard(e, 1, 0xDB, 0x06); }, true},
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

// 640x480 at 67 Hz is an established mode the table lacks: best fit passes it over.
TEST(EdidRanking, BestFitSkipsEstablishedModesTheTableLacks) {
    EdidBuffer edid = defaultDisplayPort();
    putDescriptor(edid, QUIL_EDID_DESCRIPTOR_1, qhd60());
    edid[35] = 0x10;  // 640x480 at 67
    edid[36] = edid[37] = 0;
    quil_dmt_mode out{9, 9, 9};
    quil_edid_get_bestfit(edid.data(), {700, 500, 0}, &out);
    EXPECT_TRUE(quil_dmt_mode_equal(out, {0, 0, 0})) << modeText(out);
    edid[35] = 0x20;  // 640x480 at 60
    quil_edid_get_bestfit(edid.data(), {700, 500, 0}, &out);
    EXPECT_TRUE(quil_dmt_mode_equal(out, {640, 480, 60})) << modeText(out);
}

// Best fit names no display when no name descriptor is there, and the mode check logs a range
// limits or text descriptor only when its byte 4 is zero.
TEST(EdidRanking, LogLinesOfBestFitAndTheModeCheck) {
    const std::string range_limits =
        "Range Limits Descriptor found in EDID 18-byte Detailed Descriptors (currently ignored).";
    const std::string text =
        "Alphanumeric String Descriptor found in EDID 18-byte Detailed Descriptors (currently "
        "ignored).";
    struct Case {
        uint8_t name_tag, range_byte4;
        const char* bestfit_line;
        size_t range_lines;
        uint8_t name_byte4 = 0;
        size_t text_lines = 0;
    };
    for (const Case& c : {Case{0xFC, 0x00, "Finding bestfit on display QUIL DEFAULT", 1},
                          Case{0xFE, 0x01, "Finding bestfit on display ", 0, 0x00, 1},
                          Case{0xFE, 0x00, "Finding bestfit on display ", 1, 0x01, 0}}) {
        SCOPED_TRACE(std::string(c.bestfit_line) + " " + std::to_string(c.name_byte4));
        vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_DDC);
        EdidBuffer edid = defaultDisplayPort();  // range limits in descriptor 3, name in 4
        edid[QUIL_EDID_DESCRIPTOR_4 + 3] = c.name_tag;
        edid[QUIL_EDID_DESCRIPTOR_4 + 4] = c.name_byte4;
        edid[QUIL_EDID_DESCRIPTOR_3 + 4] = c.range_byte4;
        quil_dmt_mode out{};
        quil_edid_get_bestfit(edid.data(), {1024, 768, 60}, &out);
        EXPECT_FALSE(quil_edid_supports_mode(edid.data(), {333, 333, 33}));
        log.close();
        EXPECT_TRUE(log.contains(c.bestfit_line)) << log.allText();
        EXPECT_EQ(log.count(range_limits), c.range_lines);
        EXPECT_EQ(log.count(text), c.text_lines);
        // Descriptors 2 to 4 hold texts: the native is no detailed timing to evaluate.
        EXPECT_TRUE(log.texts("Evaluating detailed timing").empty()) << log.allText();
    }
}

// Display descriptors offer no mode: not even the 1024x768 that stands in for a bad native.
TEST(EdidRanking, BestFitTakesNoModeFromDisplayDescriptors) {
    EdidBuffer edid = defaultDisplayPort();  // serial, range limits and name in 2 to 4
    putDescriptor(edid, QUIL_EDID_DESCRIPTOR_1, qhd60());
    edid[35] = edid[36] = edid[37] = 0;
    quil_dmt_mode out{9, 9, 9};
    quil_edid_get_bestfit(edid.data(), {1100, 800, 0}, &out);
    EXPECT_TRUE(quil_dmt_mode_equal(out, {0, 0, 0})) << modeText(out);
}

// Each established bit lists its own mode, and nothing else.
TEST(EdidRanking, SupportsModeKnowsEveryEstablishedBit) {
    struct Bit {
        uint32_t byte, bit;
        quil_dmt_mode mode;
    };
    const Bit bits[] = {
        {35, 0, {800, 600, 60}},  {35, 1, {800, 600, 56}},  {35, 2, {640, 480, 75}},
        {35, 3, {640, 480, 72}},  {35, 4, {640, 480, 67}},  {35, 5, {640, 480, 60}},
        {35, 6, {720, 400, 88}},  {35, 7, {720, 400, 70}},  {36, 0, {1280, 1024, 75}},
        {36, 1, {1024, 768, 75}}, {36, 2, {1024, 768, 70}}, {36, 3, {1024, 768, 60}},
        {36, 4, {1024, 768, 87}}, {36, 5, {832, 624, 75}},  {36, 6, {800, 600, 75}},
        {36, 7, {800, 600, 72}},  {37, 7, {1152, 870, 75}},
    };
    EdidBuffer none = defaultDisplayPort();
    putDescriptor(none, QUIL_EDID_DESCRIPTOR_1, uhd60());
    none[35] = none[36] = none[37] = 0;
    clearStandard(none);
    for (const Bit& set : bits) {
        SCOPED_TRACE(testing::Message() << "byte " << set.byte << " bit " << set.bit);
        EdidBuffer edid = none;
        edid[set.byte] = static_cast<uint8_t>(1u << set.bit);
        for (const Bit& asked : bits) {
            EXPECT_EQ(quil_edid_supports_mode(edid.data(), asked.mode), &asked == &set)
                << modeText(asked.mode);
        }
    }
    // The manufacturer's bits 0 to 6 of byte 37 list nothing.
    EdidBuffer edid = none;
    edid[37] = 0x7F;
    EXPECT_FALSE(quil_edid_supports_mode(edid.data(), {1152, 870, 75}));
}

// Standard codes: heights rounded down, rates past 91 Hz, a second byte of 01, the eighth
// slot; empty slots and malformed 0xFA descriptors list nothing.
TEST(EdidRanking, SupportsModeDecodesEveryStandardCode) {
    struct Case {
        const char* name;
        uint32_t slot;
        uint8_t a, b;
        quil_dmt_mode mode;
        bool supported;
    };
    const Case cases[] = {
        {"5:4 of a width 5 does not divide", 0, 0x82, 0x80, {1288, 1030, 60}, true},
        {"16:9 of a width 16 does not divide", 0, 0x8C, 0xC0, {1368, 769, 60}, true},
        {"120 Hz", 0, 0x81, 0xBC, {1280, 1024, 120}, true},
        {"61 Hz, 16:10: a second byte of 01", 0, 0x81, 0x01, {1280, 800, 61}, true},
        {"the eighth slot", 7, 0x81, 0x80, {1280, 1024, 60}, true},
        {"an empty slot", 0, 0x01, 0x01, {256, 160, 61}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EdidBuffer edid = defaultDisplayPort();
        clearStandard(edid);
        setStandard(edid, c.slot, c.a, c.b);
        EXPECT_EQ(quil_edid_supports_mode(edid.data(), c.mode), c.supported);
    }
}

TEST(EdidRanking, SupportsModeReadsCodeDescriptorsOnlyWhereTheyBelong) {
    struct Case {
        const char* name;
        uint32_t offset;
        uint8_t byte2, byte4;
        bool supported;
    };
    const Case cases[] = {
        {"descriptor 3", QUIL_EDID_DESCRIPTOR_3, 0, 0, true},
        {"byte 2 set", QUIL_EDID_DESCRIPTOR_3, 1, 0, false},
        {"byte 4 set", QUIL_EDID_DESCRIPTOR_3, 0, 1, false},
        {"descriptor 1", QUIL_EDID_DESCRIPTOR_1, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EdidBuffer edid = defaultDisplayPort();
        clearStandard(edid);
        uint8_t* d = edid.data() + c.offset;
        std::memset(d, 0, 18);
        d[2] = c.byte2;
        d[3] = 0xFA;
        d[4] = c.byte4;
        for (uint32_t i = 5; i < 17; ++i) d[i] = 0x01;
        d[5] = 0xD1;  // 1920x1080 at 60
        d[6] = 0xC0;
        EXPECT_EQ(quil_edid_supports_mode(edid.data(), {1920, 1080, 60}), c.supported);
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
