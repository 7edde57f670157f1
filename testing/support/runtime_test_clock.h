// The runtime's test clock started at a chosen tick count, for tests of what happens as the
// 32-bit count wraps at 2^32 ms (start it just below) or of times far from the start.
#pragma once

#include <cstdint>

#include "core/runtime/rtos_clock.h"

namespace vorna::testing {

// Installs the test clock, its other settings at their defaults, with the tick count at
// `tick_start_ms`; quil_rtos_test_clock_reset() removes it.
inline void installTestClockAt(uint32_t tick_start_ms) {
    quil_rtos_test_clock_config config = quil_rtos_test_clock_defaults();
    config.tick_start_ms = tick_start_ms;
    quil_rtos_test_clock_install(&config);
}

// The test clock, at its defaults, installed for the life of the object.
class ScopedTestClock {
public:
    ScopedTestClock() { quil_rtos_test_clock_install(nullptr); }
    ~ScopedTestClock() { quil_rtos_test_clock_reset(); }
    ScopedTestClock(const ScopedTestClock&) = delete;
    ScopedTestClock& operator=(const ScopedTestClock&) = delete;
};

}  // namespace vorna::testing
