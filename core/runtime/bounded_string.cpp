#include "core/runtime/bounded_string.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

void ignoreConstraint(const char*, void*, vorna_errno_t) {}

// Process-wide slots; a store is all that installing a handler takes.
std::atomic<vorna_constraint_handler_t> g_strHandler{vorna_safe_api_error_handler};
std::atomic<vorna_constraint_handler_t> g_memHandler{vorna_safe_api_error_handler};

vorna_errno_t strFail(const char* message, vorna_errno_t code) {
    g_strHandler.load(std::memory_order_relaxed)(message, nullptr, code);
    return code;
}

vorna_errno_t memFail(const char* message, vorna_errno_t code) {
    g_memHandler.load(std::memory_order_relaxed)(message, nullptr, code);
    return code;
}

// A failed copy or append leaves a terminated, empty text behind.
vorna_errno_t strFailCleared(char* dest, const char* message, vorna_errno_t code) {
    *dest = '\0';
    return strFail(message, code);
}

unsigned char upperC(unsigned char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

// Copies src into dest with its terminator, testing for overlap before every byte; room is
// what is left of dest. Used by the copy and the appending phase of the concatenation.
// `guard` is the first byte the moving pointer must not reach: src when dest lies below it,
// else dest's first byte.
template <const char* kOverlap, const char* kNoSpace>
vorna_errno_t copyBounded(char* start, char* dest, vorna_rsize_t room, const char* src) {
    if (dest < src) {
        const char* guard = src;
        for (; room > 0; --room, ++dest, ++src) {
            if (dest == guard) return strFailCleared(start, kOverlap, VORNA_ESOVRLP);
            *dest = *src;
            if (*dest == '\0') return VORNA_EOK;
        }
    } else {
        const char* guard = start;
        for (; room > 0; --room, ++dest, ++src) {
            if (src == guard) return strFailCleared(start, kOverlap, VORNA_ESOVRLP);
            *dest = *src;
            if (*dest == '\0') return VORNA_EOK;
        }
    }
    return strFailCleared(start, kNoSpace, VORNA_ESNOSPC);
}

constexpr char kCpyOverlap[] = "vorna_strcpy_s: overlapping objects";
constexpr char kCpyNoSpace[] = "vorna_strcpy_s: not enough space for src";
constexpr char kCatOverlap[] = "vorna_strcat_s: overlapping objects";
constexpr char kCatNoSpace[] = "vorna_strcat_s: not enough space for src";

__attribute__((format(printf, 4, 0))) int formatBounded(const char* name, char* dest,
                                                        vorna_rsize_t dmax, const char* format,
                                                        va_list args) {
    char message[96];
    if (dest == nullptr) {
        std::snprintf(message, sizeof message, "%s: buffer is NULL", name);
        strFail(message, VORNA_ESNULLP);
        return -1;
    }
    if (dmax == 0) {
        std::snprintf(message, sizeof message, "%s: buffer size n is less than or equal to zero",
                      name);
        strFail(message, VORNA_ESZEROL);
        return -1;
    }
    if (format == nullptr) {
        // vsnprintf would crash on it; report it like a null buffer.
        *dest = '\0';
        std::snprintf(message, sizeof message, "%s: format is NULL", name);
        strFail(message, VORNA_ESNULLP);
        return -1;
    }
    const int needed = std::vsnprintf(dest, dmax, format, args);
    dest[dmax - 1] = '\0';
    if (needed < 0 || static_cast<vorna_rsize_t>(needed) >= dmax) {
        std::snprintf(message, sizeof message, "%s: not enough space", name);
        strFail(message, VORNA_ESNOSPC);
        return -1;
    }
    return needed;
}

}  // namespace

extern "C" {

void vorna_safe_api_error_handler(const char* message, void*, vorna_errno_t code) {
    std::printf("%s: [%d] %s\n", "vorna_safe_api_error_handler", code, message);
}

vorna_constraint_handler_t vorna_safe_api_set_str_handler(vorna_constraint_handler_t handler) {
    return g_strHandler.exchange(handler ? handler : ignoreConstraint);
}

vorna_constraint_handler_t vorna_safe_api_set_mem_handler(vorna_constraint_handler_t handler) {
    return g_memHandler.exchange(handler ? handler : ignoreConstraint);
}

vorna_errno_t vorna_strcpy_s(char* dest, vorna_rsize_t dmax, const char* src) {
    if (dest == nullptr) return strFail("vorna_strcpy_s: dest is null", VORNA_ESNULLP);
    if (dmax == 0) return strFail("vorna_strcpy_s: dmax is 0", VORNA_ESZEROL);
    if (src == nullptr) return strFailCleared(dest, "vorna_strcpy_s: src is null", VORNA_ESNULLP);
    if (dest == src) return VORNA_EOK;
    return copyBounded<kCpyOverlap, kCpyNoSpace>(dest, dest, dmax, src);
}

vorna_errno_t vorna_strncpy_s(char* dest, vorna_rsize_t dmax, const char* src, vorna_rsize_t slen) {
    static constexpr char kOverlap[] = "vorna_strncpy_s: overlapping objects";
    if (dest == nullptr) return strFail("vorna_strncpy_s: dest is null", VORNA_ESNULLP);
    if (dmax == 0) return strFail("vorna_strncpy_s: dmax is 0", VORNA_ESZEROL);
    if (src == nullptr) return strFailCleared(dest, "vorna_strncpy_s: src is null", VORNA_ESNULLP);
    if (slen == 0) return strFailCleared(dest, "vorna_strncpy_s: slen is zero", VORNA_ESZEROL);

    char* const start = dest;
    // Equal pointers take the second branch and meet the guard at once: overlap.
    const bool destBelow = dest < src;
    const char* const guard = destBelow ? src : start;
    for (; dmax > 0; --dmax, --slen, ++dest, ++src) {
        if ((destBelow ? static_cast<const char*>(dest) : src) == guard)
            return strFailCleared(start, kOverlap, VORNA_ESOVRLP);
        if (slen == 0) {
            *dest = '\0';
            return VORNA_EOK;
        }
        *dest = *src;
        if (*dest == '\0') return VORNA_EOK;
    }
    return strFailCleared(start, "vorna_strncpy_s: not enough space for src", VORNA_ESNOSPC);
}

vorna_rsize_t vorna_strnlen_s(const char* s, vorna_rsize_t dmax) {
    if (s == nullptr) return 0;
    if (dmax == 0) {
        strFail("vorna_strnlen_s: dmax is 0", VORNA_ESZEROL);
        return 0;
    }
    const void* end = std::memchr(s, '\0', dmax);
    return end ? static_cast<vorna_rsize_t>(static_cast<const char*>(end) - s) : dmax;
}

vorna_errno_t vorna_strcat_s(char* dest, vorna_rsize_t dmax, const char* src) {
    if (dest == nullptr) return strFail("vorna_strcat_s: dest is null", VORNA_ESNULLP);
    if (src == nullptr) return strFail("vorna_strcat_s: src is null", VORNA_ESNULLP);
    if (dmax == 0) return strFail("vorna_strcat_s: dmax is 0", VORNA_ESZEROL);

    char* const start = dest;
    const bool destBelow = dest < src;
    while (*dest != '\0') {
        if (destBelow && dest == src) return strFailCleared(start, kCatOverlap, VORNA_ESOVRLP);
        ++dest;
        if (--dmax == 0)
            return strFailCleared(start, "vorna_strcat_s: dest unterminated", VORNA_ESUNTERM);
    }
    return copyBounded<kCatOverlap, kCatNoSpace>(start, dest, dmax, src);
}

vorna_errno_t vorna_strcmp_s(const char* s1, vorna_rsize_t dmax, const char* s2, int* indicator) {
    if (indicator == nullptr) return strFail("vorna_strcmp_s: indicator is null", VORNA_ESNULLP);
    *indicator = 0;
    if (s1 == nullptr) return strFail("vorna_strcmp_s: dest is null", VORNA_ESNULLP);
    if (s2 == nullptr) return strFail("vorna_strcmp_s: src is null", VORNA_ESNULLP);
    if (dmax == 0) return strFail("vorna_strcmp_s: dmax is 0", VORNA_ESZEROL);

    while (*s1 != '\0' && *s2 != '\0' && dmax > 0 && *s1 == *s2) {
        ++s1;
        ++s2;
        --dmax;
    }
    if (dmax > 0) *indicator = static_cast<int8_t>(*s1) - static_cast<int8_t>(*s2);
    return VORNA_EOK;
}

int vorna_strcasecmp_s(const char* s1, const char* s2, vorna_rsize_t count) {
    if (s1 == nullptr) {
        (void)strFail("vorna_strcasecmp_s: dest is null", VORNA_ESNULLP);
        return -1;
    }
    if (s2 == nullptr) {
        (void)strFail("vorna_strcasecmp_s: src is null", VORNA_ESNULLP);
        return -1;
    }
    if (count == 0) {
        (void)strFail("vorna_strcasecmp_s: count is 0", VORNA_ESZEROL);
        return -1;
    }

    const auto* a = reinterpret_cast<const unsigned char*>(s1);
    const auto* b = reinterpret_cast<const unsigned char*>(s2);
    while (*a != '\0' && *b != '\0' && count > 0 && upperC(*a) == upperC(*b)) {
        ++a;
        ++b;
        --count;
    }
    return count == 0 ? 0 : upperC(*a) - upperC(*b);
}

vorna_errno_t vorna_memzero_s(void* dest, vorna_rsize_t len) {
    if (dest == nullptr) return memFail("vorna_memzero_s: dest is null", VORNA_ESNULLP);
    if (len > 0) std::memset(dest, 0, len);
    return VORNA_EOK;
}

vorna_errno_t vorna_memset_s(void* dest, vorna_rsize_t len, uint32_t value) {
    if (dest == nullptr) return memFail("vorna_memset_s: dest is null", VORNA_ESNULLP);
    if (len > 0) std::memset(dest, static_cast<unsigned char>(value), len);
    return VORNA_EOK;
}

vorna_errno_t vorna_memcpy_s(void* dest, vorna_rsize_t dmax, const void* src, vorna_rsize_t smax) {
    if (dest == nullptr) return memFail("vorna_memcpy_s: dest is NULL", VORNA_ESNULLP);
    if (smax == 0) return VORNA_EOK;

    auto* d = static_cast<unsigned char*>(dest);
    const auto* s = static_cast<const unsigned char*>(src);
    auto zeroedFail = [&](const char* message, vorna_errno_t code) {
        std::memset(d, 0, dmax);
        return memFail(message, code);
    };
    if (smax > dmax) return zeroedFail("vorna_memcpy_s: smax exceeds dmax", VORNA_ESLEMAX);
    if (s == nullptr) return zeroedFail("vorna_memcpy_s: src is NULL", VORNA_ESNULLP);
    // Compared as addresses: the two regions may belong to different objects.
    const auto da = reinterpret_cast<uintptr_t>(d);
    const auto sa = reinterpret_cast<uintptr_t>(s);
    if ((da > sa && da < sa + smax) || (sa > da && sa < da + dmax))
        return zeroedFail("vorna_memcpy_s: overlap undefined", VORNA_ESOVRLP);
    if (d != s) std::memcpy(d, s, smax);
    return VORNA_EOK;
}

vorna_errno_t vorna_memcmp_s(const void* s1, vorna_rsize_t dmax, const void* s2, vorna_rsize_t smax,
                             int* diff) {
    if (diff == nullptr) return memFail("vorna_memcmp_s: diff is null", VORNA_ESNULLP);
    *diff = -1;
    if (s1 == nullptr) return memFail("vorna_memcmp_s: dest is null", VORNA_ESNULLP);
    if (s2 == nullptr) return memFail("vorna_memcmp_s: src is null", VORNA_ESNULLP);
    if (dmax == 0) return memFail("vorna_memcmp_s: dmax is 0", VORNA_ESZEROL);
    if (smax == 0) return memFail("vorna_memcmp_s: smax is 0", VORNA_ESZEROL);
    if (smax > dmax) return memFail("vorna_memcmp_s: smax exceeds dmax", VORNA_ESLEMAX);

    if (s1 == s2) {
        *diff = 0;
        return VORNA_EOK;
    }
    const int order = std::memcmp(s1, s2, smax);  // compares as unsigned bytes
    *diff = order < 0 ? -1 : (order > 0 ? 1 : 0);
    return VORNA_EOK;
}

int vorna_sprintf_s(char* dest, vorna_rsize_t dmax, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int result = formatBounded("vorna_sprintf_s", dest, dmax, format, args);
    va_end(args);
    return result;
}

int vorna_vsprintf_s(char* dest, vorna_rsize_t dmax, const char* format, va_list args) {
    return formatBounded("vorna_vsprintf_s", dest, dmax, format, args);
}

int vorna_safe_api_sscanf_regex(const char* text, vorna_rsize_t tmax, const char*,
                                const vorna_regex_storage* storage) {
    const int32_t wanted = storage ? storage->n_storage_provided : 0;
    if (wanted > VORNA_REGEX_MAX_STORAGE) {
        std::printf("%s: n_storage_provided(%d) is bigger than maximum(%d)\n",
                    "vorna_safe_api_sscanf_regex", wanted, int{VORNA_REGEX_MAX_STORAGE});
        return -1;
    }
    const bool empty = text == nullptr || tmax == 0 || text[0] == '\0';
    if (empty) {
        strFail("vorna_safe_api_sscanf_regex: string_for_checking has zero length", VORNA_ESEMPTY);
    } else {
        strFail(
            "vorna_safe_api_sscanf_regex: Please customize implementation of RegEx API "
            "for your platform",
            VORNA_ESNOTSUP);
    }
    return -1;
}

}  // extern "C"
