// What the EDID library and the timing table tell the log: every line with its level and
// result code, and the invariant break a missing buffer is, named after the operation called.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/managers/dmt.h"
#include "core/managers/edid.h"
#include "core/managers/edid_test_support.h"
#include "core/runtime/event_log_testing.h"
#include "testing/support/event_log_capture.h"

namespace {

using namespace edid_testing;

// The assert line names the operation the caller called, not a helper it happens to use.
TEST(EdidDeath, AMissingBufferNamesTheOperationCalled) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static EdidBuffer edid = defaultDvi();
    static quil_dmt_timing timing{};
    static uint8_t descriptor[QUIL_EDID_DESCRIPTOR_SIZE] = {};
    const struct {
        const char* function;
        std::function<void()> call;
    } cases[] = {
        {"quil_edid_get_native_resolution_from_edid",
         [] {
             quil_dmt_mode mode{};
             quil_edid_get_native_resolution_from_edid(nullptr, &mode);
         }},
        {"quil_edid_supports_mode", [] { (void)quil_edid_supports_mode(nullptr, {}); }},
        {"quil_edid_get_max_timing",
         [] { quil_edid_get_max_timing(nullptr, QUIL_DMT_SINGLE_LINK_MAX_CLOCK, &timing); }},
        {"quil_edid_native_needs_dual_link",
         [] { (void)quil_edid_native_needs_dual_link(nullptr); }},
        {"quil_edid_create_edid_timing_desc_from_key",
         [] { quil_edid_create_edid_timing_desc_from_key(15, nullptr); }},
        {"quil_edid_set_native_timing_from_dmt",
         [] { quil_edid_set_native_timing_from_dmt(edid.data(), nullptr); }},
        {"quil_edid_set_native_timing_from_key",
         [] { quil_edid_set_native_timing_from_key(nullptr, 15); }},
        {"quil_edid_limit_resolution", [] { quil_edid_limit_resolution(nullptr, 1920, 1080); }},
        {"quil_edid_get_dmt_from_desc",
         [] { (void)quil_edid_get_dmt_from_desc(descriptor, nullptr); }},
        {"quil_edid_remove_duallink", [] { quil_edid_remove_duallink(nullptr, 0, 0); }},
        {"quil_dmt_lookup_dmt", [] { quil_dmt_lookup_dmt(15, nullptr); }},
    };
    for (const auto& c : cases) {
        EXPECT_DEATH(
            {
                vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_ASSERT);
                log.echoToStandardError();
                quil_event_log_set_assert_sleep([](uint32_t) {});
                c.call();
            },
            std::string("Assert in function ") + c.function + " at line")
            << c.function;
    }
}

struct Expected {
    std::string text;
    int32_t level;
    int32_t code = QUIL_OK;
};

// Runs `operation` with the log capturing `category` and checks that every expected line was
// logged with its level and result code.
void expectLines(int32_t category, const std::function<void()>& operation,
                 const std::vector<Expected>& expected) {
    vorna::testing::EventLogCapture log(category);
    operation();
    log.close();
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.text);
        const auto line = log.find(e.text);
        ASSERT_TRUE(line.has_value()) << log.allText();
        EXPECT_EQ(line->level, e.level);
        EXPECT_EQ(line->code, e.code);
    }
}

TEST(EdidLog, TheFiltersLogWhatTheyChange) {
    expectLines(
        QUIL_EVENT_CAT_DDC,
        [] {
            EdidBuffer edid = defaultDvi();
            edid[126] = 1;
            edid[128] = 2;
            quil_edid_strip_cea_extension(edid.data());
            edid[20] = 0x0F;  // analog
            quil_edid_force_digital(edid.data());
            edid[20] = 0xA5;  // 8 bits per colour
            quil_edid_force_8bit_colour(edid.data());
            edid[20] = 0xB5;  // 10 bits per colour
            quil_edid_force_8bit_colour(edid.data());
        },
        {{"Stripped CEA extension block.", QUIL_EVENT_LEVEL_INFO},
         {"Forced digital display.", QUIL_EVENT_LEVEL_INFO},
         {"Monitor suppports 8 bits of colour. Leaving alone.", QUIL_EVENT_LEVEL_INFO},
         {"Display supports 10 bits of colour. Forced 8 bits of colour.", QUIL_EVENT_LEVEL_INFO}});
}

TEST(EdidLog, TheBandwidthFiltersLogTheOldAndTheNewTiming) {
    expectLines(QUIL_EVENT_CAT_DDC,
                [] {
                    EdidBuffer edid = defaultDvi();
                    putDescriptor(edid, QUIL_EDID_DESCRIPTOR_1, uhd60());
                    quil_edid_reduce_native_timing(edid.data(), QUIL_DMT_SINGLE_LINK_MAX_CLOCK);
                    quil_edid_set_native_timing_from_key(edid.data(), 81);  // 2560x1600, 268.5 MHz
                    quil_edid_filter(edid.data());
                },
                {{"(edid filter): Reduced native timing from 3840 x 2160 @ 60 Hz to 1920 x 1200 "
                  "@ 60 Hz.",
                  QUIL_EVENT_LEVEL_DEBUG},
                 {"(edid_filter): Reduced native pixel clock from 268500000 to 134310000",
                  QUIL_EVENT_LEVEL_DEBUG}});
}

// A native descriptor without a clock: the warning, then the 128 bytes in thirteen lines.
TEST(EdidLog, ABadNativeDescriptorIsLoggedAndDumped) {
    EdidBuffer edid = defaultDvi();
    edid[QUIL_EDID_DESCRIPTOR_1] = edid[QUIL_EDID_DESCRIPTOR_1 + 1] = 0;
    quil_edid_update_checksum(edid.data());
    char last[64];
    std::snprintf(last, sizeof last, "0x46 0x41 0x55 0x4C 0x54 0x0A 0x00 0x%02X", edid[127]);
    expectLines(QUIL_EVENT_CAT_DDC,
                [&] {
                    quil_dmt_timing native{};
                    quil_edid_get_native_timing(edid.data(), &native);
                },
                {{"(get_dmt_from_desc): Bad descriptor received (suspect corrupted EDID). "
                  "Forcing 1024x768.",
                  QUIL_EVENT_LEVEL_INFO},
                 {"0x00 0xFF 0xFF 0xFF 0xFF 0xFF 0xFF 0x00 0x63 0x18", QUIL_EVENT_LEVEL_DEBUG},
                 {"0x00 0xFC 0x00 0x51 0x55 0x49 0x4C 0x20 0x44 0x45", QUIL_EVENT_LEVEL_DEBUG},
                 {last, QUIL_EVENT_LEVEL_DEBUG}});
}

// Best fit on the DisplayPort default with its native timing copied into descriptor 2.
TEST(EdidLog, BestFitLogsEachStep) {
    expectLines(QUIL_EVENT_CAT_DDC,
                [] {
                    EdidBuffer edid = defaultDisplayPort();
                    std::memcpy(edid.data() + QUIL_EDID_DESCRIPTOR_2,
                                edid.data() + QUIL_EDID_DESCRIPTOR_1, QUIL_EDID_DESCRIPTOR_SIZE);
                    quil_dmt_mode out{};
                    quil_edid_get_bestfit(edid.data(), {1100, 800, 0}, &out);
                },
                {{"Finding bestfit on display QUIL DEFAULT", QUIL_EVENT_LEVEL_INFO},
                 {"Evaluating detailed timing 1024x768@60Hz (wanted 1100x800@0Hz)",
                  QUIL_EVENT_LEVEL_CRITICAL},
                 {"Native resolution found as 1024x768.", QUIL_EVENT_LEVEL_INFO},
                 {"Bestfit found as 1024x768 (wanted 1100x800)", QUIL_EVENT_LEVEL_INFO}});
}

// The mode check names each display descriptor it passes over.
TEST(EdidLog, TheModeCheckNamesTheDescriptorsItIgnores) {
    expectLines(QUIL_EVENT_CAT_DDC,
                [] {
                    EdidBuffer edid = defaultDisplayPort();  // range limits in descriptor 3
                    edid[QUIL_EDID_DESCRIPTOR_2 + 3] = 0xFE;
                    edid[QUIL_EDID_DESCRIPTOR_4 + 3] = 0xFB;
                    EXPECT_FALSE(quil_edid_supports_mode(edid.data(), {333, 333, 33}));
                },
                {{"Range Limits Descriptor found in EDID 18-byte Detailed Descriptors "
                  "(currently ignored).",
                  QUIL_EVENT_LEVEL_DEBUG},
                 {"Alphanumeric String Descriptor found in EDID 18-byte Detailed Descriptors "
                  "(currently ignored).",
                  QUIL_EVENT_LEVEL_DEBUG},
                 {"Color Point Descriptor found in EDID 18-byte Detailed Descriptors (currently "
                  "ignored).",
                  QUIL_EVENT_LEVEL_DEBUG}});
}

TEST(EdidLog, AnExtensionChecksumMismatchIsLoggedWithFailure) {
    expectLines(QUIL_EVENT_CAT_DDC,
                [] {
                    EdidBuffer edid = defaultDvi();
                    edid[1] = 0x00;  // not a base block
                    EXPECT_EQ(quil_edid_check_checksum(edid.data(), 1), QUIL_ERR_EDID_CHECKSUM);
                },
                {{"EDID extension checksum is incorrect, calculated checksum 0x41 != read "
                  "checksum 0x42",
                  QUIL_EVENT_LEVEL_DEBUG, QUIL_ERR_FAILURE}});
}

// A mode no descriptor can hold (4096 pixels wide, past 12 bits) leaves the native as it was
// and says why.
TEST(EdidLog, ANativeNoDescriptorCanHoldIsRefusedWithALine) {
    EdidBuffer edid = defaultDvi();
    const EdidBuffer before = edid;
    expectLines(QUIL_EVENT_CAT_DDC,
                [&] {
                    quil_dmt_mode mode{4096, 2160, 60};
                    quil_edid_set_native_resolution(edid.data(), &mode);
                },
                {{"(set_native_resolution): No detailed timing can hold 4096 x 2160 @ 60 Hz. "
                  "Native timing left alone.",
                  QUIL_EVENT_LEVEL_INFO, QUIL_ERR_INVALID_ARG}});
    EXPECT_EQ(edid, before);
}

TEST(DmtLog, IllegalIndexesAndNearMatchesAreLogged) {
    expectLines(
        QUIL_EVENT_CAT_DMT,
        [] {
            quil_dmt_timing a{};
            quil_dmt_lookup_dmt(96, &a);
            quil_dmt_lookup_dmt(72, &a);
            quil_dmt_timing b = a;
            b.h_freq ^= 0xFFu;
            EXPECT_TRUE(quil_dmt_compare_timing(&a, &b, 1));
        },
        {{"(dmt_lookup): Illegal lookup index 96 requested.  Returning 1024x768.",
          QUIL_EVENT_LEVEL_INFO},
         {"HorFrequency 74038 and " + std::to_string(74038u ^ 0xFFu) + " are not exact matches.",
          QUIL_EVENT_LEVEL_DEBUG}});
}

}  // namespace
