#include "core/runtime/system_info.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/system_info_fake.h"

namespace {

using namespace vorna::platform;

class SystemInfoTest : public ::testing::Test {
protected:
    SystemInfoTest() {
        fake_.os = OsVersion{"Debian GNU/Linux 12 (bookworm)", 6, 1, 76};
        fake_.processors = 8;
        fake_.memory =
            MemoryStatus{16ull << 30, 3ull << 29, 1ull << 47, (1ull << 47) - (5ull << 20)};
        fake_.cpuidLeaves[{0, 0}] = {7, 0, 0, 0};
        fake_.cpuidLeaves[{1, 0}] = {
            0, 0,
            (1u << 0) | (1u << 9) | (1u << 19) | (1u << 20) | (1u << 25) | (1u << 27) | (1u << 28),
            1u << 26};
        fake_.cpuidLeaves[{7, 0}] = {0, (1u << 3) | (1u << 5) | (1u << 8), 0, 0};
        fake_.xcr0 = 7;
    }
    FakeSystemInfo fake_;
    ScopedProvider<ISystemInfo> installed_{fake_};
};

TEST_F(SystemInfoTest, OsVersionString) {
    const std::string expected = "Debian GNU/Linux 12 (bookworm) (6.1 build 76)";
    EXPECT_EQ(quil_util_get_os_version_string(nullptr, 0), int32_t(expected.size() + 1));
    char buf[128];
    EXPECT_EQ(quil_util_get_os_version_string(buf, 0), int32_t(expected.size() + 1));
    EXPECT_EQ(quil_util_get_os_version_string(buf, sizeof buf), 1);
    EXPECT_EQ(buf, expected);
    EXPECT_EQ(quil_util_get_os_version_string(buf, expected.size()), 0);
    fake_.os.reset();
    EXPECT_EQ(quil_util_get_os_version_string(buf, sizeof buf), 0);
}

// Each architecture the system may report names itself on one line and its processor type on
// the next; one without a type (ARM) has the first line only.
TEST_F(SystemInfoTest, SystemInfoNamesEachArchitectureAndItsProcessorType) {
    struct Case {
        ProcessorArchitecture arch;
        const char* lines;
    };
    const Case cases[] = {
        {ProcessorArchitecture::X86, "Intel or AMD 32 bit\nIntel Pentium\n"},
        {ProcessorArchitecture::Arm, "ARM\n"},
        {ProcessorArchitecture::Ia64, "Itanium\nIntel Itanium\n"},
        {ProcessorArchitecture::Amd64, "Intel or AMD 64 bit\nAMD processor\n"},
        {ProcessorArchitecture::Unknown, ""},
    };
    for (const Case& c : cases) {
        fake_.arch = c.arch;
        char buf[1024];
        ASSERT_EQ(quil_util_get_system_info(buf, sizeof buf), 0);
        EXPECT_EQ(std::string(buf), std::string("Debian GNU/Linux 12 (bookworm) (6.1 build 76)\n"
                                                "8 processors detected\n") +
                                        c.lines +
                                        "1536MB/16384MB of physical memory available\n"
                                        "134217723MB/134217728MB of virtual memory available")
            << static_cast<int>(c.arch);
    }
}

TEST_F(SystemInfoTest, BannerText) {
    char buf[1024];
    EXPECT_EQ(quil_util_get_system_info(buf, sizeof buf), 0);
    EXPECT_STREQ(buf,
                 "Debian GNU/Linux 12 (bookworm) (6.1 build 76)\n"
                 "8 processors detected\n"
                 "Intel or AMD 64 bit\n"
                 "AMD processor\n"
                 "1536MB/16384MB of physical memory available\n"
                 "134217723MB/134217728MB of virtual memory available");
    fake_.arch = ProcessorArchitecture::Arm64;  // no architecture or type line
    fake_.memory.reset();
    EXPECT_EQ(quil_util_get_system_info(buf, sizeof buf), 0);
    EXPECT_STREQ(buf,
                 "Debian GNU/Linux 12 (bookworm) (6.1 build 76)\n"
                 "8 processors detected\n"
                 "0MB/0MB of physical memory available\n"
                 "0MB/0MB of virtual memory available");
    char small[10];
    EXPECT_EQ(quil_util_get_system_info(small, sizeof small), -505);
    EXPECT_STREQ(small, "Debian GN");
    EXPECT_EQ(quil_util_get_system_info(nullptr, 10), -502);
    small[0] = 'k';
    EXPECT_EQ(quil_util_get_system_info(small, 0), -502) << "no room, not even for the terminator";
    EXPECT_EQ(small[0], 'k');
}

TEST_F(SystemInfoTest, CapabilityWord) {
    EXPECT_EQ(quil_util_cpu_id_detect(), QUIL_CPU_SSE2 | QUIL_CPU_AES_NI | QUIL_CPU_SSE3 |
                                             QUIL_CPU_SSSE3 | QUIL_CPU_SSE4_1 | QUIL_CPU_SSE4_2 |
                                             QUIL_CPU_AVX2);
    EXPECT_TRUE(quil_util_cpu_has_avx2());
    fake_.cpuidLeaves[{7, 0}].ebx &= ~(1u << 8);  // AVX2 without BMI2
    EXPECT_FALSE(quil_util_cpu_has_avx2());
    EXPECT_EQ(quil_util_cpu_id_detect() & QUIL_CPU_AVX2, 0u);
    fake_.cpuidLeaves[{7, 0}].ebx |= 1u << 8;
    fake_.xcr0 = 3;  // the OS does not save the AVX state
    EXPECT_FALSE(quil_util_cpu_has_avx2());
    EXPECT_EQ(quil_util_cpu_id_detect() & QUIL_CPU_AVX2, 0u);
}

TEST_F(SystemInfoTest, AesInstructionsFollowTheirCpuidBit) {
    auto& leaf1 = fake_.cpuidLeaves[{1, 0}];
    for (bool present : {true, false}) {
        leaf1.ecx = present ? (leaf1.ecx | 1u << 25) : (leaf1.ecx & ~(1u << 25));
        EXPECT_EQ(quil_util_cpu_has_aesni(), present);
        EXPECT_EQ((quil_util_cpu_id_detect() & QUIL_CPU_AES_NI) != 0, present);
    }
    quil_cpu_id.store(QUIL_CPU_SSE2);  // a restricted word does not hide the instructions
    leaf1.ecx |= 1u << 25;
    EXPECT_TRUE(quil_util_cpu_has_aesni());
    quil_cpu_id.store(0);
}

TEST_F(SystemInfoTest, CountsAndMemory) {
    EXPECT_EQ(quil_util_get_num_processors(), 8u);
    EXPECT_EQ(quil_util_total_phys_mem_mb(), 16384u);
    EXPECT_EQ(quil_util_avail_phys_mem_mb(), 1536u);
    EXPECT_EQ(quil_util_get_process_id(), 4242u);
    EXPECT_TRUE(quil_util_client_cache_supported());
    fake_.memory.reset();
    EXPECT_EQ(quil_util_total_phys_mem_mb(), 0u);
    EXPECT_EQ(quil_util_avail_phys_mem_mb(), 0u);
}

TEST_F(SystemInfoTest, EndpointOsTextIsBuiltOnce) {
    const std::string first = GetWindowsOsVersion();
    EXPECT_EQ(first, "Soft Vorna for 64-bit Linux (version=6.1.76)");
    fake_.os = OsVersion{"Other", 9, 9, 9};
    EXPECT_EQ(GetWindowsOsVersion(), first);
}

TEST(SystemInfoReal, BannerOnThisMachine) {
    char buf[1024];
    ASSERT_EQ(quil_util_get_system_info(buf, sizeof buf), 0);
    EXPECT_NE(std::strstr(buf, "processors detected"), nullptr);
    EXPECT_NE(std::strstr(buf, "of physical memory available"), nullptr);
    EXPECT_GT(quil_util_total_phys_mem_mb(), 0u);
}

}  // namespace
