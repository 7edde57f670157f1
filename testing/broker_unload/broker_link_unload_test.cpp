// The built broker library loaded, used and unloaded as an application does, while a name
// lookup it started is still running: the application may unload the library once it has
// freed its handles, whatever the lookups of the system's resolver still do.
#include <dlfcn.h>
#include <netdb.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "broker/api/vorna_broker.h"
#include "testing/support/built_file.h"
#include "testing/support/eventually.h"

namespace {

// Lookups of names ending in ".slow" wait until the test lets them answer, as with a name
// server that does not answer; every other name goes to the system's resolver.
struct SlowLookups {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
};
SlowLookups gSlow;

bool isSlowName(const char* node) {
    const size_t length = node != nullptr ? std::strlen(node) : 0;
    return length > 5 && std::strcmp(node + length - 5, ".slow") == 0;
}

size_t threadCount() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
}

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
    const size_t threadsBefore = threadCount();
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
    {
        std::unique_lock lock(gSlow.mutex);
        if (!gSlow.changed.wait_for(lock, std::chrono::seconds(20), [] { return gSlow.entered; })) {
            std::exit(2);  // the request never looked the name up
        }
    }
    cancel(handle);
    asking.join();
    destroy(handle);
    dlclose(library);
    {
        std::lock_guard lock(gSlow.mutex);
        gSlow.released = true;
    }
    gSlow.changed.notify_all();
    // The lookup's thread returns into the library and ends.
    const bool ended = vorna::testing::eventually([&] { return threadCount() == threadsBefore; },
                                                  std::chrono::seconds(20));
    std::exit(ended && answer != VORNA_BROKER_ERROR_NONE ? 0 : 2);
}

TEST(BrokerLinkUnload, TheLibraryUnloadedWhileANameLookupRunsDoesNotEndTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(unloadWhileALookupRuns(), ::testing::ExitedWithCode(0), "");
}

}  // namespace

// The system's resolver for every name but the slow ones; seen by the library (the project
// builds with hidden symbols).
extern "C" __attribute__((visibility("default"))) int getaddrinfo(const char* node,
                                                                  const char* service,
                                                                  const struct addrinfo* hints,
                                                                  struct addrinfo** found) {
    using Lookup = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    static const auto system = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
    if (!isSlowName(node)) return system(node, service, hints, found);
    std::unique_lock lock(gSlow.mutex);
    gSlow.entered = true;
    gSlow.changed.notify_all();
    gSlow.changed.wait(lock, [] { return gSlow.released; });
    return EAI_NONAME;
}
