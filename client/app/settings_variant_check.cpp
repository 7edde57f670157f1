#include "client/app/settings_variant_check.h"

#include <fmt/format.h>
#include <QByteArray>
#include <QFile>
#include <QLockFile>
#include <QMetaType>
#include <QSaveFile>
#include <cstdint>
#include <optional>

#include "core/runtime/quil_result.h"

namespace vorna::app {
namespace {

constexpr std::string_view kVariantPrefix = "@Variant(";
// The library reads a "@DateTime(...)" value as a stored variant too, of any type.
constexpr std::string_view kDateTimePrefix = "@DateTime(";
// The library reads a file as UTF-8 only while it starts with this mark, as Latin-1 otherwise.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr int kMaxDepth = 32;
constexpr int kLockWaitMs = 5000;
constexpr uint32_t kNullLength = 0xFFFFFFFFu;

// The two stream formats the library's INI reader uses: "@Variant(" values in its Qt 4.0
// format (no null flag after the type, the numbers from 128 up mapped 97 lower, a type given
// by name numbered 127, an invalid variant followed by a text), "@DateTime(" values in its
// Qt 5.6 format (a null flag byte after every type, the numbers as they are, a type given by
// name numbered 1024, nothing after an invalid variant).
enum class StreamFormat { Qt40, Qt56 };

// Type numbers of the library.
enum StreamType : uint32_t {
    kInvalid = 0,
    kBool = 1,
    kInt = 2,
    kUInt = 3,
    kLongLong = 4,
    kULongLong = 5,
    kDouble = 6,
    kChar = 7,
    kMap = 8,
    kList = 9,
    kString = 10,
    kStringList = 11,
    kByteArray = 12,
    kDateTime = 16,
    kHash = 28,
    kVariant = 41,
    kByteArrayList = 49,
    kUser = 127,
    kFirstShifted = 128,
    kShift = 97,
    kUserQt56 = 1024,
    kNoType = 0xFFFFFFFFu,
};

// A date-time in the Qt 4.0 format: day number and milliseconds (32 bits each), then the kind
// of time in one byte, whatever the kind.
constexpr size_t kQt40DateTimeBytes = 4 + 4 + 1;
// A date-time's kind of time: an offset follows the one, a time zone the other.
constexpr uint8_t kOffsetFromUtc = 2;
constexpr uint8_t kTimeZone = 3;
// A time zone stored under this identifier carries its own definition after it.
constexpr std::string_view kCustomZoneId{"\0O\0f\0f\0s\0e\0t\0F\0r\0o\0m\0U\0t\0c", 26};

enum class Walk { Sized, Unsized, Unreadable };

class BlobWalker {
public:
    BlobWalker(std::string_view blob, StreamFormat format) : blob_(blob), format_(format) {}

    // One stored variant. An unsized value (one of a type the walker does not know) stops the
    // walk, and the blob counts as unreadable: the client never stores such values, and some
    // of them stop the process when read (a pixmap without a GUI application, for one).
    Walk variant(int depth) {
        if (depth > kMaxDepth) {
            return Walk::Unreadable;
        }
        const std::optional<uint32_t> type = u32();
        if (!type) {
            return Walk::Unreadable;
        }
        if (format_ == StreamFormat::Qt56 && skip(1) != Walk::Sized) {
            return Walk::Unreadable;  // the null flag
        }
        return value(streamedType(*type), depth);
    }

private:
    uint32_t streamedType(uint32_t type) const {
        if (format_ == StreamFormat::Qt56) {
            // 127 names no type in this format.
            return type == kUserQt56 ? kUser : type == kUser ? kNoType : type;
        }
        return type >= kFirstShifted ? type - kShift : type;
    }

    Walk value(uint32_t type, int depth) {
        switch (type) {
            case kInvalid:
                return format_ == StreamFormat::Qt40 ? string() : Walk::Sized;
            case kString:
                return string();
            case kDateTime:
                // The older format has no offset or time zone after the kind of time.
                return format_ == StreamFormat::Qt56 ? dateTime() : skip(kQt40DateTimeBytes);
            case kBool:
                return skip(1);
            case kChar:
                return skip(2);
            case kInt:
            case kUInt:
                return skip(4);
            case kLongLong:
            case kULongLong:
            case kDouble:
                return skip(8);
            case kByteArray:
                return byteArray();
            case kVariant:
                return variant(depth + 1);
            case kList:
            case kStringList:
            case kByteArrayList:
            case kMap:
            case kHash:
                return container(type, depth);
            case kUser:
                return userType(depth);
            default:
                return Walk::Unsized;
        }
    }

    // A type given by name: the library looks the name up, so a container may hide behind it.
    Walk userType(int depth) {
        const std::optional<uint32_t> length = u32();
        if (!length || *length == kNullLength || *length > remaining()) {
            return Walk::Unreadable;
        }
        const QByteArray name(blob_.data() + pos_, static_cast<int>(*length));
        pos_ += *length;
        const int id = QMetaType::type(name.constData());
        if (id == kUser || id <= 0) {
            return Walk::Unsized;
        }
        return value(static_cast<uint32_t>(id), depth);
    }

    Walk container(uint32_t type, int depth) {
        const std::optional<uint32_t> count = u32();
        // The least each element takes: a type number, a length, or a key's length and a type.
        const size_t least = (type == kMap || type == kHash) ? 8 : 4;
        if (!count || *count > remaining() / least) {
            return Walk::Unreadable;
        }
        for (uint32_t i = 0; i < *count; ++i) {
            const Walk element = containerElement(type, depth);
            // An element of unknown size hides where the next one starts, and a later one
            // could be a container the library would size from its count: only a walk to the
            // end of the container shows it is safe.
            if (element != Walk::Sized) {
                return Walk::Unreadable;
            }
        }
        return Walk::Sized;
    }

    Walk containerElement(uint32_t type, int depth) {
        switch (type) {
            case kStringList:
                return string();
            case kByteArrayList:
                return byteArray();
            case kMap:
            case kHash:
                if (string() != Walk::Sized) {
                    return Walk::Unreadable;
                }
                return variant(depth + 1);
            default:
                return variant(depth + 1);
        }
    }

    // A text's length counts bytes of UTF-16; an odd one makes the library stop reading there.
    Walk string() { return string(nullptr); }
    Walk string(std::string_view* bytes) {
        const std::optional<uint32_t> length = u32();
        if (!length) {
            return Walk::Unreadable;
        }
        if (*length == kNullLength) {
            return Walk::Sized;
        }
        if (*length % 2 != 0) {
            return Walk::Unsized;
        }
        if (bytes != nullptr && *length <= remaining()) {
            *bytes = blob_.substr(pos_, *length);
        }
        return skip(*length);
    }

    // Day number, milliseconds and the kind of time, then the offset or the time zone.
    Walk dateTime() {
        if (skip(8 + 4) != Walk::Sized || remaining() < 1) {
            return Walk::Unreadable;
        }
        const auto spec = static_cast<uint8_t>(blob_[pos_++]);
        if (spec == kOffsetFromUtc) {
            return skip(4);
        }
        return spec == kTimeZone ? timeZone() : Walk::Sized;
    }

    // An identifier; a custom zone adds its identifier, offset, name, abbreviation, country
    // and comment.
    Walk timeZone() {
        std::string_view id;
        if (const Walk walked = string(&id); walked != Walk::Sized || id != kCustomZoneId) {
            return walked;
        }
        for (const bool isText : {true, false, true, true, false, true}) {
            if (const Walk walked = isText ? string() : skip(4); walked != Walk::Sized) {
                return walked;
            }
        }
        return Walk::Sized;
    }

    Walk byteArray() {
        const std::optional<uint32_t> length = u32();
        if (!length) {
            return Walk::Unreadable;
        }
        return *length == kNullLength ? Walk::Sized : skip(*length);
    }

    Walk skip(size_t bytes) {
        if (bytes > remaining()) {
            return Walk::Unreadable;
        }
        pos_ += bytes;
        return Walk::Sized;
    }

    std::optional<uint32_t> u32() {
        if (remaining() < 4) {
            return std::nullopt;
        }
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            value = (value << 8) | static_cast<uint8_t>(blob_[pos_++]);
        }
        return value;
    }

    size_t remaining() const { return blob_.size() - pos_; }

    std::string_view blob_;
    StreamFormat format_;
    size_t pos_ = 0;
};

bool isLineEnd(char c) {
    return c == '\n' || c == '\r';
}
// "\r\n" and "\n\r" are one line break to the library.
bool isLineBreakPair(char first, char second) {
    return isLineEnd(first) && isLineEnd(second) && first != second;
}
bool isBlank(char c) {
    return c == ' ' || c == '\t';
}
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The library keeps a character of the value as one UTF-16 unit and turns it into a byte as
// Latin-1, so a larger one becomes '?'.
char latin1(uint32_t unit) {
    unit &= 0xFFFF;
    return unit > 0xFF ? '?' : static_cast<char>(unit);
}

char simpleEscape(char c) {
    switch (c) {
        case 'a':
            return '\a';
        case 'b':
            return '\b';
        case 'f':
            return '\f';
        case 'n':
            return '\n';
        case 'r':
            return '\r';
        case 't':
            return '\t';
        case 'v':
            return '\v';
        case '"':
        case '\'':
        case '?':
        case '\\':
            return c;
        default:
            return 0;
    }
}

// Appends what the escape whose letter stands at raw[i] stands for, and moves i past it:
// octal and hex escapes give one Latin-1 character, an escaped line break and an unknown
// escape give nothing.
void appendEscape(std::string_view raw, size_t& i, std::string& out) {
    const char next = raw[i++];
    if (next >= '0' && next <= '7') {
        uint32_t unit = static_cast<uint32_t>(next - '0');
        while (i < raw.size() && raw[i] >= '0' && raw[i] <= '7') {
            unit = (unit << 3) + static_cast<uint32_t>(raw[i++] - '0');
        }
        out += latin1(unit);
    } else if (next == 'x') {
        uint32_t unit = 0;
        bool any = false;
        while (i < raw.size() && hexDigit(raw[i]) >= 0) {
            unit = (unit << 4) + static_cast<uint32_t>(hexDigit(raw[i++]));
            any = true;
        }
        if (any) out += latin1(unit);
    } else if (isLineEnd(next)) {
        if (i < raw.size() && isLineBreakPair(next, raw[i])) ++i;
    } else if (const char plain = simpleEscape(next); plain != 0) {
        out += plain;
    }
}

size_t skipBlanks(std::string_view raw, size_t i) {
    while (i < raw.size() && isBlank(raw[i])) ++i;
    return i;
}

// Drops the blanks at the end of `element`, down to `limit` bytes at least.
void chopTrailingBlanks(std::string& element, size_t limit) {
    while (element.size() > limit && isBlank(element.back())) element.pop_back();
}

// The elements of a raw value as the library unescapes it: commas outside quotes split it;
// blanks are skipped at the start of an element and after a closing quote, and dropped at the
// end of an element without quotes, but not those before an escape's result or written by
// one; quotes and an unknown escape give nothing.
std::vector<std::string> unescapedElements(std::string_view raw) {
    std::vector<std::string> elements(1);
    bool inQuotes = false;
    bool quoted = false;   // the element holds a quote: no blank is dropped from its end
    size_t chopLimit = 0;  // bytes of the element its end is never cut below
    size_t i = skipBlanks(raw, 0);
    while (i < raw.size()) {
        std::string& out = elements.back();
        const char c = raw[i++];
        if (c == '\\') {
            // A backslash that ends the file is dropped, the blanks before it kept.
            if (i == raw.size()) return elements;
            appendEscape(raw, i, out);
            chopLimit = out.size();
        } else if (c == '"') {
            quoted = true;
            inQuotes = !inQuotes;
            if (!inQuotes) {
                i = skipBlanks(raw, i);
                chopLimit = out.size();
            }
        } else if (c == ',' && !inQuotes) {
            if (!quoted) chopTrailingBlanks(out, chopLimit);
            elements.emplace_back();
            quoted = false;
            chopLimit = 0;
            i = skipBlanks(raw, i);
        } else {
            out += c;
        }
    }
    if (!quoted) chopTrailingBlanks(elements.back(), chopLimit);
    return elements;
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool isUnreadableElement(std::string_view element) {
    if (element.empty() || element.back() != ')') {
        return false;
    }
    if (startsWith(element, kVariantPrefix)) {
        return !isReadableVariantBlob(element.substr(kVariantPrefix.size()));
    }
    if (startsWith(element, kDateTimePrefix)) {
        return !isReadableDateTimeBlob(element.substr(kDateTimePrefix.size()));
    }
    return false;
}

// An element unescapes to a stored variant only when it starts with '@', written as it is or
// as an escape ("\100", "@\126ariant(" and the like read the same to the library).
bool mayHoldStoredVariant(std::string_view rawValue) {
    return rawValue.find_first_of("@\\") != std::string_view::npos;
}

bool holdsUnreadableVariant(std::string_view rawValue) {
    if (!mayHoldStoredVariant(rawValue)) {
        return false;  // the common case, without unescaping
    }
    for (const std::string& element : unescapedElements(rawValue)) {
        if (isUnreadableElement(element)) {
            return true;
        }
    }
    return false;
}

// One entry of the file: from its first byte up to a line end outside quotes (a backslash
// carries the next byte, a line break included), with its line break.
struct RawEntry {
    size_t begin = 0;
    size_t end = 0;
    size_t equals = std::string_view::npos;
    size_t valueEnd = 0;  // a ';' outside quotes ends the value
    int line = 1;
};

// From a backslash to the last byte it carries: the next byte, or a line break pair whole.
size_t skipEscaped(std::string_view text, size_t pos, int& line) {
    ++pos;
    if (text[pos] == '\n') ++line;
    if (pos + 1 < text.size() && isLineBreakPair(text[pos], text[pos + 1])) {
        ++pos;
        if (text[pos] == '\n') ++line;
    }
    return pos;
}

// Past the line break that ends an entry, if there is one.
size_t skipLineBreak(std::string_view text, size_t pos, int& line) {
    if (pos < text.size() && text[pos] == '\r') ++pos;
    if (pos < text.size() && text[pos] == '\n') {
        ++pos;
        ++line;
    }
    return pos;
}

RawEntry readEntry(std::string_view text, size_t pos, int& line) {
    RawEntry entry{pos, pos, std::string_view::npos, pos, line};
    bool inQuotes = false;
    bool comment = text[pos] == ';';  // a comment runs to the line end, quotes and all
    size_t valueEnd = std::string_view::npos;
    for (; pos < text.size(); ++pos) {
        const char c = text[pos];
        if (isLineEnd(c) && !inQuotes) break;
        if (c == '\n') ++line;
        if (comment) continue;
        if (c == '\\' && pos + 1 < text.size()) {
            pos = skipEscaped(text, pos, line);
        } else if (c == '"') {
            inQuotes = !inQuotes;
        } else if (c == '=' && !inQuotes && entry.equals == std::string_view::npos) {
            entry.equals = pos;
        } else if (c == ';' && !inQuotes && valueEnd == std::string_view::npos) {
            valueEnd = pos;
            comment = true;
        }
    }
    entry.valueEnd = valueEnd == std::string_view::npos ? pos : valueEnd;
    entry.end = skipLineBreak(text, pos, line);
    if (entry.equals != std::string_view::npos && entry.equals > entry.valueEnd) {
        entry.equals = std::string_view::npos;
    }
    return entry;
}

std::string keyOf(std::string_view text, const RawEntry& entry) {
    std::string_view key = text.substr(entry.begin, entry.equals - entry.begin);
    while (!key.empty() && isBlank(key.back())) key.remove_suffix(1);
    return std::string(key);
}

}  // namespace

bool isReadableVariantBlob(std::string_view blob) {
    return BlobWalker(blob, StreamFormat::Qt40).variant(0) == Walk::Sized;
}

bool isReadableDateTimeBlob(std::string_view blob) {
    return BlobWalker(blob, StreamFormat::Qt56).variant(0) == Walk::Sized;
}

std::vector<UnreadableVariantLine> findUnreadableVariantLines(std::string_view text) {
    std::vector<UnreadableVariantLine> found;
    size_t pos = 0;
    int line = 1;
    while (pos < text.size()) {
        if (isLineEnd(text[pos]) || isBlank(text[pos])) {
            if (text[pos] == '\n') ++line;
            ++pos;
            continue;
        }
        RawEntry entry = readEntry(text, pos, line);
        pos = entry.end;
        // A dropped first entry leaves the mark before it in place: without it the text
        // outside ASCII on every other line would read differently.
        if (entry.begin == 0 && text.size() > kByteOrderMark.size() &&
            startsWith(text, kByteOrderMark)) {
            entry.begin = kByteOrderMark.size();
        }
        if (text[entry.begin] == '[' || entry.equals == std::string_view::npos) {
            continue;
        }
        const std::string_view value =
            text.substr(entry.equals + 1, entry.valueEnd - entry.equals - 1);
        if (holdsUnreadableVariant(value)) {
            found.push_back({entry.line, entry.begin, entry.end, keyOf(text, entry)});
        }
    }
    return found;
}

namespace {

QByteArray withoutLines(const QByteArray& text, const std::vector<UnreadableVariantLine>& lines) {
    QByteArray kept;
    kept.reserve(text.size());
    size_t from = 0;
    for (const UnreadableVariantLine& line : lines) {
        kept.append(text.constData() + from, static_cast<int>(line.begin - from));
        from = line.end;
    }
    kept.append(text.constData() + from, static_cast<int>(static_cast<size_t>(text.size()) - from));
    return kept;
}

// Empty when the file cannot be opened: the library reads nothing from it either.
QByteArray readAllOf(QFile& file) {
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    QByteArray text = file.readAll();
    file.close();
    return text;
}

std::string_view textOf(const QByteArray& text) {
    return std::string_view(text.constData(), static_cast<size_t>(text.size()));
}

// Writes `bytes` as the new file and puts it in place. The last bytes the file buffers are
// written only as it is put in place, and a disk that takes them only in part there does not
// stop it: they are written first, and a short write leaves the file it replaces as it is.
bool writeWhole(QSaveFile& out, const QByteArray& bytes) {
    return out.open(QIODevice::WriteOnly) && out.write(bytes) == bytes.size() && out.flush() &&
           out.commit();
}

void logError(const SettingsLogSink& log, const std::string& text) {
    if (log) log(SettingsLogLevel::Error, QUIL_ERR_FAILURE, text);
}

}  // namespace

bool dropUnreadableVariantLines(const QString& path, const SettingsLogSink& log,
                                const SettingsLockTry& tryLock) {
    QFile file(path);
    if (!file.exists()) {
        return true;
    }
    QLockFile lock(path + QStringLiteral(".lock"));
    if (!(tryLock ? tryLock(lock, path) : lock.tryLock(kLockWaitMs))) {
        logError(log, "Cannot lock the settings file " + path.toStdString() +
                          " to check its stored values");
        // The library reads without the lock: a file it can read safely stays usable.
        return findUnreadableVariantLines(textOf(readAllOf(file))).empty();
    }
    const QByteArray text = readAllOf(file);
    const std::vector<UnreadableVariantLine> lines = findUnreadableVariantLines(textOf(text));
    if (lines.empty()) {
        return true;
    }
    QSaveFile out(path);
    const QByteArray kept = withoutLines(text, lines);
    if (!writeWhole(out, kept)) {
        logError(log, "Cannot write the settings file " + path.toStdString() +
                          " without its unreadable values");
        return false;
    }
    for (const UnreadableVariantLine& line : lines) {
        logError(log, fmt::format("Removed the unreadable value of {} on line {} of the settings "
                                  "file {}",
                                  line.key, line.line, path.toStdString()));
    }
    return true;
}

bool copyWithoutUnreadableVariantLines(const QString& from, const QString& to) {
    QFile file(from);
    if (!file.exists()) {
        return true;
    }
    // The lines are found again in the bytes copied: the file may have changed since its check.
    const QByteArray text = readAllOf(file);
    const QByteArray kept = withoutLines(text, findUnreadableVariantLines(textOf(text)));
    QSaveFile out(to);
    return writeWhole(out, kept);
}

}  // namespace vorna::app
