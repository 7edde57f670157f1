// Conversions between UTF-8, UTF-16 and UTF-32, into caller buffers and into owned strings.
//
// Buffer conversions take lengths and capacities in bytes; the capacity is in/out (room on
// entry, bytes written on success). They return 0, -505 when the destination filled up, or
// -500 for ill-formed or incomplete input, and write no terminator. Text is in host byte order.
//
// Input rules of the buffer conversions: UTF-8 must be well-formed as the Unicode Standard
// defines it. UTF-16 surrogates are lenient: a pair is combined, an unpaired surrogate passes
// to UTF-32 as its own value. From UTF-32, a surrogate value becomes U+FFFD in UTF-16 and its
// three-byte form in UTF-8; a value above U+10FFFF becomes U+FFFD (and -500 toward UTF-8).
//
// The owned-string conversions read zero-terminated text (a null pointer is empty text) and
// return an empty string on any failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/runtime/quil_result.h"

QUIL_NODISCARD quil_result quil_util_utf8_to_utf16(const uint8_t* source, uint64_t sourceBytes,
                                                   uint16_t* dest, uint64_t* destBytes);
QUIL_NODISCARD quil_result quil_util_utf8_to_utf32(const uint8_t* source, uint64_t sourceBytes,
                                                   uint32_t* dest, uint64_t* destBytes);
QUIL_NODISCARD quil_result quil_util_utf16_to_utf32(const uint16_t* source, uint64_t sourceBytes,
                                                    uint32_t* dest, uint64_t* destBytes);
QUIL_NODISCARD quil_result quil_util_utf32_to_utf16(const uint32_t* source, uint64_t sourceBytes,
                                                    uint16_t* dest, uint64_t* destBytes);
QUIL_NODISCARD quil_result quil_util_utf32_to_utf8(const uint32_t* source, uint64_t sourceBytes,
                                                   uint8_t* dest, uint64_t* destBytes);

// Converts source up to its first zero unit (at most sourceUnits units) and copies as many bytes
// of the UTF-8 result as fit, possibly cutting a character; destBytes becomes the bytes copied.
// Always 0.
QUIL_NODISCARD quil_result quil_util_utf16_to_utf8(const uint16_t* source, uint64_t sourceUnits,
                                                   uint8_t* dest, uint64_t* destBytes);

// Checks each character up to length or the first zero byte. 0 with *firstBad null when all are
// well-formed, else -500 with *firstBad at the first ill-formed or incomplete character.
QUIL_NODISCARD quil_result quil_util_utf8_validate(const uint8_t* buffer, uint64_t length,
                                                   const uint8_t** firstBad);

QUIL_NODISCARD quil_result quil_util_utf16_equal(const char16_t* a, const char16_t* b, bool* equal);
QUIL_NODISCARD quil_result quil_util_utf16_length(const char16_t* text, uint64_t* count);

// Owned strings. Their UTF-8 decoder also takes the old five- and six-byte forms and combines
// a three-byte high surrogate with the three-byte low surrogate after it.
std::string quil_util_wide_to_utf8(const char16_t* text);
std::string quil_util_utf32_to_utf8_string(const char32_t* text);
std::string quil_util_utf32_to_utf8_string(const std::u32string& text);
std::u16string quil_util_utf8_to_wide(const char* text);
std::u16string quil_util_utf8_to_wide_bmp(const char* text);
std::u16string quil_util_utf32_to_wide(const char32_t* text);
std::u16string quil_util_utf32_to_wide_bmp(const char32_t* text);
std::u32string quil_util_utf8_to_utf32_string(const char* text);
std::u32string quil_util_wide_to_utf32_string(const char16_t* text);

namespace vorna::utf {

// Status of the conversion core, mapped to result codes by the operations above.
enum class Status { Complete = 0, SourceExhausted = 1, TargetExhausted = 2, SourceIllegal = 3 };

// Decodes well-formed UTF-8 into code points; used by the host-name conversion. count is in/out
// in code points; on any status the count holds the code points written.
Status utf8ToCodePoints(const uint8_t* source, uint64_t sourceBytes, uint32_t* dest,
                        uint64_t* count);

// The length of UTF-8 text cut to `length` bytes without the part of a character that the cut
// split, which would leave the text ill-formed for whoever decodes it. Bytes before the cut
// are not checked: only the character the cut runs through is dropped.
size_t wholeCharactersLength(const char* text, size_t length);

}  // namespace vorna::utf
