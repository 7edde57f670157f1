// In-memory system information for tests: every answer is a public field.
#pragma once

#include <map>
#include <utility>

#include "platform/system_info.h"

namespace vorna::platform {

class FakeSystemInfo final : public ISystemInfo {
public:
    std::optional<OsVersion> os = OsVersion{"Test OS", 1, 2, 3};
    uint32_t processors = 4;
    ProcessorArchitecture arch = ProcessorArchitecture::Amd64;
    std::optional<MemoryStatus> memory = MemoryStatus{};
    uint32_t pid = 4242;
    std::map<std::pair<uint32_t, uint32_t>, CpuidRegisters> cpuidLeaves;  // missing: zeros
    uint64_t xcr0 = 0;

    std::optional<OsVersion> osVersion() override { return os; }
    uint32_t processorCount() override { return processors; }
    ProcessorArchitecture architecture() override { return arch; }
    std::optional<MemoryStatus> memoryStatus() override { return memory; }
    uint32_t processId() override { return pid; }
    CpuidRegisters cpuid(uint32_t leaf, uint32_t subleaf) override {
        const auto it = cpuidLeaves.find({leaf, subleaf});
        return it == cpuidLeaves.end() ? CpuidRegisters{} : it->second;
    }
    uint64_t xgetbv(uint32_t index) override { return index == 0 ? xcr0 : 0; }
};

}  // namespace vorna::platform
