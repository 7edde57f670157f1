// What an export returns and logs when the code below it throws.
#include "core/runtime/export_guard.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

#include "core/runtime/event_log.h"
#include "testing/support/event_log_capture.h"

namespace vorna::runtime {
namespace {

using vorna::testing::EventLogCapture;

struct ThrowCase {
    const char* name;
    std::function<void()> raise;
    int32_t code;
    const char* logged;
};

// A failing case is named, not dumped as bytes.
void PrintTo(const ThrowCase& c, std::ostream* out) {
    *out << c.name;
}

const ThrowCase kThrowCases[] = {
    {"allocation", [] { throw std::bad_alloc(); }, QUIL_ERR_NO_MEMORY,
     "probe_export: stopped by an exception: std::bad_alloc"},
    {"standard", [] { throw std::invalid_argument("category 400"); }, QUIL_ERR_FAILURE,
     "probe_export: stopped by an exception: category 400"},
    {"foreign", [] { throw 7; }, QUIL_ERR_FAILURE,
     "probe_export: stopped by an exception: an exception of unknown type"},
};

class ExportGuardTest : public ::testing::TestWithParam<ThrowCase> {};

TEST_P(ExportGuardTest, ResultExportReturnsTheCodeAndLogsTheExport) {
    EventLogCapture log(QUIL_EVENT_CAT_CLIENT);
    const ThrowCase& thrown = GetParam();
    const int32_t result = guardExport("probe_export", [&]() -> int32_t {
        thrown.raise();
        return QUIL_OK;
    });
    EXPECT_EQ(result, thrown.code);
    EXPECT_EQ(log.closeAndFind("probe_export:"), std::vector<std::string>{thrown.logged});
    const std::optional<vorna::testing::LogLine> line = log.find(thrown.logged);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->code, thrown.code);
    EXPECT_EQ(line->level, QUIL_EVENT_LEVEL_ERROR);
}

TEST_P(ExportGuardTest, VoidExportOnlyLogs) {
    EventLogCapture log(QUIL_EVENT_CAT_CLIENT);
    const ThrowCase& thrown = GetParam();
    guardExport("probe_export", [&] { thrown.raise(); });
    EXPECT_EQ(log.closeAndFind("probe_export:"), std::vector<std::string>{thrown.logged});
}

TEST_P(ExportGuardTest, ValueExportReturnsItsFailureValue) {
    EventLogCapture log(QUIL_EVENT_CAT_CLIENT);
    const ThrowCase& thrown = GetParam();
    const char* text = guardExport("probe_export", "", [&]() -> const char* {
        thrown.raise();
        return "reached";
    });
    EXPECT_STREQ(text, "");
    EXPECT_EQ(log.closeAndFind("probe_export:"), std::vector<std::string>{thrown.logged});
}

INSTANTIATE_TEST_SUITE_P(Thrown, ExportGuardTest, ::testing::ValuesIn(kThrowCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ExportGuard, BodyThatReturnsPassesItsResultThroughUnlogged) {
    EventLogCapture log(QUIL_EVENT_CAT_CLIENT);
    EXPECT_EQ(guardExport("probe_export", [] { return QUIL_ERR_BUSY; }), QUIL_ERR_BUSY);
    EXPECT_EQ(guardExport("probe_export", 0u, [] { return 42u; }), 42u);
    EXPECT_TRUE(log.closeAndFind("probe_export:").empty());
}

TEST(ExportGuard, ThrowWhileTheLogIsClosedStillReturnsTheCode) {
    quil_event_log_exit();
    EXPECT_EQ(guardExport("probe_export", []() -> int32_t { throw std::bad_alloc(); }),
              QUIL_ERR_NO_MEMORY);
}

}  // namespace
}  // namespace vorna::runtime
