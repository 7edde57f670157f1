// Control characters of text that peers, files and users gave, written as "\xNN" so that a
// log, a terminal or a C-string interface shows them instead of obeying or stopping at them.
#pragma once

#include <string>
#include <string_view>

namespace vorna::platform {

// The text with each byte that shouldEscape(byte) picks written as "\xNN" (two lower-case hex
// digits); every other byte, UTF-8 included, is kept as it is.
template <typename ShouldEscape>
std::string withBytesEscaped(std::string_view text, ShouldEscape shouldEscape) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (shouldEscape(byte)) {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

// For a terminal: every control character but a line feed and a tab, so that an escape
// sequence is shown rather than obeyed.
inline std::string terminalText(std::string_view text) {
    return withBytesEscaped(text, [](unsigned char byte) {
        return (byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7F;
    });
}

// For an interface that takes a C string: a zero byte would end the text there.
inline std::string zeroBytesEscaped(std::string_view text) {
    return withBytesEscaped(text, [](unsigned char byte) { return byte == 0; });
}

}  // namespace vorna::platform
