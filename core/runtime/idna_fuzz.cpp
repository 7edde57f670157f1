// libFuzzer target: turns a host name from a user or a peer into its ASCII form within a room
// the input chooses, and encodes raw code points as punycode. Checks that nothing is written
// past the room, that a success is a terminated ASCII name of the reported length with the
// input's dots, that an all-ASCII name comes back unchanged, and that punycode is only
// letters, figures, the delimiter and the basic code points.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/runtime/idna.h"

namespace {

constexpr size_t kMaxRoom = 256;  // what the callers give

bool allAscii(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

void checkHostName(const std::string& name, size_t room) {
    // Exactly `room` bytes on the heap, so a write past them is caught.
    std::vector<char> output(room);
    uint64_t capacity = room;
    if (quil_util_hostname_to_idna(name.c_str(), &capacity, output.data()) != 0) return;
    if (capacity == 0 || capacity > room) std::abort();
    const std::string ascii(output.data(), strnlen(output.data(), room));
    if (ascii.size() + 1 != capacity || !allAscii(ascii)) std::abort();
    if (std::count(ascii.begin(), ascii.end(), '.') != std::count(name.begin(), name.end(), '.'))
        std::abort();
    if (allAscii(name) && ascii != name) std::abort();
}

bool punycodeCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

void checkPunycode(const uint8_t* data, size_t size, size_t room) {
    std::vector<uint32_t> codePoints(size / 4);
    if (!codePoints.empty()) std::memcpy(codePoints.data(), data, codePoints.size() * 4);
    std::vector<char> output(room);
    uint64_t capacity = room;
    if (quil_util_punycode_encode(codePoints.data(), codePoints.size(), output.data(), &capacity) !=
        QUIL_PUNYCODE_SUCCESS) {
        return;
    }
    if (capacity > room) std::abort();
    // Basic code points come first, unchanged; everything after them is punycode.
    size_t basic = 0;
    for (uint32_t c : codePoints) basic += c < 0x80 ? 1 : 0;
    for (size_t i = std::min<size_t>(basic, capacity); i < capacity; ++i) {
        if (!punycodeCharacter(output[i])) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t room = 1 + data[0] % kMaxRoom;
    ++data;
    --size;
    const std::string name(reinterpret_cast<const char*>(data),
                           strnlen(reinterpret_cast<const char*>(data), size));
    checkHostName(name, room);
    checkHostName(name, kMaxRoom);
    checkPunycode(data, std::min<size_t>(size, 4 * kMaxRoom), room);
    return 0;
}
