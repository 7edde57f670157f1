// libFuzzer target: decodes a peer's Base64 text as whole groups, checks the result against a
// plain six-bits-at-a-time reading of the same text, and that encoding the bytes again gives
// the text back where the text is the canonical encoding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/base64.h"

namespace {

int digitValue(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return c == '=' ? 0 : -1;
}

// The reference reading: every character six bits, "=" as zeros; false for others.
bool referenceDecode(std::string_view text, std::vector<uint8_t>& out) {
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        const int value = digitValue(c);
        if (value < 0) return false;
        bits = (bits << 6) | static_cast<uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<uint8_t>(bits >> count));
            bits &= (1u << count) - 1;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks how many of the decoded bytes to ask for.
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const size_t most = text.size() / 4 * 3;
    const size_t asked = most == 0 ? 0 : data[0] % (most + 1);

    std::vector<uint8_t> out(asked);  // exact size, so a write past it is caught
    const bool ok = quil_base64_decode_groups(text, out);
    std::vector<uint8_t> expected;
    const bool expectedOk = text.size() % 4 == 0 && referenceDecode(text, expected);
    if (ok != expectedOk) std::abort();
    if (!ok) return 0;
    if (!std::equal(out.begin(), out.end(), expected.begin())) std::abort();

    // A text without "=" is the canonical encoding of its full decoding.
    if (text.find('=') == std::string::npos && quil_base64_encode(expected) != text) std::abort();
    return 0;
}
