#pragma once
// Reads the lines of a hand-edited INI file the way the settings library groups them, and
// names every line that a rewrite by the library would drop or that the library cannot read.

#include <QString>
#include <string_view>
#include <vector>

namespace vorna::tools {

enum class IniLineProblem {
    Comment,            // ';' at the start of a line: read past, dropped by a rewrite
    TrailingComment,    // ';' after a value: the rest of the line is dropped
    NotAKeyLine,        // neither a [section] nor key=value
    UnclosedSection,    // '[' without ']'
    TextAfterSection,   // "[Net] k=1": the library reads past what follows the ']'
    KeyWithoutName,     // "=value"
    UnterminatedQuote,  // a quote that runs past the line end takes the next lines with it
    ByteOrderMark,      // a UTF-8 mark at the start: dropped by a rewrite, which changes
                        // how the text outside ASCII reads
    EmptyName,          // "[]", "[a/]", "/k": a group path with an empty part, which no look-up
                        // reaches and a rewrite moves or drops
    NonAsciiName,       // a group or key name with bytes outside ASCII (a byte-order mark that
                        // starts a key among them): the library reads them as Latin-1, so the
                        // name is found only as another one
};

struct IniLineFinding {
    int line;  // 1-based number of the line where the finding starts
    IniLineProblem problem;

    bool operator==(const IniLineFinding&) const = default;
};

// Every finding of `text`, in line order.
std::vector<IniLineFinding> scanIniLines(std::string_view text);

// The findings of a file; a missing or unreadable file has none.
std::vector<IniLineFinding> scanIniFile(const QString& path);

// Comments and a byte-order mark are read past; every other problem hides or damages a setting.
bool isUnreadable(IniLineProblem problem);

// What the line holds, as the end of a sentence that starts with "line N ".
const char* describeIniLineProblem(IniLineProblem problem);

}  // namespace vorna::tools
