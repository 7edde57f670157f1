// Logging and the assertion stop as the real-time layer uses them (private to core/runtime).
#pragma once

#include "core/runtime/event_log.h"

#define QUIL_RTOS_LOG(category, level, code, ...) \
    mQUIL_EVENT_LOG_MESSAGE((category), (level), (code), __VA_ARGS__)

// Stops the process: a caller error or a platform call that must not fail.
#define QUIL_RTOS_FAIL(function) quil_assert(QUIL_EVENT_LEVEL_CRITICAL, (function), __LINE__)
#define QUIL_RTOS_CHECK(condition, function) \
    do {                                     \
        if (!(condition)) {                  \
            QUIL_RTOS_FAIL(function);        \
        }                                    \
    } while (0)
