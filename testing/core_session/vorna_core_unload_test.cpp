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
#include <string>

#include <gtest/gtest.h>

#include "core/api/vorna_client.h"
#include "testing/support/built_file.h"
#include "testing/support/deadline.h"
#include "testing/support/private_home.h"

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

}  // namespace
