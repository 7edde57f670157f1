#include "client/app/settings_manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QSettings>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/app/settings_constants.h"
#include "client/app/settings_test_support.h"
#include "testing/support/child_process.h"
#include "testing/support/descriptor_shortage.h"
#include "testing/support/file_size_limit.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_folder.h"
#include "testing/support/user_record.h"

using namespace vorna::app;

namespace {

using vorna::app::settings_testing::SettingsTest;

TEST(SettingsKeyTest, ValidationTable) {
    struct Case {
        std::vector<std::string_view> groups;
        std::string_view name;
        const char* error;  // nullptr: valid
    };
    const Case cases[] = {
        {{}, "", "String should not be empty"},
        {{"a/b"}, "x", "String should not have a slash"},
        {{"a", ""}, "x", "String should not be empty"},
        {{"a", "b/c"}, "x", "String should not have a slash"},
        {{""}, "x", nullptr},
        {{"", "a"}, "x", nullptr},
        {{}, "a/b", nullptr},
    };
    for (const auto& c : cases) {
        if (c.error) {
            try {
                SettingsKey key(c.groups, c.name);
                ADD_FAILURE() << "accepted " << c.name;
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
        } else {
            EXPECT_NO_THROW(SettingsKey(c.groups, c.name));
        }
    }
    EXPECT_TRUE(SettingsKey({""}, "x").isTopLevel());
    EXPECT_EQ(SettingsKey({"a", "b"}, "n").parent(), SettingsKey({"a"}, "n"));
    EXPECT_EQ(SettingsKey("n").parent(), SettingsKey("n"));
}

// A relative XDG_CONFIG_HOME is invalid and ignored (as everywhere else in the client): taken,
// it would put the settings under whatever folder the program was started from.
TEST(SettingsPathsTest, UserFolderComesFromAnAbsoluteConfigHomeOrTheHomeFolder) {
    struct Case {
        const char* configHome;
        std::string userDir;
    };
    const Case cases[] = {
        {"/srv/config", "/srv/config"}, {nullptr, "/home/alice/.config"},
        {"", "/home/alice/.config"},    {"relative/config", "/home/alice/.config"},
        {".", "/home/alice/.config"},
    };
    const vorna::testing::ScopedEnv noOverride("VORNA_SETTINGS_USER_DIR", nullptr);
    const vorna::testing::ScopedEnv home("HOME", "/home/alice");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.configHome ? c.configHome : "(unset)");
        const vorna::testing::ScopedEnv configHome("XDG_CONFIG_HOME", c.configHome);
        EXPECT_EQ(resolveSettingsPaths({}).userDir.toStdString(), c.userDir);
    }
    EXPECT_EQ(resolveSettingsPaths({"/given", "/given-system"}).userDir.toStdString(), "/given");
}

// The user database's home of this process's user, as the test finds it itself.
std::string databaseHome() {
    std::vector<char> buffer(64 * 1024);
    passwd record{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &record, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
        return {};
    }
    return found->pw_dir;
}

// Without an absolute HOME (unset by a service manager or "env -i", empty, relative) the
// settings go where the log, the crash reports and the broker's certificate store go: under the
// user database's home. The library's own fall-back is the root folder, or the working folder
// for a relative HOME, so each start from another folder found other settings.
TEST(SettingsPathsTest, WithoutAnAbsoluteHomeTheUserDatabaseHomeIsUsed) {
    const std::string home = databaseHome();
    ASSERT_FALSE(home.empty());
    const vorna::testing::ScopedEnv noOverride("VORNA_SETTINGS_USER_DIR", nullptr);
    const vorna::testing::ScopedEnv noConfigHome("XDG_CONFIG_HOME", nullptr);
    for (const char* value : {static_cast<const char*>(nullptr), "", "relative/home", "."}) {
        SCOPED_TRACE(value ? value : "(unset)");
        const vorna::testing::ScopedEnv homeEnv("HOME", value);
        EXPECT_EQ(resolveSettingsPaths({}).userDir.toStdString(), home + "/.config");
    }
}

// A user record longer than the lookup's first buffer (as a directory service's may be) names
// the home all the same.
TEST(SettingsPathsTest, WithoutHomeTheUserDatabaseHomeWhateverTheRecordsLength) {
    const vorna::testing::ScopedEnv noOverride("VORNA_SETTINGS_USER_DIR", nullptr);
    const vorna::testing::ScopedEnv noConfigHome("XDG_CONFIG_HOME", nullptr);
    const vorna::testing::ScopedEnv noHome("HOME", nullptr);
    vorna::testing::TempFolder folder;
    const std::optional<std::string> found = vorna::testing::withOwnUserRecord(
        folder.path(), "/home/recorded", std::string(40000, 'c'),
        [] { return resolveSettingsPaths({}).userDir.toStdString(); });
    if (!found) GTEST_SKIP() << "no mount namespace can be made here";
    EXPECT_EQ(*found, "/home/recorded/.config");
}

// Without a HOME and without an absolute home in the user database, the user's files go under
// the library's own home folder then, the root folder.
TEST(SettingsPathsTest, WithoutAnyHomeTheRootFolder) {
    const vorna::testing::ScopedEnv noOverride("VORNA_SETTINGS_USER_DIR", nullptr);
    const vorna::testing::ScopedEnv noConfigHome("XDG_CONFIG_HOME", nullptr);
    const vorna::testing::ScopedEnv noHome("HOME", nullptr);
    vorna::testing::TempFolder folder;
    const std::optional<std::string> found = vorna::testing::withOwnUserRecord(
        folder.path(), "relative/home", "",
        [] { return QDir::cleanPath(resolveSettingsPaths({}).userDir).toStdString(); });
    if (!found) GTEST_SKIP() << "no mount namespace can be made here";
    EXPECT_EQ(*found, "/.config");
}

// A folder named in bytes that are not UTF-8 (made under a Latin-1 locale) cannot be named to
// the settings library, which takes text: turned into text and back it would be another folder
// (each such byte a replacement character), and the settings would be kept there. The store
// refuses it, naming the variable it came from; a folder named in UTF-8 letters is used.
TEST(SettingsPathsTest, FolderNamedInBytesThatAreNotUtf8IsRefused) {
    struct Case {
        const char* variable;  // set to the folder; the others unset, HOME a plain one
        const char* folder;
        const char* shownVariable;  // nullptr: used as given (ignored when relative)
    };
    const Case cases[] = {
        {"VORNA_SETTINGS_USER_DIR", "/tmp/caf\xe9", "VORNA_SETTINGS_USER_DIR"},
        {"XDG_CONFIG_HOME", "/tmp/caf\xe9/config", "XDG_CONFIG_HOME"},
        {"HOME", "/home/caf\xe9", "home folder"},
        {"XDG_CONFIG_HOME", "caf\xe9/relative", nullptr},
        {"XDG_CONFIG_HOME", "/tmp/\xff\xfe", "XDG_CONFIG_HOME"},
        {"XDG_CONFIG_HOME", "/tmp/caf\xc3\xa9", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const vorna::testing::ScopedEnv noOverride("VORNA_SETTINGS_USER_DIR", nullptr);
        const vorna::testing::ScopedEnv noConfigHome("XDG_CONFIG_HOME", nullptr);
        const vorna::testing::ScopedEnv home("HOME", "/home/alice");
        const vorna::testing::ScopedEnv named(c.variable, c.folder);
        if (c.shownVariable == nullptr) {
            const std::string used = c.folder[0] == '/' ? c.folder : "/home/alice/.config";
            EXPECT_EQ(QFile::encodeName(resolveSettingsPaths({}).userDir).toStdString(), used);
            continue;
        }
        try {
            const QString userDir = resolveSettingsPaths({}).userDir;
            ADD_FAILURE() << "used " << QFile::encodeName(userDir).toStdString();
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.shownVariable), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("UTF-8"), std::string::npos) << e.what();
        }
    }
}

TEST(SettingsPathsTest, SystemFolderIsTheGivenOneElseTheEnvironmentsElseEtcXdg) {
    {
        const vorna::testing::ScopedEnv unset("VORNA_SETTINGS_SYSTEM_DIR", nullptr);
        EXPECT_EQ(resolveSettingsPaths({}).systemDir.toStdString(), "/etc/xdg");
    }
    const vorna::testing::ScopedEnv named("VORNA_SETTINGS_SYSTEM_DIR", "/srv/system");
    EXPECT_EQ(resolveSettingsPaths({}).systemDir.toStdString(), "/srv/system");
    EXPECT_EQ(resolveSettingsPaths({"/given", "/given-system"}).systemDir.toStdString(),
              "/given-system");
}

// The file the library now names for a system-wide application.
std::string systemFileNow() {
    return QSettings(QSettings::IniFormat, QSettings::SystemScope, "Quillmar", "probe")
        .fileName()
        .toStdString();
}

std::string realName(const char* path) {
    return realSettingsFileName(path).toStdString();
}

// A copy read in place of the system-wide folder names its files by their real place while it
// lasts; its end points the library back only while it is still the copy read, and paths
// applied since have already ended it.
TEST(SettingsPathsTest, SystemFolderCopiesNameTheRealFilesAndEndInTurn) {
    applySettingsPaths({"/user", "/real"});
    redirectSystemScope("/real", "/copy");
    EXPECT_EQ(systemFileNow(), "/copy/Quillmar/probe.ini");
    EXPECT_EQ(realName("/copy/Quillmar/a.ini"), "/real/Quillmar/a.ini");
    EXPECT_EQ(realName("/copy2/Quillmar/a.ini"), "/copy2/Quillmar/a.ini");

    redirectSystemScope("/real", "/later");
    endSystemScopeRedirect("/copy");
    EXPECT_EQ(systemFileNow(), "/later/Quillmar/probe.ini");
    EXPECT_EQ(realName("/copy/Quillmar/a.ini"), "/copy/Quillmar/a.ini");
    endSystemScopeRedirect("/later");
    EXPECT_EQ(systemFileNow(), "/real/Quillmar/probe.ini");

    redirectSystemScope("/real", "/copy");
    applySettingsPaths({"/user", "/other"});
    endSystemScopeRedirect("/copy");
    EXPECT_EQ(systemFileNow(), "/other/Quillmar/probe.ini");
}

// A number in the file is text. One past the 32-bit range keeps its side of the range (the
// largest or the smallest integer), never the low 32 bits of a wider reading; a text that names
// no number reads 0.
TEST_F(SettingsTest, IntegersWrittenByHandReadAsTheirTextSays) {
    const struct {
        const char* text;
        int32_t expected;
    } cases[] = {
        {"7", 7},
        {" 7 ", 7},
        {"+7", 7},
        {"-7", -7},
        {"010", 10},
        {"2147483647", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"2147483648", INT32_MAX},
        {"-2147483649", INT32_MIN},
        {"4294967297", INT32_MAX},
        {"-4294967295", INT32_MIN},
        {"9223372036854775808", INT32_MAX},
        {"-99999999999999999999999", INT32_MIN},
        {"0x10", 0},
        {"1.5", 0},
        {"12abc", 0},
        {"abc", 0},
        {"-", 0},
        {"@ByteArray(12)", 12},
        {"@ByteArray(4294967297)", INT32_MAX},
    };
    for (const auto& c : cases) {
        writeRawIni(userFile(), std::string("[General]\nspeed=") + c.text + "\n");
        SettingsManager store(options());
        EXPECT_EQ(store.getInt(SettingsKey("speed")), c.expected) << c.text;
    }
}

// A wider number held as such (as a "@Variant(...)" of the file gives it) keeps its side of the
// range too.
TEST_F(SettingsTest, WideNumbersKeepTheirSideOfTheIntegerRange) {
    SettingsManager store(options());
    const struct {
        QVariant value;
        int32_t expected;
    } cases[] = {
        {QVariant(qlonglong{12}), 12},
        {QVariant(qlonglong{4294967297}), INT32_MAX},
        {QVariant(qlonglong{-4294967297}), INT32_MIN},
        {QVariant(std::numeric_limits<qulonglong>::max()), INT32_MAX},
        {QVariant(4294967295u), INT32_MAX},
        {QVariant(1e10), INT32_MAX},
        {QVariant(std::nan("")), 0},
    };
    for (const auto& c : cases) {
        store.userSettings()->setValue("speed", c.value);
        EXPECT_EQ(store.getInt(SettingsKey("speed")), c.expected)
            << c.value.toString().toStdString();
    }
}

TEST_F(SettingsTest, RoundTripsTypedValuesThroughTheIniFile) {
    {
        SettingsManager store(options());
        store.setValue(SettingsKey({"Display"}, "scale"), 150);
        store.setValue(SettingsKey("flag"), true);
        store.setValue(SettingsKey("name"), std::string("alpha beta"));
        store.setValue(SettingsKey({"", "Display"}, "mode"), "full");
    }
    SettingsManager store(options());
    EXPECT_EQ(store.getInt(SettingsKey({"Display"}, "scale")), 150);
    EXPECT_EQ(store.getBool(SettingsKey("flag")), true);
    EXPECT_EQ(store.getString(SettingsKey("name")), "alpha beta");
    EXPECT_EQ(store.getString(SettingsKey({"Display"}, "mode")), "full");
    EXPECT_EQ(store.getString(SettingsKey("absent")), std::nullopt);
    EXPECT_TRUE(store.fileName().startsWith(home_.path() + "/user/Quillmar/"));
    QSettings raw(store.fileName(), QSettings::IniFormat);
    EXPECT_EQ(raw.value("Display/scale").toInt(), 150);
}

// Text values come back as the very bytes stored, whatever characters they hold: the file
// keeps each character outside ASCII as an escape of its UTF-16 units.
TEST_F(SettingsTest, TextValuesOutsideAsciiComeBackUnchanged) {
    using namespace std::string_literals;
    const std::string texts[] = {
        "caf\xC3\xA9",
        "\xE2\x82\xAC 5",
        "\xF0\x9D\x84\x9E",                              // U+1D11E, a surrogate pair in UTF-16
        "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB",  // emoji joined by ZWJ
        "\xEF\xBB\xBFmarked",                            // byte-order mark first
        "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D 42",           // right-to-left, then digits
        "e\xCC\x81",                                     // combining mark
        "\xEF\xBF\xBD",                                  // U+FFFD itself
        "a\0b"s,                                         // embedded NUL
        "x\xC3\xA9"
        "ab",  // an escape followed by hex letters
    };
    {
        SettingsManager store(options());
        for (size_t i = 0; i < std::size(texts); ++i) {
            store.setValue(SettingsKey({"Texts"}, "t" + std::to_string(i)), texts[i]);
        }
    }
    SettingsManager store(options());
    for (size_t i = 0; i < std::size(texts); ++i) {
        SCOPED_TRACE(texts[i]);
        EXPECT_EQ(store.getString(SettingsKey({"Texts"}, "t" + std::to_string(i))), texts[i]);
    }
}

TEST_F(SettingsTest, GettersRetryInEachParentGroup) {
    SettingsManager store(options());
    const SettingsKey key({"A", "B"}, "n");
    EXPECT_EQ(store.getInt(key), std::nullopt);
    store.setValue(SettingsKey({"A"}, "n"), 1);
    EXPECT_EQ(store.getInt(key), 1);
    store.setValue(key, 2);
    EXPECT_EQ(store.getInt(key), 2);
    store.remove(SettingsKey({"A"}, "n"));
    store.remove(key);
    store.setValue(SettingsKey("n"), 3);
    EXPECT_EQ(store.getInt(key), 3);
}

// An empty outer group is skipped, a single empty group is the top level, and a slash in a
// name without groups is a group of the library's own.
TEST_F(SettingsTest, KeysReachTheGroupsTheyName) {
    struct Case {
        SettingsKey written;
        SettingsKey read;
    };
    const Case cases[] = {
        {SettingsKey({"", "a"}, "x"), SettingsKey({"a"}, "x")},
        {SettingsKey({""}, "y"), SettingsKey("y")},
        {SettingsKey("b/z"), SettingsKey({"b"}, "z")},
    };
    SettingsManager store(options());
    int value = 0;
    for (const auto& c : cases) {
        store.setValue(c.written, ++value);
        EXPECT_EQ(store.getInt(c.read), value) << c.written.name();
        EXPECT_EQ(store.getInt(c.written), value) << c.written.name();
    }
    QSettings file(userFile(), QSettings::IniFormat);
    store.writeUserFileNow();
    file.sync();
    EXPECT_EQ(file.value("a/x").toInt(), 1);
    EXPECT_EQ(file.value("y").toInt(), 2);
    EXPECT_EQ(file.value("b/z").toInt(), 3);
}

TEST_F(SettingsTest, SystemFileSuppliesDefaultsUntilTheUserWrites) {
    writeIni(systemFile(settings::kUserApplication), "preset", "admin");
    SettingsManager store(options());
    EXPECT_EQ(store.getString(SettingsKey("preset")), "admin");
    store.setValue(SettingsKey("preset"), "mine");
    EXPECT_EQ(store.getString(SettingsKey("preset")), "mine");
    QSettings system(systemFile(settings::kUserApplication), QSettings::IniFormat);
    EXPECT_EQ(system.value("preset").toString(), "admin");
    EXPECT_EQ(SettingsManager::systemFileName(), systemFile(settings::kUserApplication));
}

TEST_F(SettingsTest, ListKeysShowsTopLevelThenGroups) {
    SettingsManager store(options());
    auto empty = store.listKeys();
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(empty[0].first, "");
    EXPECT_TRUE(empty[0].second.empty());

    store.setValue(SettingsKey("top"), 1);
    store.setValue(SettingsKey({"G"}, "k"), 2);
    store.setValue(SettingsKey({"G", "Deep"}, "hidden"), 3);
    auto listed = store.listKeys();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].second, std::vector<std::string>{"top"});
    EXPECT_EQ(listed[1].first, "G");
    EXPECT_EQ(listed[1].second, std::vector<std::string>{"k"});
    store.remove(SettingsKey("never-there"));
    store.removeInGroup("G", "k");
    EXPECT_EQ(store.getInt(SettingsKey({"G"}, "k")), std::nullopt);
}

TEST_F(SettingsTest, OverridesWinOverTheFileAndResolutionsAreClamped) {
    SettingsManager store(options());
    store.setEnableScaling(false, true);
    store.setEnableScaling(true, false);
    EXPECT_TRUE(store.getEnableScaling());
    EXPECT_FALSE(store.userSettings()->value("enable_scaling").toBool());
    store.setEnableScaling(false, true);
    EXPECT_TRUE(store.getEnableScaling());

    uint32_t w = 0, h = 0;
    store.userSettings()->setValue("desktop_resolution", QStringList{"5000", "3000"});
    EXPECT_TRUE(store.getDesktopResolution(&w, &h));
    EXPECT_EQ(w, 3840u);
    EXPECT_EQ(h, 2160u);
    store.userSettings()->setValue("desktop_resolution", QStringList{"0", "1080"});
    EXPECT_FALSE(store.getDesktopResolution(&w, &h));
    EXPECT_EQ(h, 1080u);
    store.setDesktopResolution(1920, 1080, false);
    EXPECT_TRUE(store.getDesktopResolution(&w, &h));
    EXPECT_EQ(w, 1920u);

    EXPECT_TRUE(store.setNetworkLossNotificationDelayMs(1195000));
    EXPECT_EQ(store.getNetworkLossNotificationDelayMs(), 1195000);
    EXPECT_FALSE(store.setNetworkLossNotificationDelayMs(1195001));
    store.userSettings()->setValue("network_loss_notification_delay_ms", -1);
    EXPECT_EQ(store.getNetworkLossNotificationDelayMs(), 1000);
}

TEST_F(SettingsTest, MigrationMovesKeysAndSeedsTheWindowSize) {
    const QString userFile = home_.path() + "/user/Quillmar/Quillmar Vorna Client.ini";
    const QString infoFile = home_.path() + "/user/Quillmar/Vorna Client Connection Info.ini";
    writeIni(userFile, "mru_connection_servers", QStringList{"a", "b"});
    writeIni(userFile, "network_loss_notification_delay_delta_ms", 5);
    writeIni(infoFile, "mru_connection_servers", QStringList{"c"});
    {
        SettingsManager store(options());
        EXPECT_EQ(store.history().getMruServers(), (QStringList{"a", "b"}));
    }
    QSettings user(userFile, QSettings::IniFormat);
    QSettings info(infoFile, QSettings::IniFormat);
    EXPECT_FALSE(user.contains("mru_connection_servers"));
    EXPECT_FALSE(user.contains("network_loss_notification_delay_delta_ms"));
    EXPECT_EQ(info.value("window_size").toStringList(), (QStringList{"800", "600"}));
}

// The moved keys leave the user's file only once the connection file holds them: where that
// file cannot be written (a folder stands in its place) they stay where they were.
TEST_F(SettingsTest, MigrationKeepsTheKeysWhenTheConnectionFileCannotBeWritten) {
    writeIni(userFile(), "mru_connection_servers", QStringList{"a", "b"});
    ASSERT_TRUE(QDir().mkpath(infoFile()));
    { SettingsManager store(options()); }
    QSettings user(userFile(), QSettings::IniFormat);
    EXPECT_EQ(user.value("mru_connection_servers").toStringList(), (QStringList{"a", "b"}));
}

TEST_F(SettingsTest, MigrationKeepsAWindowSizeAlreadyThere) {
    writeIni(infoFile(), "window_size", QStringList{"1024", "768"});
    { SettingsManager store(options()); }
    QSettings info(infoFile(), QSettings::IniFormat);
    EXPECT_EQ(info.value("window_size").toStringList(), (QStringList{"1024", "768"}));
}

// The library's read of a settings file may be refused although the file is there and
// readable (the process out of descriptors for that moment); it then holds that file as one
// without settings. The store must neither run on nor write back that empty copy: the moved keys
// still move, the window size already stored stays, and a value set later joins the user's
// settings. While descriptors stay short the store cannot start. Descriptors run out at the
// lock of the last file checked (the connection file) and come back with the first log line,
// or at the end of the run.
TEST_F(SettingsTest, AFileTheLibraryCouldNotReadIsNeitherUsedNorWrittenBack) {
    // The undefined-behaviour check reads an object through a pipe the first time a member call
    // meets its dynamic type; without descriptors it cannot, and calls a sound object a bad one.
    // A start without the shortage and a caught failure first let it know the types, as earlier
    // tests do when the whole program runs.
    {
        const QTemporaryDir home;
        ASSERT_TRUE(home.isValid());
        SettingsOptions plain = options();
        plain.paths = {home.path() + "/user", home.path() + "/system"};
        SettingsManager store(plain);
        store.setValue(SettingsKey("volume"), 5);
        EXPECT_EQ(store.getInt(SettingsKey("volume")), 5);
    }
    try {
        throw std::runtime_error("the failure a lasting shortage ends in");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "the failure a lasting shortage ends in");
    }
    for (const bool lasting : {false, true}) {
        SCOPED_TRACE(lasting ? "lasting" : "for a moment");
        const QTemporaryDir home;
        ASSERT_TRUE(home.isValid());
        resetLockCleanupOnceForTests();
        const QString user = home.path() + "/user/Quillmar/Quillmar Vorna Client.ini";
        const QString info = home.path() + "/user/Quillmar/Vorna Client Connection Info.ini";
        writeRawIni(user,
                    "[General]\nspeed=8\nmru_connection_servers=a, b\n"
                    "network_loss_notification_delay_delta_ms=5\n\n[Display]\nscale=150\n");
        writeRawIni(info, "[General]\nwindow_size=1024, 768\n");

        std::optional<vorna::testing::DescriptorShortage> shortage;
        bool shortageMade = false;
        SettingsOptions refused = options();
        refused.paths = {home.path() + "/user", home.path() + "/system"};
        refused.lock = [&](QLockFile& lock, const QString& file) {
            if (file != info) {
                return lock.tryLock(0);
            }
            shortage.emplace();  // its lock is not taken: a descriptor closed later would free one
            shortageMade = shortage->inPlace();
            return true;
        };
        refused.log = [&, lasting = lasting](SettingsLogLevel, int, const std::string&) {
            if (!lasting) shortage.reset();
        };
        std::optional<std::string> startFailure;
        try {
            SettingsManager store(refused);
            shortage.reset();
            EXPECT_EQ(store.getInt(SettingsKey("speed")), 8);
            store.setValue(SettingsKey("volume"), 5);
        } catch (const std::runtime_error& e) {
            startFailure = e.what();
        }
        shortage.reset();
        ASSERT_TRUE(shortageMade);

        QSettings userAfter(user, QSettings::IniFormat);
        QSettings infoAfter(info, QSettings::IniFormat);
        EXPECT_EQ(infoAfter.value("window_size").toStringList(), (QStringList{"1024", "768"}));
        EXPECT_EQ(userAfter.value("speed").toInt(), 8);
        EXPECT_EQ(userAfter.value("Display/scale").toInt(), 150);
        if (lasting) {
            EXPECT_EQ(startFailure, "Cannot read the settings file " + user.toStdString());
            EXPECT_EQ(userAfter.value("mru_connection_servers").toStringList(),
                      (QStringList{"a", "b"}));
            EXPECT_FALSE(userAfter.contains("volume"));
        } else {
            EXPECT_EQ(startFailure, std::nullopt);
            EXPECT_EQ(userAfter.value("volume").toInt(), 5);
            EXPECT_FALSE(userAfter.contains("mru_connection_servers"));
            EXPECT_FALSE(userAfter.contains("network_loss_notification_delay_delta_ms"));
            EXPECT_EQ(infoAfter.value("mru_connection_servers").toStringList(),
                      (QStringList{"a", "b"}));
        }
    }
}

// Read as text, a list shows the way it is written in the file.
TEST_F(SettingsTest, ListReadAsTextKeepsItsSeparators) {
    writeRawIni(userFile(), "[General]\nservers=a, b\n");
    SettingsManager store(options());
    EXPECT_EQ(store.getString(SettingsKey("servers")), "a, b");
}

// A file standing where the settings folder belongs: the write cannot reach the file.
TEST_F(SettingsTest, WriteThatCannotReachTheUserFileIsAFailure) {
    ASSERT_TRUE(QDir().mkpath(home_.path() + "/user"));
    QFile blocker(home_.path() + "/user/Quillmar");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    SettingsManager store(options());
    store.setValue(SettingsKey("k"), 1);
    EXPECT_THROW(store.writeUserFileNow(), std::runtime_error);
}

// A user file the library cannot read wholly as an INI file (a section heading never closed)
// is named as such by the write; what was read from it and the change both reach the file.
TEST_F(SettingsTest, WriteOfAUserFileThatIsNoIniFileSaysSo) {
    writeRawIni(userFile(), "[General\nspeed=5\n");
    SettingsManager store(options());
    store.setValue(SettingsKey("k"), 1);
    try {
        store.writeUserFileNow();
        ADD_FAILURE() << "a file that is no INI file was written as if it were";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(),
                  "Cannot read the settings file " + userFile().toStdString() + " as an INI file");
    }
    ASSERT_TRUE(QFile::copy(userFile(), home_.path() + "/copy.ini"));
    QSettings written(home_.path() + "/copy.ini", QSettings::IniFormat);  // read afresh
    EXPECT_EQ(written.status(), QSettings::NoError);
    EXPECT_EQ(written.value("speed").toString(), "5");
    EXPECT_EQ(written.value("k").toString(), "1");
}

// A write the disk takes only in part (it fills up during the write) is a failure, and the file
// it would have replaced stays whole for the next start, with nothing left beside it; the
// changes stay pending and are written once there is room again.
TEST_F(SettingsTest, AWriteCutShortByAFullDiskIsAFailureThatKeepsTheFile) {
    auto bytes = [](const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
    };
    // Larger than the library's lock file, which must still fit for the write to begin.
    writeRawIni(userFile(), "[General]\nnote=" + std::string(300, 'o') + "\nspeed=5\n");
    SettingsManager store(options());
    store.writeUserFileNow();
    const QByteArray stored = bytes(userFile());
    store.setValue(SettingsKey("speed"), 7);
    store.remove(SettingsKey("note"));
    store.setValue(SettingsKey({"Net"}, "name"), std::string(600, 'n'));
    {
        const vorna::testing::FileSizeLimit fullDisk(static_cast<rlim_t>(stored.size()));
        try {
            store.writeUserFileNow();
            ADD_FAILURE() << "a write cut short was taken for done";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), "Cannot write the settings file " + userFile().toStdString());
        }
    }
    EXPECT_EQ(bytes(userFile()), stored);
    EXPECT_EQ(QDir(home_.path() + "/user/Quillmar").entryList(QDir::Files | QDir::Hidden),
              (QStringList{"Quillmar Vorna Client.ini", "Vorna Client Connection Info.ini"}));

    store.writeUserFileNow();
    ASSERT_TRUE(QFile::copy(userFile(), home_.path() + "/copy.ini"));
    QSettings written(home_.path() + "/copy.ini", QSettings::IniFormat);  // read afresh
    EXPECT_EQ(written.value("speed").toString(), "7");
    EXPECT_FALSE(written.contains("note"));
    EXPECT_EQ(written.value("Net/name").toString().size(), 600);
}

// The two files keep the user's servers, user names and domains: under a file-creation mask
// of 0 the folders made for them and the files themselves must still shut every other account
// out, whichever of the folders were there already (made as a looser mask allowed).
TEST_F(SettingsTest, UserFilesAndTheFoldersMadeForThemAreTheUsersAloneUnderAnyMask) {
    GTEST_FLAG_SET(death_test_style, "fast");  // forked: the child writes into this folder
    struct Case {
        const char* what;
        std::vector<const char*> there;  // below the test's home, made 0755 beforehand
        std::vector<const char*> made;
    };
    const std::vector<Case> cases{
        {"no folder there", {}, {"user", "user/Quillmar"}},
        {"the settings folder there", {"user"}, {"user/Quillmar"}},
        {"the vendor folder there", {"user", "user/Quillmar"}, {}},
    };
    auto modeOf = [this](const QString& below) {
        struct stat st {};
        const QByteArray path = QFile::encodeName(home_.path() + "/" + below);
        return ::stat(path.constData(), &st) == 0 ? st.st_mode & 0777 : 0xFFFFu;
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(QDir(home_.path() + "/user").removeRecursively());
        for (const char* folder : c.there) {
            ASSERT_EQ(::mkdir(QFile::encodeName(home_.path() + "/" + folder), 0755), 0);
        }
        EXPECT_EXIT(
            {
                ::umask(0);
                SettingsManager store(options());
                store.setValue(SettingsKey("k"), 1);
                store.writeUserFileNow();
                SavedConnection saved;
                saved.name = "desk";
                saved.serverAddress = "host";
                saved.userName = "alice";
                store.history().writeSavedConnections({saved});
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(0), "")
            << c.what;
        for (const char* folder : c.made) {
            EXPECT_EQ(modeOf(folder), 0700u) << c.what << ": " << folder;
        }
        for (const QString& file : {userFile(), infoFile()}) {
            EXPECT_EQ(modeOf(file.mid(home_.path().size() + 1)), 0600u)
                << c.what << ": " << file.toStdString();
        }
        QSettings info(infoFile(), QSettings::IniFormat);
        EXPECT_EQ(info.value("connection/size").toInt(), 1) << c.what;
    }
}

TEST_F(SettingsTest, MigrationNeverCopiesAPresetFromAFallBackFile) {
    // Presets an administrator (or the user's organisation file) may hold; none of them is the
    // user's own old settings file.
    const char* const presetFiles[] = {
        "/system/Quillmar/Quillmar Vorna Client.ini",
        "/system/Quillmar/Quillmar.ini",
        "/user/Quillmar/Quillmar.ini",
    };
    for (const char* presetFile : presetFiles) {
        SCOPED_TRACE(presetFile);
        QTemporaryDir home;
        ASSERT_TRUE(home.isValid());
        const QString infoFile = home.path() + "/user/Quillmar/Vorna Client Connection Info.ini";
        writeIni(home.path() + presetFile, "mru_connection_servers",
                 QStringList{"preset1", "preset2"});
        writeIni(home.path() + presetFile, "mru_domain_login_details",
                 QStringList{"ADMIN", "admin"});
        writeIni(home.path() + presetFile, "network_loss_notification_delay_delta_ms", 5);
        writeIni(infoFile, "mru_connection_servers", QStringList{"mine"});
        writeIni(infoFile, "mru_domain_login_details", QStringList{"HOME", "me"});
        SettingsOptions o = options();
        o.paths = {home.path() + "/user", home.path() + "/system"};
        {
            SettingsManager store(o);
            EXPECT_EQ(store.history().getMruServers(), QStringList{"mine"});
        }
        QSettings info(infoFile, QSettings::IniFormat);
        EXPECT_EQ(info.value("mru_connection_servers").toStringList(), QStringList{"mine"});
        EXPECT_EQ(info.value("mru_domain_login_details").toStringList(),
                  (QStringList{"HOME", "me"}));
        QSettings preset(home.path() + presetFile, QSettings::IniFormat);
        EXPECT_EQ(preset.value("mru_connection_servers").toStringList(),
                  (QStringList{"preset1", "preset2"}));
        EXPECT_EQ(preset.value("network_loss_notification_delay_delta_ms").toInt(), 5);
    }
}

TEST_F(SettingsTest, SavedConnectionsAreCappedAtOneHundred) {
    SettingsManager store(options());
    std::vector<SavedConnection> many(130);
    for (size_t i = 0; i < many.size(); ++i) {
        many[i].name = QString("conn%1").arg(i);
        many[i].serverAddress = "host";
        many[i].kind = SavedConnection::DirectHost;
    }
    store.history().writeSavedConnections(many);
    auto read = store.history().readSavedConnections();
    ASSERT_EQ(read.size(), 100u);
    EXPECT_EQ(read.back().name, "conn99");

    SavedConnection renamed = read[3];
    renamed.name = "renamed";
    store.history().replaceSavedConnection(read[3], renamed);
    EXPECT_EQ(store.history().readSavedConnections()[3].name, "renamed");
}

TEST_F(SettingsTest, ConfigVersionUpdateTurnsAwsRecordsIntoUnknown) {
    SettingsManager store(options());
    SavedConnection aws;
    aws.name = "cloud";
    aws.kind = SavedConnection::AwsBroker;
    aws.alternateAddress = "alt.example";
    store.history().writeSavedConnections({aws});
    store.setValue(SettingsKey("Version"), 2);
    store.updateConfigVersion();
    auto read = store.history().readSavedConnections();
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].kind, SavedConnection::Unknown);
    EXPECT_EQ(read[0].serverAddress, "alt.example");
    EXPECT_EQ(store.getInt(SettingsKey("Version")), 1);
}

// A file of an older version still holds kind 4, with the alternate address in place 2: the
// update keeps that address and every other place, and stores kind 0.
TEST_F(SettingsTest, ConfigVersionUpdateRewritesAStoredAwsRecordWithItsAddress) {
    writeIni(infoFile(), "connection/size", 2);
    writeIni(infoFile(), "connection/1/info",
             QStringList{"cloud", "alt.example", "ann", "CORP", "desk-7", "4", "0"});
    writeIni(infoFile(), "connection/2/info",
             QStringList{"office", "broker.example", "bob", "HQ", "desk-1", "2", "1"});
    {
        SettingsManager store(options());
        store.updateConfigVersion();
    }
    QSettings info(infoFile(), QSettings::IniFormat);
    EXPECT_EQ(info.value("connection/size").toInt(), 2);
    EXPECT_EQ(info.value("connection/1/info").toStringList(),
              (QStringList{"cloud", "alt.example", "ann", "CORP", "desk-7", "0", "0"}));
    EXPECT_EQ(info.value("connection/2/info").toStringList(),
              (QStringList{"office", "broker.example", "bob", "HQ", "desk-1", "2", "1"}));
}

// A newer build's record has places past the flag; the update every start makes keeps them.
TEST_F(SettingsTest, ConfigVersionUpdateKeepsThePlacesOfANewerBuildsRecord) {
    const QStringList newer{"office", "broker.example", "bob", "HQ", "desk-1", "2", "1", "a", "b"};
    writeIni(infoFile(), "connection/size", 1);
    writeIni(infoFile(), "connection/1/info", newer);
    {
        SettingsManager store(options());
        store.updateConfigVersion();
    }
    QSettings info(infoFile(), QSettings::IniFormat);
    EXPECT_EQ(info.value("connection/1/info").toStringList(), newer);
}

// Without a record to update, the list is left as it is: a newer build's longer list, and a
// record this build cannot read, are not cut from it by merely starting this one.
TEST_F(SettingsTest, ConfigVersionUpdateLeavesAListWithoutAwsRecordsAsItIs) {
    std::string text = "[General]\nwindow_size=800, 600\n\n[connection]\n";
    for (int i = 1; i <= 120; ++i) {
        text += std::to_string(i) + "\\info=c" + std::to_string(i) + ", h, u, d, desk, 1, 1\n";
    }
    text += "121\\info=unreadable, h, u\nsize=121\n";
    writeRawIni(infoFile(), text);
    {
        SettingsManager store(options());
        store.updateConfigVersion();
        EXPECT_EQ(store.getInt(SettingsKey("Version")), 1);
    }
    QSettings info(infoFile(), QSettings::IniFormat);
    EXPECT_EQ(info.value("connection/size").toInt(), 121);
    EXPECT_EQ(info.value("connection/120/info").toStringList().value(0), "c120");
    EXPECT_EQ(info.value("connection/121/info").toStringList().value(0), "unreadable");
}

// A start may rewrite the saved connections; a connection another client saved while this
// one was starting must not be dropped by it.
TEST_F(SettingsTest, ConfigVersionUpdateKeepsAConnectionAnotherClientSavedMeanwhile) {
    writeIni(infoFile(), "connection/size", 1);
    writeIni(infoFile(), "connection/1/info",
             QStringList{"office", "broker.example", "bob", "HQ", "desk-1", "2", "1"});
    {
        SettingsManager store(options());
        ASSERT_EQ(store.readSavedConnections().size(), 1u);
        writeRawIni(infoFile(),
                    "[General]\nwindow_size=800, 600\n\n[connection]\n"
                    "1\\info=office, broker.example, bob, HQ, desk-1, 2, 1\n"
                    "2\\info=home, home.example, ann, CORP, desk-2, 1, 1\n"
                    "size=2\n");
        store.updateConfigVersion();
    }
    QFile info(infoFile());
    ASSERT_TRUE(info.open(QIODevice::ReadOnly));
    const QByteArray stored = info.readAll();
    EXPECT_TRUE(stored.contains("2\\info=home, home.example")) << stored.toStdString();
    EXPECT_TRUE(stored.contains("size=2")) << stored.toStdString();
}

}  // namespace
