// Result codes shared by every module of the core library.
#pragma once

#include <cstdint>

typedef int32_t quil_result;

// On every declaration that returns a result: a caller handles the result or discards it
// with a visible (void) cast and a reason.
#define QUIL_NODISCARD [[nodiscard]]

enum : int32_t {
    QUIL_OK = 0,
    QUIL_ERR_FAILURE = -500,        // general failure
    QUIL_ERR_INVALID_ARG = -501,    // invalid argument or index out of range
    QUIL_ERR_NULL_PTR = -502,       // null pointer
    QUIL_ERR_NOT_INIT = -503,       // not initialised or wrong state
    QUIL_ERR_TIMEOUT = -504,        // time-out
    QUIL_ERR_NO_ROOM = -505,        // table full, output too small, queue full
    QUIL_ERR_POOL_EMPTY = -506,     // pool or queue empty, nothing to retrieve
    QUIL_ERR_NO_MEMORY = -507,      // out of memory, packet too long
    QUIL_ERR_NO_DEVICE = -510,      // no such device or named event
    QUIL_ERR_NOT_SUPPORTED = -511,  // not supported, not negotiated
    QUIL_ERR_BUSY = -513,           // busy
    QUIL_ERR_ABORT = -514,          // aborted, flushed while waiting
    QUIL_ERR_ACCESS_DENIED = -515,  // access denied
    QUIL_ERR_NO_BUFFER = -521,      // no buffer space
};

// Time-outs of the real-time layer, in milliseconds.
enum : uint32_t {
    QUIL_NO_WAIT = 0,
    QUIL_WAIT_FOREVER = 0xFFFFFFFFu,
};
