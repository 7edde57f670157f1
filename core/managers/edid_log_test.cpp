// What the EDID library and the timing table tell the log: every line with its level and
// result code, and the invariant break a missing buffer is, named after the operation called.
#include <gtest/gtest.h>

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

}  // namespace
