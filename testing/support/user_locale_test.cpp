#include "testing/support/user_locale.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>

#include "testing/support/child_process.h"

namespace vorna::testing {
namespace {

std::string formatted(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

TEST(UserLocale, SetsTheLocaleForItsScopeAndRestoresTheOneBefore) {
    ASSERT_EQ(formatted(1.5), "1.5");
    {
        UserLocale locale("de_DE.UTF-8");
        if (!locale.active()) GTEST_SKIP() << locale.why();
        EXPECT_EQ(formatted(1.5), "1,5");
        EXPECT_STREQ(setlocale(LC_NUMERIC, nullptr), "de_DE.UTF-8");
    }
    EXPECT_EQ(formatted(1.5), "1.5");
    EXPECT_STREQ(setlocale(LC_ALL, nullptr), "C");
}

// The letter read at run time: the compiler folds the case of a constant as "C" has it.
int lowerOfCapitalI() {
    static volatile char capital = 'I';
    return std::tolower(static_cast<unsigned char>(capital));
}

TEST(UserLocale, TurkishCaseMappingOfTheLetterI) {
    EXPECT_EQ(lowerOfCapitalI(), 'i');
    UserLocale locale("tr_TR.UTF-8");
    if (!locale.active()) GTEST_SKIP() << locale.why();
    // The small letter of 'I' (dotless) lies outside one byte, so the byte mapping keeps 'I'.
    EXPECT_EQ(lowerOfCapitalI(), 'I');
    UserLocale single("tr_TR.ISO-8859-9");
    if (!single.active()) GTEST_SKIP() << single.why();
    EXPECT_EQ(lowerOfCapitalI(), 0xFD);  // the dotless i of ISO 8859-9
}

TEST(UserLocale, TheLocalesOfTheCLibraryNeedNoBuilding) {
    for (const char* name : {"C", "C.UTF-8"}) {
        UserLocale locale(name);
        EXPECT_TRUE(locale.active()) << name << ": " << locale.why();
        EXPECT_STREQ(setlocale(LC_CTYPE, nullptr), name);
    }
    EXPECT_STREQ(setlocale(LC_ALL, nullptr), "C");
}

TEST(UserLocale, AnUnknownLocaleIsRefusedAndChangesNothing) {
    UserLocale locale("xx_NOWHERE.UTF-8");
    EXPECT_FALSE(locale.active());
    EXPECT_FALSE(locale.why().empty());
    EXPECT_STREQ(setlocale(LC_ALL, nullptr), "C");
}

TEST(UserLocale, AChildProcessStartsInTheLocale) {
    UserLocale locale("de_DE.UTF-8");
    if (!locale.active()) GTEST_SKIP() << locale.why();
    std::string command;
    for (const std::string& entry : locale.environment()) command += entry + " ";
    const CommandResult result = runCommand(command + "locale decimal_point");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, ",\n");
}

}  // namespace
}  // namespace vorna::testing
