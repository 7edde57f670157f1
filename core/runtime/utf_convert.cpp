#include "core/runtime/utf_convert.h"

#include <algorithm>
#include <cstring>

namespace {

using vorna::utf::Status;

constexpr uint32_t kReplacement = 0xFFFD;
constexpr uint32_t kMaxCodePoint = 0x10FFFF;
constexpr uint32_t kMaxBmp = 0xFFFF;
constexpr uint32_t kMaxLegacyUtf8 = 0x7FFFFFFF;  // the six-byte form

constexpr bool isHighSurrogate(uint32_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
constexpr bool isLowSurrogate(uint32_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}
constexpr bool isSurrogate(uint32_t u) {
    return u >= 0xD800 && u <= 0xDFFF;
}

constexpr uint32_t combineSurrogates(uint32_t high, uint32_t low) {
    return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}

// Bytes a UTF-8 character takes, from its first byte; 0 for a continuation byte, 1 for ASCII
// and for bytes that start no character.
size_t utf8SequenceLength(unsigned char first) {
    if ((first & 0xC0) == 0x80) return 0;
    if ((first & 0xE0) == 0xC0) return 2;
    if ((first & 0xF0) == 0xE0) return 3;
    if ((first & 0xF8) == 0xF0) return 4;
    return 1;
}

// ---- Conversion core: one character at a time, whole characters only ----

struct Decoded {
    Status status;
    uint32_t codePoint;
    size_t units;
};

// Well-formed UTF-8 only (Unicode Standard, table 3-7).
Decoded decodeUtf8(const uint8_t* p, size_t left) {
    const uint8_t lead = p[0];
    if (lead < 0x80) return {Status::Complete, lead, 1};
    size_t length;
    uint32_t codePoint;
    uint8_t low = 0x80, high = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        codePoint = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        codePoint = lead & 0x0Fu;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        codePoint = lead & 0x07u;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        return {Status::SourceIllegal, 0, 0};
    }
    for (size_t i = 1; i < length; ++i) {
        if (i >= left) return {Status::SourceExhausted, 0, 0};
        if (p[i] < low || p[i] > high) return {Status::SourceIllegal, 0, 0};
        low = 0x80;
        high = 0xBF;
        codePoint = codePoint << 6 | (p[i] & 0x3Fu);
    }
    return {Status::Complete, codePoint, length};
}

// Lenient: unpaired surrogates pass as their own value; a high surrogate at the end is cut off.
Decoded decodeUtf16(const uint16_t* p, size_t left) {
    const uint32_t unit = p[0];
    if (!isHighSurrogate(unit)) return {Status::Complete, unit, 1};
    if (left < 2) return {Status::SourceExhausted, 0, 0};
    if (isLowSurrogate(p[1])) return {Status::Complete, combineSurrogates(unit, p[1]), 2};
    return {Status::Complete, unit, 1};
}

Decoded decodeUtf32(const uint32_t* p, size_t /*left*/) {
    return {Status::Complete, p[0], 1};
}

struct Encoded {
    size_t units;
    bool illegal;  // written as U+FFFD although the input was out of range
};

Encoded encodeUtf16(uint32_t codePoint, uint16_t* out) {
    if (codePoint > kMaxCodePoint || isSurrogate(codePoint)) codePoint = kReplacement;
    if (codePoint <= kMaxBmp) {
        out[0] = static_cast<uint16_t>(codePoint);
        return {1, false};
    }
    codePoint -= 0x10000;
    out[0] = static_cast<uint16_t>(0xD800 + (codePoint >> 10));
    out[1] = static_cast<uint16_t>(0xDC00 + (codePoint & 0x3FF));
    return {2, false};
}

// Up to U+10FFFF; surrogate values get their three-byte form.
Encoded encodeUtf8(uint32_t codePoint, uint8_t* out) {
    bool illegal = false;
    if (codePoint > kMaxCodePoint) {
        codePoint = kReplacement;
        illegal = true;
    }
    if (codePoint < 0x80) {
        out[0] = static_cast<uint8_t>(codePoint);
        return {1, illegal};
    }
    if (codePoint < 0x800) {
        out[0] = static_cast<uint8_t>(0xC0 | codePoint >> 6);
        out[1] = static_cast<uint8_t>(0x80 | (codePoint & 0x3F));
        return {2, illegal};
    }
    if (codePoint < 0x10000) {
        out[0] = static_cast<uint8_t>(0xE0 | codePoint >> 12);
        out[1] = static_cast<uint8_t>(0x80 | (codePoint >> 6 & 0x3F));
        out[2] = static_cast<uint8_t>(0x80 | (codePoint & 0x3F));
        return {3, illegal};
    }
    out[0] = static_cast<uint8_t>(0xF0 | codePoint >> 18);
    out[1] = static_cast<uint8_t>(0x80 | (codePoint >> 12 & 0x3F));
    out[2] = static_cast<uint8_t>(0x80 | (codePoint >> 6 & 0x3F));
    out[3] = static_cast<uint8_t>(0x80 | (codePoint & 0x3F));
    return {4, illegal};
}

Encoded encodeUtf32(uint32_t codePoint, uint32_t* out) {
    out[0] = codePoint;
    return {1, false};
}

template <typename In, typename Out, Decoded (*decode)(const In*, size_t),
          Encoded (*encode)(uint32_t, Out*)>
Status convert(const In* source, size_t sourceUnits, Out* dest, size_t destUnits, size_t* written) {
    size_t in = 0, out = 0;
    bool illegal = false;
    Status status = Status::Complete;
    while (in < sourceUnits) {
        const Decoded d = decode(source + in, sourceUnits - in);
        if (d.status != Status::Complete) {
            status = d.status;
            break;
        }
        Out units[4];
        const Encoded e = encode(d.codePoint, units);
        if (e.units > destUnits - out) {
            status = Status::TargetExhausted;
            break;
        }
        std::copy_n(units, e.units, dest + out);
        out += e.units;
        in += d.units;
        illegal = illegal || e.illegal;
    }
    *written = out;
    return status == Status::Complete && illegal ? Status::SourceIllegal : status;
}

template <typename In, typename Out, Decoded (*decode)(const In*, size_t),
          Encoded (*encode)(uint32_t, Out*)>
quil_result convertBuffer(const In* source, uint64_t sourceBytes, Out* dest, uint64_t* destBytes) {
    if (destBytes == nullptr || sourceBytes % sizeof(In) != 0 ||
        (source == nullptr && sourceBytes != 0) || (dest == nullptr && *destBytes != 0)) {
        return QUIL_ERR_FAILURE;
    }
    size_t written = 0;
    const Status status = convert<In, Out, decode, encode>(source, sourceBytes / sizeof(In), dest,
                                                           *destBytes / sizeof(Out), &written);
    switch (status) {
        case Status::Complete:
            *destBytes = written * sizeof(Out);
            return QUIL_OK;
        case Status::TargetExhausted:
            return QUIL_ERR_NO_ROOM;
        default:
            return QUIL_ERR_FAILURE;
    }
}

// ---- Owned strings: their own, older UTF-8 rules ----

enum class Legacy { Ok, End, Illegal };

struct LegacyDecoded {
    Legacy result;
    uint32_t codePoint;
    size_t length;
};

// One- to six-byte forms, no overlong ones; a zero byte ends the text, also inside a form.
LegacyDecoded decodeLegacyForm(const unsigned char* p) {
    static constexpr uint32_t kSmallest[7] = {0, 0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000};
    const unsigned char lead = p[0];
    if (lead == 0) return {Legacy::End, 0, 0};
    if (lead < 0x80) return {Legacy::Ok, lead, 1};
    if (lead < 0xC0 || lead > 0xFD) return {Legacy::Illegal, 0, 0};
    const size_t length = lead >= 0xFC   ? 6
                          : lead >= 0xF8 ? 5
                          : lead >= 0xF0 ? 4
                          : lead >= 0xE0 ? 3
                                         : 2;
    uint32_t codePoint = lead & (0x7Fu >> length);
    for (size_t i = 1; i < length; ++i) {
        if (p[i] == 0) return {Legacy::End, 0, 0};
        if (p[i] < 0x80 || p[i] > 0xBF) return {Legacy::Illegal, 0, 0};
        codePoint = codePoint << 6 | (p[i] & 0x3Fu);
    }
    if (codePoint < kSmallest[length]) return {Legacy::Illegal, 0, 0};
    return {Legacy::Ok, codePoint, length};
}

// A three-byte high surrogate must be followed by a three-byte low one; they form one code point.
LegacyDecoded decodeLegacy(const unsigned char* p) {
    const LegacyDecoded first = decodeLegacyForm(p);
    if (first.result != Legacy::Ok || !isSurrogate(first.codePoint)) return first;
    if (isLowSurrogate(first.codePoint)) return {Legacy::Illegal, 0, 0};
    const LegacyDecoded second = decodeLegacyForm(p + first.length);
    if (second.result != Legacy::Ok || second.length != 3 || !isLowSurrogate(second.codePoint)) {
        return {Legacy::Illegal, 0, 0};
    }
    return {Legacy::Ok, combineSurrogates(first.codePoint, second.codePoint), 6};
}

void appendLegacyUtf8(std::string& out, uint32_t codePoint) {
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
        return;
    }
    const size_t length = codePoint < 0x800       ? 2
                          : codePoint < 0x10000   ? 3
                          : codePoint < 0x200000  ? 4
                          : codePoint < 0x4000000 ? 5
                                                  : 6;
    static constexpr uint8_t kLeadMark[7] = {0, 0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
    char bytes[6];
    for (size_t i = length - 1; i > 0; --i) {
        bytes[i] = static_cast<char>(0x80 | (codePoint & 0x3F));
        codePoint >>= 6;
    }
    bytes[0] = static_cast<char>(kLeadMark[length] | codePoint);
    out.append(bytes, length);
}

void appendUtf16(std::u16string& out, uint32_t codePoint) {
    if (codePoint <= kMaxBmp) {
        out += static_cast<char16_t>(codePoint);
        return;
    }
    codePoint -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (codePoint >> 10));
    out += static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF));
}

// UTF-8 of at most maxUnits units of UTF-16, up to the first zero unit.
std::string wideToUtf8(const char16_t* text, size_t maxUnits) {
    std::string out;
    if (text == nullptr) return out;
    for (size_t i = 0; i < maxUnits && text[i] != 0; ++i) {
        uint32_t unit = text[i];
        if (isHighSurrogate(unit)) {
            const uint32_t next = i + 1 < maxUnits ? text[i + 1] : 0;
            if (next == 0) break;  // a lone high surrogate at the end is dropped
            if (!isLowSurrogate(next)) return {};
            unit = combineSurrogates(unit, next);
            ++i;
        }
        appendLegacyUtf8(out, unit);  // a lone low surrogate keeps its three-byte form
    }
    return out;
}

template <typename Append, typename Result>
Result fromLegacyUtf8(const char* text, uint32_t maxCodePoint, Append append) {
    Result out;
    if (text == nullptr) return out;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (true) {
        const LegacyDecoded d = decodeLegacy(p);
        if (d.result == Legacy::End) return out;
        if (d.result == Legacy::Illegal || d.codePoint > maxCodePoint) return {};
        append(out, d.codePoint);
        p += d.length;
    }
}

std::u16string utf32ToWide(const char32_t* text, uint32_t maxCodePoint) {
    std::u16string out;
    if (text == nullptr) return out;
    for (; *text != 0; ++text) {
        const auto codePoint = static_cast<uint32_t>(*text);
        if (isSurrogate(codePoint) || codePoint > maxCodePoint) return {};
        appendUtf16(out, codePoint);
    }
    return out;
}

std::string utf32ToUtf8(const char32_t* text, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        const auto codePoint = static_cast<uint32_t>(text[i]);
        if (isSurrogate(codePoint) || codePoint > kMaxLegacyUtf8) return {};
        appendLegacyUtf8(out, codePoint);
    }
    return out;
}

}  // namespace

namespace vorna::utf {

Status utf8ToCodePoints(const uint8_t* source, uint64_t sourceBytes, uint32_t* dest,
                        uint64_t* count) {
    size_t written = 0;
    const Status status = convert<uint8_t, uint32_t, decodeUtf8, encodeUtf32>(
        source, sourceBytes, dest, *count, &written);
    *count = written;
    return status;
}

size_t wholeCharactersLength(const char* text, size_t length) {
    // A character the cut split begins at most three bytes before it.
    for (size_t back = 1; back <= 4 && back <= length; ++back) {
        const size_t start = length - back;
        const size_t needed = utf8SequenceLength(static_cast<unsigned char>(text[start]));
        if (needed != 0) return needed > back ? start : length;
    }
    return length;  // no character begins there: nothing the cut could have split
}

}  // namespace vorna::utf

quil_result quil_util_utf8_to_utf16(const uint8_t* source, uint64_t sourceBytes, uint16_t* dest,
                                    uint64_t* destBytes) {
    return convertBuffer<uint8_t, uint16_t, decodeUtf8, encodeUtf16>(source, sourceBytes, dest,
                                                                     destBytes);
}

quil_result quil_util_utf8_to_utf32(const uint8_t* source, uint64_t sourceBytes, uint32_t* dest,
                                    uint64_t* destBytes) {
    return convertBuffer<uint8_t, uint32_t, decodeUtf8, encodeUtf32>(source, sourceBytes, dest,
                                                                     destBytes);
}

quil_result quil_util_utf16_to_utf32(const uint16_t* source, uint64_t sourceBytes, uint32_t* dest,
                                     uint64_t* destBytes) {
    return convertBuffer<uint16_t, uint32_t, decodeUtf16, encodeUtf32>(source, sourceBytes, dest,
                                                                       destBytes);
}

quil_result quil_util_utf32_to_utf16(const uint32_t* source, uint64_t sourceBytes, uint16_t* dest,
                                     uint64_t* destBytes) {
    return convertBuffer<uint32_t, uint16_t, decodeUtf32, encodeUtf16>(source, sourceBytes, dest,
                                                                       destBytes);
}

quil_result quil_util_utf32_to_utf8(const uint32_t* source, uint64_t sourceBytes, uint8_t* dest,
                                    uint64_t* destBytes) {
    return convertBuffer<uint32_t, uint8_t, decodeUtf32, encodeUtf8>(source, sourceBytes, dest,
                                                                     destBytes);
}

quil_result quil_util_utf16_to_utf8(const uint16_t* source, uint64_t sourceUnits, uint8_t* dest,
                                    uint64_t* destBytes) {
    if (destBytes == nullptr) return QUIL_OK;
    // char16_t and uint16_t share size and representation.
    const std::string text = wideToUtf8(reinterpret_cast<const char16_t*>(source), sourceUnits);
    const size_t copied = dest == nullptr ? 0 : std::min<uint64_t>(*destBytes, text.size());
    if (copied != 0) std::memcpy(dest, text.data(), copied);
    *destBytes = copied;
    return QUIL_OK;
}

quil_result quil_util_utf8_validate(const uint8_t* buffer, uint64_t length,
                                    const uint8_t** firstBad) {
    const uint8_t* bad = nullptr;
    for (uint64_t i = 0; buffer != nullptr && i < length && buffer[i] != 0;) {
        // A zero byte inside a character is no continuation byte, so the decoder stops there.
        const Decoded d = decodeUtf8(buffer + i, length - i);
        if (d.status != Status::Complete) {
            bad = buffer + i;
            break;
        }
        i += d.units;
    }
    if (firstBad != nullptr) *firstBad = bad;
    return bad == nullptr ? QUIL_OK : QUIL_ERR_FAILURE;
}

quil_result quil_util_utf16_equal(const char16_t* a, const char16_t* b, bool* equal) {
    if (equal == nullptr) return QUIL_ERR_FAILURE;
    if (a == nullptr || b == nullptr) {
        *equal = a == b;
        return QUIL_OK;
    }
    *equal = std::u16string_view(a) == std::u16string_view(b);
    return QUIL_OK;
}

quil_result quil_util_utf16_length(const char16_t* text, uint64_t* count) {
    if (count == nullptr) return QUIL_ERR_FAILURE;
    *count = text == nullptr ? 0 : std::u16string_view(text).size();
    return QUIL_OK;
}

std::string quil_util_wide_to_utf8(const char16_t* text) {
    return wideToUtf8(text, SIZE_MAX);
}

std::string quil_util_utf32_to_utf8_string(const char32_t* text) {
    return text == nullptr ? std::string()
                           : utf32ToUtf8(text, std::char_traits<char32_t>::length(text));
}

std::string quil_util_utf32_to_utf8_string(const std::u32string& text) {
    return utf32ToUtf8(text.data(), text.size());
}

std::u16string quil_util_utf8_to_wide(const char* text) {
    return fromLegacyUtf8<decltype(&appendUtf16), std::u16string>(text, kMaxCodePoint, appendUtf16);
}

std::u16string quil_util_utf8_to_wide_bmp(const char* text) {
    return fromLegacyUtf8<decltype(&appendUtf16), std::u16string>(text, kMaxBmp, appendUtf16);
}

std::u16string quil_util_utf32_to_wide(const char32_t* text) {
    return utf32ToWide(text, kMaxCodePoint);
}

std::u16string quil_util_utf32_to_wide_bmp(const char32_t* text) {
    return utf32ToWide(text, kMaxBmp);
}

std::u32string quil_util_utf8_to_utf32_string(const char* text) {
    const auto append = [](std::u32string& out, uint32_t codePoint) {
        out += static_cast<char32_t>(codePoint);
    };
    return fromLegacyUtf8<decltype(append), std::u32string>(text, UINT32_MAX, append);
}

std::u32string quil_util_wide_to_utf32_string(const char16_t* text) {
    std::u32string out;
    if (text == nullptr) return out;
    for (; *text != 0; ++text) {
        uint32_t unit = *text;
        if (isLowSurrogate(unit)) return {};
        if (isHighSurrogate(unit)) {
            if (text[1] == 0) break;  // a lone high surrogate at the end is dropped
            if (!isLowSurrogate(text[1])) return {};
            unit = combineSurrogates(unit, *++text);
        }
        out += static_cast<char32_t>(unit);
    }
    return out;
}
