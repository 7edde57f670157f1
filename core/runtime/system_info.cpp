#include "core/runtime/system_info.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/system_info.h"

std::atomic<uint32_t> quil_cpu_id{0};

namespace {

using vorna::platform::ProcessorArchitecture;

constexpr size_t kSystemInfoMax = 1024;
constexpr uint64_t kMiB = 1u << 20;

std::string osVersionText() {
    const auto os = vorna::platform::systemInfo().osVersion();
    if (!os) return {};
    char text[512];
    std::snprintf(text, sizeof text, "%s (%u.%u build %u)", os->name.c_str(), os->major, os->minor,
                  os->build);
    return text;
}

const char* architectureLine(ProcessorArchitecture arch) {
    switch (arch) {
        case ProcessorArchitecture::X86:
            return "Intel or AMD 32 bit";
        case ProcessorArchitecture::Arm:
            return "ARM";
        case ProcessorArchitecture::Ia64:
            return "Itanium";
        case ProcessorArchitecture::Amd64:
            return "Intel or AMD 64 bit";
        default:
            return nullptr;
    }
}

// The processor-type line; every x64 processor reports the type number 8664.
const char* processorTypeLine(ProcessorArchitecture arch) {
    switch (arch) {
        case ProcessorArchitecture::X86:
            return "Intel Pentium";
        case ProcessorArchitecture::Ia64:
            return "Intel Itanium";
        case ProcessorArchitecture::Amd64:
            return "AMD processor";
        default:
            return nullptr;
    }
}

uint32_t toMiB(uint64_t bytes) {
    return static_cast<uint32_t>(bytes / kMiB);
}

}  // namespace

int32_t quil_util_get_os_version_string(char* buffer, size_t size) {
    const std::string text = osVersionText();
    if (text.empty()) return 0;
    if (buffer == nullptr || size == 0) return static_cast<int32_t>(text.size() + 1);
    if (text.size() + 1 > size) return 0;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return 1;
}

const char* GetWindowsOsVersion() {
    static std::once_flag once;
    static char text[128];
    std::call_once(once, [] {
        const auto os =
            vorna::platform::systemInfo().osVersion().value_or(vorna::platform::OsVersion{});
        std::snprintf(text, sizeof text, "Soft Vorna for 64-bit Linux (version=%u.%u.%u)", os.major,
                      os.minor, os.build);
    });
    return text;
}

quil_result quil_util_get_system_info(char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return QUIL_ERR_NULL_PTR;
    auto& system = vorna::platform::systemInfo();
    std::string text = osVersionText();
    char line[160];
    std::snprintf(line, sizeof line, "\n%u processors detected", system.processorCount());
    text += line;
    const auto arch = system.architecture();
    if (const char* name = architectureLine(arch)) text.append("\n").append(name);
    if (const char* name = processorTypeLine(arch)) text.append("\n").append(name);
    const auto memory = system.memoryStatus().value_or(vorna::platform::MemoryStatus{});
    std::snprintf(line, sizeof line, "\n%uMB/%uMB of physical memory available",
                  toMiB(memory.availablePhysical), toMiB(memory.totalPhysical));
    text += line;
    std::snprintf(line, sizeof line, "\n%uMB/%uMB of virtual memory available",
                  toMiB(memory.availableVirtual), toMiB(memory.totalVirtual));
    text += line;
    if (text.size() >= kSystemInfoMax) text.resize(kSystemInfoMax - 1);

    const bool fits = text.size() < size;
    const size_t length = fits ? text.size() : size - 1;
    std::memcpy(buffer, text.data(), length);
    buffer[length] = '\0';
    return fits ? QUIL_OK : QUIL_ERR_NO_ROOM;
}

uint32_t quil_util_cpu_id_detect() {
    const auto f = vorna::platform::readCpuFeatures(vorna::platform::systemInfo());
    uint32_t id = 0;
    if (f.sse2) id |= QUIL_CPU_SSE2;
    if (f.aesni) id |= QUIL_CPU_AES_NI;
    if (f.sse3) id |= QUIL_CPU_SSE3;
    if (f.ssse3) id |= QUIL_CPU_SSSE3;
    if (f.sse41) id |= QUIL_CPU_SSE4_1;
    if (f.sse42) id |= QUIL_CPU_SSE4_2;
    if (f.avx2) id |= QUIL_CPU_AVX2;
    return id;
}

bool quil_util_cpu_has_avx2() {
    return vorna::platform::readCpuFeatures(vorna::platform::systemInfo()).avx2;
}

bool quil_util_cpu_has_aesni() {
    return vorna::platform::readCpuFeatures(vorna::platform::systemInfo()).aesni;
}

uint32_t quil_util_get_num_processors() {
    return vorna::platform::systemInfo().processorCount();
}

uint32_t quil_util_total_phys_mem_mb() {
    const auto m = vorna::platform::systemInfo().memoryStatus();
    return m ? toMiB(m->totalPhysical) : 0;
}

uint32_t quil_util_avail_phys_mem_mb() {
    const auto m = vorna::platform::systemInfo().memoryStatus();
    return m ? toMiB(m->availablePhysical) : 0;
}

uint32_t quil_util_get_process_id() {
    return vorna::platform::systemInfo().processId();
}

bool quil_util_client_cache_supported() {
    return true;
}
