// Letter case of the ASCII letters alone, the same in every locale. Names that protocols,
// certificates, files and settings match without regard to case (header names, host names,
// key names, keywords) compare as the "C" locale compares them: in the user's locale a program
// runs in, tolower and strcasecmp may map 'I' to itself (tr_TR.UTF-8) or fold the bytes of
// UTF-8 text as letters of a single-byte charset (de_DE.ISO-8859-1).
#pragma once

#include <string>
#include <string_view>

namespace vorna::platform {

constexpr char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool asciiIsAlnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

inline std::string asciiLowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = asciiLower(c);
    return out;
}

constexpr bool asciiEqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    }
    return true;
}

constexpr bool asciiStartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           asciiEqualsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

// The first position at or after `from` where `needle` stands in `text`; npos when nowhere.
constexpr size_t asciiFindIgnoringCase(std::string_view text, std::string_view needle,
                                       size_t from = 0) {
    for (size_t i = from; i <= text.size() && text.size() - i >= needle.size(); ++i) {
        if (asciiEqualsIgnoringCase(text.substr(i, needle.size()), needle)) return i;
    }
    return std::string_view::npos;
}

}  // namespace vorna::platform
