#include "platform/os_release.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using vorna::platform::osReleasePrettyName;

TEST(OsRelease, PrettyNameTable) {
    const struct {
        const char* text;
        std::optional<std::string> name;
    } cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
         "Debian GNU/Linux 12 (bookworm)"},
        {"PRETTY_NAME='Single quoted'", "Single quoted"},
        {"PRETTY_NAME=Unquoted name\n", "Unquoted name"},
        {"PRETTY_NAME=\"Unbalanced'\n", "\"Unbalanced'"},
        {"PRETTY_NAME=\"\"\n", ""},
        {"PRETTY_NAME=\"\n", "\""},
        {"PRETTY_NAME=\n", ""},
        {"PRETTY_NAME=\"First\"\nPRETTY_NAME=\"Second\"\n", "First"},
        {"  PRETTY_NAME=\"Indented\"\n", std::nullopt},
        {"NAME=\"Only a name\"\n", std::nullopt},
        {"", std::nullopt},
        {"\n\n", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(osReleasePrettyName(c.text), c.name) << c.text;
    }
}

// A line holding a NUL is still one line: the name keeps what follows it.
TEST(OsRelease, ReadsTheWholeLineAsItStands) {
    const std::string text("PRETTY_NAME=a\0b\nID=x", 20);
    EXPECT_EQ(osReleasePrettyName(text), std::string("a\0b", 3));
}

}  // namespace
