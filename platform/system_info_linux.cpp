// System information on Linux: os-release and uname for the version, /proc for memory, the
// CPUID and XGETBV instructions for processor features.
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os_release.h"
#include "platform/regular_file.h"
#include "platform/system_info.h"

namespace vorna::platform {
namespace {

uint64_t addressSpaceBytes() {
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) return limit.rlim_cur;
    return sizeof(void*) == 8 ? (uint64_t{1} << 47) : (uint64_t{3} << 30);  // user space
}

class LinuxSystemInfo final : public ISystemInfo {
public:
    std::optional<OsVersion> osVersion() override {
        utsname uts{};
        if (uname(&uts) != 0) return std::nullopt;
        OsVersion v;
        v.name = osReleaseNameIn({"/etc/os-release", "/usr/lib/os-release"});
        if (v.name.empty()) v.name = uts.sysname;
        unsigned major = 0, minor = 0, build = 0;
        std::sscanf(uts.release, "%u.%u.%u", &major, &minor, &build);
        v.major = major;
        v.minor = minor;
        v.build = build;
        return v;
    }

    uint32_t processorCount() override {
        const long n = sysconf(_SC_NPROCESSORS_ONLN);
        return n > 0 ? static_cast<uint32_t>(n) : 1;
    }

    ProcessorArchitecture architecture() override {
#if defined(__x86_64__)
        return ProcessorArchitecture::Amd64;
#elif defined(__i386__)
        return ProcessorArchitecture::X86;
#elif defined(__aarch64__)
        return ProcessorArchitecture::Arm64;
#elif defined(__arm__)
        return ProcessorArchitecture::Arm;
#else
        return ProcessorArchitecture::Unknown;
#endif
    }

    std::optional<MemoryStatus> memoryStatus() override {
        const auto total = procKilobytes("/proc/meminfo", "MemTotal");
        const auto available = procKilobytes("/proc/meminfo", "MemAvailable");
        const auto used = procKilobytes("/proc/self/status", "VmSize");
        if (!total || !available) return std::nullopt;
        MemoryStatus m;
        m.totalPhysical = *total * 1024;
        m.availablePhysical = *available * 1024;
        m.totalVirtual = addressSpaceBytes();
        const uint64_t usedBytes = used.value_or(0) * 1024;
        m.availableVirtual = usedBytes < m.totalVirtual ? m.totalVirtual - usedBytes : 0;
        return m;
    }

    uint32_t processId() override {
        return static_cast<uint32_t>(getpid());
    }

    CpuidRegisters cpuid(uint32_t leaf, uint32_t subleaf) override {
        CpuidRegisters r;
#if defined(__x86_64__) || defined(__i386__)
        if (leaf > static_cast<uint32_t>(__get_cpuid_max(leaf & 0x80000000u, nullptr))) return r;
        __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
#else
        (void)leaf;
        (void)subleaf;
#endif
        return r;
    }

    uint64_t xgetbv(uint32_t index) override {
#if defined(__x86_64__) || defined(__i386__)
        constexpr uint32_t kOsxsave = 1u << 27;
        // XCR0 is the only register every XSAVE processor has; others may fault.
        if (index != 0 || (cpuid(1, 0).ecx & kOsxsave) == 0) return 0;
        uint32_t eax = 0, edx = 0;
        __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(index));
        return (uint64_t{edx} << 32) | eax;
#else
        (void)index;
        return 0;
#endif
    }
};

}  // namespace

std::string osReleaseNameIn(std::initializer_list<const char*> paths) {
    for (const char* path : paths) {
        const std::optional<std::string> text = readRegularFile(path, kOsReleaseMaxBytes);
        if (!text) continue;
        if (auto name = osReleasePrettyName(*text)) return std::move(*name);
    }
    return {};
}

std::optional<uint64_t> procKilobytes(const char* path, std::string_view name) {
    const std::optional<std::string> text = readRegularFile(path);
    if (!text) return std::nullopt;
    for (std::string_view rest = *text; !rest.empty();) {
        const size_t end = std::min(rest.find('\n'), rest.size());
        const std::string line(rest.substr(0, end));
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 &&
            line[name.size()] == ':')
            return std::strtoull(line.c_str() + name.size() + 1, nullptr, 10);
    }
    return std::nullopt;
}

template <>
ISystemInfo& Provider<ISystemInfo>::system() {
    static LinuxSystemInfo info;
    return info;
}

}  // namespace vorna::platform
