#include "tools/config/ini_line_scan.h"

#include <QFile>
#include <algorithm>
#include <array>
#include <utility>

namespace vorna::tools {
namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
bool isLineEnd(char c) {
    return c == '\n' || c == '\r';
}
bool isBlankText(std::string_view text) {
    return std::all_of(text.begin(), text.end(), isBlank);
}

char asciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// How many characters of `name` at `pos` the library reads as the '/' between the parts of a
// group path: '/' itself, '\\', "%2F" and "%U002F" (hex digits in either case); 0 for none.
size_t separatorLength(std::string_view name, size_t pos) {
    if (name[pos] == '/' || name[pos] == '\\') {
        return 1;
    }
    const auto escapesSlash = [&](std::string_view prefix, std::string_view lowerDigits) {
        const std::string_view text = name.substr(pos);
        return text.size() >= prefix.size() + lowerDigits.size() &&
               text.substr(0, prefix.size()) == prefix &&
               std::equal(lowerDigits.begin(), lowerDigits.end(), text.begin() + prefix.size(),
                          [](char digit, char c) { return asciiLower(c) == digit; });
    };
    if (escapesSlash("%U", "002f")) {
        return 6;
    }
    return escapesSlash("%", "2f") ? 3 : 0;
}

// The library keeps a name's path as written; a look-up trims its slashes first, so a part
// left empty (no name, a slash at either end, two in a row) is never found.
bool hasEmptyPathPart(std::string_view name) {
    bool partEmpty = true;
    for (size_t pos = 0; pos < name.size();) {
        if (const size_t length = separatorLength(name, pos); length != 0) {
            if (partEmpty) {
                return true;
            }
            partEmpty = true;
            pos += length;
        } else {
            partEmpty = false;
            ++pos;
        }
    }
    return partEmpty;
}

// The library reads a group or key name byte by byte as Latin-1 (a name outside ASCII is
// written with escapes such as "%U00E9"), so one written in UTF-8, or one that starts with a
// byte-order mark read as text, is found only under another name.
bool holdsNonAsciiByte(std::string_view name) {
    return std::any_of(name.begin(), name.end(),
                       [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

bool isSpace(char c) {
    return isBlank(c) || c == '\v' || c == '\f';
}

// A section heading's name as the library reads it: "general" (any case) is the top level,
// "%general" the group "General"; any other name is a group path.
bool namesEmptyGroup(std::string_view name) {
    while (!name.empty() && isSpace(name.front())) {
        name.remove_prefix(1);
    }
    while (!name.empty() && isSpace(name.back())) {
        name.remove_suffix(1);
    }
    const auto isGeneral = [](std::string_view text) {
        constexpr std::string_view kGeneral = "general";
        return text.size() == kGeneral.size() &&
               std::equal(kGeneral.begin(), kGeneral.end(), text.begin(),
                          [](char letter, char c) { return asciiLower(c) == letter; });
    };
    if (isGeneral(name) || (!name.empty() && name.front() == '%' && isGeneral(name.substr(1)))) {
        return false;
    }
    return hasEmptyPathPart(name);
}

// One logical line: from its first non-blank character up to a line end outside quotes.
class LineReader {
public:
    explicit LineReader(std::string_view text) : text_(text) {}

    // The library reads a file that starts with the mark as UTF-8 and finds a section heading
    // right after it, but keeps the mark as text of the first line otherwise. A rewrite drops
    // the mark, and without it the text outside ASCII reads as Latin-1: "café" turns into
    // "cafÃ©" for every later reader.
    void skipByteOrderMark(std::vector<IniLineFinding>& findings) {
        if (text_.substr(0, kByteOrderMark.size()) != kByteOrderMark) {
            return;
        }
        findings.push_back({line_, IniLineProblem::ByteOrderMark});
        if (text_.size() > kByteOrderMark.size() && text_[kByteOrderMark.size()] == '[') {
            pos_ = kByteOrderMark.size();
        }
    }

    bool atEnd() {
        skipBlanks();
        return pos_ >= text_.size();
    }

    void readLine(std::vector<IniLineFinding>& findings) {
        const int startLine = line_;
        const size_t start = pos_;
        if (text_[pos_] == ';') {
            findings.push_back({startLine, IniLineProblem::Comment});
            skipToLineEnd();
            return;
        }
        size_t equals = std::string_view::npos;
        bool inQuotes = false;
        bool quoteCrossedLineEnd = false;
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (isLineEnd(c)) {
                if (!inQuotes) {
                    break;
                }
                quoteCrossedLineEnd = true;
                countLine(c);
            } else if (c == '"') {
                inQuotes = !inQuotes;
            } else if (c == '\\') {
                skipEscapedCharacter();
            } else if (c == '=' && !inQuotes && equals == std::string_view::npos) {
                equals = pos_;
            } else if (c == ';' && !inQuotes) {
                const size_t end = pos_;
                skipToLineEnd();
                classify(text_.substr(start, end - start),
                         equals == std::string_view::npos ? equals : equals - start, startLine,
                         findings);
                findings.push_back({startLine, IniLineProblem::TrailingComment});
                return;
            }
            ++pos_;
        }
        if (inQuotes || quoteCrossedLineEnd) {
            findings.push_back({startLine, IniLineProblem::UnterminatedQuote});
        }
        classify(text_.substr(start, pos_ - start),
                 equals == std::string_view::npos ? equals : equals - start, startLine, findings);
    }

private:
    static void classify(std::string_view line, size_t equals, int lineNumber,
                         std::vector<IniLineFinding>& findings) {
        if (!line.empty() && line.front() == '[') {
            const size_t close = line.find(']');
            if (close == std::string_view::npos) {
                findings.push_back({lineNumber, IniLineProblem::UnclosedSection});
            } else if (!isBlankText(line.substr(close + 1))) {
                findings.push_back({lineNumber, IniLineProblem::TextAfterSection});
            } else if (namesEmptyGroup(line.substr(1, close - 1))) {
                findings.push_back({lineNumber, IniLineProblem::EmptyName});
            } else if (holdsNonAsciiByte(line.substr(1, close - 1))) {
                findings.push_back({lineNumber, IniLineProblem::NonAsciiName});
            }
            return;
        }
        if (equals == std::string_view::npos) {
            findings.push_back({lineNumber, IniLineProblem::NotAKeyLine});
            return;
        }
        std::string_view key = line.substr(0, equals);
        while (!key.empty() && isBlank(key.back())) {
            key.remove_suffix(1);
        }
        if (key.empty()) {
            findings.push_back({lineNumber, IniLineProblem::KeyWithoutName});
        } else if (hasEmptyPathPart(key)) {
            findings.push_back({lineNumber, IniLineProblem::EmptyName});
        } else if (holdsNonAsciiByte(key)) {
            findings.push_back({lineNumber, IniLineProblem::NonAsciiName});
        }
    }

    // The library takes "\r\n" and "\n\r" after a backslash as one escaped line end, so the
    // line goes on after both characters.
    void skipEscapedCharacter() {
        if (pos_ + 1 >= text_.size()) {
            return;
        }
        ++pos_;
        countLine(text_[pos_]);
        if (pos_ + 1 < text_.size() && isLineEndPair(text_[pos_], text_[pos_ + 1])) {
            ++pos_;
            countLine(text_[pos_]);
        }
    }

    static bool isLineEndPair(char first, char second) {
        return (first == '\r' && second == '\n') || (first == '\n' && second == '\r');
    }

    void countLine(char c) {
        if (c == '\n') {
            ++line_;
        }
    }

    void skipBlanks() {
        while (pos_ < text_.size() && isBlank(text_[pos_])) {
            countLine(text_[pos_]);
            ++pos_;
        }
    }

    void skipToLineEnd() {
        while (pos_ < text_.size() && !isLineEnd(text_[pos_])) {
            ++pos_;
        }
    }

    static constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

    std::string_view text_;
    size_t pos_ = 0;
    int line_ = 1;
};

constexpr std::array<std::pair<IniLineProblem, const char*>, 10> kDescriptions{{
    {IniLineProblem::Comment, "is a comment, which a rewrite would drop"},
    {IniLineProblem::TrailingComment, "ends in a comment, which a rewrite would drop"},
    {IniLineProblem::NotAKeyLine, "is neither a [section] nor a key=value line"},
    {IniLineProblem::UnclosedSection, "opens a section without a closing ']'"},
    {IniLineProblem::TextAfterSection, "has text after its section's closing ']'"},
    {IniLineProblem::KeyWithoutName, "has a value without a key name"},
    {IniLineProblem::UnterminatedQuote, "opens a quote that runs past the end of the line"},
    {IniLineProblem::ByteOrderMark,
     "starts with a UTF-8 byte-order mark, which a rewrite would drop, changing how its text "
     "outside ASCII reads"},
    {IniLineProblem::EmptyName, "names a group or key with an empty part, which no look-up finds"},
    {IniLineProblem::NonAsciiName,
     "names a group or key with bytes outside ASCII, which the library reads as Latin-1, so no "
     "look-up by the name as written finds it"},
}};

}  // namespace

std::vector<IniLineFinding> scanIniLines(std::string_view text) {
    std::vector<IniLineFinding> findings;
    LineReader reader(text);
    reader.skipByteOrderMark(findings);
    while (!reader.atEnd()) {
        reader.readLine(findings);
    }
    return findings;
}

std::vector<IniLineFinding> scanIniFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    const QByteArray text = file.readAll();
    return scanIniLines(std::string_view(text.constData(), static_cast<size_t>(text.size())));
}

bool isUnreadable(IniLineProblem problem) {
    return problem != IniLineProblem::Comment && problem != IniLineProblem::TrailingComment &&
           problem != IniLineProblem::ByteOrderMark;
}

const char* describeIniLineProblem(IniLineProblem problem) {
    for (const auto& [known, text] : kDescriptions) {
        if (known == problem) {
            return text;
        }
    }
    return "cannot be read";
}

}  // namespace vorna::tools
