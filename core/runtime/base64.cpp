#include "core/runtime/base64.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "core/runtime/secure_wipe.h"

namespace {

// The block coder takes an int length: texts go through it in slices of whole groups.
constexpr size_t kGroupsPerSlice = size_t{1} << 20;

const unsigned char* bytesOf(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

// Decodes the groups of text (all checked) into out, three bytes a group.
void decodeWholeGroups(std::string_view text, uint8_t* out) {
    for (size_t at = 0; at < text.size(); at += kGroupsPerSlice * 4) {
        const size_t length = std::min(kGroupsPerSlice * 4, text.size() - at);
        EVP_DecodeBlock(out + at / 4 * 3, bytesOf(text) + at, static_cast<int>(length));
    }
}

}  // namespace

bool quil_base64_is_digit(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

std::string quil_base64_encode(std::span<const uint8_t> bytes) {
    std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');  // the coder adds a terminator
    size_t written = 0;
    for (size_t at = 0; at < bytes.size(); at += kGroupsPerSlice * 3) {
        const size_t length = std::min(kGroupsPerSlice * 3, bytes.size() - at);
        written += static_cast<size_t>(
            EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()) + written,
                            bytes.data() + at, static_cast<int>(length)));
    }
    out.resize(written);
    return out;
}

bool quil_base64_decode_groups(std::string_view text, std::span<uint8_t> out) noexcept {
    if (text.size() % 4 != 0 || out.size() > text.size() / 4 * 3) return false;
    // Checked first: the block coder itself would skip white space and end-of-line marks.
    if (!std::all_of(text.begin(), text.end(),
                     [](char c) { return quil_base64_is_digit(c) || c == '='; })) {
        return false;
    }
    // The groups whose three bytes all fit go straight into out; the group the output ends
    // inside goes through a small buffer, so nothing is written past out.
    const size_t wholeGroups = out.size() / 3;
    decodeWholeGroups(text.substr(0, wholeGroups * 4), out.data());
    const size_t rest = out.size() - wholeGroups * 3;
    if (rest > 0) {
        uint8_t last[3];
        EVP_DecodeBlock(last, bytesOf(text) + wholeGroups * 4, 4);
        std::memcpy(out.data() + wholeGroups * 3, last, rest);
        quil_secure_wipe(last, sizeof last);
    }
    return true;
}
