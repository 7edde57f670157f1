// The built broker library loaded, used and unloaded as an application does, while a name
// lookup it started is still running: the application may unload the library once it has
// freed its handles, whatever the lookups of the system's resolver still do.
#include <dlfcn.h>

#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "broker/api/vorna_broker.h"
#include "testing/support/built_file.h"
#include "testing/support/eventually.h"
#include "testing/support/slow_name_lookups.h"
#include "testing/support/thread_limit.h"

namespace {

int32_t quietLog(uint64_t, int32_t, int32_t, const char*, va_list) {
    return 0;
}

template <typename F>
F bind(void* library, const char* name) {
    return reinterpret_cast<F>(dlsym(library, name));
}

// Loads the library, starts an authentication-method request whose name lookup hangs, cancels
// it, frees the handle and unloads the library; then lets the lookup answer. Ends the process
// with 0 once the lookup's thread has ended, 2 when a step failed.
[[noreturn]] void unloadWhileALookupRuns() {
    // A first thread started, ended and reaped: a sanitizer's own thread, which comes with the
    // first, is then in the count already, and the joined thread no longer is.
    vorna::testing::makeAndReapOneThread();
    const long threadsBefore = vorna::testing::threadsOfThisProcess();
    void* library =
        dlopen(vorna::testing::builtFile(BROKER_LINK_PATH).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) std::exit(2);
    auto setLog =
        bind<decltype(&vorna_broker_set_log_function)>(library, "vorna_broker_set_log_function");
    auto create = bind<decltype(&vorna_broker_create)>(library, "vorna_broker_create");
    auto setCa = bind<decltype(&vorna_broker_set_ca_store)>(library, "vorna_broker_set_ca_store");
    auto setInfo =
        bind<decltype(&vorna_broker_set_client_info)>(library, "vorna_broker_set_client_info");
    auto setAddress = bind<decltype(&vorna_broker_set_broker_address)>(
        library, "vorna_broker_set_broker_address");
    auto authMethod =
        bind<decltype(&vorna_broker_get_auth_method)>(library, "vorna_broker_get_auth_method");
    auto cancel = bind<decltype(&vorna_broker_cancel)>(library, "vorna_broker_cancel");
    auto destroy = bind<decltype(&vorna_broker_free)>(library, "vorna_broker_free");
    if (!(setLog && create && setCa && setInfo && setAddress && authMethod && cancel && destroy)) {
        std::exit(2);
    }
    setLog(&quietLog);
    vorna_broker_handle_t handle = nullptr;
    if (create(VORNA_BROKER_TYPE_VORN, &handle) != VORNA_BROKER_ERROR_NONE ||
        setCa(handle, "", 1) != VORNA_BROKER_ERROR_NONE ||
        setInfo(handle, "Unload Test", "1.0", "linux") != VORNA_BROKER_ERROR_NONE ||
        setAddress(handle, "broker.slow", "443") != VORNA_BROKER_ERROR_NONE) {
        std::exit(2);
    }
    int32_t answer = VORNA_BROKER_ERROR_NONE;
    std::thread asking([&] {
        int32_t method = 0;
        answer = authMethod(handle, &method);
    });
    if (!vorna::testing::aSlowLookupWaits(std::chrono::seconds(20))) {
        std::exit(2);  // the request never looked the name up
    }
    cancel(handle);
    asking.join();
    destroy(handle);
    dlclose(library);
    vorna::testing::releaseSlowLookups();
    // The lookup's thread returns into the library and ends.
    const bool ended = vorna::testing::eventually(
        [&] { return vorna::testing::threadsOfThisProcess() == threadsBefore; },
        std::chrono::seconds(20));
    std::exit(ended && answer != VORNA_BROKER_ERROR_NONE ? 0 : 2);
}

TEST(BrokerLinkUnload, TheLibraryUnloadedWhileANameLookupRunsDoesNotEndTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(unloadWhileALookupRuns(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
