// Which implementation of a platform interface the process uses.
//
// Each interface has one process-wide slot. It is empty normally, and the system's own
// implementation answers; a test installs a fake into it (ScopedProvider) and the slot is
// emptied again when the test's scope ends. Code above the layer only ever calls get().
#pragma once

#include <atomic>

namespace vorna::platform {

template <class Interface>
class Provider {
public:
    // The installed implementation, else the system's.
    static Interface& get() {
        Interface* installed = slot().load(std::memory_order_acquire);
        return installed ? *installed : system();
    }

    // Installs an implementation (null restores the system's); returns the one before.
    static Interface* install(Interface* implementation) {
        return slot().exchange(implementation, std::memory_order_acq_rel);
    }

    // The system's implementation, a process-wide object defined by the platform's source.
    static Interface& system();

private:
    static std::atomic<Interface*>& slot() {
        static std::atomic<Interface*> installed{nullptr};
        return installed;
    }
};

// Installs an implementation for the life of this object, then puts back the previous one.
template <class Interface>
class ScopedProvider {
public:
    explicit ScopedProvider(Interface& implementation)
        : previous_(Provider<Interface>::install(&implementation)) {}
    ~ScopedProvider() { Provider<Interface>::install(previous_); }
    ScopedProvider(const ScopedProvider&) = delete;
    ScopedProvider& operator=(const ScopedProvider&) = delete;

private:
    Interface* previous_;
};

}  // namespace vorna::platform
