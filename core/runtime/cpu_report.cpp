// The processor capability report written into the event log at system start.
#include <atomic>

#include "core/runtime/event_log.h"
#include "core/runtime/system_info.h"

namespace {

struct BuildSwitch {
    const char* name;
    bool defined;
};

// The build switches the instruction-set code depends on, as this build sets them.
constexpr bool kX86 =
#if defined(__x86_64__) || defined(__i386__)
    true;
#else
    false;
#endif
constexpr bool kX64 =
#if defined(__x86_64__)
    true;
#else
    false;
#endif
constexpr bool kArm =
#if defined(__arm__) || defined(__aarch64__)
    true;
#else
    false;
#endif
constexpr bool kNeon =
#if defined(__ARM_NEON__) || defined(__ARM_NEON)
    true;
#else
    false;
#endif

constexpr BuildSwitch kBuildSwitches[] = {
    {"TARGET_X86", kX86},
    {"TARGET_ARM", kArm},
    {"TARGET_OS_IPHONE", false},
    {"TARGET_OS_ANDROID", false},
    {"TARGET_OS_MAC", false},
    {"_M_IX86", kX86 && !kX64},
    {"_M_X64", kX64},
    {"LINUX", true},
    {"__ARM_NEON__", kNeon},
    {"QUIL_DISABLE_SSE2_SUPPORT", false},
    {"QUIL_CSW_FEATURE_WMMXT", false},
    {"WIN32", false},
    {"QUIL_CPU_ID_DISABLE_ALL_CPU_CAPABILITIES", false},
};

struct Capability {
    uint32_t bit;
    const char* name;
};

constexpr Capability kCapabilities[] = {
    {QUIL_CPU_SSE2, "SSE2"},
    {QUIL_CPU_SSE3, "SSE3"},
    {QUIL_CPU_SSSE3, "SSSE3"},
    {QUIL_CPU_SSE4_1, "SSE4.1"},
    {QUIL_CPU_SSE4_2, "SSE4.2"},
    {QUIL_CPU_AVX2, "AVX2"},
    {QUIL_CPU_AES_NI, "AES_NI"},
    {QUIL_CPU_SSE_EMULATION, "SSE/2/3/4 emulation (via sse2neon)"},
    {QUIL_CPU_AVX2_EMULATION, "AVX2 emulation (via avx2neon)"},
    {QUIL_CPU_AES_NI_EMULATION, "AES_NI emulation (via sse2neon)"},
    {QUIL_CPU_PADLOCK_ACE, "PADLOCK_ACE"},
    {QUIL_CPU_ARM_WMMXT, "ARM_WMMXT"},
    {QUIL_CPU_ARM_NEON, "ARM_NEON"},
};

constexpr const char* kFooter = "=====================================================";
constexpr int kMaxIntrinsicsReports = 2;

std::atomic<bool> g_switchesReported{false};
std::atomic<int> g_intrinsicsReports{0};

#define COMMON_LINE(...) \
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_COMMON, QUIL_EVENT_LEVEL_CRITICAL, 0, __VA_ARGS__)

}  // namespace

void cpu_intrinsics_report(const char* title, const char* footer) {
    if (g_intrinsicsReports.fetch_add(1) >= kMaxIntrinsicsReports) return;
    COMMON_LINE("cpu_intrinsics_report: %s", title ? title : "");
    const uint32_t id = quil_cpu_id.load();
    for (const auto& c : kCapabilities) {
        COMMON_LINE("cpu_intrinsics_report: CPU %s %s",
                    (id & c.bit) ? "supports        " : "does not support", c.name);
    }
    COMMON_LINE("cpu_intrinsics_report: %s", footer ? footer : "");
}

void cpu_arch_defines_report() {
    if (!g_switchesReported.exchange(true)) {
        COMMON_LINE(
            "cpu_arch_defines_report:-------- Current architecture defines -------------------");
        for (const auto& s : kBuildSwitches) {
            COMMON_LINE("cpu_arch_defines_report: %s -  %s",
                        s.defined ? "defined      " : "not defined  ", s.name);
        }
        COMMON_LINE(
            "cpu_arch_defines_report:---------------------------------------------------------");
    }
    quil_cpu_id.store(quil_util_cpu_id_detect());
    cpu_intrinsics_report("===============  Native CPU Capabilities ============", kFooter);
}

void cpu_report_reset() {
    g_switchesReported.store(false);
    g_intrinsicsReports.store(0);
    quil_cpu_id.store(0);
}

void quil_util_cpu_id_restrict(uint32_t mask) {
    quil_cpu_id.fetch_and(mask);
    cpu_intrinsics_report("===============  Modified CPU Capabilities ==========", kFooter);
}
