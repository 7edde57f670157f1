// Registry values: construction and the text form of a key's ".values" file.
#include <algorithm>
#include <cctype>
#include <charconv>

#include "platform/registry.h"

namespace vorna::platform {
namespace {

struct TypeName {
    RegistryType type;
    std::string_view name;
};
constexpr TypeName kTypeNames[] = {
    {RegistryType::String, "sz"},
    {RegistryType::ExpandString, "expand_sz"},
    {RegistryType::MultiString, "multi_sz"},
    {RegistryType::Dword, "dword"},
    {RegistryType::Qword, "qword"},
    {RegistryType::Binary, "binary"},
};

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Blanks and UTF-8 byte-order marks before a line: an editor may save a file with a mark, and
// files joined together keep one before each of their first lines.
std::string_view trimLineStart(std::string_view line) {
    static constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    for (line = trim(line); line.substr(0, kByteOrderMark.size()) == kByteOrderMark;
         line = trim(line)) {
        line.remove_prefix(kByteOrderMark.size());
    }
    return line;
}

template <class T>
void appendLittleEndian(std::vector<uint8_t>& out, T value) {
    for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

std::optional<uint64_t> parseNumber(std::string_view s, uint64_t max) {
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        base = 16;
    }
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
    if (ec != std::errc() || end != s.data() + s.size() || value > max) return std::nullopt;
    return value;
}

// Undoes the escapes of a text; "\0" yields a zero byte. Nothing on a bad escape.
std::optional<std::string> unescape(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            out.push_back(s[i]);
            continue;
        }
        if (++i == s.size()) return std::nullopt;
        switch (s[i]) {
            case '\\':
                out.push_back('\\');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case '0':
                out.push_back('\0');
                break;
            default:
                return std::nullopt;
        }
    }
    return out;
}

std::string escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\0')
            out += "\\0";
        else
            out.push_back(c);
    }
    return out;
}

std::optional<std::vector<uint8_t>> parseHexBytes(std::string_view s) {
    std::vector<uint8_t> out;
    int pending = -1;
    for (char c : s) {
        if (c == ' ' || c == ',' || c == '\t') continue;
        int nibble;
        if (c >= '0' && c <= '9')
            nibble = c - '0';
        else if (c >= 'a' && c <= 'f')
            nibble = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            nibble = c - 'A' + 10;
        else
            return std::nullopt;
        if (pending < 0) {
            pending = nibble;
        } else {
            out.push_back(static_cast<uint8_t>(pending << 4 | nibble));
            pending = -1;
        }
    }
    if (pending >= 0) return std::nullopt;
    return out;
}

std::optional<RegistryType> typeNamed(std::string_view name) {
    for (const auto& t : kTypeNames) {
        if (t.name == name) return t.type;
    }
    return std::nullopt;
}

// A text value's data: one text for sz and expand_sz (no zero inside), a list of texts
// separated by zeros for multi_sz.
std::optional<RegistryValue> parseTextData(std::string name, RegistryType type,
                                           std::string_view data) {
    auto text = unescape(data);
    if (!text) return std::nullopt;
    if (type != RegistryType::MultiString) {
        if (text->find('\0') != std::string::npos) return std::nullopt;
        return RegistryValue::text(std::move(name), *text, type);
    }
    RegistryValue v{std::move(name), type, {text->begin(), text->end()}};
    v.data.push_back(0);  // each text ends with a zero, the list with one more
    v.data.push_back(0);
    return v;
}

std::optional<RegistryValue> parseData(std::string name, RegistryType type, std::string_view data) {
    switch (type) {
        case RegistryType::String:
        case RegistryType::ExpandString:
        case RegistryType::MultiString:
            return parseTextData(std::move(name), type, data);
        case RegistryType::Dword:
            if (auto n = parseNumber(data, UINT32_MAX))
                return RegistryValue::dword(std::move(name), static_cast<uint32_t>(*n));
            return std::nullopt;
        case RegistryType::Qword:
            if (auto n = parseNumber(data, UINT64_MAX))
                return RegistryValue::qword(std::move(name), *n);
            return std::nullopt;
        case RegistryType::Binary:
            if (auto bytes = parseHexBytes(data))
                return RegistryValue::binary(std::move(name), *bytes);
            return std::nullopt;
        case RegistryType::None:
            return std::nullopt;
    }
    return std::nullopt;
}

std::optional<RegistryValue> parseLine(std::string_view line) {
    line = trimLineStart(line);
    if (line.empty() || line.front() == '#') return std::nullopt;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string name(trim(line.substr(0, eq)));
    if (name == "@")
        name.clear();
    else if (name.empty())
        return std::nullopt;
    const std::string_view rest = trim(line.substr(eq + 1));
    const size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::optional<RegistryType> type = typeNamed(rest.substr(0, colon));
    if (!type) return std::nullopt;
    return parseData(std::move(name), *type, rest.substr(colon + 1));
}

}  // namespace

RegistryValue RegistryValue::text(std::string name, std::string_view value, RegistryType type) {
    RegistryValue v{std::move(name), type, {value.begin(), value.end()}};
    v.data.push_back(0);
    return v;
}

RegistryValue RegistryValue::dword(std::string name, uint32_t value) {
    RegistryValue v{std::move(name), RegistryType::Dword, {}};
    appendLittleEndian(v.data, value);
    return v;
}

RegistryValue RegistryValue::qword(std::string name, uint64_t value) {
    RegistryValue v{std::move(name), RegistryType::Qword, {}};
    appendLittleEndian(v.data, value);
    return v;
}

RegistryValue RegistryValue::binary(std::string name, std::vector<uint8_t> value) {
    return RegistryValue{std::move(name), RegistryType::Binary, std::move(value)};
}

RegistryValue RegistryValue::multiText(std::string name, const std::vector<std::string>& values) {
    RegistryValue v{std::move(name), RegistryType::MultiString, {}};
    for (const auto& s : values) {
        v.data.insert(v.data.end(), s.begin(), s.end());
        v.data.push_back(0);
    }
    v.data.push_back(0);
    return v;
}

std::vector<RegistryValue> parseRegistryValues(std::string_view text) {
    std::vector<RegistryValue> values;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (auto v = parseLine(line)) values.push_back(std::move(*v));
    }
    return values;
}

std::string formatRegistryValues(const std::vector<RegistryValue>& values) {
    std::string out;
    for (const auto& v : values) {
        const auto t = std::find_if(std::begin(kTypeNames), std::end(kTypeNames),
                                    [&](const TypeName& n) { return n.type == v.type; });
        if (t == std::end(kTypeNames)) continue;
        out += v.name.empty() ? "@" : v.name;
        out += " = ";
        out += t->name;
        out += ':';
        switch (v.type) {
            case RegistryType::String:
            case RegistryType::ExpandString: {
                std::string_view s(reinterpret_cast<const char*>(v.data.data()), v.data.size());
                out += escape(s.substr(0, s.find('\0')));
                break;
            }
            case RegistryType::MultiString: {
                std::string_view s(reinterpret_cast<const char*>(v.data.data()), v.data.size());
                while (s.size() >= 2 && s.substr(s.size() - 2) == std::string_view("\0\0", 2))
                    s.remove_suffix(2);
                if (!s.empty() && s.back() == '\0') s.remove_suffix(1);
                out += escape(s);
                break;
            }
            case RegistryType::Dword:
            case RegistryType::Qword: {
                uint64_t n = 0;
                for (size_t i = v.data.size(); i-- > 0;) n = n << 8 | v.data[i];
                out += std::to_string(n);
                break;
            }
            default: {
                static constexpr char kHex[] = "0123456789abcdef";
                for (uint8_t b : v.data) {
                    out.push_back(kHex[b >> 4]);
                    out.push_back(kHex[b & 15]);
                }
            }
        }
        out += '\n';
    }
    return out;
}

}  // namespace vorna::platform
