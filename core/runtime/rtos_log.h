// Logging and the assertion stop as the real-time layer uses them (private to core/runtime).
#pragma once

#include <cstdlib>

#include "core/runtime/event_log.h"

// The event log is being written alongside this layer; until it is linked into every
// program that links the layer, its two entry points are referenced weakly, so a program
// without it still links (and an assertion then aborts directly).
#pragma weak mQUIL_EVENT_LOG_MESSAGE
#pragma weak quil_assert

#define QUIL_RTOS_LOG(category, level, code, ...)                              \
    do {                                                                       \
        if (&mQUIL_EVENT_LOG_MESSAGE != nullptr) {                             \
            mQUIL_EVENT_LOG_MESSAGE((category), (level), (code), __VA_ARGS__); \
        }                                                                      \
    } while (0)

// Stops the process: a caller error or a platform call that must not fail.
[[noreturn]] inline void quil_rtos_fail(const char* function, int line) {
    if (&quil_assert != nullptr) {
        quil_assert(QUIL_EVENT_LEVEL_CRITICAL, function, line);
    }
    std::abort();
}

#define QUIL_RTOS_FAIL(function) quil_rtos_fail((function), __LINE__)
#define QUIL_RTOS_CHECK(condition, function) \
    do {                                     \
        if (!(condition)) {                  \
            QUIL_RTOS_FAIL(function);        \
        }                                    \
    } while (0)
