#include "platform/control_text.h"

#include <gtest/gtest.h>

namespace {

TEST(ControlText, ATerminalIsShownControlCharactersNotMadeToObeyThem) {
    struct Case {
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"plain text", "plain text"},
        {"red \x1b[31mtext", "red \\x1b[31mtext"},
        {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
        {"cr\rover", "cr\\x0dover"},
        {"back\x08space", "back\\x08space"},
        {std::string("nul\0cut", 7), "nul\\x00cut"},
        {"\x01"
         "first and last\x1f",
         "\\x01first and last\\x1f"},
        {"rub out\x7f", "rub out\\x7f"},
        {"two\nlines\tand a tab", "two\nlines\tand a tab"},
        {"h\xc3\xb4te \xe2\x82\xac \xf0\x9f\x98\x80", "h\xc3\xb4te \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vorna::platform::terminalText(c.text), c.shown);
    }
}

TEST(ControlText, ZeroBytesAloneAreEscapedForACString) {
    EXPECT_EQ(vorna::platform::zeroBytesEscaped(std::string("a\0b\x1b\0", 5)), "a\\x00b\x1b\\x00");
    EXPECT_EQ(vorna::platform::zeroBytesEscaped("no zero"), "no zero");
}

}  // namespace
