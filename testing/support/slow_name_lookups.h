// Name lookups that hang, as with a name server that does not answer, for tests of what a
// library does with a lookup that is still running: every getaddrinfo of the process, those of
// a library the program loads included, for a name ending in ".slow" waits until the test
// releases it and then finds no such name; every other name goes to the system's resolver.
// One source file of a program includes this header, and the program exports the function
// (link option -Wl,--export-dynamic-symbol=getaddrinfo) for a loaded library to call it.
#pragma once

#include <dlfcn.h>
#include <netdb.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace vorna::testing {

struct SlowNameLookups {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
};

inline SlowNameLookups& slowNameLookups() {
    static SlowNameLookups lookups;
    return lookups;
}

// True once a lookup of a slow name waits; false when none came within `limit`.
inline bool aSlowLookupWaits(std::chrono::milliseconds limit) {
    SlowNameLookups& slow = slowNameLookups();
    std::unique_lock lock(slow.mutex);
    return slow.changed.wait_for(lock, limit, [&] { return slow.entered; });
}

// Lets every waiting and later lookup of a slow name answer.
inline void releaseSlowLookups() {
    SlowNameLookups& slow = slowNameLookups();
    {
        std::lock_guard lock(slow.mutex);
        slow.released = true;
    }
    slow.changed.notify_all();
}

// Holds slow names again, for the next test of a program: no lookup of one may still wait.
inline void holdSlowLookupsAgain() {
    SlowNameLookups& slow = slowNameLookups();
    std::lock_guard lock(slow.mutex);
    slow.entered = false;
    slow.released = false;
}

inline bool isSlowName(const char* node) {
    const size_t length = node != nullptr ? std::strlen(node) : 0;
    return length > 5 && std::strcmp(node + length - 5, ".slow") == 0;
}

}  // namespace vorna::testing

// Visible to the loaded libraries: the project builds with hidden symbols.
extern "C" __attribute__((visibility("default"))) int getaddrinfo(const char* node,
                                                                  const char* service,
                                                                  const struct addrinfo* hints,
                                                                  struct addrinfo** found) {
    using Lookup = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    static const auto system = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
    if (!vorna::testing::isSlowName(node)) return system(node, service, hints, found);
    vorna::testing::SlowNameLookups& slow = vorna::testing::slowNameLookups();
    std::unique_lock lock(slow.mutex);
    slow.entered = true;
    slow.changed.notify_all();
    slow.changed.wait(lock, [&] { return slow.released; });
    return EAI_NONAME;
}
