#include "core/managers/edid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "core/managers/edid_test_support.h"
#include "testing/support/event_log_capture.h"
#include "testing/support/failing_random.h"

namespace {

using namespace edid_testing;
using vorna::testing::EventLogCapture;

TEST(DefaultEdids, SumToZeroPassTheChecksAndAreRecognised) {
    EdidBuffer soft{};
    quil_edid_get_default_soft_edid(soft.data());
    const EdidBuffer dvi = defaultDvi();
    const EdidBuffer dp = defaultDisplayPort();
    EXPECT_EQ(soft, dvi);
    EXPECT_EQ(dvi[127], 0x42);
    EXPECT_EQ(dp[127], 0x30);
    for (EdidBuffer edid : {dvi, dp}) {
        EXPECT_EQ(sum(edid.data()), 0u);
        EXPECT_EQ(quil_edid_check_checksum(edid.data(), 0), QUIL_OK);
        EXPECT_TRUE(quil_edid_is_valid(edid.data()));
        EXPECT_TRUE(quil_edid_is_default(edid.data()));
        quil_edid_set_serial_number(edid.data(), 0x12345678);
        EXPECT_TRUE(quil_edid_is_default(edid.data()));
        EXPECT_EQ(quil_edid_check_checksum(edid.data(), 0), QUIL_OK);
        char id[4];
        quil_edid_get_manufacturer_id(edid.data(), id);
        EXPECT_STREQ(id, "XXX");
        char code[5];
        quil_edid_get_product_code(edid.data(), code);
        EXPECT_STREQ(code, "5858");
        char name[14] = "untouched";
        quil_edid_get_monitor_name(edid.data(), name);
        EXPECT_STREQ(name, "QUIL DEFAULT");
    }
    // The first ten name characters mark a default EDID, whatever follows them.
    EdidBuffer renamed = dvi;
    renamed[123] = 'X';
    EXPECT_TRUE(quil_edid_is_default(renamed.data()));
    renamed[122] = 'X';
    EXPECT_FALSE(quil_edid_is_default(renamed.data()));
    renamed = dvi;
    renamed[113] = 'X';
    EXPECT_FALSE(quil_edid_is_default(renamed.data()));
    EXPECT_TRUE(quil_dmt_mode_equal(nativeMode(dvi), {3840, 2160, 30}));
    EXPECT_TRUE(quil_dmt_mode_equal(nativeMode(dp), {1024, 768, 60}));
}

TEST(DefaultEdids, DviDefaultLosesItsDualLinkTimingsInTheChain) {
    EventLogCapture log(QUIL_EVENT_CAT_DDC);
    EdidBuffer edid = defaultDvi();
    EXPECT_TRUE(quil_edid_native_needs_dual_link(edid.data()));
    quil_edid_remove_duallink(edid.data(), 0, 0);
    quil_dmt_timing native{};
    quil_edid_get_native_timing(edid.data(), &native);
    quil_dmt_timing entry72{};
    quil_dmt_lookup_dmt(72, &entry72);
    EXPECT_TRUE(quil_dmt_compare_timing(&native, &entry72, 0));
    EXPECT_EQ(native.pixel_clock, 154000000u);
    EXPECT_EQ(edid[QUIL_EDID_DESCRIPTOR_1 + 12], 0x6D);  // image size bytes kept
    uint8_t removed[18] = {};
    removed[4] = 0x10;
    EXPECT_EQ(std::memcmp(edid.data() + QUIL_EDID_DESCRIPTOR_2, removed, 18), 0);
    EXPECT_EQ(quil_edid_check_checksum(edid.data(), 0), QUIL_OK);
    EXPECT_FALSE(quil_edid_native_needs_dual_link(edid.data()));
    EXPECT_EQ(log.closeAndFind("(edid filter): Reduced native timing from 3840 x 2160 @ 30 Hz to "
                               "1920 x 1200 @ 60 Hz.")
                  .size(),
              1u);
}

// 3840x2160 at 60 Hz (594 MHz) native, established 1024x768 at 60, standard 1920x1080 at 60,
// 1600x1200 at 60, an unknown 1920x1080 at 61 and 1680x1050 at 85 (214.75 MHz), and
// 1680x1050 at 85 as descriptor 2.
EdidBuffer uhdMonitor() {
    EdidBuffer edid = defaultDvi();
    putDescriptor(edid, QUIL_EDID_DESCRIPTOR_1, uhd60());
    edid[QUIL_EDID_DESCRIPTOR_1 + 12] = 0x11;
    edid[QUIL_EDID_DESCRIPTOR_1 + 13] = 0x22;
    edid[QUIL_EDID_DESCRIPTOR_1 + 14] = 0x33;
    quil_dmt_timing fast{};
    quil_dmt_lookup_dmt(63, &fast);
    putDescriptor(edid, QUIL_EDID_DESCRIPTOR_2, fast);
    edid[35] = 0x00;
    edid[36] = 0x08;
    edid[37] = 0x00;
    clearStandard(edid);
    setStandard(edid, 0, 0xD1, 0xC0);
    setStandard(edid, 1, 0xA9, 0x40);
    setStandard(edid, 2, 0xD1, 0xC1);
    setStandard(edid, 3, 0xB3, 0x19);
    quil_edid_update_checksum(edid.data());
    return edid;
}

TEST(EdidChain, UhdNativeEndsAsTheLargestSingleLinkTiming) {
    EventLogCapture log(QUIL_EVENT_CAT_DDC);
    EdidBuffer edid = uhdMonitor();
    quil_edid_remove_duallink(edid.data(), 0, 0);
    quil_dmt_timing native{};
    quil_edid_get_native_timing(edid.data(), &native);
    quil_dmt_timing entry71{};
    quil_dmt_lookup_dmt(71, &entry71);
    EXPECT_TRUE(quil_dmt_compare_timing(&native, &entry71, 0));
    EXPECT_EQ(native.pixel_clock, 148500000u);
    EXPECT_EQ(edid[QUIL_EDID_DESCRIPTOR_1 + 12], 0x11);
    EXPECT_EQ(edid[QUIL_EDID_DESCRIPTOR_1 + 13], 0x22);
    EXPECT_EQ(edid[QUIL_EDID_DESCRIPTOR_1 + 14], 0x33);
    EXPECT_EQ(edid[QUIL_EDID_DESCRIPTOR_2 + 4], 0x10);
    EXPECT_EQ(edid[QUIL_EDID_DESCRIPTOR_2 + 0], 0x00);
    // 1080p and 1600x1200 stay; the unknown and the 214.75 MHz codes are emptied.
    const uint8_t expected[16] = {0xD1, 0xC0, 0xA9, 0x40, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(std::memcmp(edid.data() + 38, expected, 16), 0);
    EXPECT_EQ(quil_edid_check_checksum(edid.data(), 0), QUIL_OK);
    const auto lines = log.closeAndFind("Reduced native timing");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "(edid filter): Reduced native timing from 3840 x 2160 @ 60 Hz to 1920 x 1080 @ 60 "
              "Hz.");
}

TEST(EdidChain, Single1080pNativeSurvivesWhileFastTimingsGo) {
    EdidBuffer edid = uhdMonitor();
    quil_dmt_timing entry71{};
    quil_dmt_lookup_dmt(71, &entry71);
    putDescriptor(edid, QUIL_EDID_DESCRIPTOR_1, entry71);
    quil_edid_update_checksum(edid.data());
    uint8_t before[18];
    std::memcpy(before, edid.data() + QUIL_EDID_DESCRIPTOR_1, 18);
    quil_edid_remove_duallink(edid.data(), 0, 0);
    EXPECT_EQ(std::memcmp(before, edid.data() + QUIL_EDID_DESCRIPTOR_1, 18), 0);
    EXPECT_EQ(edid[QUIL_EDID_DESCRIPTOR_2 + 4], 0x10);
    EXPECT_EQ(edid[44], 0x01);  // 1680x1050 at 85 Hz
    EXPECT_EQ(edid[42], 0x01);  // unknown to the table
    EXPECT_EQ(quil_edid_check_checksum(edid.data(), 0), QUIL_OK);
}

TEST(EdidChain, DualLinkAllowedKeepsTimingsUpTo330MHz) {
    EdidBuffer edid = uhdMonitor();
    setStandard(edid, 4, 0xD1, 0x7C);  // 1920x1440 at 120 Hz, 380.5 MHz
    quil_edid_update_checksum(edid.data());
    quil_edid_remove_duallink(edid.data(), 0, 1);
    EXPECT_EQ(edid[44], 0xB3);  // 214.75 MHz stays
    // The code the table lacks (1920x1080 at 61 Hz) and the one above 330 MHz go.
    EXPECT_EQ(edid[42], 0x01);
    EXPECT_EQ(edid[43], 0x01);
    EXPECT_EQ(edid[46], 0x01);
    EXPECT_EQ(edid[47], 0x01);
    EXPECT_NE(edid[QUIL_EDID_DESCRIPTOR_2], 0x00);
    EXPECT_EQ(quil_edid_check_checksum(edid.data(), 0), QUIL_OK);
}

TEST(EdidFilter, HalvesTheRefreshOfA2560x1600Native) {
    EventLogCapture log(QUIL_EVENT_CAT_DDC);
    EdidBuffer edid = defaultDvi();
    quil_dmt_timing wqxga{};
    quil_dmt_lookup_dmt(81, &wqxga);
    putDescriptor(edid, QUIL_EDID_DESCRIPTOR_1, wqxga);
    edid[QUIL_EDID_DESCRIPTOR_1 + 12] = 0x11;  // the image size stays as it was
    edid[QUIL_EDID_DESCRIPTOR_1 + 13] = 0x22;
    edid[QUIL_EDID_DESCRIPTOR_1 + 14] = 0x33;
    quil_edid_update_checksum(edid.data());
    quil_edid_filter(edid.data());
    EXPECT_EQ(edid[QUIL_EDID_DESCRIPTOR_1] | edid[QUIL_EDID_DESCRIPTOR_1 + 1] << 8, 13431);
    EXPECT_EQ(edid[QUIL_EDID_DESCRIPTOR_1 + 12], 0x11);
    EXPECT_EQ(edid[QUIL_EDID_DESCRIPTOR_1 + 13], 0x22);
    EXPECT_EQ(edid[QUIL_EDID_DESCRIPTOR_1 + 14], 0x33);
    EXPECT_TRUE(quil_dmt_mode_equal(nativeMode(edid), {2560, 1600, 30}));
    EXPECT_EQ(quil_edid_check_checksum(edid.data(), 0), QUIL_OK);
    EXPECT_EQ(log.closeAndFind("(edid_filter): Reduced native pixel clock from 268500000 to "
                               "134310000")
                  .size(),
              1u);
    // Through the chain with the halve-refresh flag the same happens.
    EdidBuffer chained = defaultDvi();
    putDescriptor(chained, QUIL_EDID_DESCRIPTOR_1, wqxga);
    quil_edid_update_checksum(chained.data());
    quil_edid_remove_duallink(chained.data(), 1, 0);
    EXPECT_TRUE(quil_dmt_mode_equal(nativeMode(chained), {2560, 1600, 30}));
}

TEST(EdidFilter, ColourDepthInputAndEncodingsAreForced) {
    struct Case {
        uint8_t version, revision, input, feature;
        uint8_t input_after, feature_after;
        const char* line;
    };
    const Case cases[] = {
        {1, 3, 0xB5, 0x1E, 0xB5, 0x1E, nullptr},  // EDID 1.3 left alone
        {1, 4, 0xB5, 0x1E, 0xA5, 0x06,
         "Display supports 10 bits of colour. Forced 8 bits of colour."},
        {1, 4, 0xD0, 0x18, 0xA0, 0x00,
         "Display supports 14 bits of colour. Forced 8 bits of colour."},
        {1, 4, 0xC5, 0x18, 0xA5, 0x00,
         "Display supports 12 bits of colour. Forced 8 bits of colour."},
        {1, 4, 0xE5, 0x18, 0xA5, 0x00,
         "Display supports 16 bits of colour. Forced 8 bits of colour."},
        {2, 4, 0xB5, 0x1E, 0xB5, 0x06, nullptr},  // not version 1: the depth stays
        {1, 5, 0xB5, 0x1E, 0xB5, 0x06, nullptr},  // nor 1.5
        {1, 4, 0x90, 0x18, 0xA0, 0x00,
         "Display supports 6 bits of colour. Forced 8 bits of colour."},
        {1, 4, 0xF0, 0x18, 0xA0, 0x00,
         "Display supports 6 bits of colour. Forced 8 bits of colour."},
        {1, 4, 0xA6, 0x1E, 0xA6, 0x06, "Monitor suppports 8 bits of colour. Leaving alone."},
        {1, 4, 0x0F, 0x1E, 0x80, 0x06, "Forced digital display."},  // analog, then RGB only
        {1, 3, 0x0F, 0x1E, 0x80, 0x1E, "Forced digital display."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.revision) << " " << int(c.input));
        EventLogCapture log(QUIL_EVENT_CAT_DDC);
        EdidBuffer edid = defaultDisplayPort();
        edid[18] = c.version;
        edid[19] = c.revision;
        edid[20] = c.input;
        edid[24] = c.feature;
        quil_edid_remove_duallink(edid.data(), 0, 0);
        EXPECT_EQ(edid[20], c.input_after);
        EXPECT_EQ(edid[24], c.feature_after);
        EXPECT_EQ(quil_edid_check_checksum(edid.data(), 0), QUIL_OK);
        if (c.line != nullptr) {
            EXPECT_EQ(log.closeAndFind(c.line).size(), 1u);
        }
    }
}

TEST(EdidFilter, OnlyASingleCeaExtensionIsStripped) {
    struct Case {
        uint8_t count, tag;
        bool stripped;
    };
    for (const Case& c : {Case{1, 2, true}, Case{2, 2, false}, Case{1, 3, false}}) {
        EdidBuffer edid = defaultDisplayPort();
        edid[126] = c.count;
        for (uint32_t i = 128; i < 256; ++i) edid[i] = 0x5A;
        edid[128] = c.tag;
        quil_edid_update_checksum(edid.data());
        EventLogCapture log(QUIL_EVENT_CAT_DDC);
        quil_edid_remove_duallink(edid.data(), 0, 0);
        EXPECT_EQ(log.closeAndFind("Stripped CEA extension block.").size(), c.stripped ? 1u : 0u);
        EXPECT_EQ(edid[126], c.stripped ? 0 : c.count);
        EXPECT_EQ(edid[128], c.stripped ? 0 : c.tag);
        EXPECT_EQ(edid[254], c.stripped ? 0x00 : 0x5A);
        EXPECT_EQ(edid[255], 0x5A);  // the extension's checksum byte is never touched
        EXPECT_EQ(quil_edid_check_checksum(edid.data(), 0), QUIL_OK);
    }
}

TEST(EdidQueries, BestFitHonoursTheRequestedRefresh) {
    EdidBuffer edid = defaultDisplayPort();
    putDescriptor(edid, QUIL_EDID_DESCRIPTOR_1, qhd60());
    setStandard(edid, 1, 0xD1, 0xC0);
    quil_edid_update_checksum(edid.data());
    struct Case {
        quil_dmt_mode requested, expected;
    };
    const Case cases[] = {
        {{1920, 1080, 0}, {1920, 1080, 60}},  {{1920, 1080, 75}, {0, 0, 0}},
        {{2560, 1440, 0}, {2560, 1440, 60}},  {{1300, 1100, 60}, {1280, 1024, 60}},
        {{1024, 768, 60}, {1024, 768, 60}},   {{600, 400, 0}, {0, 0, 0}},
        {{3000, 2000, 60}, {2560, 1440, 60}},
    };
    for (const Case& c : cases) {
        quil_dmt_mode out{9, 9, 9};
        quil_edid_get_bestfit(edid.data(), c.requested, &out);
        EXPECT_TRUE(quil_dmt_mode_equal(out, c.expected))
            << modeText(c.requested) << " gave " << modeText(out);
    }
    EdidBuffer with75 = edid;
    setStandard(with75, 2, 0x81, 0x8F);  // 1280x1024 at 75 Hz
    quil_dmt_mode out{};
    quil_edid_get_bestfit(with75.data(), {1920, 1080, 75}, &out);
    EXPECT_TRUE(quil_dmt_mode_equal(out, {1280, 1024, 75}));
}

// The monitor's own detailed timings (descriptors 2 to 4) are candidates too, under the same
// refresh rule; an empty or non-timing descriptor offers nothing.
TEST(EdidQueries, BestFitTakesTheDetailedTimingsOfDescriptorsTwoToFour) {
    quil_dmt_timing wide{};
    quil_dmt_lookup_dmt(53, &wide);  // 1600x900 at 60 Hz
    quil_dmt_timing fast{};
    quil_dmt_lookup_dmt(52, &fast);  // 1440x900 at 120 Hz
    for (const uint32_t offset :
         {QUIL_EDID_DESCRIPTOR_2, QUIL_EDID_DESCRIPTOR_3, QUIL_EDID_DESCRIPTOR_4}) {
        SCOPED_TRACE(offset);
        EdidBuffer edid = defaultDisplayPort();
        putDescriptor(edid, QUIL_EDID_DESCRIPTOR_1, qhd60());
        clearStandard(edid);
        putDescriptor(edid, offset, wide);
        const uint32_t other =
            offset == QUIL_EDID_DESCRIPTOR_4 ? QUIL_EDID_DESCRIPTOR_2 : QUIL_EDID_DESCRIPTOR_4;
        putDescriptor(edid, other, fast);
        quil_edid_update_checksum(edid.data());
        struct Case {
            quil_dmt_mode requested, expected;
        };
        const Case cases[] = {
            {{1700, 950, 0}, {1600, 900, 60}},
            {{1700, 950, 60}, {1600, 900, 60}},
            {{1700, 950, 120}, {1440, 900, 120}},
            {{1600, 900, 0}, {1600, 900, 60}},
        };
        for (const Case& c : cases) {
            quil_dmt_mode out{9, 9, 9};
            quil_edid_get_bestfit(edid.data(), c.requested, &out);
            EXPECT_TRUE(quil_dmt_mode_equal(out, c.expected))
                << modeText(c.requested) << " gave " << modeText(out);
        }
    }
}

TEST(EdidQueries, SupportsModeLooksAtEveryKindOfTiming) {
    EdidBuffer edid = defaultDvi();
    edid[QUIL_EDID_DESCRIPTOR_3 + 3] = 0xFA;  // the range limits become six standard codes
    edid[QUIL_EDID_DESCRIPTOR_3 + 4] = 0x00;
    edid[QUIL_EDID_DESCRIPTOR_3 + 5] = 0x81;  // 1280x1024 at 75 Hz
    edid[QUIL_EDID_DESCRIPTOR_3 + 6] = 0x8F;
    quil_edid_update_checksum(edid.data());
    struct Case {
        quil_dmt_mode mode;
        bool supported;
    };
    // The last case is the native's size at another refresh, which nothing lists.
    const Case cases[] = {
        {{3840, 2160, 30}, true},  {{2560, 1600, 60}, true}, {{1024, 768, 60}, true},
        {{1920, 1080, 60}, true},  {{1280, 1024, 75}, true}, {{1024, 768, 70}, false},
        {{1920, 1080, 50}, false}, {{1366, 768, 60}, false}, {{3840, 2160, 60}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quil_edid_supports_mode(edid.data(), c.mode), c.supported) << modeText(c.mode);
    }
}

TEST(EdidQueries, DualLinkQuestions) {
    EdidBuffer dvi = defaultDvi();
    EXPECT_TRUE(quil_edid_native_needs_dual_link(dvi.data()));
    EXPECT_FALSE(quil_edid_is_dual_link_only(dvi.data()));  // established bits are set
    EdidBuffer dp = defaultDisplayPort();
    EXPECT_FALSE(quil_edid_native_needs_dual_link(dp.data()));

    EdidBuffer only = defaultDvi();
    only[35] = only[36] = only[37] = 0;
    clearStandard(only);
    setStandard(only, 0, 0xD1, 0x19);  // 1920x1200 at 85 Hz, 281.25 MHz
    for (uint32_t offset : {QUIL_EDID_DESCRIPTOR_2}) std::memset(only.data() + offset, 0, 18);
    EXPECT_TRUE(quil_edid_is_dual_link_only(only.data()));
    setStandard(only, 1, 0x81, 0x80);  // 1280x1024 at 60 Hz fits one link
    EXPECT_FALSE(quil_edid_is_dual_link_only(only.data()));
}

TEST(EdidQueries, HighestTimingsWithinAClock) {
    const EdidBuffer dvi = defaultDvi();
    quil_dmt_timing t{};
    quil_edid_get_highest_established_timing(dvi.data(), QUIL_DMT_SINGLE_LINK_MAX_CLOCK, &t);
    EXPECT_EQ(t.h_active, 1024);
    quil_edid_get_highest_standard_timing(dvi.data(), QUIL_DMT_SINGLE_LINK_MAX_CLOCK, &t);
    EXPECT_EQ(t.h_active, 1920);
    EXPECT_EQ(t.v_active, 1200);
    EXPECT_EQ(t.pixel_clock, 154000000u);  // entry 72: reduced blanking comes first
    quil_edid_get_highest_detailed_timing(dvi.data(), QUIL_DMT_DUAL_LINK_MAX_CLOCK, &t);
    EXPECT_EQ(t.h_active, 2560);
    quil_edid_get_highest_detailed_timing(dvi.data(), QUIL_DMT_SINGLE_LINK_MAX_CLOCK, &t);
    EXPECT_EQ(t.pixel_clock, 0u);
    quil_edid_get_highest_standard_timing(dvi.data(), 100000000, &t);
    EXPECT_EQ(t.h_active, 1280);  // 1280x800 reduced blanking at 71 MHz
    EXPECT_EQ(t.v_active, 800);
    quil_edid_get_max_timing(dvi.data(), QUIL_DMT_DUAL_LINK_MAX_CLOCK, &t);
    EXPECT_EQ(t.h_active, 3840);
}

TEST(EdidQueries, ABadNativeDescriptorIsReplacedBy1024x768AndDumped) {
    EventLogCapture log(QUIL_EVENT_CAT_DDC);
    EdidBuffer edid = defaultDvi();
    edid[QUIL_EDID_DESCRIPTOR_1] = 0;
    edid[QUIL_EDID_DESCRIPTOR_1 + 1] = 0;
    quil_dmt_timing t{};
    EXPECT_NE(quil_edid_get_dmt_from_desc(edid.data() + QUIL_EDID_DESCRIPTOR_1, &t), QUIL_OK);
    EXPECT_EQ(t.pixel_clock, 65000000u);
    EXPECT_TRUE(quil_dmt_mode_equal(nativeMode(edid), {1024, 768, 60}));
    log.close();
    EXPECT_EQ(log.count("(get_dmt_from_desc): Bad descriptor received (suspect corrupted EDID). "
                        "Forcing 1024x768."),
              2u);
    EXPECT_TRUE(log.contains("0x00 0xFF 0xFF 0xFF 0xFF 0xFF 0xFF 0x00 0x63 0x18"));
    EXPECT_TRUE(log.contains("0x00 0xFC 0x00 0x51 0x55 0x49 0x4C 0x20 0x44 0x45"));  // 110 to 119
    EXPECT_TRUE(log.contains("0x46 0x41 0x55 0x4C 0x54 0x0A 0x00 0x42"));  // bytes 120 to 127
}

TEST(EdidChecksum, MismatchesAreReportedWithTheExpectedValue) {
    EventLogCapture log(QUIL_EVENT_CAT_DDC);
    EdidBuffer edid = defaultDvi();
    edid[127] = 0x41;
    EXPECT_EQ(quil_edid_check_checksum(edid.data(), 0), QUIL_ERR_EDID_CHECKSUM);
    EXPECT_EQ(quil_edid_check_checksum(edid.data(), 1), QUIL_ERR_EDID_CHECKSUM);
    EdidBuffer extension{};
    extension[0] = 2;
    extension[127] = 0xFE;  // 2 + 0xFE = 0 mod 256
    EXPECT_EQ(quil_edid_check_checksum(extension.data(), 1), QUIL_OK);
    EXPECT_EQ(quil_edid_check_checksum(extension.data(), 0), QUIL_ERR_EDID_CHECKSUM);
    log.close();
    const auto line =
        log.find("EDID checksum is incorrect, calculated checksum 0x42 != read checksum 0x41");
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->code, QUIL_ERR_FAILURE);
    EXPECT_EQ(line->level, QUIL_EVENT_LEVEL_DEBUG);
    EXPECT_TRUE(log.contains(
        "EDID extension checksum is incorrect, calculated checksum 0x42 != read checksum 0x41"));
}

TEST(EdidChecksum, TheExtensionCountIsSummedAndAnswersHasExtension) {
    EdidBuffer edid = defaultDvi();  // checksum 0x42 with no extension
    EXPECT_FALSE(quil_edid_has_extension(edid.data()));
    edid[126] = 2;
    EXPECT_TRUE(quil_edid_has_extension(edid.data()));
    edid[126] = 1;
    EXPECT_TRUE(quil_edid_has_extension(edid.data()));
    EXPECT_EQ(quil_edid_check_checksum(edid.data(), 0), QUIL_ERR_EDID_CHECKSUM);
    edid[127] = 0x41;  // 0x42 - 1
    EXPECT_EQ(quil_edid_check_checksum(edid.data(), 0), QUIL_OK);
    edid[127] = 0;
    quil_edid_update_checksum(edid.data());
    EXPECT_EQ(edid[127], 0x41);
}

TEST(EdidTexts, SerialsAndDates) {
    EdidBuffer edid = defaultDvi();
    char text[15];
    quil_edid_set_serial_number(edid.data(), 0x00030201u);  // bytes 12 to 14 all count
    quil_edid_get_serial_string(edid.data(), text);
    EXPECT_STREQ(text, "197121");
    quil_edid_set_serial_number(edid.data(), 2147483648u);
    quil_edid_get_serial_string(edid.data(), text);
    EXPECT_STREQ(text, "-2147483648");
    EdidBuffer dp = defaultDisplayPort();
    quil_edid_get_serial_string(dp.data(), text);
    EXPECT_STREQ(text, "000000000000");
    // A detailed timing whose blank has 0xFF as its low byte holds no serial text.
    putDescriptor(edid, QUIL_EDID_DESCRIPTOR_3,
                  timing(90000000, 1024, 800, 1024 + 255, 24, 136, 838, 3, 6, false, false));
    ASSERT_EQ(edid[QUIL_EDID_DESCRIPTOR_3 + 3], 0xFF);
    quil_edid_get_serial_string(edid.data(), text);
    EXPECT_STREQ(text, "-2147483648");
    // Nor one whose clock has a zero low byte (66.56 MHz): only byte 0 is zero.
    putDescriptor(edid, QUIL_EDID_DESCRIPTOR_3,
                  timing(66560000, 1024, 800, 1024 + 255, 24, 136, 838, 3, 6, false, false));
    ASSERT_EQ(edid[QUIL_EDID_DESCRIPTOR_3], 0x00);
    ASSERT_EQ(edid[QUIL_EDID_DESCRIPTOR_3 + 3], 0xFF);
    quil_edid_get_serial_string(edid.data(), text);
    EXPECT_STREQ(text, "-2147483648");
    edid[16] = 255;
    edid[17] = 22;
    quil_edid_get_manufacture_date(edid.data(), text);
    EXPECT_STREQ(text, "2012");
    edid[16] = 12;
    quil_edid_get_manufacture_date(edid.data(), text);
    EXPECT_STREQ(text, "12-2012");
    edid[16] = 5;
    quil_edid_get_manufacture_date(edid.data(), text);
    EXPECT_STREQ(text, "5-2012");
    edid[8] = 0x10;  // "DEL"
    edid[9] = 0xAC;
    edid[10] = 0x05;
    edid[11] = 0xA0;
    char id[4];
    quil_edid_get_manufacturer_id(edid.data(), id);
    EXPECT_STREQ(id, "DEL");
    char code[5];
    quil_edid_get_product_code(edid.data(), code);
    EXPECT_STREQ(code, "A005");
    edid[11] = 0x01;
    quil_edid_get_product_code(edid.data(), code);
    EXPECT_STREQ(code, "105");
}

// A name of all 13 characters has no line feed: the output is ended after it all the same.
TEST(EdidTexts, AThirteenCharacterNameIsEnded) {
    EdidBuffer edid = defaultDvi();
    std::memcpy(edid.data() + QUIL_EDID_DESCRIPTOR_4 + 5, "ABCDEFGHIJKLM", 13);
    char name[32];
    std::memset(name, 'x', sizeof name - 1);
    name[sizeof name - 1] = '\0';
    quil_edid_get_monitor_name(edid.data(), name);
    EXPECT_STREQ(name, "ABCDEFGHIJKLM");
}

// Without a name descriptor the caller's text stays as it was.
TEST(EdidTexts, NoNameDescriptorLeavesTheOutputAlone) {
    EdidBuffer edid = defaultDvi();
    edid[QUIL_EDID_DESCRIPTOR_4 + 3] = 0xFE;
    char name[QUIL_EDID_TEXT_SIZE + 1] = "before";
    quil_edid_get_monitor_name(edid.data(), name);
    EXPECT_STREQ(name, "before");
}

// Of two name or two serial descriptors the later one gives the text.
TEST(EdidTexts, TheLastNameAndSerialDescriptorsWin) {
    EdidBuffer names = defaultDisplayPort();  // name "QUIL DEFAULT" in descriptor 4
    uint8_t* third = names.data() + QUIL_EDID_DESCRIPTOR_3;
    std::memcpy(third, "\0\0\0\xFC\0FIRST\n       ", 18);
    char name[QUIL_EDID_TEXT_SIZE + 1] = {};
    quil_edid_get_monitor_name(names.data(), name);
    EXPECT_STREQ(name, "QUIL DEFAULT");

    EdidBuffer serials = defaultDisplayPort();  // serial "000000000000" in descriptor 2
    std::memcpy(serials.data() + QUIL_EDID_DESCRIPTOR_3, "\0\0\0\xFF\0SECOND\n      ", 18);
    char serial[15];
    quil_edid_get_serial_string(serials.data(), serial);
    EXPECT_STREQ(serial, "SECOND");
}

TEST(EdidSerial, BumpChangesTheTextOrTheLowSerialByte) {
    EdidBuffer dp = defaultDisplayPort();
    quil_edid_bump_serial(dp.data());
    char text[15];
    quil_edid_get_serial_string(dp.data(), text);
    EXPECT_STREQ(text, "000000000001");
    EXPECT_EQ(quil_edid_check_checksum(dp.data(), 0), QUIL_OK);

    EdidBuffer dvi = defaultDvi();
    quil_edid_bump_serial(dvi.data());
    EXPECT_EQ(dvi[12], 1);
    EXPECT_EQ(quil_edid_check_checksum(dvi.data(), 0), QUIL_OK);
    dvi[12] = 255;
    dvi[13] = 7;
    quil_edid_bump_serial(dvi.data());
    EXPECT_EQ(dvi[12], 0);
    EXPECT_EQ(dvi[13], 7);  // no carry

    // A detailed timing whose blank has 0xFF as its low byte is no serial text.
    putDescriptor(dvi, QUIL_EDID_DESCRIPTOR_3,
                  timing(90000000, 1024, 800, 1024 + 255, 24, 136, 838, 3, 6, false, false));
    ASSERT_EQ(dvi[QUIL_EDID_DESCRIPTOR_3 + 3], 0xFF);
    const EdidBuffer timing_kept = dvi;
    quil_edid_bump_serial(dvi.data());
    EXPECT_EQ(std::memcmp(dvi.data() + QUIL_EDID_DESCRIPTOR_3,
                          timing_kept.data() + QUIL_EDID_DESCRIPTOR_3, 18),
              0);
    EXPECT_EQ(dvi[12], 1);
    // Nor is one whose clock has a zero low byte (66.56 MHz).
    putDescriptor(dvi, QUIL_EDID_DESCRIPTOR_3,
                  timing(66560000, 1024, 800, 1024 + 255, 24, 136, 838, 3, 6, false, false));
    ASSERT_EQ(dvi[QUIL_EDID_DESCRIPTOR_3], 0x00);
    ASSERT_EQ(dvi[QUIL_EDID_DESCRIPTOR_3 + 3], 0xFF);
    const EdidBuffer zero_low_kept = dvi;
    quil_edid_bump_serial(dvi.data());
    EXPECT_EQ(std::memcmp(dvi.data() + QUIL_EDID_DESCRIPTOR_3,
                          zero_low_kept.data() + QUIL_EDID_DESCRIPTOR_3, 18),
              0);
    EXPECT_EQ(dvi[12], 2);

    struct Case {
        const char* text;  // 13 bytes of descriptor text
        const char* after;
        bool serial_byte_bumped;
    };
    const Case cases[] = {
        {"ABz\n         ", "ABa", false},
        {"ABZ\n         ", "ABA", false},
        {"AB9\n         ", "AB0", false},
        {"AB \n         ", "AB0", false},
        {"ABCDEFGHIJKLM", "ABCDEFGHIJKMM", false},  // no line feed: the 12th character moves
        {"\n            ", "", true},
    };
    for (const Case& c : cases) {
        EdidBuffer edid = defaultDisplayPort();
        std::memcpy(edid.data() + QUIL_EDID_DESCRIPTOR_2 + 5, c.text, 13);
        edid[12] = 0;
        quil_edid_bump_serial(edid.data());
        char name[14] = {};
        std::memcpy(name, edid.data() + QUIL_EDID_DESCRIPTOR_2 + 5, 13);
        if (char* end = std::strchr(name, '\n')) *end = '\0';
        EXPECT_STREQ(name, c.after) << c.text;
        EXPECT_EQ(edid[12], c.serial_byte_bumped ? 1 : 0) << c.text;
    }
}

TEST(EdidSerial, TheLastSerialTextDecidesWhetherTheSerialByteMoves) {
    struct Case {
        const char* second;  // descriptor 2
        const char* third;   // descriptor 3
        bool serial_byte_bumped;
    };
    for (const Case& c : {Case{"AB1\n         ", "\n            ", true},
                          Case{"\n            ", "AB1\n         ", false}}) {
        EdidBuffer edid = defaultDisplayPort();
        std::memcpy(edid.data() + QUIL_EDID_DESCRIPTOR_3, edid.data() + QUIL_EDID_DESCRIPTOR_2, 5);
        std::memcpy(edid.data() + QUIL_EDID_DESCRIPTOR_2 + 5, c.second, 13);
        std::memcpy(edid.data() + QUIL_EDID_DESCRIPTOR_3 + 5, c.third, 13);
        edid[12] = 0;
        quil_edid_bump_serial(edid.data());
        const uint32_t text_at =
            c.serial_byte_bumped ? QUIL_EDID_DESCRIPTOR_2 : QUIL_EDID_DESCRIPTOR_3;
        EXPECT_EQ(edid[text_at + 7], '2') << c.second;
        EXPECT_EQ(edid[12], c.serial_byte_bumped ? 1 : 0) << c.second;
    }
}

TEST(EdidSerial, UniqueSerialUsesTwoRandomBytes) {
    EdidBuffer edid = defaultDvi();
    edid[14] = edid[15] = 0xEE;
    // Each of the two bytes is random: both leave zero within a few draws.
    bool low_changed = false;
    bool high_changed = false;
    for (int i = 0; i < 16 && !(low_changed && high_changed); ++i) {
        quil_edid_set_unique_serial_number(edid.data());
        low_changed = low_changed || edid[12] != 0;
        high_changed = high_changed || edid[13] != 0;
    }
    EXPECT_TRUE(low_changed);
    EXPECT_TRUE(high_changed);
    EXPECT_EQ(edid[14], 0);
    EXPECT_EQ(edid[15], 0);
    EXPECT_EQ(quil_edid_check_checksum(edid.data(), 0), QUIL_OK);
}

// A serial the generator could not give is an invariant break: two bytes left as they were
// would make the monitor's serial the same as another's.
TEST(EdidSerial, AFailingGeneratorStopsTheProcess) {
    EXPECT_DEATH(
        {
            const vorna::testing::FailingRandom failing(
                vorna::testing::FailingRandom::Failure::draws);
            EdidBuffer edid = defaultDvi();
            quil_edid_set_unique_serial_number(edid.data());
        },
        "");
}

TEST(EdidDescriptors, EveryTableTimingSurvivesEncodingAndDecoding) {
    for (int32_t i = 0; i < static_cast<int32_t>(QUIL_DMT_TABLE_SIZE); ++i) {
        // 14 is interlaced (its stored blank is per field), 86 and 87 are 4096 pixels wide
        // (a descriptor holds 12 bits), 94 stores a sync start its porch does not give.
        if (i == 14 || i == 86 || i == 87 || i == 94) continue;
        SCOPED_TRACE(i);
        quil_dmt_timing entry{};
        quil_dmt_lookup_dmt(i, &entry);
        uint8_t descriptor[18];
        quil_edid_create_edid_timing_desc_from_key(i, descriptor);
        EXPECT_EQ(descriptor[17],
                  0x18 + (entry.v_sync_positive ? 4 : 0) + (entry.h_sync_positive ? 2 : 0));
        quil_dmt_timing decoded{};
        ASSERT_EQ(quil_edid_get_dmt_from_desc(descriptor, &decoded), QUIL_OK);
        decoded.v_freq = entry.v_freq;  // entry 4 stores 72 for 72.8 Hz
        EXPECT_TRUE(quil_dmt_compare_timing(&decoded, &entry, 0));
        EXPECT_EQ(decoded.pixel_clock, entry.pixel_clock / 10000 * 10000);
    }
}

// The layout of these bytes is read back by edid-decode in the EdidDecode test: front porch
// 300 and sync 260 use bits 9-8 of byte 11, vertical front porch 40 and sync 33 bits 5-4.
TEST(EdidDescriptors, WidePorchesSyncsAndBordersKeepTheirHighBits) {
    const uint8_t bytes[18] = {0x28, 0x23, 0x00, 0xBC, 0x42, 0x00, 0x64, 0x30, 0x2C,
                               0x04, 0x81, 0x5A, 0x08, 0x40, 0x21, 0x04, 0x02, 0x18};
    uint8_t encoded[18];
    const quil_dmt_timing wide = widePorchTiming();
    quil_edid_create_edid_timing_desc_from_dmt(&wide, encoded);
    EXPECT_EQ(std::memcmp(encoded, bytes, 18), 0);
    quil_dmt_timing t{};
    ASSERT_EQ(quil_edid_get_dmt_from_desc(bytes, &t), QUIL_OK);
    EXPECT_EQ(t.pixel_clock, 90000000u);
    EXPECT_EQ(t.h_blank, 700);
    EXPECT_EQ(t.h_front_porch, 300);
    EXPECT_EQ(t.h_sync_width, 260);
    EXPECT_EQ(t.h_border_left, 4);
    EXPECT_EQ(t.h_total, 1024 + 700 + 8);
    EXPECT_EQ(t.v_blank, 100);
    EXPECT_EQ(t.v_front_porch, 40);
    EXPECT_EQ(t.v_sync_width, 33);
    EXPECT_EQ(t.v_border_bottom, 2);
    EXPECT_EQ(t.v_total, 768 + 100 + 4);
}

TEST(EdidDescriptors, SetNativeResolution) {
    struct Case {
        quil_dmt_mode requested;
        quil_dmt_mode written;
        uint32_t clock;
        bool changed;
    };
    const Case cases[] = {
        {{1920, 1080, 60}, {1920, 1080, 60}, 148500000, false},
        {{1920, 1080, 0}, {1920, 1080, 60}, 138500000, true},
        {{1700, 900, 0}, {1696, 900, 60}, 103000000, true},
        {{1280, 1024, 75}, {1280, 1024, 75}, 135000000, true},
        // Table entry 93: 12-bit widths past 2047 and a vertical front porch of 48 lines.
        {{3840, 2160, 60}, {3840, 2160, 60}, 522610000, true},
        // Table entry 83: a horizontal sync of 280 pixels, past 8 bits.
        {{2560, 1600, 75}, {2560, 1600, 75}, 443250000, true},
        // The native's height alone is no match (CVT, as edid-decode --cvt gives).
        {{1280, 1080, 60}, {1280, 1080, 60}, 95750000, true},
        // No timing, or one too wide or too fast for a descriptor: the native stays.
        {{0, 0, 0}, {1920, 1080, 60}, 148500000, false},
        {{65535, 65535, 60}, {1920, 1080, 60}, 148500000, false},
        {{4096, 2160, 60}, {1920, 1080, 60}, 148500000, false},
        {{4000, 4000, 60}, {1920, 1080, 60}, 148500000, false},
        // 12 bits hold 4095 lines (299 MHz by CVT, as edid-decode --cvt gives), not 4096.
        {{1024, 4095, 60}, {1024, 4095, 60}, 299000000, true},
        {{1024, 4096, 60}, {1920, 1080, 60}, 148500000, false},
        // Sizes past 16 bits are not cut down to another mode (1024x768).
        {{65536 + 1024, 768, 60}, {1920, 1080, 60}, 148500000, false},
        {{1024, 65536 + 768, 60}, {1920, 1080, 60}, 148500000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(modeText(c.requested));
        EdidBuffer edid = defaultDvi();
        quil_edid_set_native_timing_from_key(edid.data(), 71);
        const EdidBuffer before = edid;
        quil_dmt_mode mode = c.requested;
        quil_edid_set_native_resolution(edid.data(), &mode);
        EXPECT_EQ(edid != before, c.changed);
        quil_dmt_timing native{};
        quil_edid_get_native_timing(edid.data(), &native);
        EXPECT_EQ(native.pixel_clock, c.clock);
        EXPECT_TRUE(quil_dmt_mode_equal(nativeMode(edid), c.written)) << modeText(nativeMode(edid));
        EXPECT_EQ(mode.refresh, c.written.refresh);
        EXPECT_EQ(edid[QUIL_EDID_DESCRIPTOR_1 + 12], 0x08);
        EXPECT_EQ(quil_edid_check_checksum(edid.data(), 0), QUIL_OK);
    }
}

TEST(EdidDescriptors, SetNativeResolutionKeepsANativeOfTheSameSizeWhen60HzIsAsked) {
    EdidBuffer edid = defaultDvi();  // 3840x2160 at 30 Hz
    const EdidBuffer before = edid;
    quil_dmt_mode mode{3840, 2160, 60};
    quil_edid_set_native_resolution(edid.data(), &mode);
    EXPECT_EQ(edid, before) << modeText(nativeMode(edid));
    mode = {3840, 2160, 30};
    quil_edid_set_native_resolution(edid.data(), &mode);
    EXPECT_EQ(edid, before);
    // Another rate of that size is a new native.
    mode = {3840, 2160, 24};
    quil_edid_set_native_resolution(edid.data(), &mode);
    EXPECT_NE(edid, before);
    EXPECT_TRUE(quil_dmt_mode_equal(nativeMode(edid), {3840, 2160, 24}))
        << modeText(nativeMode(edid));
    EXPECT_EQ(quil_edid_check_checksum(edid.data(), 0), QUIL_OK);
}

TEST(EdidDescriptors, SetNativeResolutionKeepsTheNativeForARefreshPastEightBits) {
    EdidBuffer edid = defaultDvi();
    quil_edid_set_native_timing_from_key(edid.data(), 71);
    const EdidBuffer before = edid;
    quil_dmt_mode mode{1280, 1024, 256 + 60};  // not 1280x1024 at 60 Hz
    quil_edid_set_native_resolution(edid.data(), &mode);
    EXPECT_EQ(edid, before) << modeText(nativeMode(edid));
    EXPECT_EQ(mode.refresh, 256u + 60u);
}

// 255 Hz is the highest refresh the generator takes (edid-decode --cvt: 110.75 MHz, 254.48 Hz).
TEST(EdidDescriptors, SetNativeResolutionTakesA255HzMode) {
    EdidBuffer edid = defaultDvi();
    quil_dmt_mode mode{640, 480, 255};
    quil_edid_set_native_resolution(edid.data(), &mode);
    quil_dmt_timing native{};
    quil_edid_get_native_timing(edid.data(), &native);
    EXPECT_EQ(native.pixel_clock, 110750000u);
    EXPECT_TRUE(quil_dmt_mode_equal(nativeMode(edid), {640, 480, 254}))
        << modeText(nativeMode(edid));
    EXPECT_EQ(quil_edid_check_checksum(edid.data(), 0), QUIL_OK);
}

// Every field at the largest value its bits hold reads back whole, frequencies included.
TEST(EdidDescriptors, EveryFieldKeepsItsTopBits) {
    const quil_dmt_timing widest =
        timing(655350000, 4095, 4095, 4095 + 4095, 1023, 1023, 4095 + 4095, 63, 63, true, false);
    uint8_t descriptor[18];
    quil_edid_create_edid_timing_desc_from_dmt(&widest, descriptor);
    quil_dmt_timing decoded{};
    ASSERT_EQ(quil_edid_get_dmt_from_desc(descriptor, &decoded), QUIL_OK);
    EXPECT_TRUE(quil_dmt_compare_timing(&decoded, &widest, 1));
    EXPECT_EQ(decoded.pixel_clock, widest.pixel_clock);
    EXPECT_EQ(decoded.h_freq, widest.h_freq);
    EXPECT_EQ(decoded.h_blank, 4095);
    EXPECT_EQ(decoded.v_blank, 4095);
    EXPECT_EQ(decoded.h_front_porch, 1023);
    EXPECT_EQ(decoded.h_sync_width, 1023);
    EXPECT_EQ(decoded.v_front_porch, 63);
    EXPECT_EQ(decoded.v_sync_width, 63);
}

// A clock whose low byte is zero (153.60 MHz is 0x3C00 in 10 kHz) is a clock all the same.
TEST(EdidDescriptors, AClockWithAZeroLowByteIsNoBadDescriptor) {
    quil_dmt_timing t{};
    quil_dmt_lookup_dmt(72, &t);
    t.pixel_clock = 153600000;
    uint8_t descriptor[18];
    quil_edid_create_edid_timing_desc_from_dmt(&t, descriptor);
    ASSERT_EQ(descriptor[0], 0x00);
    quil_dmt_timing decoded{};
    EXPECT_EQ(quil_edid_get_dmt_from_desc(descriptor, &decoded), QUIL_OK);
    EXPECT_EQ(decoded.pixel_clock, 153600000u);
    EXPECT_EQ(decoded.h_active, 1920);
}

TEST(EdidDescriptors, SetDescriptorStaysInsideTheBaseBlock) {
    EdidBuffer edid = defaultDvi();
    const EdidBuffer before = edid;
    uint8_t descriptor[18];
    std::memset(descriptor, 0x77, sizeof descriptor);
    EXPECT_EQ(quil_edid_set_descriptor(edid.data(), descriptor, 110), QUIL_ERR_INVALID_ARG);
    EXPECT_EQ(quil_edid_set_descriptor(edid.data(), descriptor, 255), QUIL_ERR_INVALID_ARG);
    EXPECT_EQ(edid, before);
    EXPECT_EQ(quil_edid_set_descriptor(edid.data(), descriptor, QUIL_EDID_DESCRIPTOR_4), QUIL_OK);
    EXPECT_EQ(edid[QUIL_EDID_DESCRIPTOR_4 + 17], 0x77);
    EXPECT_EQ(quil_edid_check_checksum(edid.data(), 0), QUIL_OK);
    EXPECT_EQ(quil_edid_set_descriptor(edid.data(), descriptor, 109), QUIL_OK);  // ends at 126
    EXPECT_EQ(edid[126], 0x77);
    EXPECT_EQ(quil_edid_check_checksum(edid.data(), 0), QUIL_OK);
}

TEST(EdidFilter, LimitResolutionRemovesLargerTimings) {
    EdidBuffer edid = defaultDvi();
    quil_edid_limit_resolution(edid.data(), 1600, 1000);
    // 1280x800, 1280x960, 1440x900, 1600x900 stay; 1280x1024, 1680x1050 and the 1080p and
    // 1200-line timings go.
    const uint8_t expected[16] = {0x81, 0x00, 0x81, 0x40, 0x01, 0x01, 0x95, 0x00,
                                  0x01, 0x01, 0xA9, 0xC0, 0x01, 0x01, 0x01, 0x01};
    EXPECT_EQ(std::memcmp(edid.data() + 38, expected, 16), 0);
    EXPECT_EQ(edid[QUIL_EDID_DESCRIPTOR_2 + 4], 0x10);
    EXPECT_NE(edid[QUIL_EDID_DESCRIPTOR_1], 0);  // the native descriptor is never removed
    EXPECT_EQ(quil_edid_check_checksum(edid.data(), 0), QUIL_OK);

    // A limit is inclusive: 1440x900 and 1600x900 stay under 1600x900.
    // Display descriptors are no timings: a limit below 1024x768 leaves them alone.
    EdidBuffer small = defaultDvi();
    quil_edid_limit_resolution(small.data(), 800, 600);
    EXPECT_EQ(small[QUIL_EDID_DESCRIPTOR_3 + 3], 0xFD);
    EXPECT_EQ(small[QUIL_EDID_DESCRIPTOR_4 + 3], 0xFC);

    // A code the table lacks goes whatever its size: 1280x800 at 61 Hz.
    EdidBuffer unknown = defaultDvi();
    setStandard(unknown, 0, 0x81, 0x01);
    quil_edid_limit_resolution(unknown.data(), 1600, 1000);
    EXPECT_EQ(unknown[38], 0x01);
    EXPECT_EQ(unknown[39], 0x01);
    EXPECT_EQ(unknown[40], 0x81);  // 1280x960 at 60 stays

    EdidBuffer exact = defaultDvi();
    quil_edid_limit_resolution(exact.data(), 1600, 900);
    const uint8_t kept[16] = {0x81, 0x00, 0x01, 0x01, 0x01, 0x01, 0x95, 0x00,
                              0x01, 0x01, 0xA9, 0xC0, 0x01, 0x01, 0x01, 0x01};
    EXPECT_EQ(std::memcmp(exact.data() + 38, kept, 16), 0);
}

TEST(EdidFilter, DescriptorsTwoToFourGoAboveTheLimitsAndTheNativeStays) {
    uint8_t removed[18] = {};
    removed[4] = 0x10;
    struct Case {
        const char* name;
        std::function<void(uint8_t*)> apply;
        bool third_removed;
    };
    const Case cases[] = {
        {"clock at the limit",
         [](uint8_t* e) { quil_edid_remove_fast_descriptors(e, QUIL_DMT_SINGLE_LINK_MAX_CLOCK); },
         false},
        {"clock above the limit",
         [](uint8_t* e) {
             quil_edid_remove_fast_descriptors(e, QUIL_DMT_SINGLE_LINK_MAX_CLOCK - 1);
         },
         true},
        {"size at the limit", [](uint8_t* e) { quil_edid_remove_large_descriptors(e, 1920, 1200); },
         false},
        {"one line too many", [](uint8_t* e) { quil_edid_remove_large_descriptors(e, 1920, 1199); },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EdidBuffer edid = threeTimings();
        const EdidBuffer before = edid;
        c.apply(edid.data());
        EXPECT_EQ(std::memcmp(edid.data() + QUIL_EDID_DESCRIPTOR_1,
                              before.data() + QUIL_EDID_DESCRIPTOR_1, 18),
                  0);
        EXPECT_EQ(
            std::memcmp(edid.data() + QUIL_EDID_DESCRIPTOR_3,
                        c.third_removed ? removed : before.data() + QUIL_EDID_DESCRIPTOR_3, 18),
            0);
        EXPECT_EQ(std::memcmp(edid.data() + QUIL_EDID_DESCRIPTOR_4, removed, 18), 0);
    }
}

TEST(EdidFilter, StandardTimingsAtTheClockLimitStay) {
    EdidBuffer edid = defaultDvi();
    quil_edid_remove_fast_standard_timings(edid.data(), 148500000);  // 1920x1080 at 60 Hz
    // Only 1920x1200 (table entry 72, 154 MHz) goes.
    const uint8_t expected[16] = {0x81, 0x00, 0x81, 0x40, 0x81, 0x80, 0x95, 0x00,
                                  0xB3, 0x00, 0xA9, 0xC0, 0xD1, 0xC0, 0x01, 0x01};
    EXPECT_EQ(std::memcmp(edid.data() + 38, expected, 16), 0);
}

// A slot of which only one byte is 0x01 is in use: the size filter empties it, the timing
// table lacking its mode (256x192), and keeps the others.
TEST(EdidFilter, StandardSlotWithOneByteOf01IsFiltered) {
    EdidBuffer edid = defaultDvi();
    edid[38] = 0x01;
    edid[39] = 0x40;
    quil_edid_remove_large_standard_timings(edid.data(), 4096, 4096);
    const uint8_t expected[16] = {0x01, 0x01, 0x81, 0x40, 0x81, 0x80, 0x95, 0x00,
                                  0xB3, 0x00, 0xA9, 0xC0, 0xD1, 0xC0, 0xD1, 0x00};
    EXPECT_EQ(std::memcmp(edid.data() + 38, expected, 16), 0);
}

TEST(EdidFilter, ANativeAtTheLimitIsRewrittenOneBelowItIsNot) {
    EdidBuffer edid = defaultDisplayPort();    // 1024x768 at 65 MHz, both syncs negative
    edid[QUIL_EDID_DESCRIPTOR_1 + 17] = 0x98;  // interlaced flag besides digital separate sync
    quil_edid_update_checksum(edid.data());
    EdidBuffer below = edid;
    quil_edid_reduce_native_timing(below.data(), 65000000 + 1);
    EXPECT_EQ(below, edid);
    EventLogCapture log(QUIL_EVENT_CAT_DDC);
    quil_edid_reduce_native_timing(edid.data(), 65000000);
    // Nothing larger fits: the native is rewritten as it is, and no reduction is logged.
    EXPECT_TRUE(log.closeAndFind("Reduced native timing").empty());
    EXPECT_EQ(edid[QUIL_EDID_DESCRIPTOR_1 + 17], 0x18);  // the encoding's own byte 17
    EXPECT_EQ(std::memcmp(edid.data() + QUIL_EDID_DESCRIPTOR_1,
                          below.data() + QUIL_EDID_DESCRIPTOR_1, 17),
              0);
    EXPECT_EQ(quil_edid_check_checksum(edid.data(), 0), QUIL_OK);
}

TEST(EdidFilter, HalvingStopsAtOrBelow165MHzWithARoundedClock) {
    struct Case {
        uint32_t clock;
        uint16_t v_total;
        uint32_t clock_after;
    };
    const Case cases[] = {
        {165000000, 1250, 165000000},  // at the limit: left alone
        {330000000, 1250, 165000000},  // 120 Hz halved once lands on the limit
        // 2200 x 1251 x 60 = 165.132 MHz is still above; at 30 Hz 82.566 MHz rounds up.
        {330260000, 1251, 82570000},
        // 75 Hz halves to 37 Hz (2200 x 1125 x 37 = 91.575 MHz, rounded up), not to 38.
        {185625000, 1125, 91580000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clock);
        EdidBuffer edid = defaultDisplayPort();
        putDescriptor(edid, QUIL_EDID_DESCRIPTOR_1,
                      timing(c.clock, 1920, 1080, 2200, 88, 44, c.v_total, 4, 5, true, true));
        quil_edid_update_checksum(edid.data());
        quil_edid_filter(edid.data());
        quil_dmt_timing native{};
        quil_edid_get_native_timing(edid.data(), &native);
        EXPECT_EQ(native.pixel_clock, c.clock_after);
        EXPECT_EQ(quil_edid_check_checksum(edid.data(), 0), QUIL_OK);
    }
}

TEST(EdidFilter, Rgb444IsForcedOnlyOnADigitalInput) {
    EdidBuffer edid = defaultDisplayPort();  // version 1.4
    edid[20] = 0x0F;                         // analog
    edid[24] = 0x1E;
    quil_edid_force_rgb444(edid.data());
    EXPECT_EQ(edid[24], 0x1E);
    edid[20] = 0xA5;
    quil_edid_force_rgb444(edid.data());
    EXPECT_EQ(edid[24], 0x06);
    // Before version 1.4 those bits of a digital input name no colour encodings: kept.
    edid[19] = 3;
    edid[24] = 0x1E;
    quil_edid_force_rgb444(edid.data());
    EXPECT_EQ(edid[24], 0x1E);
}

TEST(EdidDeath, NullBufferStopsTheProcess) {
    EXPECT_DEATH(quil_edid_update_checksum(nullptr), "");
    EXPECT_DEATH((void)quil_edid_check_checksum(nullptr, 0), "");
}

}  // namespace
