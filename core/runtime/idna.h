// Host names in their ASCII form: each label that holds non-ASCII characters becomes "xn--"
// followed by its punycode encoding (RFC 3492). No case mapping or normalisation is applied;
// callers keep the name unchanged when the conversion fails.
#pragma once

#include <cstdint>

#include "core/runtime/quil_result.h"

// Status of the punycode encoder.
enum : int32_t {
    QUIL_PUNYCODE_SUCCESS = 0,
    QUIL_PUNYCODE_BAD_INPUT = 1,
    QUIL_PUNYCODE_OVERFLOW = 2,
};

// name: zero-terminated UTF-8. capacity (in/out, at least 1): room of output on entry; on
// success the length of the ASCII name plus its terminator. Returns 0, -505 when the result
// does not fit, or -500 for ill-formed UTF-8 or a failed encoding (output then holds a partial
// result that callers must not use).
QUIL_NODISCARD quil_result quil_util_hostname_to_idna(const char* name, uint64_t* capacity,
                                                      char* output);

// Converts one label (UTF-8, labelBytes long, no dot). On success output holds the terminated
// label and capacity its length without the terminator.
QUIL_NODISCARD quil_result quil_util_label_to_punycode(uint64_t labelBytes, const char* label,
                                                       uint64_t* capacity, char* output);

// Writes the punycode of count code points (not terminated). capacity is in/out in bytes. When
// the output fills up the encoding stops there, capacity holds the bytes written and the
// status is still 0.
QUIL_NODISCARD int32_t quil_util_punycode_encode(const uint32_t* codePoints, uint64_t count,
                                                 char* output, uint64_t* capacity);
