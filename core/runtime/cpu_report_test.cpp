#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/runtime/system_info.h"
#include "platform/system_info_fake.h"
#include "testing/support/event_log_capture.h"

using vorna::testing::EventLogCapture;

namespace {

using namespace vorna::platform;

// The reports are counted process-wide: each test starts from a process that has written none.
class CpuReport : public ::testing::Test {
protected:
    CpuReport() {
        fake_.cpuidLeaves[{0, 0}] = {7, 0, 0, 0};
        fake_.cpuidLeaves[{1, 0}] = {0, 0, (1u << 0) | (1u << 25), 1u << 26};  // SSE3, AES, SSE2
        cpu_report_reset();
    }
    ~CpuReport() override { cpu_report_reset(); }

    static std::vector<std::string> reportLines(EventLogCapture& log) {
        std::vector<std::string> lines;  // the banner's lines aside
        for (auto& line : log.closeAndFind())
            if (line.rfind("cpu_", 0) == 0) lines.push_back(line);
        return lines;
    }

    FakeSystemInfo fake_;
    ScopedProvider<ISystemInfo> installed_{fake_};
};

TEST_F(CpuReport, SwitchesOnceCapabilitiesAtMostTwice) {
    EventLogCapture log(EventLogCapture::FilterMode{3});

    cpu_arch_defines_report();
    EXPECT_EQ(quil_cpu_id.load(), QUIL_CPU_SSE2 | QUIL_CPU_SSE3 | QUIL_CPU_AES_NI);
    cpu_arch_defines_report();
    quil_util_cpu_id_restrict(QUIL_CPU_SSE2);  // a third report: not written
    EXPECT_EQ(quil_cpu_id.load(), QUIL_CPU_SSE2);

    std::vector<std::string> lines = reportLines(log);
    ASSERT_EQ(lines.size(), 15u + 15u + 15u);
    EXPECT_EQ(lines[0],
              "cpu_arch_defines_report:-------- Current architecture defines -------------------");
    EXPECT_EQ(lines[1], "cpu_arch_defines_report: defined       -  TARGET_X86");
    EXPECT_EQ(lines[2], "cpu_arch_defines_report: not defined   -  TARGET_ARM");
    EXPECT_EQ(lines[12], "cpu_arch_defines_report: not defined   -  WIN32");
    EXPECT_EQ(lines[14],
              "cpu_arch_defines_report:---------------------------------------------------------");
    EXPECT_EQ(lines[15],
              "cpu_intrinsics_report: ===============  Native CPU Capabilities ============");
    EXPECT_EQ(lines[16], "cpu_intrinsics_report: CPU supports         SSE2");
    EXPECT_EQ(lines[17], "cpu_intrinsics_report: CPU supports         SSE3");
    EXPECT_EQ(lines[18], "cpu_intrinsics_report: CPU does not support SSSE3");
    EXPECT_EQ(lines[22], "cpu_intrinsics_report: CPU supports         AES_NI");
    EXPECT_EQ(lines[23],
              "cpu_intrinsics_report: CPU does not support SSE/2/3/4 emulation (via sse2neon)");
    EXPECT_EQ(lines[29],
              "cpu_intrinsics_report: =====================================================");
    EXPECT_EQ(lines[30],
              "cpu_intrinsics_report: ===============  Native CPU Capabilities ============");
}

TEST_F(CpuReport, ResetStartsTheCountsAgain) {
    cpu_arch_defines_report();
    cpu_arch_defines_report();
    EXPECT_NE(quil_cpu_id.load(), 0u);
    cpu_report_reset();
    EXPECT_EQ(quil_cpu_id.load(), 0u);
    EventLogCapture log(EventLogCapture::FilterMode{3});
    cpu_arch_defines_report();
    std::vector<std::string> lines = reportLines(log);
    ASSERT_EQ(lines.size(), 15u + 15u);  // the switches and the capabilities, written again
    EXPECT_EQ(lines[0],
              "cpu_arch_defines_report:-------- Current architecture defines -------------------");
    EXPECT_EQ(lines[15],
              "cpu_intrinsics_report: ===============  Native CPU Capabilities ============");
}

// A restriction clears the bits outside its mask and reports the word under its own title.
TEST_F(CpuReport, RestrictionReportsTheModifiedCapabilities) {
    cpu_arch_defines_report();
    EventLogCapture log(EventLogCapture::FilterMode{3});
    quil_util_cpu_id_restrict(QUIL_CPU_SSE3 | QUIL_CPU_AVX2);
    EXPECT_EQ(quil_cpu_id.load(), QUIL_CPU_SSE3);

    std::vector<std::string> lines = reportLines(log);
    ASSERT_EQ(lines.size(), 15u);
    EXPECT_EQ(lines[0],
              "cpu_intrinsics_report: ===============  Modified CPU Capabilities ==========");
    EXPECT_EQ(lines[1], "cpu_intrinsics_report: CPU does not support SSE2");
    EXPECT_EQ(lines[2], "cpu_intrinsics_report: CPU supports         SSE3");
    EXPECT_EQ(lines[7], "cpu_intrinsics_report: CPU does not support AES_NI");
    EXPECT_EQ(lines[14],
              "cpu_intrinsics_report: =====================================================");
}

}  // namespace
