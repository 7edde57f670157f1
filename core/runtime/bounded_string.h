// Bounded string and memory functions.
//
// Every function takes the size of its destination, checks its arguments before it touches
// memory and reports a broken rule to a constraint handler (message, always-null pointer,
// code) before returning that code. Codes are positive, unlike the core's result codes.
// What a failure leaves behind is part of the contract: copies and appends clear the
// destination's first byte, vorna_memcpy_s zeroes the whole destination.
#pragma once

#include <cstdarg>
#include <cstdint>

typedef uint64_t vorna_rsize_t;
typedef int32_t vorna_errno_t;

enum : vorna_errno_t {
    VORNA_EOK = 0,
    VORNA_ESNULLP = 400,   // a pointer is null
    VORNA_ESZEROL = 401,   // a length or count is zero
    VORNA_ESLEMAX = 403,   // the source length exceeds the destination length
    VORNA_ESOVRLP = 404,   // the objects overlap
    VORNA_ESEMPTY = 405,   // an empty text
    VORNA_ESNOSPC = 406,   // not enough space
    VORNA_ESUNTERM = 407,  // the destination is not terminated within its size
    VORNA_ESNOTSUP = 409,  // not supported on this platform
};

typedef void (*vorna_constraint_handler_t)(const char* message, void* always_null,
                                           vorna_errno_t code);

// Storage areas handed to vorna_safe_api_sscanf_regex: one per capture of the pattern.
enum : int32_t { VORNA_REGEX_MAX_STORAGE = 10 };
struct vorna_regex_storage {
    int32_t n_storage_provided;
    char* areas[VORNA_REGEX_MAX_STORAGE];
    vorna_rsize_t area_sizes[VORNA_REGEX_MAX_STORAGE];
};

extern "C" {

// Prints "vorna_safe_api_error_handler: [code] message" to standard output.
void vorna_safe_api_error_handler(const char* message, void* always_null, vorna_errno_t code);

// Install the handler of the string or memory functions (null installs one that does
// nothing); return the handler installed before.
vorna_constraint_handler_t vorna_safe_api_set_str_handler(vorna_constraint_handler_t handler);
vorna_constraint_handler_t vorna_safe_api_set_mem_handler(vorna_constraint_handler_t handler);

vorna_errno_t vorna_strcpy_s(char* dest, vorna_rsize_t dmax, const char* src);
vorna_errno_t vorna_strncpy_s(char* dest, vorna_rsize_t dmax, const char* src, vorna_rsize_t slen);
vorna_rsize_t vorna_strnlen_s(const char* s, vorna_rsize_t dmax);
vorna_errno_t vorna_strcat_s(char* dest, vorna_rsize_t dmax, const char* src);
vorna_errno_t vorna_strcmp_s(const char* s1, vorna_rsize_t dmax, const char* s2, int* indicator);
// Case-blind comparison of at most count characters; -1 also reports a broken rule.
int vorna_strcasecmp_s(const char* s1, const char* s2, vorna_rsize_t count);

vorna_errno_t vorna_memzero_s(void* dest, vorna_rsize_t len);
vorna_errno_t vorna_memset_s(void* dest, vorna_rsize_t len, uint32_t value);
vorna_errno_t vorna_memcpy_s(void* dest, vorna_rsize_t dmax, const void* src, vorna_rsize_t smax);
vorna_errno_t vorna_memcmp_s(const void* s1, vorna_rsize_t dmax, const void* s2, vorna_rsize_t smax,
                             int* diff);

// snprintf into dmax bytes; the number of characters written, or -1 when a rule is broken
// or the text did not fit (it is then cut to dmax - 1 characters).
int vorna_sprintf_s(char* dest, vorna_rsize_t dmax, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int vorna_vsprintf_s(char* dest, vorna_rsize_t dmax, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

// Hook that would check a text against a regular expression before scanning it. There is
// no regular-expression engine behind it on this platform: it always returns -1.
int vorna_safe_api_sscanf_regex(const char* text, vorna_rsize_t tmax, const char* pattern,
                                const vorna_regex_storage* storage);

}  // extern "C"
