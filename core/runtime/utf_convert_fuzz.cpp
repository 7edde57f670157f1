// libFuzzer target: reads the input as UTF-8, UTF-16 and UTF-32 text (device strings and host
// names come from peers) through every conversion, into destinations of exactly the room the
// input chooses. Checks that nothing is written past the room, that a reported length fits
// it, that well-formed UTF-8 comes back unchanged through UTF-32 and UTF-16, and that the
// validator agrees with the converters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/runtime/utf_convert.h"

namespace {

template <typename Unit>
std::vector<Unit> unitsOf(const uint8_t* data, size_t size) {
    std::vector<Unit> units(size / sizeof(Unit));
    if (!units.empty()) std::memcpy(units.data(), data, units.size() * sizeof(Unit));
    return units;
}

// Converts into exactly `room` bytes; on success the bytes written, else nothing.
template <typename In, typename Out>
bool convertInto(quil_result (*convert)(const In*, uint64_t, Out*, uint64_t*),
                 const std::vector<In>& source, size_t room, std::vector<Out>& result) {
    std::vector<Out> dest(room / sizeof(Out));
    uint64_t bytes = dest.size() * sizeof(Out);
    const uint64_t given = bytes;
    const quil_result status =
        convert(source.data(), source.size() * sizeof(In), dest.data(), &bytes);
    if (status != 0) {
        if (bytes != given) std::abort();  // a failure leaves the capacity as it was
        return false;
    }
    if (bytes > given || bytes % sizeof(Out) != 0) std::abort();
    dest.resize(bytes / sizeof(Out));
    result = std::move(dest);
    return true;
}

void checkUtf8(const std::vector<uint8_t>& text, size_t room) {
    const size_t roomy = 4 * text.size() + 4;
    std::vector<uint32_t> utf32;
    std::vector<uint16_t> utf16;
    const bool asUtf32 = convertInto(quil_util_utf8_to_utf32, text, roomy, utf32);
    const bool asUtf16 = convertInto(quil_util_utf8_to_utf16, text, roomy, utf16);
    if (asUtf32 != asUtf16) std::abort();
    if (text.empty() || std::memchr(text.data(), 0, text.size()) == nullptr) {
        const uint8_t* firstBad = nullptr;
        const bool valid = quil_util_utf8_validate(text.data(), text.size(), &firstBad) == 0;
        if (valid != asUtf32 || valid != (firstBad == nullptr)) std::abort();
    }
    if (asUtf32) {
        std::vector<uint8_t> back;
        if (!convertInto(quil_util_utf32_to_utf8, utf32, roomy, back) || back != text) std::abort();
        std::vector<uint32_t> viaUtf16;
        if (!convertInto(quil_util_utf16_to_utf32, utf16, roomy, viaUtf16) || viaUtf16 != utf32)
            std::abort();
    }
    std::vector<uint32_t> small32;
    std::vector<uint16_t> small16;
    convertInto(quil_util_utf8_to_utf32, text, room, small32);
    convertInto(quil_util_utf8_to_utf16, text, room, small16);

    const std::string terminated(text.begin(), text.end());
    (void)quil_util_utf8_to_wide(terminated.c_str());
    (void)quil_util_utf8_to_wide_bmp(terminated.c_str());
    (void)quil_util_utf8_to_utf32_string(terminated.c_str());
}

void checkUtf16(const std::vector<uint16_t>& units, size_t room) {
    std::vector<uint32_t> utf32;
    convertInto(quil_util_utf16_to_utf32, units, room, utf32);
    std::vector<uint8_t> utf8(room);
    uint64_t bytes = room;
    if (quil_util_utf16_to_utf8(units.data(), units.size(), utf8.data(), &bytes) != 0 ||
        bytes > room) {
        std::abort();
    }
    std::u16string terminated(units.begin(), units.end());
    (void)quil_util_wide_to_utf8(terminated.c_str());
    (void)quil_util_wide_to_utf32_string(terminated.c_str());
}

void checkUtf32(const std::vector<uint32_t>& units, size_t room) {
    std::vector<uint16_t> utf16;
    std::vector<uint8_t> utf8;
    convertInto(quil_util_utf32_to_utf16, units, room, utf16);
    convertInto(quil_util_utf32_to_utf8, units, room, utf8);
    const std::u32string text(units.begin(), units.end());
    (void)quil_util_utf32_to_utf8_string(text);
    (void)quil_util_utf32_to_utf8_string(text.c_str());
    (void)quil_util_utf32_to_wide(text.c_str());
    (void)quil_util_utf32_to_wide_bmp(text.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t room = data[0];
    ++data;
    --size;
    checkUtf8(std::vector<uint8_t>(data, data + size), room);
    checkUtf16(unitsOf<uint16_t>(data, size), room);
    checkUtf32(unitsOf<uint32_t>(data, size), room);
    return 0;
}
