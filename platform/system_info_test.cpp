#include "platform/system_info.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <fstream>
#include <sstream>
#include <string>

#include "platform/os_release.h"
#include "platform/system_info_fake.h"
#include "testing/support/inheritable_while_read.h"
#include "testing/support/temp_folder.h"

namespace vorna::platform {
namespace {

constexpr uint32_t kLeaf1Ecx = (1u << 0) | (1u << 9) | (1u << 19) | (1u << 20) | (1u << 25) |
                               (1u << 27) | (1u << 28);  // SSE3..4.2, AES, OSXSAVE, AVX
constexpr uint32_t kLeaf1Edx = 1u << 26;                 // SSE2
constexpr uint32_t kAvx2Bmi = (1u << 3) | (1u << 5) | (1u << 8);

FakeSystemInfo modernProcessor() {
    FakeSystemInfo info;
    info.cpuidLeaves[{0, 0}] = {7, 0, 0, 0};
    info.cpuidLeaves[{1, 0}] = {0, 0, kLeaf1Ecx, kLeaf1Edx};
    info.cpuidLeaves[{7, 0}] = {0, kAvx2Bmi, 0, 0};
    info.xcr0 = 0x7;  // x87, SSE and AVX state enabled
    return info;
}

TEST(CpuFeatures, ModernProcessorHasEverything) {
    auto info = modernProcessor();
    const CpuFeatures f = readCpuFeatures(info);
    EXPECT_TRUE(f.sse2 && f.sse3 && f.ssse3 && f.sse41 && f.sse42 && f.aesni);
    EXPECT_TRUE(f.avx);
    EXPECT_TRUE(f.avx2);
}

TEST(CpuFeatures, Avx2NeedsTheOperatingSystemsAvxState) {
    struct Case {
        const char* what;
        uint32_t leaf1Ecx;
        uint64_t xcr0;
        uint32_t leaf7Ebx;
        uint32_t maxLeaf;
        bool avx2;
    } const cases[] = {
        {"all present", kLeaf1Ecx, 0x7, kAvx2Bmi, 7, true},
        {"XCR0 lacks the AVX state", kLeaf1Ecx, 0x3, kAvx2Bmi, 7, false},
        {"XCR0 lacks the SSE state", kLeaf1Ecx, 0x5, kAvx2Bmi, 7, false},
        {"OS did not enable XSAVE", kLeaf1Ecx & ~(1u << 27), 0x7, kAvx2Bmi, 7, false},
        {"no BMI2", kLeaf1Ecx, 0x7, kAvx2Bmi & ~(1u << 8), 7, false},
        {"no BMI1", kLeaf1Ecx, 0x7, kAvx2Bmi & ~(1u << 3), 7, false},
        {"no leaf 7", kLeaf1Ecx, 0x7, kAvx2Bmi, 6, false},
    };
    for (const auto& c : cases) {
        auto info = modernProcessor();
        info.cpuidLeaves[{0, 0}].eax = c.maxLeaf;
        info.cpuidLeaves[{1, 0}].ecx = c.leaf1Ecx;
        info.cpuidLeaves[{7, 0}].ebx = c.leaf7Ebx;
        info.xcr0 = c.xcr0;
        EXPECT_EQ(readCpuFeatures(info).avx2, c.avx2) << c.what;
    }
}

TEST(CpuFeatures, NoCpuidMeansNoFeatures) {
    FakeSystemInfo info;
    const CpuFeatures f = readCpuFeatures(info);
    EXPECT_FALSE(f.sse2 || f.avx || f.avx2 || f.aesni);
}

TEST(LinuxSystemInfo, AnswersAboutThisMachine) {
    auto& info = Provider<ISystemInfo>::system();
    const auto os = info.osVersion();
    ASSERT_TRUE(os);
    EXPECT_FALSE(os->name.empty());
    EXPECT_GT(os->major, 0u);
    EXPECT_EQ(info.processorCount(), static_cast<uint32_t>(sysconf(_SC_NPROCESSORS_ONLN)));
    EXPECT_EQ(info.processId(), static_cast<uint32_t>(getpid()));
    const auto memory = info.memoryStatus();
    ASSERT_TRUE(memory);
    EXPECT_GT(memory->totalPhysical, 0u);
    EXPECT_LE(memory->availablePhysical, memory->totalPhysical);
    EXPECT_GT(memory->availableVirtual, 0u);
    EXPECT_LE(memory->availableVirtual, memory->totalVirtual);
}

// The system's name is its release file's pretty name without the quotes around it.
TEST(LinuxSystemInfo, TheNameIsTheReleaseFilesPrettyNameUnquoted) {
    std::ifstream release("/etc/os-release");
    std::string line;
    while (std::getline(release, line) && !line.starts_with("PRETTY_NAME=\"")) {
    }
    if (!line.starts_with("PRETTY_NAME=\"")) GTEST_SKIP() << "no quoted pretty name here";
    const auto os = Provider<ISystemInfo>::system().osVersion();
    ASSERT_TRUE(os);
    EXPECT_EQ("PRETTY_NAME=\"" + os->name + "\"", line);
}

// A release file without the name, or none at all, gives way to the next one.
TEST(LinuxSystemInfo, TheNameComesFromTheFirstReleaseFileThatHasIt) {
    const vorna::testing::TempFolder folder;
    const std::string unnamed = folder.write("unnamed", std::string("NAME=x\n")).string();
    const std::string named =
        folder.write("named", std::string("NAME=x\nPRETTY_NAME=\"Named 1\"\n")).string();
    const std::string missing = folder.file("missing").string();
    EXPECT_EQ(osReleaseNameIn({missing.c_str(), unnamed.c_str(), named.c_str()}), "Named 1");
    EXPECT_EQ(osReleaseNameIn({missing.c_str(), unnamed.c_str()}), "");
}

// Only the first kOsReleaseMaxBytes of a release file are read: a huge file in its place is not
// taken into memory whole, and a name past that point is not looked at.
TEST(LinuxSystemInfo, OnlyTheStartOfAReleaseFileIsRead) {
    const vorna::testing::TempFolder folder;
    const std::string line = "PRETTY_NAME=\"Named 1\"\n";
    const std::string at =
        folder.write("at", std::string(kOsReleaseMaxBytes - line.size() - 1, '#') + "\n" + line)
            .string();
    const std::string past =
        folder.write("past", std::string(kOsReleaseMaxBytes, '#') + "\n" + line).string();
    EXPECT_EQ(osReleaseNameIn({at.c_str()}), "Named 1");
    EXPECT_EQ(osReleaseNameIn({past.c_str()}), "");
}

TEST(LinuxSystemInfo, AProcValueIsTheNumberOnItsLine) {
    const vorna::testing::TempFolder folder;
    const std::string meminfo =
        folder.write("meminfo", std::string("MemTotalX: 5 kB\nMemTotal:   1234 kB\nMemFree: 7 kB"))
            .string();
    EXPECT_EQ(procKilobytes(meminfo.c_str(), "MemTotal"), 1234u);
    EXPECT_EQ(procKilobytes(meminfo.c_str(), "MemFree"), 7u);
    EXPECT_EQ(procKilobytes(meminfo.c_str(), "MemAvailable"), std::nullopt);
    EXPECT_EQ(procKilobytes(folder.file("missing").c_str(), "MemTotal"), std::nullopt);
}

// The release and /proc files are read close-on-exec: a program started meanwhile does not get
// them. (The texts leave the readers looking for more.)
TEST(LinuxSystemInfo, AProgramStartedWhileItsFilesAreReadDoesNotInheritThem) {
    const vorna::testing::TempFolder folder;
    const std::filesystem::path release = std::filesystem::canonical(folder.path()) / "os-release";
    {
        vorna::testing::InheritableWhileRead probe(release, "PRETTY_NAME=\"Named 1\"\n");
        (void)osReleaseNameIn({release.c_str()});
        EXPECT_EQ(probe.inheritableOnceRead(), 0);
    }
    const std::filesystem::path meminfo = std::filesystem::canonical(folder.path()) / "meminfo";
    vorna::testing::InheritableWhileRead probe(meminfo, "MemFree:   1234 kB\n");
    (void)procKilobytes(meminfo.c_str(), "MemTotal");
    EXPECT_EQ(probe.inheritableOnceRead(), 0);
}

#if defined(__x86_64__)
TEST(LinuxSystemInfo, FeaturesAgreeWithTheCompilerRuntime) {
    EXPECT_EQ(Provider<ISystemInfo>::system().architecture(), ProcessorArchitecture::Amd64);
    const CpuFeatures f = readCpuFeatures(Provider<ISystemInfo>::system());
    __builtin_cpu_init();
    EXPECT_EQ(f.sse2, bool(__builtin_cpu_supports("sse2")));
    EXPECT_EQ(f.sse42, bool(__builtin_cpu_supports("sse4.2")));
    // The compiler runtime also checks the OS's AVX state.
    EXPECT_EQ(f.avx, bool(__builtin_cpu_supports("avx")));
    EXPECT_EQ(f.avx2, __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                          __builtin_cpu_supports("bmi2"));
}
#endif

// The version is the kernel release's numbers in their order.
TEST(LinuxSystemInfo, TheVersionIsTheKernelReleaseInOrder) {
    utsname uts{};
    ASSERT_EQ(uname(&uts), 0);
    std::istringstream release(uts.release);
    unsigned major = 0, minor = 0;
    char dot = 0;
    release >> major >> dot >> minor;
    const auto os = Provider<ISystemInfo>::system().osVersion();
    ASSERT_TRUE(os);
    EXPECT_EQ(os->major, major) << uts.release;
    EXPECT_EQ(os->minor, minor) << uts.release;
}

// The address space is the process's limit, else all of user space; what the process already
// uses is not available.
TEST(LinuxSystemInfo, VirtualMemoryIsTheAddressSpaceLimitLessWhatIsUsed) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
    if (saved.rlim_max != RLIM_INFINITY) GTEST_SKIP() << "the address space is limited here";
    const uint64_t userSpace = sizeof(void*) == 8 ? (uint64_t{1} << 47) : (uint64_t{3} << 30);
    const uint64_t limited = sizeof(void*) == 8 ? (uint64_t{1} << 46) : (uint64_t{2} << 30);
    for (const uint64_t limit : {uint64_t{0}, limited}) {
        SCOPED_TRACE(limit);
        rlimit set = saved;
        set.rlim_cur = limit == 0 ? RLIM_INFINITY : static_cast<rlim_t>(limit);
        ASSERT_EQ(setrlimit(RLIMIT_AS, &set), 0);
        const auto memory = Provider<ISystemInfo>::system().memoryStatus();
        ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);
        ASSERT_TRUE(memory);
        EXPECT_EQ(memory->totalVirtual, limit == 0 ? userSpace : limit);
        EXPECT_LT(memory->availableVirtual, memory->totalVirtual);
    }
}

#if defined(__x86_64__) || defined(__i386__)
// Leaves up to the highest of their range are answered, basic and extended alike; beyond it
// there is nothing.
TEST(LinuxSystemInfo, CpuidAnswersUpToTheHighestLeafOfEachRange) {
    auto& info = Provider<ISystemInfo>::system();
    for (const uint32_t range : {0u, 0x80000000u}) {
        SCOPED_TRACE(range);
        const uint32_t highest = __get_cpuid_max(range, nullptr);
        ASSERT_GE(highest, range);
        EXPECT_EQ(info.cpuid(range, 0).eax, highest);
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        __cpuid_count(highest, 0, eax, ebx, ecx, edx);
        const CpuidRegisters top = info.cpuid(highest, 0);
        EXPECT_EQ(top.eax, eax);
        EXPECT_EQ(top.ebx, ebx);
        EXPECT_EQ(top.ecx, ecx);
        EXPECT_EQ(top.edx, edx);
        const CpuidRegisters beyond = info.cpuid(highest + 1, 0);
        EXPECT_EQ(beyond.eax | beyond.ebx | beyond.ecx | beyond.edx, 0u);
    }
}

// Only XCR0 is read: another register may fault on this processor.
TEST(LinuxSystemInfo, OnlyTheFirstExtendedControlRegisterIsRead) {
    auto& info = Provider<ISystemInfo>::system();
    for (const uint32_t index : {1u, 2u, 0x7fffffffu}) EXPECT_EQ(info.xgetbv(index), 0u) << index;
}
#endif

}  // namespace
}  // namespace vorna::platform
