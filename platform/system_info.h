// System information: the operating system's name and version, processors, memory and the
// processor's instruction-set features.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "platform/provider.h"

namespace vorna::platform {

struct OsVersion {
    std::string name;  // e.g. "Debian GNU/Linux 12 (bookworm)"
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t build = 0;
};

// Values as the Windows system-information record numbers them.
enum class ProcessorArchitecture : uint16_t {
    X86 = 0,
    Arm = 5,
    Ia64 = 6,
    Amd64 = 9,
    Arm64 = 12,
    Unknown = 0xFFFF,
};

struct MemoryStatus {  // bytes
    uint64_t totalPhysical = 0;
    uint64_t availablePhysical = 0;
    uint64_t totalVirtual = 0;  // address space of this process
    uint64_t availableVirtual = 0;
};

struct CpuidRegisters {
    uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

class ISystemInfo {
public:
    virtual ~ISystemInfo() = default;

    virtual std::optional<OsVersion> osVersion() = 0;
    virtual uint32_t processorCount() = 0;
    virtual ProcessorArchitecture architecture() = 0;
    virtual std::optional<MemoryStatus> memoryStatus() = 0;
    virtual uint32_t processId() = 0;

    // CPUID of a leaf and sub-leaf; all zero above the highest leaf or off x86.
    virtual CpuidRegisters cpuid(uint32_t leaf, uint32_t subleaf) = 0;
    // XGETBV of an extended control register; 0 when the operating system has not enabled
    // XSAVE (the instruction would fault then) and for any register but XCR0.
    virtual uint64_t xgetbv(uint32_t index) = 0;
};

template <>
ISystemInfo& Provider<ISystemInfo>::system();

// The PRETTY_NAME of os-release, unquoted, from the first of the files `paths` that has the
// line; empty when none has.
std::string osReleaseNameIn(std::initializer_list<const char*> paths);

// A value in kB from a "Name:   1234 kB" line of the /proc file `path`; nothing when absent.
std::optional<uint64_t> procKilobytes(const char* path, std::string_view name);

inline ISystemInfo& systemInfo() {
    return Provider<ISystemInfo>::get();
}

// Instruction-set features the processor has and the operating system lets programs use.
struct CpuFeatures {
    bool sse2 = false;
    bool sse3 = false;
    bool ssse3 = false;
    bool sse41 = false;
    bool sse42 = false;
    bool aesni = false;
    bool avx = false;   // processor support and the OS saves the AVX state (XCR0 bits 1, 2)
    bool avx2 = false;  // AVX2 with BMI1 and BMI2, and the AVX state enabled
    bool bmi1 = false;
    bool bmi2 = false;
};

CpuFeatures readCpuFeatures(ISystemInfo& info);

}  // namespace vorna::platform
