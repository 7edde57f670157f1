// The operating system and processor as the log banner, the endpoint advertisement and the
// decoders see them: version texts, the processor capability word, memory and counts.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/runtime/quil_result.h"

// Bits of the processor capability word.
enum : uint32_t {
    QUIL_CPU_SSE2 = 0x1,
    QUIL_CPU_AES_NI = 0x2,
    QUIL_CPU_PADLOCK_ACE = 0x4,
    QUIL_CPU_SSE3 = 0x8,
    QUIL_CPU_SSSE3 = 0x10,
    QUIL_CPU_SSE4_1 = 0x20,
    QUIL_CPU_SSE4_2 = 0x40,
    QUIL_CPU_ARM_WMMXT = 0x100,
    QUIL_CPU_ARM_NEON = 0x200,
    QUIL_CPU_AVX2 = 0x400,
    QUIL_CPU_SSE_EMULATION = 0x800,
    QUIL_CPU_AVX2_EMULATION = 0x1000,
    QUIL_CPU_AES_NI_EMULATION = 0x2000,
};

// The processor capability word: filled at system start (cpu_arch_defines_report), read by
// every module that picks an instruction-set variant.
extern std::atomic<uint32_t> quil_cpu_id;

// "<name> (<major>.<minor> build <build>)": 1 when written, 0 on failure, or the size it
// needs (length + 1) when size is 0 or buffer is null.
QUIL_NODISCARD int32_t quil_util_get_os_version_string(char* buffer, size_t size);

// "Soft Vorna for 64-bit <system> (version=<major>.<minor>.<build>)", built once.
const char* GetWindowsOsVersion();

// The system-information lines of the log banner, separated by line feeds (at most 1024
// bytes). 0; -502 for a null buffer; -505 when cut to fit.
QUIL_NODISCARD quil_result quil_util_get_system_info(char* buffer, size_t size);

// Fills quil_cpu_id from the processor and reports it in the event log; the build switches
// are reported on the first call only.
void cpu_arch_defines_report();
// Writes the capability lines between title and footer; only the first two calls write.
void cpu_intrinsics_report(const char* title, const char* footer);
// Clears the capability bits outside mask and reports the result.
void quil_util_cpu_id_restrict(uint32_t mask);
// For tests: forgets the reports written so far and clears quil_cpu_id, as at process start.
void cpu_report_reset();

// The capability word of this processor: AVX2 only with BMI1 and BMI2, and only when the
// operating system saves the AVX state.
uint32_t quil_util_cpu_id_detect();
bool quil_util_cpu_has_avx2();
// The processor has the AES instructions (AES-NI), whatever the capability word was restricted to.
bool quil_util_cpu_has_aesni();

uint32_t quil_util_get_num_processors();
uint32_t quil_util_total_phys_mem_mb();  // 0 when unknown
uint32_t quil_util_avail_phys_mem_mb();  // 0 when unknown
uint32_t quil_util_get_process_id();
// The client-side image tile cache works on this platform.
bool quil_util_client_cache_supported();
