// The production core library as an application drives it: loaded with dlopen, initialised
// with a zeroed parameter block, shut down and unloaded. Init must succeed (the library starts
// with its own session managers, stand-ins for the subsystems not built yet among them), exit
// must return, and the unload must leave none of the library's allocations behind.
#include <dlfcn.h>
#include <malloc.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/api/vorna_client.h"
#include "testing/support/built_file.h"
#include "testing/support/deadline.h"
#include "testing/support/eventually.h"
#include "testing/support/heap_growth.h"
#include "testing/support/private_home.h"
#include "testing/support/slow_name_lookups.h"
#include "testing/support/thread_limit.h"

#ifdef VORNA_TESTING_ADDRESS_SANITIZER
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using namespace std::chrono_literals;
using vorna::testing::returnsWithin;

// Settings, registry and the default log folder all live in each test's own home.
const bool privateHome = vorna::testing::installPrivateHomePerTest();

// Bytes the process has taken from the heap, mapped blocks included.
size_t heapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

class VornaCoreUnloadTest : public ::testing::Test {
protected:
    // Loads the library, runs init and exit with a zeroed block, unloads it; init's answer.
    int32_t loadInitExitUnload() {
        void* handle =
            dlopen(vorna::testing::builtFile(VORNA_CORE_LIBRARY).c_str(), RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(handle, nullptr) << dlerror();
        if (handle == nullptr) return 0;
        auto init = reinterpret_cast<int32_t (*)(const vorna_client_init_params*)>(
            dlsym(handle, "vorna_client_init"));
        auto exit = reinterpret_cast<void (*)()>(dlsym(handle, "vorna_client_exit"));
        EXPECT_TRUE(init != nullptr && exit != nullptr);
        int32_t answer = 0;
        if (init != nullptr && exit != nullptr) {
            vorna_client_init_params params{};
            returnsWithin(60s, "vorna_client_init", [&] { answer = init(&params); });
            returnsWithin(60s, "vorna_client_exit", [&] { exit(); });
        }
        dlclose(handle);
        return answer;
    }
};

TEST_F(VornaCoreUnloadTest, InitAnswersExitReturnsAndTheUnloadFreesWhatTheLibraryTook) {
    // The first load brings in what stays loaded after an unload (the C++ and TLS libraries'
    // own state); the rounds after it must not grow the heap.
    const int32_t first = loadInitExitUnload();
    EXPECT_EQ(first, 0);  // the library starts with its own session managers
    const size_t before = heapInUse();
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(loadInitExitUnload(), first);
    }
    // The descriptor pools alone take 15 MB; a few small buffers of the system libraries may stay.
    EXPECT_LT(heapInUse(), before + 1024 * 1024);
}

// The performance monitor, switched on in the settings file, starts a logging thread and the
// event it waits on; both must go with the library. Its few bytes are beneath what the heap's
// count can tell apart, so the leak checker looks, where there is one.
TEST_F(VornaCoreUnloadTest, WithThePerformanceMonitorOnTheUnloadLeavesNothingOfItBehind) {
    const std::filesystem::path settings =
        std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "Quillmar";
    std::filesystem::create_directories(settings);
    std::ofstream(settings / "vorna_client_settings.txt") << "vorna.enable_perf_mon = 1\n";
    EXPECT_EQ(loadInitExitUnload(), 0);
#ifdef VORNA_TESTING_ADDRESS_SANITIZER
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

// In a death test's child: a session whose gateway's name lookup hangs is ended, the library
// shut down and unloaded; then the lookup answers. Ends the process with 0 once the lookup's
// thread has ended, 2 when a step failed.
[[noreturn]] void unloadWhileAGatewayLookupRuns() {
    // A first thread started, ended and reaped: a sanitizer's own thread, which comes with the
    // first, is then in the count already, and the joined thread no longer is.
    vorna::testing::makeAndReapOneThread();
    const long threadsBefore = vorna::testing::threadsOfThisProcess();
    void* handle =
        dlopen(vorna::testing::builtFile(VORNA_CORE_LIBRARY).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) std::exit(2);
    auto logInit = reinterpret_cast<int32_t (*)(const char*, const char*, uint32_t)>(
        dlsym(handle, "vorna_client_log_init"));
    auto logExit = reinterpret_cast<void (*)()>(dlsym(handle, "vorna_client_log_exit"));
    auto init = reinterpret_cast<int32_t (*)(const vorna_client_init_params*)>(
        dlsym(handle, "vorna_client_init"));
    auto exit = reinterpret_cast<void (*)()>(dlsym(handle, "vorna_client_exit"));
    auto connect = reinterpret_cast<void (*)(const char*, uint32_t, uint32_t)>(
        dlsym(handle, "vorna_client_connect_v2"));
    auto disconnect = reinterpret_cast<void (*)()>(dlsym(handle, "vorna_client_disconnect"));
    if (!(logInit && logExit && init && exit && connect && disconnect)) std::exit(2);
    const std::string logDir = std::string(std::getenv("HOME")) + "/logs/";
    vorna_client_init_params params{};
    if (logInit("vorna_core_unload_test", logDir.c_str(), 2) != 0 || init(&params) != 0) {
        std::exit(2);
    }
    const std::string text =
        "<gateways><grouping><group id=\"only\" exclusive=\"true\"/></grouping><gateway>"
        "<ip-address>gateway.slow</ip-address><port>443</port><connect-token>token"
        "</connect-token><connect-tag>tag</connect-tag><group>only</group></gateway></gateways>";
    connect(text.data(), static_cast<uint32_t>(text.size()), 0);
    if (!vorna::testing::aSlowLookupWaits(std::chrono::seconds(20))) {
        std::exit(2);  // the session never looked the gateway up
    }
    disconnect();
    exit();
    logExit();
    dlclose(handle);
    vorna::testing::releaseSlowLookups();
    // The lookup's worker returns into the library and ends.
    const bool ended = vorna::testing::eventually(
        [&] { return vorna::testing::threadsOfThisProcess() == threadsBefore; }, 20s);
    std::exit(ended ? 0 : 2);
}

TEST(VornaCoreUnloadWhileLookingUp, TheLibraryUnloadedWhileAGatewayLookupRunsDoesNotEndTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(unloadWhileAGatewayLookupRuns(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
