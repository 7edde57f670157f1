// Hostile names and texts stored through the settings store come back exactly as given, from
// a fresh store and from the settings library reading the file on its own.
#include <gtest/gtest.h>
#include <QSettings>
#include <algorithm>
#include <string>
#include <vector>

#include "client/app/qt_text.h"
#include "client/app/settings_manager.h"
#include "client/app/settings_test_support.h"

using namespace vorna::app;
using namespace std::string_literals;

namespace {

class SettingsRoundTripTest : public settings_testing::SettingsTest {};

// Texts as a user, a broker or an administrator may hand them over: each could end its line,
// start another key or group, look like one of the library's typed forms, or lose characters.
const std::vector<std::string>& hostileTexts() {
    static const std::vector<std::string> texts = {
        "a \"quoted\" 'one' \\\"x\\\"",
        "</ip-address><x>&amp;",
        "line\r\nnext=1\n[General]\rend",
        "\x01\x1b\x7f\tcontrols",
        "in\0side\0"s,
        "k=v;c#d[e]f/g\\h",
        "  blanks around  ",
        "comma, list, \"\", ,",
        "@Invalid()",
        "@ByteArray(x)",
        "@Variant(\\0\\0\\0\\x7f)",
        "@@",
        "%41%",
        "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
        std::string(100000, 'w'),
        "",
    };
    return texts;
}

// Names of groups and keys holding the characters the file's syntax gives a meaning.
const std::vector<std::string>& hostileNames() {
    static const std::vector<std::string> names = {
        "k=v",    "[x]", "x]",  "[y",       "a;b",         "#c",   "a\\b",        " lead",
        "trail ", "@k",  "%41", "%General", "caf\xc3\xa9", "a\"b", "line\nbreak", "tab\tstop",
    };
    return names;
}

TEST_F(SettingsRoundTripTest, HostileTextsComeBackAsStored) {
    const auto& texts = hostileTexts();
    {
        SettingsManager store(options());
        for (size_t i = 0; i < texts.size(); ++i) {
            store.setValue(SettingsKey({"Texts"}, "t" + std::to_string(i)), texts[i]);
        }
    }
    SettingsManager store(options());
    const auto onDisk = settings_testing::readFromDisk(userFile());
    QSettings& reference = *onDisk;
    ASSERT_EQ(reference.status(), QSettings::NoError);
    for (size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string key = "t" + std::to_string(i);
        EXPECT_EQ(store.getString(SettingsKey({"Texts"}, key)), texts[i]);
        EXPECT_EQ(reference.value(toQString("Texts/" + key)), QVariant(toQString(texts[i])));
    }
}

TEST_F(SettingsRoundTripTest, HostileGroupAndKeyNamesComeBackAsStored) {
    const auto& names = hostileNames();
    {
        SettingsManager store(options());
        for (const std::string& name : names) {
            store.setValue(SettingsKey(name), "top " + name);
            store.setValue(SettingsKey({name}, name), "in " + name);
        }
    }
    SettingsManager store(options());
    const auto onDisk = settings_testing::readFromDisk(userFile());
    QSettings& reference = *onDisk;
    ASSERT_EQ(reference.status(), QSettings::NoError);
    const auto listed = store.listKeys();
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(store.getString(SettingsKey(name)), "top " + name);
        EXPECT_EQ(store.getString(SettingsKey({name}, name)), "in " + name);
        reference.beginGroup(toQString(name));
        EXPECT_EQ(reference.value(toQString(name)).toString().toStdString(), "in " + name);
        reference.endGroup();
        const auto group = std::find_if(listed.begin(), listed.end(),
                                        [&name](const auto& entry) { return entry.first == name; });
        ASSERT_NE(group, listed.end());
        EXPECT_EQ(group->second, std::vector<std::string>{name});
        const auto& topLevel = listed.front().second;
        EXPECT_NE(std::find(topLevel.begin(), topLevel.end(), name), topLevel.end());
    }
}

// A caller's C text is stored as its text; a null one as the empty text, never as no value.
TEST_F(SettingsRoundTripTest, CTextsComeBackAsStoredAndANullOneAsEmpty) {
    {
        SettingsManager store(options());
        store.setValue(SettingsKey({"Texts"}, "given"), "caf\xc3\xa9");
        store.setValue(SettingsKey({"Texts"}, "null"), static_cast<const char*>(nullptr));
    }
    SettingsManager store(options());
    EXPECT_EQ(store.getString(SettingsKey({"Texts"}, "given")), "caf\xc3\xa9");
    EXPECT_EQ(store.getString(SettingsKey({"Texts"}, "null")), "");
    const auto onDisk = settings_testing::readFromDisk(userFile());
    EXPECT_TRUE(onDisk->contains(QStringLiteral("Texts/null")));
}

}  // namespace
