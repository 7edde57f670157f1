#include "platform/system_info.h"

namespace vorna::platform {
namespace {

constexpr bool bit(uint32_t word, int n) {
    return (word >> n) & 1u;
}

}  // namespace

CpuFeatures readCpuFeatures(ISystemInfo& info) {
    CpuFeatures f;
    const uint32_t maxLeaf = info.cpuid(0, 0).eax;
    if (maxLeaf < 1) return f;

    const CpuidRegisters leaf1 = info.cpuid(1, 0);
    f.sse2 = bit(leaf1.edx, 26);
    f.sse3 = bit(leaf1.ecx, 0);
    f.ssse3 = bit(leaf1.ecx, 9);
    f.sse41 = bit(leaf1.ecx, 19);
    f.sse42 = bit(leaf1.ecx, 20);
    f.aesni = bit(leaf1.ecx, 25);

    // AVX instructions fault unless the OS saves the YMM state on context switches: OSXSAVE
    // must be set and XCR0 must enable both the SSE (bit 1) and the AVX (bit 2) state.
    const bool osxsave = bit(leaf1.ecx, 27);
    const bool osSavesAvx = osxsave && (info.xgetbv(0) & 0x6) == 0x6;
    f.avx = bit(leaf1.ecx, 28) && osSavesAvx;

    if (maxLeaf >= 7) {
        const CpuidRegisters leaf7 = info.cpuid(7, 0);
        f.bmi1 = bit(leaf7.ebx, 3);
        f.bmi2 = bit(leaf7.ebx, 8);
        f.avx2 = bit(leaf7.ebx, 5) && f.bmi1 && f.bmi2 && osSavesAvx;
    }
    return f;
}

}  // namespace vorna::platform
