#include "platform/registry.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <system_error>
#include <thread>

#include "platform/registry_fake.h"
#include "testing/support/blocked_threads.h"
#include "testing/support/child_process.h"
#include "testing/support/deadline.h"
#include "testing/support/eventually.h"
#include "testing/support/interrupting_signal.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_folder.h"
#include "testing/support/user_locale.h"

namespace vorna::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kVorna = "SOFTWARE\\Quillmar\\Client\\Vorna";

// A registry root of the test's own.
class TempRoot : public vorna::testing::TempFolder {
public:
    TempRoot() : TempFolder("vorna-registry") {}
    // Writes the values file of a key below HKEY_LOCAL_MACHINE, as an administrator would.
    fs::path writeKey(const std::string& relative, const std::string& text) const {
        const fs::path dir = file("HKEY_LOCAL_MACHINE") / relative;
        fs::create_directories(dir);
        std::ofstream(dir / ".values") << text;
        return dir;
    }
    // The Vorna key below HKEY_LOCAL_MACHINE, opened through a registry kept in this folder.
    std::unique_ptr<IRegistryKey> openVornaKey() const {
        return makeDirectoryRegistry(path().string())->openKey(RegistryHive::LocalMachine, kVorna);
    }
};

TEST(RegistryValues, ParseEveryTypeAndSkipBadLines) {
    const auto values = parseRegistryValues(
        "# admin settings\n"
        "LogFolder = sz:/var/log/vorna\n"
        "ForceTunnel = dword:0x10\n"
        "Big=qword:18446744073709551615\n"
        "Blob = binary:de ad,BE\tef\n"
        "List = multi_sz:a\\0b\\\\c\n"
        "Path = expand_sz:$HOME\\nx\n"
        "@ = sz:default\n"
        "Small = dword:0x7\n"
        "Url = sz:http://host:8080\n"
        "TooBig = dword:4294967296\n"
        "Trailing = dword:12abc\n"
        "Typo = dwords:5\n"
        "Escape = sz:a\\qb\n"
        "Zero = sz:a\\0b\n"
        "# Old = sz:commented out\n"
        "NoType = hello\n"
        "NoEquals sz:x\n"
        "\n"
        " \t\n"
        "Odd = binary:abc\n"
        "OddEndingInZero = binary:de0\n"
        " = sz:no name\n"
        "Bad = sz:trailing\\\n");
    ASSERT_EQ(values.size(), 9u);
    EXPECT_EQ(values[0], RegistryValue::text("LogFolder", "/var/log/vorna"));
    EXPECT_EQ(values[1], RegistryValue::dword("ForceTunnel", 16));
    EXPECT_EQ(values[1].data, (std::vector<uint8_t>{16, 0, 0, 0}));
    EXPECT_EQ(values[2], RegistryValue::qword("Big", UINT64_MAX));
    EXPECT_EQ(values[3], RegistryValue::binary("Blob", {0xde, 0xad, 0xbe, 0xef}));
    EXPECT_EQ(values[4], RegistryValue::multiText("List", {"a", "b\\c"}));
    EXPECT_EQ(values[5], RegistryValue::text("Path", "$HOME\nx", RegistryType::ExpandString));
    EXPECT_EQ(values[6], RegistryValue::text("", "default"));
    EXPECT_EQ(values[7], RegistryValue::dword("Small", 7));
    EXPECT_EQ(values[8],
              RegistryValue::text("Url", "http://host:8080"));  // the first ':' ends the type
}

// A line whose data does not fit its type is skipped, never read as something near it.
TEST(RegistryValues, DataThatDoesNotFitItsTypeIsSkipped) {
    for (const char* line : {
             "Blob = binary:de az",
             "Blob = binary:0x10",
             "Blob = binary:0g",
             "Blob = binary:de-ad",  // characters either side of the digits and letters
             "Blob = binary:de/ad",
             "Blob = binary:de:ad",
             "Blob = binary:de@ad",
             "Blob = binary:de`ad",
             "Big = qword:18446744073709551616",
             "Big = qword:-1",
             "Big = qword:0x",
             "Small = dword:",
             "Small = dword:+5",
             "Small = dword:0x1 0",
         }) {
        SCOPED_TRACE(line);
        EXPECT_TRUE(parseRegistryValues(std::string(line) + "\n").empty());
    }
    // A text cut right after a backslash ends there: the byte past it does not belong to the
    // escape.
    EXPECT_TRUE(parseRegistryValues(std::string_view("A = sz:x\\n", 9)).empty());
    EXPECT_EQ(parseRegistryValues("Big = qword:0X1f\n"),
              (std::vector<RegistryValue>{RegistryValue::qword("Big", 31)}));
    // Without the prefix a number is decimal, a leading zero and all.
    EXPECT_EQ(parseRegistryValues("Small = dword:010\n"),
              (std::vector<RegistryValue>{RegistryValue::dword("Small", 10)}));
}

// A file saved with a UTF-8 byte-order mark, or files joined with one each, keep every line:
// the mark is no part of the name that follows it.
TEST(RegistryValues, AByteOrderMarkBeforeALineIsReadPast) {
    const std::string mark = "\xEF\xBB\xBF";
    const struct {
        const char* name;
        std::string text;
        std::vector<RegistryValue> values;
    } cases[] = {
        {"first line",
         mark + "LogFolder = sz:/var/log/vorna\r\n",
         {RegistryValue::text("LogFolder", "/var/log/vorna")}},
        {"before a comment", mark + "# Old = sz:x\nA = dword:1\n", {RegistryValue::dword("A", 1)}},
        {"before the default value", mark + "@ = sz:dflt", {RegistryValue::text("", "dflt")}},
        {"files joined",
         "A = dword:1\n" + mark + "B = dword:2\n" + mark + " " + mark + "C = dword:3\n",
         {RegistryValue::dword("A", 1), RegistryValue::dword("B", 2),
          RegistryValue::dword("C", 3)}},
        {"inside a value", "A = sz:" + mark + "x\n", {RegistryValue::text("A", mark + "x")}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseRegistryValues(c.text), c.values) << c.name;
    }
}

TEST(RegistryValues, FormatReadsBack) {
    const std::vector<RegistryValue> values = {
        RegistryValue::text("A", "x\\y\nz"),       RegistryValue::dword("B", 7),
        RegistryValue::qword("C", 1ull << 40),     RegistryValue::binary("D", {1, 0xff}),
        RegistryValue::multiText("E", {"p", "q"}), RegistryValue::text("", "dflt"),
        RegistryValue::dword("F", 0x12345678)};
    EXPECT_EQ(parseRegistryValues(formatRegistryValues(values)), values);
    // A zero byte is written as its escape and the digit 0 as itself, so the file stays text.
    EXPECT_EQ(formatRegistryValues({RegistryValue::multiText("Ports", {"80", "10"}),
                                    RegistryValue::text("Folder", "v10")}),
              "Ports = multi_sz:80\\010\nFolder = sz:v10\n");
    // A list whose last text has its zero but the list lacks its own ends there as well.
    const RegistryValue oneZero{"L", RegistryType::MultiString, {'a', 0, 'b', 0}};
    EXPECT_EQ(formatRegistryValues({oneZero}), "L = multi_sz:a\\0b\n");
    // An empty list is written back as it was read.
    EXPECT_EQ(formatRegistryValues(parseRegistryValues("Empty = multi_sz:\n")),
              "Empty = multi_sz:\n");
    // Zeros a program padded the list with are no texts of it.
    const RegistryValue padded{"L", RegistryType::MultiString, {'a', 0, 0, 0, 0}};
    EXPECT_EQ(formatRegistryValues({padded}), "L = multi_sz:a\n");
    // A value of no known type has no line, and those after it keep theirs.
    const RegistryValue untyped{"N", RegistryType::None, {1}};
    EXPECT_EQ(formatRegistryValues({untyped, RegistryValue::dword("B", 1)}), "B = dword:1\n");
}

TEST(DirectoryRegistry, OpensKeysCaseBlindAndReadsValues) {
    TempRoot root;
    root.writeKey("SOFTWARE/Quillmar/Client/Vorna",
                  "LogFolder = sz:/logs\nForceTunnel = dword:1\n");
    auto registry = makeDirectoryRegistry(root.path().string());

    auto key = registry->openKey(RegistryHive::LocalMachine, "software\\QUILLMAR\\client\\vorna");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->value("logfolder"), RegistryValue::text("LogFolder", "/logs"));
    EXPECT_EQ(key->values().size(), 2u);
    EXPECT_FALSE(key->value("Missing"));

    EXPECT_NE(registry->openKey(RegistryHive::LocalMachine, "SOFTWARE\\Quillmar"), nullptr);
    EXPECT_EQ(registry->openKey(RegistryHive::LocalMachine, "SOFTWARE\\Nope"), nullptr);
    // Components never climb out of the registry.
    EXPECT_EQ(registry->openKey(RegistryHive::LocalMachine, "SOFTWARE\\..\\SOFTWARE"), nullptr);
    EXPECT_EQ(registry->openKey(RegistryHive::LocalMachine, "SOFTWARE/Quillmar"), nullptr);
    EXPECT_EQ(registry->openKey(RegistryHive::LocalMachine, "\\SOFTWARE"), nullptr);
    EXPECT_EQ(registry->openKey(RegistryHive::LocalMachine, "SOFTWARE\\.\\Quillmar"), nullptr);
    // Nor does a zero byte cut a component short: "..\0" is not "..", "Quillmar\0x" is not
    // "Quillmar".
    using namespace std::string_view_literals;
    EXPECT_EQ(registry->openKey(RegistryHive::LocalMachine, "SOFTWARE\\Quillmar\\..\0"sv), nullptr);
    EXPECT_EQ(registry->openKey(RegistryHive::LocalMachine, "..\0\\HKEY_LOCAL_MACHINE"sv), nullptr);
    EXPECT_EQ(registry->openKey(RegistryHive::LocalMachine, "SOFTWARE\\Quillmar\0x"sv), nullptr);
}

// Key and value names compare case-blind in the user's locale as in "C": in Turkish the
// small letter of 'I' is not 'i', and a single-byte charset folds bytes of UTF-8 names.
class RegistryInUserLocale : public ::testing::TestWithParam<const char*> {};

TEST_P(RegistryInUserLocale, NamesCompareCaseBlindAsInTheCLocale) {
    TempRoot root;
    root.writeKey("SOFTWARE/Quillmar/Client/Vorna", "MinimumTls = dword:1\n");
    root.writeKey("SOFTWARE/Quillmar/\xC3\x84", "");
    FakeRegistry fake;
    fake.setValue(kVorna, RegistryValue::dword("MinimumTls", 1));
    fake.createKey("SOFTWARE\\Quillmar\\\xC3\x84");
    vorna::testing::UserLocale locale(GetParam());
    if (!locale.active()) GTEST_SKIP() << locale.why();

    auto directory = makeDirectoryRegistry(root.path().string());
    for (IRegistry* registry : {directory.get(), static_cast<IRegistry*>(&fake)}) {
        auto key =
            registry->openKey(RegistryHive::LocalMachine, "SOFTWARE\\QUILLMAR\\CLIENT\\VORNA");
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(key->value("MINIMUMTLS"), RegistryValue::dword("MinimumTls", 1));
        // "\xE3\x84" is the lead byte 0xC3 folded as the Latin-1 letter it is not.
        EXPECT_EQ(registry->openKey(RegistryHive::LocalMachine, "SOFTWARE\\Quillmar\\\xE3\x84"),
                  nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Locales, RegistryInUserLocale,
                         ::testing::Values("tr_TR.UTF-8", "tr_TR.ISO-8859-9", "de_DE.ISO-8859-1"));

// A name matches as a whole, never by its start, and only a folder is a key.
TEST(DirectoryRegistry, NamesMatchWholeAndOnlyFoldersAreKeys) {
    TempRoot root;
    const fs::path dir = root.writeKey("SOFTWARE/Quill", "Log = sz:x\n");
    std::ofstream(dir / "Tool") << "not a key\n";
    fs::permissions(dir / "Tool",
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    auto registry = makeDirectoryRegistry(root.path().string());
    for (const char* path :
         {"SOFTWARE\\Quillmar", "SOFTWARE\\Qu", "SOFTWARE\\Quill\\TOOL", "SOFTWARE\\Quill\\Tool"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(registry->openKey(RegistryHive::LocalMachine, path), nullptr);
    }
    auto key = registry->openKey(RegistryHive::LocalMachine, "software\\quill");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->value("LOG"), RegistryValue::text("Log", "x"));
    EXPECT_FALSE(key->value("LogFolder"));
    EXPECT_FALSE(key->value("Lo"));
}

// An empty variable is no root: the working folder must never become the registry.
TEST(DirectoryRegistry, AnEmptyRootVariableIsTheDefaultRootNotTheWorkingFolder) {
    TempRoot root;
    root.writeKey("SOFTWARE/VornaTestOnly/EmptyRoot", "X = dword:5\n");
    const fs::path saved = fs::current_path();
    fs::current_path(root.path());
    std::unique_ptr<IRegistryKey> key;
    {
        vorna::testing::ScopedEnv emptyRoot("VORNA_REGISTRY_ROOT", "");
        key = registry().openKey(RegistryHive::LocalMachine, "SOFTWARE\\VornaTestOnly\\EmptyRoot");
    }
    fs::current_path(saved);
    EXPECT_EQ(key, nullptr);
}

TEST(DirectoryRegistry, SystemRegistryFollowsTheEnvironment) {
    TempRoot root;
    root.writeKey("SOFTWARE/Quillmar/Vorna", "X = dword:5\n");
    ASSERT_EQ(::setenv("VORNA_REGISTRY_ROOT", root.path().c_str(), 1), 0);
    auto key = registry().openKey(RegistryHive::LocalMachine, "SOFTWARE\\Quillmar\\Vorna");
    ::unsetenv("VORNA_REGISTRY_ROOT");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->value("X"), RegistryValue::dword("X", 5));
}

// The registry holds the administrator's settings: a key or a values file that another
// account owns, or that every account may write, is no administrator's word. The key is
// refused with a reason of its own, which callers report. The owner's change needs root;
// those cases are skipped for other accounts.
TEST(DirectoryRegistry, KeysAndValuesOthersCouldWriteAreRefused) {
    constexpr uid_t kOtherAccount = 65534;
    const auto othersMayWrite = [](const fs::path& path) {
        fs::permissions(path, fs::perms::others_write, fs::perm_options::add);
    };
    const auto ownedByOther = [](const fs::path& path) {
        ASSERT_EQ(::lchown(path.c_str(), kOtherAccount, kOtherAccount), 0) << path;
    };
    const struct {
        const char* name;
        bool changesOwner;
        std::function<void(const TempRoot& root, const fs::path& key)> plant;
    } cases[] = {
        {"values file every account may write", false,
         [&](const TempRoot&, const fs::path& key) { othersMayWrite(key / ".values"); }},
        {"values file of another account", true,
         [&](const TempRoot&, const fs::path& key) { ownedByOther(key / ".values"); }},
        {"values link to a file of another account", true,
         [&](const TempRoot& root, const fs::path& key) {
             fs::rename(key / ".values", root.file("planted.values"));
             ownedByOther(root.file("planted.values"));
             fs::create_symlink(root.file("planted.values"), key / ".values");
         }},
        {"key folder every account may write", false,
         [&](const TempRoot&, const fs::path& key) { othersMayWrite(key); }},
        {"key folder of another account", true,
         [&](const TempRoot&, const fs::path& key) { ownedByOther(key); }},
        {"parent key every account may write", false,
         [&](const TempRoot&, const fs::path& key) { othersMayWrite(key.parent_path()); }},
        {"hive folder of another account", true,
         [&](const TempRoot& root, const fs::path&) {
             ownedByOther(root.file("HKEY_LOCAL_MACHINE"));
         }},
        {"root every account may write, even with the sticky bit", false,
         [&](const TempRoot& root, const fs::path&) {
             fs::permissions(root.path(), fs::perms::all | fs::perms::sticky_bit);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.changesOwner && ::geteuid() != 0) continue;
        TempRoot root;
        const fs::path key = root.writeKey("SOFTWARE/Quillmar/Client/Vorna", "A = dword:1\n");
        c.plant(root, key);
        std::error_code error;
        EXPECT_EQ(makeDirectoryRegistry(root.path().string())
                      ->openKey(RegistryHive::LocalMachine, kVorna, error),
                  nullptr);
        EXPECT_EQ(error, std::errc::operation_not_permitted);
    }
    // Values are read afresh from the file each time: one opened to every account's writes
    // after its key was opened holds none.
    TempRoot root;
    const fs::path key = root.writeKey("SOFTWARE/Quillmar/Client/Vorna", "A = dword:1\n");
    const auto opened = root.openVornaKey();
    ASSERT_NE(opened, nullptr);
    othersMayWrite(key / ".values");
    EXPECT_TRUE(opened->values().empty());
    EXPECT_FALSE(opened->value("A"));
}

// A key that is not there says so, and one opened says nothing.
TEST(DirectoryRegistry, OpeningAKeyTellsWhyItFailed) {
    TempRoot root;
    root.writeKey("SOFTWARE/Quillmar/Client/Vorna", "A = dword:1\n");
    auto registry = makeDirectoryRegistry(root.path().string());
    std::error_code error = std::make_error_code(std::errc::io_error);
    EXPECT_NE(registry->openKey(RegistryHive::LocalMachine, kVorna, error), nullptr);
    EXPECT_FALSE(error);
    for (const char* path : {"SOFTWARE\\Nope", "SOFTWARE\\..\\SOFTWARE"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(registry->openKey(RegistryHive::LocalMachine, path, error), nullptr);
        EXPECT_EQ(error, std::errc::no_such_file_or_directory);
    }
    // Values that are no file leave a key without values, as they always did: no refusal.
    fs::create_directories(root.file("HKEY_LOCAL_MACHINE/SOFTWARE/Folder/.values"));
    const auto folderValues =
        registry->openKey(RegistryHive::LocalMachine, "SOFTWARE\\Folder", error);
    ASSERT_NE(folderValues, nullptr);
    EXPECT_FALSE(error);
    EXPECT_TRUE(folderValues->values().empty());
    FakeRegistry fake;
    EXPECT_EQ(fake.openKey(RegistryHive::LocalMachine, kVorna, error), nullptr);
    EXPECT_EQ(error, std::errc::no_such_file_or_directory);
    fake.createKey(kVorna);
    EXPECT_NE(fake.openKey(RegistryHive::LocalMachine, kVorna, error), nullptr);
    EXPECT_FALSE(error);
}

// This account's keys are read, even where its group may write them: an administrator may
// share the keeping of the settings with a group of their choice.
TEST(DirectoryRegistry, KeysThisAccountKeepsAreReadWhereItsGroupMayWrite) {
    TempRoot root;
    const fs::path key = root.writeKey("SOFTWARE/Quillmar/Client/Vorna", "A = dword:1\n");
    fs::permissions(key / ".values", fs::perms::group_write, fs::perm_options::add);
    fs::permissions(key, fs::perms::group_write, fs::perm_options::add);
    const auto opened = root.openVornaKey();
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(opened->value("A"), RegistryValue::dword("A", 1));
}

// The Vorna key holding A = 1, opened through a registry on disk, and a watch of it.
class WatchedVornaKey : public ::testing::Test {
protected:
    void SetUp() override {
        dir = root.writeKey("SOFTWARE/Quillmar/Client/Vorna", "A = dword:1\n");
        key = root.openVornaKey();
        ASSERT_NE(key, nullptr);
        watch = key->watch();
        ASSERT_NE(watch, nullptr);
    }

    TempRoot root;
    fs::path dir;
    std::unique_ptr<IRegistryKey> key;
    std::unique_ptr<IRegistryWatch> watch;
};

TEST_F(WatchedVornaKey, SignalsValueChanges) {
    EXPECT_FALSE(watch->signalled());
    std::ofstream(dir / ".values") << "A = dword:2\n";
    EXPECT_TRUE(watch->waitFor(5s));
    EXPECT_TRUE(watch->signalled());  // stays signalled
    EXPECT_EQ(key->value("A"), RegistryValue::dword("A", 2));
}

// A signal the program catches cuts the wait's poll short: that is neither the change nor the
// end of the time-out, so the wait goes on and sees the change that follows.
TEST_F(WatchedVornaKey, WaitsOnPastACaughtSignal) {
    const vorna::testing::InterruptingSignal signal;  // the poll sees it
    ASSERT_TRUE(signal.installed());
    std::atomic<pid_t> tid{0};
    bool signalled = false;
    std::thread waiting([&] {
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        signalled = watch->waitFor(30s);
    });
    EXPECT_TRUE(vorna::testing::eventually(
        [&] { return tid != 0 && vorna::testing::threadWaitsIn(tid, SYS_poll); }));
    EXPECT_EQ(pthread_kill(waiting.native_handle(), SIGUSR1), 0);
    EXPECT_TRUE(
        vorna::testing::eventually([] { return vorna::testing::InterruptingSignal::caught(); }));
    std::ofstream(dir / ".values") << "A = dword:2\n";
    waiting.join();
    EXPECT_TRUE(signalled);
}

// A time-out already past (a deadline computed too late) means no wait, as for the fake.
TEST(DirectoryRegistry, AWatchDoesNotWaitPastANegativeTimeOut) {
    TempRoot root;
    root.writeKey("SOFTWARE/Quillmar/Client/Vorna", "A = dword:1\n");
    auto key = root.openVornaKey();
    ASSERT_NE(key, nullptr);
    auto watch = key->watch();
    ASSERT_NE(watch, nullptr);
    FakeRegistry fake;
    fake.createKey(kVorna);
    auto fakeWatch = fake.openKey(RegistryHive::LocalMachine, kVorna)->watch();
    ASSERT_NE(fakeWatch, nullptr);
    for (IRegistryWatch* w : {watch.get(), fakeWatch.get()}) {
        bool signalled = true;
        vorna::testing::returnsWithin(5s, "waitFor(-1 ms)", [&] { signalled = w->waitFor(-1ms); });
        EXPECT_FALSE(signalled);
    }
}

TEST(DirectoryRegistry, WatchCoversSubkeysAndDeletion) {
    TempRoot root;
    const fs::path dir =
        root.writeKey("SOFTWARE/Quillmar/Client/Vorna/vorna_admin", "A = dword:1\n");
    auto registry = makeDirectoryRegistry(root.path().string());
    auto key = registry->openKey(RegistryHive::LocalMachine, kVorna);
    ASSERT_NE(key, nullptr);

    auto watch = key->watch();
    std::ofstream(dir / ".values") << "A = dword:3\n";
    EXPECT_TRUE(watch->waitFor(5s));

    watch = key->watch();
    EXPECT_FALSE(watch->signalled());
    fs::create_directory(dir.parent_path() / "new_subkey");
    EXPECT_TRUE(watch->waitFor(5s));

    watch = key->watch();
    fs::remove_all(dir.parent_path());
    EXPECT_TRUE(watch->waitFor(5s));
    EXPECT_TRUE(key->values().empty());
    std::error_code error;
    EXPECT_EQ(key->watch(error), nullptr);
    EXPECT_EQ(error, std::errc::no_such_file_or_directory);
    EXPECT_EQ(registry->openKey(RegistryHive::LocalMachine, kVorna), nullptr);
}

// Editors and installers replace a values file by renaming a new one over it.
TEST(DirectoryRegistry, WatchSignalsAValuesFileRenamedIntoPlace) {
    TempRoot root;
    const fs::path dir = root.writeKey("SOFTWARE/Quillmar/Client/Vorna", "A = dword:1\n");
    auto key = root.openVornaKey();
    ASSERT_NE(key, nullptr);
    const fs::path staged = root.file("staged.values");
    std::ofstream(staged) << "A = dword:2\n";
    auto watch = key->watch();
    ASSERT_NE(watch, nullptr);
    fs::rename(staged, dir / ".values");
    EXPECT_TRUE(watch->waitFor(5s));
    EXPECT_EQ(key->value("A"), RegistryValue::dword("A", 2));
}

// A values file may be a link to one kept elsewhere (by a configuration manager): the file is
// then changed where the link points, out of sight of the key's folder.
TEST(DirectoryRegistry, WatchSignalsChangesOfALinkedValuesFile) {
    const struct {
        const char* name;
        const char* below;  // the key, below the watched one
        std::function<void(const fs::path& target)> change;
    } cases[] = {
        {"edited in place", "",
         [](const fs::path& target) { std::ofstream(target) << "A = dword:2\n"; }},
        {"replaced by a rename beside it", "",
         [](const fs::path& target) {
             std::ofstream(target.string() + ".new") << "A = dword:2\n";
             fs::rename(target.string() + ".new", target);
         }},
        {"of a subkey, edited in place", "vorna_admin",
         [](const fs::path& target) { std::ofstream(target) << "A = dword:2\n"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot root;
        const fs::path dir =
            root.writeKey(std::string("SOFTWARE/Quillmar/Client/Vorna/") + c.below, "");
        fs::remove(dir / ".values");
        fs::create_directory(root.file("managed"));
        const fs::path target = root.file("managed") / "vorna.values";
        std::ofstream(target) << "A = dword:1\n";
        fs::create_symlink(target, dir / ".values");
        auto registry = makeDirectoryRegistry(root.path().string());
        auto key = registry->openKey(RegistryHive::LocalMachine, kVorna);
        ASSERT_NE(key, nullptr);
        auto watch = key->watch();
        ASSERT_NE(watch, nullptr);
        EXPECT_FALSE(watch->signalled());
        c.change(target);
        EXPECT_TRUE(watch->waitFor(5s));
        auto changed = registry->openKey(RegistryHive::LocalMachine,
                                         std::string(kVorna) + (*c.below ? "\\" : "") + c.below);
        ASSERT_NE(changed, nullptr);
        EXPECT_EQ(changed->value("A"), RegistryValue::dword("A", 2));
    }
}

// A values link that leads nowhere now is a key without values; its watch is armed all the
// same and sees the key's own changes.
TEST(DirectoryRegistry, AValuesLinkThatLeadsNowhereIsAWatchedKeyWithoutValues) {
    TempRoot root;
    const fs::path dir = root.writeKey("SOFTWARE/Quillmar/Client/Vorna", "");
    fs::remove(dir / ".values");
    fs::create_symlink(root.file("managed") / "vorna.values", dir / ".values");
    auto key = root.openVornaKey();
    ASSERT_NE(key, nullptr);
    EXPECT_TRUE(key->values().empty());
    std::error_code error;
    auto watch = key->watch(error);
    ASSERT_NE(watch, nullptr);
    EXPECT_FALSE(error);
    EXPECT_FALSE(watch->signalled());
    fs::create_directory(dir / "vorna_admin");
    EXPECT_TRUE(watch->waitFor(5s));
}

// A file put in the place of an opened key is a key gone, as its removal is.
TEST(DirectoryRegistry, AWatchOnAKeyReplacedByAFileSaysTheKeyIsGone) {
    TempRoot root;
    const fs::path dir = root.writeKey("SOFTWARE/Quillmar/Client/Vorna", "A = dword:1\n");
    auto key = root.openVornaKey();
    ASSERT_NE(key, nullptr);
    fs::remove_all(dir);
    std::ofstream(dir) << "A = dword:1\n";
    std::error_code error;
    EXPECT_EQ(key->watch(error), nullptr);
    EXPECT_EQ(error, std::errc::no_such_file_or_directory);
}

// A key below that this account may not read is no reason to leave the keys after it
// unwatched. Only an account without the power to read anything can be refused: as root the
// test runs again as nobody.
TEST(DirectoryRegistry, WatchPastAnUnreadableSubkeyRunsAsAnUnprivilegedUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "the test runs directly for this account";
    const std::string asNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    const std::string program = "'" + vorna::testing::thisProgram() + "'";
    if (vorna::testing::runCommand(asNobody + "true 2>&1").status != 0)
        GTEST_SKIP() << "setpriv cannot change the account here";
    // A build below a folder closed to other accounts (root's home) keeps nobody out.
    if (vorna::testing::runCommand(asNobody + "test -x " + program + " 2>&1").status != 0)
        GTEST_SKIP() << "nobody cannot reach this program";
    const vorna::testing::CommandResult run =
        vorna::testing::runCommand(asNobody + "env TMPDIR=/tmp " + program +
                                   " --gtest_filter='DirectoryRegistryUnprivileged.*' 2>&1");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 2 tests."), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("SKIPPED"), std::string::npos) << run.output;
}

// A key this account may list but not enter is not opened: its values could not be read.
TEST(DirectoryRegistryUnprivileged, AKeyThisAccountCannotEnterIsNotOpened) {
    if (::geteuid() == 0) GTEST_SKIP() << "root enters every key";
    TempRoot root;
    const fs::path dir = root.writeKey("SOFTWARE/Quillmar/Client/Vorna", "A = dword:1\n");
    fs::permissions(dir, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const auto key = root.openVornaKey();
    fs::permissions(dir, fs::perms::owner_all);  // for the folder's removal
    EXPECT_EQ(key, nullptr);
}

// The walk's order is the file system's, so every subkey is tried in turn.
TEST(DirectoryRegistryUnprivileged, WatchCoversEverySubkeyPastAnUnreadableOne) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every key";
    TempRoot root;
    const fs::path dir = root.writeKey("SOFTWARE/Quillmar/Client/Vorna", "A = dword:1\n");
    fs::create_directory(dir / "locked");
    fs::permissions(dir / "locked", fs::perms::none);
    fs::create_directory_symlink(root.file("gone"), dir / "stale_link");
    std::vector<fs::path> subkeys;
    for (int i = 0; i < 12; ++i) {
        subkeys.push_back(dir / ("subkey" + std::to_string(i)));
        fs::create_directory(subkeys.back());
    }
    auto key = root.openVornaKey();
    ASSERT_NE(key, nullptr);
    for (const fs::path& subkey : subkeys) {
        SCOPED_TRACE(subkey.filename().string());
        auto watch = key->watch();
        ASSERT_NE(watch, nullptr);
        std::ofstream(subkey / ".values") << "B = dword:2\n";
        EXPECT_TRUE(watch->waitFor(5s));
    }
    fs::permissions(dir / "locked", fs::perms::owner_all);  // for the folder's removal
}

// Descriptors used up is not a deleted key, whether they run out for the inotify instance or
// for the walk to the keys below it: a watch that could not reach those keys would miss their
// changes.
TEST(DirectoryRegistry, AWatchTheSystemCannotArmSaysWhy) {
    TempRoot root;
    const fs::path dir = root.writeKey("SOFTWARE/Quillmar/Client/Vorna", "A = dword:1\n");
    fs::create_directory(dir / "vorna_admin");
    auto key = root.openVornaKey();
    ASSERT_NE(key, nullptr);

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    // Every descriptor below lowestFree is in use: 0 spare leaves none for inotify, 1 none
    // for the key's own folder, 2 none for its subkey's.
    for (int spare : {0, 1, 2}) {
        SCOPED_TRACE("spare descriptors: " + std::to_string(spare));
        rlimit full = saved;
        full.rlim_cur = static_cast<rlim_t>(lowestFree + spare);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &full), 0);
        std::error_code error;
        auto watch = key->watch(error);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

        EXPECT_EQ(watch, nullptr);
        EXPECT_EQ(error, std::errc::too_many_files_open);
        EXPECT_EQ(key->value("A"), RegistryValue::dword("A", 1));
    }
    std::error_code error;
    auto watch = key->watch(error);
    ASSERT_NE(watch, nullptr);
    EXPECT_FALSE(error);
    std::ofstream(dir / "vorna_admin" / ".values") << "B = dword:2\n";
    EXPECT_TRUE(watch->waitFor(5s));
}

// ---- watches short of the system's supply, in a user namespace of their own ----------------

constexpr const char* kFewWatchesVariable = "VORNA_REGISTRY_FEW_WATCHES";

bool inFewWatchesNamespace() {
    const char* value = std::getenv(kFewWatchesVariable);
    return value != nullptr && std::string(value) == "1";
}

TEST(DirectoryRegistry, WatchShortageRunsInAPrivateUserNamespace) {
    if (inFewWatchesNamespace()) GTEST_SKIP() << "this is the run inside the namespace";
    if (vorna::testing::runCommand("unshare -r true 2>&1").status != 0)
        GTEST_SKIP() << "unshare -r is not available here";
    const vorna::testing::CommandResult run = vorna::testing::runCommand(
        std::string(kFewWatchesVariable) + "=1 unshare -r '" + vorna::testing::thisProgram() +
        "' --gtest_filter='DirectoryRegistryWithFewWatches.*' 2>&1");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test."), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("SKIPPED"), std::string::npos) << run.output;
}

// The namespace's own limit on inotify watches, which binds this process alone.
bool limitWatches(int count) {
    std::ofstream limit("/proc/sys/user/max_inotify_watches");
    limit << count << '\n';
    limit.flush();
    return limit.good();
}

// A watch that cannot cover the keys below the key (or its own folder, or a linked values
// file) is no watch: it would miss their changes.
TEST(DirectoryRegistryWithFewWatches, AWatchShortOfSubkeyWatchesSaysWhy) {
    if (!inFewWatchesNamespace()) GTEST_SKIP() << "runs inside the namespace only";
    TempRoot root;
    const fs::path dir = root.writeKey("SOFTWARE/Quillmar/Client/Vorna", "A = dword:1\n");
    for (const char* subkey : {"one", "two", "three"}) fs::create_directory(dir / subkey);
    auto key = root.openVornaKey();
    ASSERT_NE(key, nullptr);

    std::error_code error;
    // The watch of a linked values file counts too: the key alone is watched without it.
    TempRoot linkedRoot;
    const fs::path linked = linkedRoot.writeKey("SOFTWARE/Quillmar/Client/Vorna", "");
    fs::remove(linked / ".values");
    const fs::path target = linkedRoot.file("vorna.values");
    std::ofstream(target) << "A = dword:1\n";
    fs::create_symlink(target, linked / ".values");
    auto linkedKey = linkedRoot.openVornaKey();
    ASSERT_NE(linkedKey, nullptr);
    ASSERT_TRUE(limitWatches(1));
    EXPECT_EQ(linkedKey->watch(error), nullptr);
    EXPECT_EQ(error, std::errc::no_space_on_device);

    ASSERT_TRUE(limitWatches(0));  // not even the key's own
    EXPECT_EQ(key->watch(error), nullptr);
    EXPECT_EQ(error, std::errc::no_space_on_device);
    ASSERT_TRUE(limitWatches(2));  // the key and one of its three subkeys
    EXPECT_EQ(key->watch(error), nullptr);
    EXPECT_EQ(error, std::errc::no_space_on_device);
    EXPECT_EQ(key->value("A"), RegistryValue::dword("A", 1));

    ASSERT_TRUE(limitWatches(8));
    auto watch = key->watch(error);
    ASSERT_NE(watch, nullptr);
    EXPECT_FALSE(error);
    std::ofstream(dir / "three" / ".values") << "B = dword:2\n";
    EXPECT_TRUE(watch->waitFor(5s));
}

TEST(FakeRegistry, KeysValuesAndWatches) {
    FakeRegistry fake;
    ScopedProvider<IRegistry> installed(fake);
    EXPECT_EQ(registry().openKey(RegistryHive::LocalMachine, kVorna), nullptr);

    fake.setValue(kVorna, RegistryValue::dword("ForceTunnel", 1));
    auto key =
        registry().openKey(RegistryHive::LocalMachine, "software\\quillmar\\client\\vorna\\");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->value("forcetunnel"), RegistryValue::dword("ForceTunnel", 1));
    EXPECT_NE(registry().openKey(RegistryHive::LocalMachine, "SOFTWARE\\Quillmar"), nullptr);

    auto watch = key->watch();
    fake.setValue("SOFTWARE\\Quillmar\\Other", RegistryValue::dword("X", 1));
    EXPECT_FALSE(watch->signalled());  // a sibling is no concern of this key
    fake.setValue(std::string(kVorna) + "\\vorna_admin", RegistryValue::dword("X", 1));
    EXPECT_TRUE(watch->waitFor(0ms));

    watch = key->watch();
    fake.setValue(kVorna, RegistryValue::dword("ForceTunnel", 0));
    EXPECT_TRUE(watch->signalled());
    EXPECT_EQ(key->value("ForceTunnel"), RegistryValue::dword("ForceTunnel", 0));

    fake.failWatches(std::make_error_code(std::errc::no_space_on_device));
    std::error_code error;
    EXPECT_EQ(key->watch(error), nullptr);
    EXPECT_EQ(error, std::errc::no_space_on_device);
    fake.failWatches({});
    watch = key->watch(error);
    EXPECT_NE(watch, nullptr);
    EXPECT_FALSE(error);

    fake.deleteKey("SOFTWARE\\Quillmar\\Client");
    EXPECT_TRUE(watch->signalled());
    EXPECT_TRUE(key->values().empty());
    fake.failWatches(std::make_error_code(std::errc::no_space_on_device));
    EXPECT_EQ(key->watch(error), nullptr);
    EXPECT_EQ(error, std::errc::no_such_file_or_directory);  // gone outweighs the shortage
}

// A watch sees every change at or below its key, from any of the registry's calls, and none
// of a sibling whose name merely starts with the key's.
TEST(FakeRegistry, WatchesSeeEveryChangeAtOrBelowTheirKeyAndNoOther) {
    FakeRegistry fake;
    fake.setValue(kVorna, RegistryValue::dword("A", 1));
    auto hive = fake.openKey(RegistryHive::LocalMachine, "");
    ASSERT_NE(hive, nullptr);  // the hive itself is always there
    auto parent = fake.openKey(RegistryHive::LocalMachine, "SOFTWARE\\Quillmar\\Client");
    auto key = fake.openKey(RegistryHive::LocalMachine, kVorna);
    ASSERT_TRUE(parent && key);
    const std::string sub = std::string(kVorna) + "\\vorna_admin";
    struct Case {
        const char* change;
        std::function<void()> make;
        bool hiveSees, parentSees, keySees;
    };
    const Case cases[] = {
        {"a sibling named like the key",
         [&] { fake.setValue(std::string(kVorna) + "X", RegistryValue::dword("B", 1)); }, true,
         true, false},
        {"a new subkey", [&] { fake.createKey(sub); }, true, true, true},
        {"the same subkey again", [&] { fake.createKey(sub); }, false, false, false},
        {"a value deleted", [&] { fake.deleteValue(kVorna, "a"); }, true, true, true},
        {"the key deleted", [&] { fake.deleteKey(kVorna); }, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        auto hiveWatch = hive->watch();
        auto parentWatch = parent->watch();
        auto keyWatch = key->watch();
        ASSERT_TRUE(hiveWatch && parentWatch && keyWatch);
        c.make();
        EXPECT_EQ(hiveWatch->signalled(), c.hiveSees);
        EXPECT_EQ(parentWatch->signalled(), c.parentSees);
        EXPECT_EQ(keyWatch->signalled(), c.keySees);
    }
}

TEST(FakeRegistry, ScopedProviderRestoresTheSystemRegistry) {
    IRegistry* system = &Provider<IRegistry>::system();
    {
        FakeRegistry fake;
        ScopedProvider<IRegistry> installed(fake);
        EXPECT_EQ(&registry(), &fake);
    }
    EXPECT_EQ(&registry(), system);
}

}  // namespace
}  // namespace vorna::platform
