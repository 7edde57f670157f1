#include "core/runtime/addr_text.h"

#include <cstdio>
#include <cstring>

#include "core/runtime/bounded_string.h"

namespace {

constexpr int kGroups = 8;
constexpr size_t kHostNameMax = 255;
constexpr size_t kLabelMax = 63;

int32_t copyOut(char* text, uint64_t capacity, const char* formatted) {
    return vorna_strcpy_s(text, capacity, formatted) == VORNA_EOK ? 0 : QUIL_UTIL_INVALID_PARAMETER;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isAlnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Parses a dotted quad that must end the text.
bool parseDottedQuad(const char* text, uint8_t out[4]) {
    uint8_t parsed[4] = {};
    int part = 0;
    bool digitSeen = false;
    unsigned value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '.') {
            if (!digitSeen || part == 3) return false;
            parsed[part++] = static_cast<uint8_t>(value);
            value = 0;
            digitSeen = false;
        } else if (*p >= '0' && *p <= '9') {
            value = value * 10 + static_cast<unsigned>(*p - '0');
            if (value > 255) return false;
            digitSeen = true;
        } else {
            return false;
        }
    }
    if (part != 3 || !digitSeen) return false;
    parsed[3] = static_cast<uint8_t>(value);
    std::memcpy(out, parsed, sizeof parsed);
    return true;
}

// The bytes of an IPv6 address as its text is read, with where a "::" stands.
struct Ipv6Bytes {
    uint8_t bytes[16] = {};
    size_t written = 0;
    size_t gapAt = SIZE_MAX;  // SIZE_MAX: no "::" yet

    bool pushGroup(unsigned group) {
        if (written + 2 > sizeof bytes) return false;
        bytes[written++] = static_cast<uint8_t>(group >> 8);
        bytes[written++] = static_cast<uint8_t>(group);
        return true;
    }

    // An embedded IPv4 address must end the text.
    bool pushDottedQuad(const char* text) {
        if (written + 4 > sizeof bytes || !parseDottedQuad(text, bytes + written)) return false;
        written += 4;
        return true;
    }

    // At most one "::" in an address.
    bool markGap() {
        if (gapAt != SIZE_MAX) return false;
        gapAt = written;
        return true;
    }

    // Moves the groups after "::" to the end, zeros between; without "::" the groups must fill
    // the address.
    bool expandGap() {
        if (gapAt == SIZE_MAX) return written == sizeof bytes;
        // "::" stands for at least one zero group.
        if (written == sizeof bytes) return false;
        const size_t tail = written - gapAt;
        std::memmove(bytes + sizeof bytes - tail, bytes + gapAt, tail);
        std::memset(bytes + gapAt, 0, sizeof bytes - written);
        return true;
    }
};

struct ZeroRun {
    int start = -1;
    int length = 0;
};

ZeroRun longestZeroRun(const uint16_t groups[kGroups]) {
    ZeroRun best;
    for (int i = 0; i < kGroups;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int end = i;
        while (end < kGroups && groups[end] == 0) ++end;
        if (end - i > best.length) best = {i, end - i};  // the first of equal runs wins
        i = end;
    }
    if (best.length < 2) best = {};
    return best;
}

}  // namespace

int32_t quil_util_ipv4_to_string(const uint8_t address[4], char* text, uint64_t capacity) {
    if (address == nullptr || text == nullptr) return QUIL_UTIL_INVALID_PARAMETER;
    char formatted[QUIL_UTIL_IPV4_TEXT_MAX];
    std::snprintf(formatted, sizeof formatted, "%u.%u.%u.%u", address[0], address[1], address[2],
                  address[3]);
    return copyOut(text, capacity, formatted);
}

int32_t quil_util_ipv6_to_string(const uint8_t address[16], char* text, uint64_t capacity) {
    if (address == nullptr || text == nullptr) return QUIL_UTIL_INVALID_PARAMETER;
    uint16_t groups[kGroups];
    for (int i = 0; i < kGroups; ++i) {
        groups[i] = static_cast<uint16_t>(address[2 * i] << 8 | address[2 * i + 1]);
    }
    const ZeroRun run = longestZeroRun(groups);
    // IPv4-compatible and IPv4-mapped addresses end in a dotted quad.
    const bool embeddedIpv4 =
        run.start == 0 && (run.length == 6 || (run.length == 5 && groups[5] == 0xFFFF));

    char formatted[QUIL_UTIL_IPV6_TEXT_MAX];
    char* out = formatted;
    char* const end = formatted + sizeof formatted;
    for (int i = 0; i < kGroups; ++i) {
        if (i == run.start) {
            *out++ = ':';
            i += run.length - 1;
            if (i == kGroups - 1) *out++ = ':';
            continue;
        }
        if (i != 0) *out++ = ':';
        if (embeddedIpv4 && i == 6) {
            out += std::snprintf(out, static_cast<size_t>(end - out), "%u.%u.%u.%u", address[12],
                                 address[13], address[14], address[15]);
            break;
        }
        out += std::snprintf(out, static_cast<size_t>(end - out), "%x", groups[i]);
    }
    *out = '\0';
    return copyOut(text, capacity, formatted);
}

int32_t quil_util_ipv4_from_string(const char* text, uint8_t address[4]) {
    if (text == nullptr || address == nullptr) return QUIL_UTIL_INVALID_PARAMETER;
    return parseDottedQuad(text, address) ? 0 : QUIL_UTIL_INVALID_PARAMETER;
}

int32_t quil_util_ipv6_from_string(const char* text, uint8_t address[16]) {
    if (text == nullptr || address == nullptr || *text == '\0') return QUIL_UTIL_INVALID_PARAMETER;
    const char* p = text;
    if (*p == ':' && *++p != ':') return QUIL_UTIL_INVALID_PARAMETER;

    Ipv6Bytes parsed;
    const char* groupStart = p;
    unsigned group = 0;
    bool groupPending = false;
    for (; *p != '\0'; ++p) {
        if (const int digit = hexValue(*p); digit >= 0) {
            group = group << 4 | static_cast<unsigned>(digit);
            if (group > 0xFFFF) return QUIL_UTIL_INVALID_PARAMETER;
            groupPending = true;
        } else if (*p == ':') {
            groupStart = p + 1;
            if (!groupPending) {
                if (!parsed.markGap()) return QUIL_UTIL_INVALID_PARAMETER;
                continue;
            }
            // A single ':' must be followed by another group.
            if (p[1] == '\0' || !parsed.pushGroup(group)) return QUIL_UTIL_INVALID_PARAMETER;
            group = 0;
            groupPending = false;
        } else if (*p == '.') {
            if (!parsed.pushDottedQuad(groupStart)) return QUIL_UTIL_INVALID_PARAMETER;
            groupPending = false;
            break;
        } else {
            return QUIL_UTIL_INVALID_PARAMETER;
        }
    }
    if (groupPending && !parsed.pushGroup(group)) return QUIL_UTIL_INVALID_PARAMETER;
    if (!parsed.expandGap()) return QUIL_UTIL_INVALID_PARAMETER;
    std::memcpy(address, parsed.bytes, sizeof parsed.bytes);
    return 0;
}

bool quil_util_is_valid_host_name(const char* text, uint8_t qualified) {
    if (text == nullptr) return false;
    const size_t length = strnlen(text, kHostNameMax + 1);
    if (length == 0 || length > kHostNameMax || text[0] == '.' || text[length - 1] == '.' ||
        std::strstr(text, "..") != nullptr) {
        return false;
    }
    size_t labels = 0;
    const char* label = text;
    while (true) {
        const char* dot = std::strchr(label, '.');
        const size_t labelLength =
            dot != nullptr ? static_cast<size_t>(dot - label) : std::strlen(label);
        if (labelLength > kLabelMax || !isAlnum(label[0]) || !isAlnum(label[labelLength - 1]))
            return false;
        for (size_t i = 1; i + 1 < labelLength; ++i) {
            const char c = label[i];
            if (!isAlnum(c) && c != '-' && c != '_') return false;
        }
        ++labels;
        if (dot == nullptr) break;
        label = dot + 1;
    }
    return qualified != 0 ? labels >= 2 : labels == 1;
}
