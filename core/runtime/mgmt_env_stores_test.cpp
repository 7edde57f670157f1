#include "core/runtime/mgmt_env_stores.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/event_log_testing.h"
#include "core/runtime/mgmt_env_internal.h"
#include "core/runtime/mgmt_env_test_support.h"
#include "testing/support/heap_growth.h"
#include "testing/support/open_descriptors.h"
#include "testing/support/thread_limit.h"

namespace {

using namespace mgmt_env_testing;
using vorna::platform::RegistryValue;

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(SettingsFileSyntax, LinesBecomeNameValuePairs) {
    struct Case {
        const char* text;
        Pairs pairs;
    } cases[] = {
        {"  vorna.minimum_image_quality = '30'  # lowest\n",
         {{"vorna.minimum_image_quality", "30"}}},
        {"# only a comment\n\n   \n", {}},
        {"   = 5\nvorna.no_equals\n", {}},
        {"vorna.maximum_frame_rate=60=70\n", {{"vorna.maximum_frame_rate", "60=70"}}},
        {"a = \"' quoted text '\"\r\nb=\"#not a value\"\n", {{"a", " quoted text "}, {"b", ""}}},
        {"Vorna.Case = x\nlast=no newline", {{"Vorna.Case", "x"}, {"last", "no newline"}}},
        {"\xEF\xBB\xBFvorna.mtu_size=900\n", {{"\xEF\xBB\xBFvorna.mtu_size", "900"}}},
        // Tabs, vertical tabs, form feeds and returns are blanks around names and values too.
        {"\tvorna.mtu_size\v=\f 900\t\r\n\v\f\t\r\n", {{"vorna.mtu_size", "900"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cQUIL_MGMT_CFG_FILE::parse(c.text), c.pairs) << c.text;
    }
}

TEST(SettingsFileSyntax, ALineHoldingANulIsSkippedWhole) {
    using namespace std::string_view_literals;
    const auto text = "a = 1\nvorna.auto_logon_password = \0hunter2\nb\0c = 2\nd = 3\n"sv;
    EXPECT_EQ(cQUIL_MGMT_CFG_FILE::parse(text), (Pairs{{"a", "1"}, {"d", "3"}}));
}

// A name the file repeats is kept once among the names the store supplies: that list is
// searched for every name of the file's last reading when the file is read again, so a copy
// per line made a re-read cost the product of the two readings' line counts.
TEST(SettingsFileStore, ANameOnManyLinesIsKeptOnce) {
    if (!vorna::testing::kHeapCountable) GTEST_SKIP() << "the sanitizer's heap is not counted";
    // A number and a text: each kind of value keeps its name by its own path.
    for (const char* name : {"vorna.device_bandwidth_target", "vorna.ip_address"}) {
        SCOPED_TRACE(name);
        const Pairs pairs(2000, {name, "1"});
        cQUIL_MGMT_CFG_FILE store("/nonexistent/vorna_client_settings.txt", 2);
        mgmt_cfg_param_map params;
        const size_t kept =
            vorna::testing::heapKeptBy(1, [&] { store.process_config(pairs, params); });
        EXPECT_TRUE(store.supplies(name));
        EXPECT_EQ(params.size(), 1u);
        EXPECT_LT(kept, 4096u) << "2000 lines of one name kept " << kept << " bytes";
    }
}

TEST_F(EnvTest, NoStoreLeavesEveryDefault) {
    start();
    EXPECT_EQ(u32("vorna.mtu_size"), 1200u);
    auto all = lines();
    int notProcessed = 0;
    for (const auto& line : all)
        notProcessed += line.message.find(": Did not process ") != std::string::npos;
    EXPECT_EQ(notProcessed, 5);
}

TEST_F(EnvTest, SettingsFileValuesApplyAndTheFirstLineWins) {
    writeSettings(
        "vorna.minimum_image_quality = '30'   # comment\n"
        "vorna.mtu_size=900\n"
        "vorna.mtu_size=1400\n"
        "vorna.maximum_frame_rate = 60=70\n"
        "  = 50\n"
        "vorna.usb_auth_table = \"a b\"\n");
    start();
    EXPECT_EQ(u8("vorna.minimum_image_quality"), 30);
    EXPECT_EQ(u32("vorna.mtu_size"), 900u);
    EXPECT_EQ(u8("vorna.maximum_frame_rate"), 60);
    EXPECT_EQ(text("vorna.usb_auth_table"), "a b");
}

TEST_F(EnvTest, PolicyKeyBeatsDefaultsKeyAndDeletionFallsBackWithinOnePoll) {
    registry_.setValue(kDefaultsKey, RegistryValue::dword("vorna.mtu_size", 1000));
    registry_.setValue(kPolicyKey, RegistryValue::dword("vorna.mtu_size", 1300));
    start();
    EXPECT_EQ(u32("vorna.mtu_size"), 1300u);

    registry_.deleteValue(kPolicyKey, "vorna.mtu_size");
    onePoll();
    ASSERT_TRUE(eventually([] { return u32("vorna.mtu_size") == 1000u; }));

    registry_.deleteValue(kDefaultsKey, "vorna.mtu_size");
    onePoll();
    ASSERT_TRUE(eventually([] { return u32("vorna.mtu_size") == 1200u; }));

    auto all = lines();
    auto has = [&](const std::string& m) {
        for (const auto& l : all)
            if (l.message == m) return true;
        return false;
    };
    EXPECT_TRUE(
        has("cQUIL_MGMT_CFG_MGR::poll_for_changes: Deleted key vorna.mtu_size found in lower "
            "priority config object"));
    EXPECT_TRUE(
        has("cQUIL_MGMT_CFG_MGR::poll_for_changes: Setting parameter vorna.mtu_size removed from "
            "configs, "
            "restoring default value"));
}

// The five stores rank, lowest first: the defaults key, the policies' defaults key, the
// settings file, the admin key and the policies' admin key. A name every store holds takes the
// highest one's value, whichever store is edited; taken out of the stores from the top, it
// falls one rank each time, and out of all of them it is back to its compiled default.
TEST_F(EnvTest, EveryStoreOverridesTheOnesRankedBelowIt) {
    const auto mtu = [](uint32_t value) { return RegistryValue::dword("vorna.mtu_size", value); };
    registry_.setValue(kDefaultsKey, mtu(1001));
    registry_.setValue(kPolicyDefaultsKey, mtu(1002));
    writeSettings("vorna.mtu_size=1003\n");
    registry_.setValue(kAdminKey, mtu(1004));
    registry_.setValue(kPolicyKey, mtu(1005));
    // Read only while the product's key is missing.
    registry_.setValue("SOFTWARE\\Quillmar\\Vorna\\vorna_admin_defaults",
                       RegistryValue::dword("vorna.maximum_frame_rate", 25));
    start();
    EXPECT_EQ(u32("vorna.mtu_size"), 1005u);
    EXPECT_EQ(u8("vorna.maximum_frame_rate"), 60);

    const struct {
        const char* change;
        std::function<void()> make;
        uint32_t then;
    } steps[] = {
        {"the defaults key edited", [&] { registry_.setValue(kDefaultsKey, mtu(1011)); }, 1005},
        {"the settings file edited", [&] { writeSettings("vorna.mtu_size = 1013\n"); }, 1005},
        {"the policies' admin key edited", [&] { registry_.setValue(kPolicyKey, mtu(1015)); },
         1015},
        {"taken from the policies' admin key",
         [&] { registry_.deleteValue(kPolicyKey, "vorna.mtu_size"); }, 1004},
        {"taken from the admin key", [&] { registry_.deleteValue(kAdminKey, "vorna.mtu_size"); },
         1013},
        {"taken from the settings file", [&] { writeSettings("vorna.maximum_frame_rate=60\n"); },
         1002},
        {"taken from the policies' defaults key",
         [&] { registry_.deleteValue(kPolicyDefaultsKey, "vorna.mtu_size"); }, 1011},
        {"taken from the defaults key",
         [&] { registry_.deleteValue(kDefaultsKey, "vorna.mtu_size"); }, 1200},
    };
    for (const auto& step : steps) {
        step.make();
        onePoll();
        waitUntilMonitorSleeps();  // the pass that saw the change is over
        EXPECT_EQ(u32("vorna.mtu_size"), step.then) << step.change;
    }
}

// Where the product's key "SOFTWARE\Quillmar\Client\Vorna" is missing, the two defaults keys
// are read below "SOFTWARE\Quillmar\Vorna" (and its policies' twin) instead; the admin keys
// have no such fallback.
TEST_F(EnvTest, DefaultsKeysFallBackToTheLegacyProductKey) {
    registry_.deleteKey("SOFTWARE\\Quillmar\\Client\\Vorna");
    registry_.deleteKey("SOFTWARE\\Policies\\Quillmar\\Client\\Vorna");
    const std::string legacyDefaults = "SOFTWARE\\Quillmar\\Vorna\\vorna_admin_defaults";
    const std::string legacyPolicyDefaults =
        "SOFTWARE\\Policies\\Quillmar\\Vorna\\vorna_admin_defaults";
    registry_.setValue(legacyDefaults, RegistryValue::dword("vorna.mtu_size", 1001));
    registry_.setValue(legacyPolicyDefaults, RegistryValue::dword("vorna.maximum_frame_rate", 25));
    registry_.setValue("SOFTWARE\\Quillmar\\Vorna\\vorna_admin",
                       RegistryValue::dword("vorna.minimum_image_quality", 50));
    start();
    EXPECT_EQ(u32("vorna.mtu_size"), 1001u);
    EXPECT_EQ(u8("vorna.maximum_frame_rate"), 25);
    EXPECT_EQ(u8("vorna.minimum_image_quality"), 40);
    const std::string load = "cQUIL_MGMT_CFG_MGR::load_client_config_from_stores";
    EXPECT_TRUE(logged(load + "[1]: Processed over-rideable vorna defaults from registry " +
                       legacyDefaults));
    EXPECT_TRUE(logged(load + "[2]: Processed over-rideable admin defaults from registry " +
                       legacyPolicyDefaults));
}

// Loading names each store by its rank and says whether it was processed; what a store read
// and what a later pass does are logged at their own levels.
TEST_F(EnvTest, LoadingAndPollingLogEveryStoreAtItsLevel) {
    registry_.setValue(kDefaultsKey, RegistryValue::dword("vorna.mtu_size", 1000));
    registry_.setValue(kAdminKey, RegistryValue::dword("vorna.mtu_size", 1100));
    writeSettings("vorna.maximum_frame_rate=30\nvorna.mtu_size=900\n");
    start();
    std::filesystem::remove(settingsPath());
    onePoll();
    waitUntilMonitorSleeps();  // the pass that saw the file go is over
    const std::string file = settingsPath();
    const std::string hklm = "HKEY_LOCAL_MACHINE\\";
    const std::string load = "cQUIL_MGMT_CFG_MGR::load_client_config_from_stores";
    const struct {
        std::string text;
        int32_t level;
    } expected[] = {
        {load + "[1]: Processed over-rideable vorna defaults from registry " + kDefaultsKey, 0},
        {load + "[2]: Did not process over-rideable admin defaults from registry " +
             kPolicyDefaultsKey,
         0},
        {load + "[3]: Processed config from path: local app data", 0},
        {load + "[4]: Processed vorna policies from registry " + kAdminKey, 0},
        {load + "[5]: Did not process admin policies from registry " + kPolicyKey, 0},
        {"Configuration registry " + hklm + kDefaultsKey + " loaded", 2},
        {"Configuration registry " + hklm + kAdminKey + " loaded", 2},
        {"Successfully opened file " + file + " for reading.", 3},
        {"cQUIL_MGMT_CFG_FILE::parse: Parsing buffer into parameters", 3},
        {"cQUIL_MGMT_CFG_FILE::process_config: 2 configuration item(s) to apply", 0},
        {"Configuration file " + file + " loaded", 2},
        {"cQUIL_MGMT_CFG: setting parameter vorna.mtu_size = 1100", 3},
        {"Error reading configuration file " + file, 1},
        {"cQUIL_MGMT_CFG_FILE::reload: Configuration file at " + file + " no longer exists", 2},
        {"cQUIL_MGMT_CFG_MGR::poll_for_changes: Failed to reload the configuration from " + file,
         0},
        {"cQUIL_MGMT_CFG_MGR::poll_for_changes: Applying config changes", 0},
    };
    const auto all = lines();
    for (const auto& e : expected) {
        const auto line = std::find_if(all.begin(), all.end(), [&](const LogLine& l) {
            return l.message == e.text && l.category == "MGMT_ENV";
        });
        ASSERT_NE(line, all.end()) << e.text;
        EXPECT_EQ(line->level, e.level) << e.text;
    }
    // The deleted file's values stay in force.
    EXPECT_EQ(u8("vorna.maximum_frame_rate"), 30);
}

// Without a local application data folder there is no settings file to read: the load says
// so for that rank, and the registry keys ranked above and below it still apply.
TEST_F(EnvTest, NoLocalAppDataFolderSkipsTheSettingsFileAndKeepsTheKeys) {
    folders_.set(vorna::platform::KnownFolder::LocalAppData, "");
    writeSettings("vorna.maximum_frame_rate=30\n");
    registry_.setValue(kDefaultsKey, RegistryValue::dword("vorna.mtu_size", 1000));
    registry_.setValue(kPolicyKey, RegistryValue::dword("vorna.max_link_rate", 5000));
    start();
    EXPECT_EQ(u8("vorna.maximum_frame_rate"), 60);
    EXPECT_EQ(u32("vorna.mtu_size"), 1000u);
    EXPECT_EQ(u32("vorna.max_link_rate"), 5000u);
    const std::string load = "cQUIL_MGMT_CFG_MGR::load_client_config_from_stores";
    const auto all = lines();
    const auto failed = std::find_if(all.begin(), all.end(), [&](const LogLine& l) {
        return l.message == load + "[3]: Failed to construct file path: local app data";
    });
    ASSERT_NE(failed, all.end());
    EXPECT_EQ(failed->category, "MGMT_ENV");
    EXPECT_EQ(failed->level, QUIL_EVENT_LEVEL_CRITICAL);
    EXPECT_EQ(failed->code, QUIL_ERR_FAILURE);
    EXPECT_EQ(
        std::count_if(all.begin(), all.end(),
                      [&](const LogLine& l) { return l.message.rfind(load + "[3]: ", 0) == 0; }),
        1);
}

// A key the system cannot watch (no inotify watches left) keeps its values in force; a key
// deleted meanwhile still gives its values up. With no watch to signal them, the reloading
// passes come from settings-file edits.
TEST_F(EnvTest, AKeyThatCannotBeWatchedKeepsItsValuesAndADeletedOneGivesThemUp) {
    registry_.setValue(kPolicyKey, RegistryValue::dword("vorna.mtu_size", 1300));
    registry_.setValue(kAdminKey, RegistryValue::dword("vorna.maximum_frame_rate", 25));
    registry_.failWatches(std::make_error_code(std::errc::no_space_on_device));
    start();
    EXPECT_EQ(u32("vorna.mtu_size"), 1300u);

    writeSettings("vorna.minimum_image_quality = 30\n");
    onePoll();
    ASSERT_TRUE(eventually([] { return u8("vorna.minimum_image_quality") == 30; }));
    EXPECT_EQ(u32("vorna.mtu_size"), 1300u);
    EXPECT_EQ(u8("vorna.maximum_frame_rate"), 25);

    waitUntilMonitorSleeps();  // the reloading pass is over: the next edits make one more
    registry_.deleteKey(kAdminKey);
    writeSettings("vorna.minimum_image_quality = 50\n");
    // A later time than the first edit's, however close the two writes came.
    namespace fs = std::filesystem;
    fs::last_write_time(settingsPath(),
                        fs::last_write_time(settingsPath()) + std::chrono::seconds(1));
    onePoll();
    ASSERT_TRUE(eventually([] {
        return u8("vorna.minimum_image_quality") == 50 && u8("vorna.maximum_frame_rate") == 60;
    }));
    EXPECT_EQ(u32("vorna.mtu_size"), 1300u);

    int failed = 0;
    int gone = 0;
    for (const auto& line : lines()) {
        if (line.message ==
            std::string("cQUIL_MGMT_CFG_REGISTRY::register_for_changes: Failed to register for "
                        "registry key value changed notification.  Key: ") +
                kPolicyKey) {
            ++failed;
            EXPECT_EQ(line.level, QUIL_EVENT_LEVEL_CRITICAL);
            EXPECT_EQ(line.code, ENOSPC);
        }
        gone += line.message ==
                std::string("cQUIL_MGMT_CFG_REGISTRY::register_for_changes: Registry key ") +
                    kAdminKey + " no longer exist";
    }
    EXPECT_EQ(failed, 3);  // at the load and at each reload
    EXPECT_EQ(gone, 1);
}

// A key refused because another account could change it gives none of its values, and the
// load says why.
TEST_F(EnvTest, ARefusedKeyGivesNoValuesAndTheLoadSaysWhy) {
    registry_.setValue(kPolicyKey, RegistryValue::dword("vorna.mtu_size", 1300));
    registry_.refuseKey(kPolicyKey);
    start();
    EXPECT_NE(u32("vorna.mtu_size"), 1300u);
    const std::string refusal = std::string("Registry key HKEY_LOCAL_MACHINE\\") + kPolicyKey +
                                " refused: an account other than root or this one may change it";
    const auto all = lines();
    EXPECT_EQ(std::count_if(all.begin(), all.end(),
                            [&](const auto& line) {
                                return line.message == refusal &&
                                       line.level == QUIL_EVENT_LEVEL_ERROR;
                            }),
              1);
}

// Hands out the fake's keys; right after the first read of one key's values, that key is
// changed, as when an administrator edits it while the store reads it at start.
class EditedRightAfterFirstRead final : public vorna::platform::IRegistry {
public:
    EditedRightAfterFirstRead(vorna::platform::FakeRegistry& inner, std::string path,
                              RegistryValue edit)
        : inner_(inner), path_(std::move(path)), edit_(std::move(edit)) {}

    using vorna::platform::IRegistry::openKey;
    std::unique_ptr<vorna::platform::IRegistryKey> openKey(vorna::platform::RegistryHive hive,
                                                           std::string_view path,
                                                           std::error_code& error) override {
        auto key = inner_.openKey(hive, path, error);
        if (!key || path != path_) return key;
        return std::make_unique<Key>(std::move(key), *this);
    }

private:
    class Key final : public vorna::platform::IRegistryKey {
    public:
        Key(std::unique_ptr<vorna::platform::IRegistryKey> inner, EditedRightAfterFirstRead& owner)
            : inner_(std::move(inner)), owner_(owner) {}
        std::optional<RegistryValue> value(std::string_view name) override {
            return inner_->value(name);
        }
        std::vector<RegistryValue> values() override {
            auto values = inner_->values();
            if (!owner_.edited_.exchange(true)) owner_.inner_.setValue(owner_.path_, owner_.edit_);
            return values;
        }
        std::unique_ptr<vorna::platform::IRegistryWatch> watch(std::error_code& error) override {
            return inner_->watch(error);
        }

    private:
        std::unique_ptr<vorna::platform::IRegistryKey> inner_;
        EditedRightAfterFirstRead& owner_;
    };

    vorna::platform::FakeRegistry& inner_;
    std::string path_;
    RegistryValue edit_;
    std::atomic<bool> edited_{false};
};

// The change notification is armed before the key is read: an edit made while the store
// reads it is seen by the next polling pass, not lost until some later edit.
TEST_F(EnvTest, AKeyEditedWhileItIsFirstReadIsReadAgainByTheNextPoll) {
    registry_.setValue(kPolicyKey, RegistryValue::dword("vorna.mtu_size", 1300));
    EditedRightAfterFirstRead edited(registry_, kPolicyKey,
                                     RegistryValue::dword("vorna.mtu_size", 1400));
    vorna::platform::ScopedProvider<vorna::platform::IRegistry> scope(edited);
    // The monitoring thread keeps reading through `edited`: it must stop before `edited` and
    // its installation go at the end of this test, not in the tear-down after them.
    struct ManagerStop {
        ~ManagerStop() { quil_mgmt_env_exit(); }
    } stopBeforeTheWrapperGoes;
    start();
    // The monitoring thread's first pass runs as it starts, before or after the stores are
    // loaded: the edit may be taken in by that pass already, so only the end is checked.
    onePoll();
    EXPECT_TRUE(eventually([] { return u32("vorna.mtu_size") == 1400u; }));
}

// A name that two stores give up in one pass falls back to its default once.
TEST_F(EnvTest, ANameTwoStoresGiveUpTogetherIsRestoredOnce) {
    writeSettings("vorna.mtu_size=900\n");
    registry_.setValue(kPolicyKey, RegistryValue::dword("vorna.mtu_size", 1300));
    start();
    EXPECT_EQ(u32("vorna.mtu_size"), 1300u);

    writeSettings("vorna.maximum_frame_rate=20\n");
    registry_.deleteValue(kPolicyKey, "vorna.mtu_size");
    onePoll();
    ASSERT_TRUE(eventually(
        [] { return u32("vorna.mtu_size") == 1200u && u8("vorna.maximum_frame_rate") == 20; }));
    waitUntilMonitorSleeps();
    const auto all = lines();
    const std::string restoring =
        "cQUIL_MGMT_CFG_MGR::poll_for_changes: Setting parameter vorna.mtu_size removed from "
        "configs, restoring default value";
    EXPECT_EQ(std::count_if(all.begin(), all.end(),
                            [&](const LogLine& l) { return l.message == restoring; }),
              1);
}

TEST_F(EnvTest, SettingsFileEditsAreSeenAndRemovedNamesFallBack) {
    writeSettings("vorna.mtu_size=900\nvorna.maximum_frame_rate=30\n");
    start();
    EXPECT_EQ(u32("vorna.mtu_size"), 900u);
    writeSettings("vorna.maximum_frame_rate=20\n");
    onePoll();
    ASSERT_TRUE(eventually(
        [] { return u32("vorna.mtu_size") == 1200u && u8("vorna.maximum_frame_rate") == 20; }));
}

// A file system keeps times in ticks (some in seconds): an edit within the tick of the one
// before leaves the modification time as it was, and one written in place to the same length
// leaves the whole status as it was. A pass that read the file between the two, emptied by a
// truncation or holding the text before a save or a rewrite, must not be the last one.
TEST_F(EnvTest, AnEditThatLeavesTheModificationTimeAsItWasIsStillRead) {
    namespace fs = std::filesystem;
    const std::string path = settingsPath();
    const std::string staged = path + ".new";
    // Each step leaves the file at the same time; `mtu` is what the pass after it applies.
    struct Step {
        const char* how;
        const char* text;
        uint32_t mtu;
    } steps[] = {
        {"truncated", "", 1200},
        {"written", "vorna.mtu_size=1000\n", 1000},
        {"renamed over", "vorna.mtu_size=1100\n", 1100},  // the same length as the last
        {"renamed over", "vorna.mtu_size=1300\n", 1300},
        {"renamed over", "vorna.mtu_size=1400\n", 1400},
        {"written", "vorna.mtu_size=1500\n", 1500},    // in place, the same length as the last
        {"linked to", "vorna.mtu_size=1000\n", 1000},  // a link put in its place
        {"linked to", "vorna.mtu_size=1100\n", 1100},  // the link pointed elsewhere
    };
    writeSettings("vorna.mtu_size=900\n");
    start();
    ASSERT_EQ(u32("vorna.mtu_size"), 900u);
    const auto tick = fs::last_write_time(path) + std::chrono::seconds(1);
    int targets = 0;
    for (const auto& step : steps) {
        waitUntilMonitorSleeps();
        if (std::string(step.how) == "linked to") {
            const std::string target = dir_ + "/target" + std::to_string(++targets) + ".txt";
            std::ofstream(target, std::ios::binary | std::ios::trunc) << step.text;
            fs::last_write_time(target, tick);
            fs::create_symlink(target, staged);
            fs::rename(staged, path);
        } else if (std::string(step.how) == "renamed over") {
            std::ofstream(staged, std::ios::binary | std::ios::trunc) << step.text;
            fs::last_write_time(staged, tick);
            fs::rename(staged, path);
        } else {
            writeSettings(step.text);
            fs::last_write_time(path, tick);
        }
        onePoll();
        ASSERT_TRUE(eventually([&] { return u32("vorna.mtu_size") == step.mtu; }))
            << step.how << " to \"" << step.text << "\": " << u32("vorna.mtu_size");
    }
}

// The file's own time from its write, not one planted ahead of the clock: read within the two
// seconds of the coarsest file tick, it is still in doubt, and an edit in place to the same
// length and time that follows is read.
TEST_F(EnvTest, AnEditInPlaceWithinTheFileClocksTickOfTheReadIsStillRead) {
    namespace fs = std::filesystem;
    const std::string path = settingsPath();
    writeSettings("vorna.mtu_size=1000\n");
    const auto written = fs::last_write_time(path);
    start();
    ASSERT_EQ(u32("vorna.mtu_size"), 1000u);
    waitUntilMonitorSleeps();
    writeSettings("vorna.mtu_size=1100\n");
    fs::last_write_time(path, written);
    onePoll();
    EXPECT_TRUE(eventually([] { return u32("vorna.mtu_size") == 1100u; })) << u32("vorna.mtu_size");
}

// The policy key of a registry kept on disk in the test's folder, installed as the system's
// registry while it lives. The manager's monitoring thread reads through it, so it stops the
// manager before the registry goes, not in the tear-down after it.
class PolicyKeyOnDisk {
public:
    PolicyKeyOnDisk(const std::string& testFolder, const std::string& values)
        : root_(std::filesystem::path(testFolder) / "registry"),
          key_(root_ / "HKEY_LOCAL_MACHINE/SOFTWARE/Policies/Quillmar/Client/Vorna/vorna_admin") {
        std::filesystem::create_directories(root_ /
                                            "HKEY_LOCAL_MACHINE/SOFTWARE/Quillmar/Client/Vorna");
        std::filesystem::create_directories(key_);
        save(values);
        registry_ = vorna::platform::makeDirectoryRegistry(root_.string());
        scope_.emplace(*registry_);
    }
    ~PolicyKeyOnDisk() { quil_mgmt_env_exit(); }
    PolicyKeyOnDisk(const PolicyKeyOnDisk&) = delete;
    PolicyKeyOnDisk& operator=(const PolicyKeyOnDisk&) = delete;

    // Saved as editors save: a new file renamed over the old one.
    void save(const std::string& values) const {
        std::ofstream(key_ / ".values.new", std::ios::binary | std::ios::trunc) << values;
        std::filesystem::rename(key_ / ".values.new", key_ / ".values");
    }
    const std::filesystem::path& folder() const { return key_; }
    vorna::platform::IRegistry& registry() const { return *registry_; }

private:
    std::filesystem::path root_;
    std::filesystem::path key_;
    std::unique_ptr<vorna::platform::IRegistry> registry_;
    std::optional<vorna::platform::ScopedProvider<vorna::platform::IRegistry>> scope_;
};

// The registry on disk, watched through the system: a values file saved by renaming a new one
// over it is seen at every save, not only the first, and a key folder deleted and made again
// is watched again.
TEST_F(EnvTest, AKeyOnDiskIsFollowedThroughRenamedSavesAndARemadeFolder) {
    namespace fs = std::filesystem;
    PolicyKeyOnDisk disk(dir_, "vorna.mtu_size = dword:1000\n");
    const fs::path& key = disk.folder();
    start();
    ASSERT_EQ(u32("vorna.mtu_size"), 1000u);

    struct Step {
        const char* what;
        std::function<void()> edit;
        uint32_t mtu;
    } steps[] = {
        {"first save", [&] { disk.save("vorna.mtu_size = dword:1100\n"); }, 1100},
        {"second save", [&] { disk.save("vorna.mtu_size = dword:1300\n"); }, 1300},
        {"third save", [&] { disk.save("vorna.mtu_size = dword:1400\n"); }, 1400},
        {"folder deleted", [&] { fs::remove_all(key); }, 1200},
        {"folder made again",
         [&] {
             fs::create_directories(key);
             disk.save("vorna.mtu_size = dword:900\n");
         },
         900},
        {"save in the new folder", [&] { disk.save("vorna.mtu_size = dword:1000\n"); }, 1000},
    };
    for (const auto& step : steps) {
        waitUntilMonitorSleeps();
        step.edit();
        onePoll();
        ASSERT_TRUE(eventually([&] { return u32("vorna.mtu_size") == step.mtu; }))
            << step.what << ": " << u32("vorna.mtu_size");
    }
}

// The watches the system holds for this process: one "inotify wd:" line for each in the
// descriptors' information.
int inotifyWatchesOfThisProcess() {
    namespace fs = std::filesystem;
    int count = 0;
    std::error_code error;
    for (fs::directory_iterator it("/proc/self/fdinfo", error), end; !error && it != end;
         it.increment(error)) {
        std::ifstream info(it->path());
        for (std::string line; std::getline(info, line);)
            count += line.rfind("inotify wd:", 0) == 0;
    }
    return count;
}

// Settings changed again and again over a long run, in the registry on disk and in the settings
// file: each change is applied and notified, and the watches, descriptors, threads and heap
// they take stay level.
TEST_F(EnvTest, HundredsOfChangesKeepNoWatchesDescriptorsThreadsOrHeap) {
    constexpr int kChanges = 300;
    const char* notifying = "vorna.device_bandwidth_target";
    auto writeBandwidth = [&](uint32_t value) {
        writeSettings(std::string(notifying) + "=" + std::to_string(value) + "\n");
    };
    writeBandwidth(1);
    PolicyKeyOnDisk disk(dir_, "vorna.mtu_size = dword:1000\n");
    auto save = [&](uint32_t mtu) {
        disk.save("vorna.mtu_size = dword:" + std::to_string(mtu) + "\n");
    };
    start();
    static std::atomic<int> notified{0};
    notified = 0;
    ASSERT_EQ(quil_mgmt_env_register_cback(
                  [](void*, uint32_t event, const uint32_t*) {
                      if (event == MGMT_ENV_EVENT_VAR_CHANGED) ++notified;
                  },
                  nullptr),
              0);

    int round = 0;
    auto change = [&] {
        if (HasFatalFailure()) return;
        ++round;
        const uint32_t mtu = 1000 + static_cast<uint32_t>(round % 2) * 100;
        const uint32_t bandwidth = 2 + static_cast<uint32_t>(round);
        const int notifiedBefore = notified;
        waitUntilMonitorSleeps();
        save(mtu);
        writeBandwidth(bandwidth);
        onePoll();
        ASSERT_TRUE(eventually([&] {
            return u32("vorna.mtu_size") == mtu && u32(notifying) == bandwidth &&
                   notified > notifiedBefore;
        })) << "change "
            << round << ": " << u32("vorna.mtu_size") << " " << u32(notifying) << " " << notified
            << " " << notifiedBefore;
        waitUntilMonitorSleeps();
        // The log lines the test keeps are no part of the manager's heap: every line of this
        // change is delivered before they go (on a loaded machine the writer may lag), and so
        // is the room they took, which grows with the most lines one change happened to log.
        ASSERT_TRUE(quil_event_log_wait_ring_empty(10000));
        std::lock_guard lock(lock_);
        std::vector<LogLine>().swap(lines_);
    };
    for (int i = 0; i < 20; ++i) change();  // the first changes size what is reused after
    const int descriptors = vorna::testing::openDescriptorsOfThisProcess();
    const int watches = inotifyWatchesOfThisProcess();
    const long threads = vorna::testing::threadsOfThisProcess();
    const size_t kept = vorna::testing::heapKeptBy(kChanges, change);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_GT(watches, 0);
    EXPECT_EQ(inotifyWatchesOfThisProcess(), watches);
    EXPECT_EQ(vorna::testing::openDescriptorsOfThisProcess(), descriptors);
    EXPECT_EQ(vorna::testing::threadsOfThisProcess(), threads);
    if (vorna::testing::kHeapCountable) {
        EXPECT_LT(kept, 8192u) << "the changes kept " << kept << " bytes";
    }
}

// A named pipe at the settings file's name is no settings file: the start reads nothing from
// it and goes on, where an open of the pipe would wait for a writer that never comes.
TEST_F(EnvTest, ASettingsFileThatIsAPipeIsNotReadAndHoldsUpNoStart) {
    ASSERT_EQ(::mkfifo(settingsPath().c_str(), 0600), 0);
    auto init = std::async(std::launch::async, [] { return quil_mgmt_env_init(0); });
    if (init.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the start waits on the pipe";
        // A writer lets the waiting open go on, and the test end.
        const int writer = ::open(settingsPath().c_str(), O_WRONLY);
        if (writer >= 0) ::close(writer);
    }
    EXPECT_EQ(init.get(), 0);
    ASSERT_EQ(quil_rtos_open(), 0);
    waitUntilMonitorSleeps();
    EXPECT_EQ(u32("vorna.mtu_size"), 1200u);
    EXPECT_TRUE(logged("Error reading configuration file " + settingsPath()));
}

TEST_F(EnvTest, KeyCreatedAfterStartIsReadOnceItExists) {
    start();
    registry_.setValue(kAdminKey, RegistryValue::text("vorna.usb_auth_table", "later"));
    onePoll();
    ASSERT_TRUE(eventually([] { return text("vorna.usb_auth_table") == "later"; }));
}

TEST_F(EnvTest, OverlongRegistryValueIsSkippedAndLaterValuesAreRead) {
    registry_.setValue(kPolicyKey, RegistryValue::text(std::string(300, 'n'), "x"));
    registry_.setValue(kPolicyKey,
                       RegistryValue::text("vorna.usb_unauth_table", std::string(400, 'd')));
    registry_.setValue(kPolicyKey, RegistryValue::dword("vorna.mtu_size", 1400));
    start();
    EXPECT_EQ(u32("vorna.mtu_size"), 1400u);
    EXPECT_EQ(text("vorna.usb_unauth_table"), "NOT_CONFIGURED");
    int skipped = 0;
    for (const auto& line : lines())
        skipped += line.message.find("is too long") != std::string::npos;
    EXPECT_EQ(skipped, 2);
}

// The limits themselves still fit: a name of 254 characters and data of 255 bytes (254
// characters and the terminator); one more of either is too long.
TEST_F(EnvTest, RegistryValuesAtTheLengthLimitsAreRead) {
    registry_.setValue(kPolicyKey, RegistryValue::text(std::string(254, 'n'), "x"));
    registry_.setValue(kPolicyKey, RegistryValue::text(std::string(255, 'o'), "x"));
    registry_.setValue(kPolicyKey,
                       RegistryValue::text("vorna.usb_unauth_table", std::string(254, 'd')));
    registry_.setValue(kPolicyKey,
                       RegistryValue::text("vorna.usb_auth_table", std::string(255, 'e')));
    start();
    EXPECT_EQ(text("vorna.usb_unauth_table"), std::string(254, 'd'));
    EXPECT_NE(text("vorna.usb_auth_table"), std::string(255, 'e').substr(0, 254));
    std::vector<std::string> skipped;
    for (const auto& line : lines())
        if (line.message.find("is too long") != std::string::npos) skipped.push_back(line.message);
    ASSERT_EQ(skipped.size(), 2u);
    auto skippedOne = [&](const std::string& what) {
        return std::count_if(skipped.begin(), skipped.end(), [&](const std::string& line) {
                   return line.find(what) != std::string::npos;
               }) == 1;
    };
    EXPECT_TRUE(skippedOne("(name 255 characters, data 2 bytes)"));
    EXPECT_TRUE(skippedOne("(name 20 characters, data 256 bytes)"));
}

// A DWORD's four bytes are little-endian, the highest one included.
TEST_F(EnvTest, RegistryDwordKeepsAllFourBytes) {
    registry_.setValue(kPolicyKey, RegistryValue::dword("vorna.max_link_rate", 0x12345678u));
    start();
    EXPECT_EQ(u32("vorna.max_link_rate"), 0x12345678u);
}

// A number is read from a value's bytes whatever its type, but never from a text ("1300" would
// read as 0x30303331) nor from a QWORD past 32 bits; a text is read from any value but a
// number. A value skipped so is logged with the setting and its type, and the setting keeps
// its default.
TEST_F(EnvTest, RegistryValueOfAnotherTypeIsSkippedAndTheSettingKeepsItsDefault) {
    enum Kind { Number, Flag, Text };
    struct Case {
        const char* name;
        Kind kind;
        const char* stored;    // as the key's ".values" file writes it
        const char* expected;  // the setting's value after the start
        const char* skipped;   // the type named when the value is skipped
    } cases[] = {
        // 32-bit integers (default 4172, 50002, ...).
        {"vorna.tcpport", Number, "dword:1300", "1300", nullptr},
        {"vorna.udpport", Number, "qword:1300", "1300", nullptr},
        {"vorna.client_udpport", Number, "qword:0x100000514", "50002", "REG_QWORD"},
        {"vorna.audio_bandwidth_limit", Number, "sz:1300", "500", "REG_SZ"},
        {"vorna.max_pixel_decode_rate", Number, "expand_sz:1300", "50000", "REG_EXPAND_SZ"},
        {"vorna.vchan_datagram_log_num_bytes", Number, "multi_sz:1300", "32", "REG_MULTI_SZ"},
        {"vorna.vchan_callback_log_timeout", Number, "binary:14050000", "1300", nullptr},
        // Switches of 0 or 1, default 0.
        {"vorna.enable_fips_mode", Flag, "dword:1", "1", nullptr},
        {"vorna.enable_sw_h264", Flag, "qword:1", "1", nullptr},
        {"vorna.force_lossy_encoding", Flag, "qword:0x100000001", "0", "REG_QWORD"},
        {"vorna.force_solid_text_blocks", Flag, "sz:1", "0", "REG_SZ"},
        {"vorna.decimate_all", Flag, "expand_sz:1", "0", "REG_EXPAND_SZ"},
        {"vorna.show_image_cache_hits", Flag, "multi_sz:1", "0", "REG_MULTI_SZ"},
        {"vorna.invert_lossy_image", Flag, "binary:01", "1", nullptr},
        // Texts.
        {"vorna.cert_store_name", Text, "sz:Shared", "Shared", nullptr},
        {"vorna.ca_cert_store_name", Text, "expand_sz:Shared", "Shared", nullptr},
        {"vorna.default_target_sni", Text, "multi_sz:Shared", "Shared", nullptr},
        {"vorna.default_vcs_sni", Text, "dword:1300", "vorna-default-vcs-sni", "REG_DWORD"},
        {"vorna.usb_auth_table", Text, "qword:1300", "NOT_CONFIGURED", "REG_QWORD"},
        {"vorna.usb_unauth_table", Text, "binary:414243", "ABC", nullptr},
    };
    std::string values;
    for (const auto& c : cases) values += std::string(c.name) + " = " + c.stored + "\n";
    PolicyKeyOnDisk disk(dir_, values);
    ASSERT_EQ(disk.registry()
                  .openKey(vorna::platform::RegistryHive::LocalMachine, kPolicyKey)
                  ->values()
                  .size(),
              std::size(cases));  // every line of the file is a value
    start();
    for (const auto& c : cases) {
        const std::string read = c.kind == Number ? std::to_string(u32(c.name))
                                 : c.kind == Flag ? std::to_string(u8(c.name))
                                                  : text(c.name);
        EXPECT_EQ(read, c.expected) << c.name << " = " << c.stored;
    }
    const auto logLines = lines();
    for (const auto& c : cases) {
        const std::string prefix = "cQUIL_MGMT_CFG_REGISTRY::load_config_from registry: Value " +
                                   std::string(c.name) + " of key ";
        const auto found = std::find_if(logLines.begin(), logLines.end(), [&](const LogLine& l) {
            return l.message.rfind(prefix, 0) == 0;
        });
        if (c.skipped == nullptr) {
            EXPECT_EQ(found, logLines.end()) << found->message;
        } else if (found == logLines.end()) {
            ADD_FAILURE() << c.name << " = " << c.stored << " is not reported as skipped";
        } else {
            EXPECT_NE(found->message.find(std::string(" is ") + c.skipped + " ("),
                      std::string::npos)
                << found->message;
            EXPECT_NE(found->message.find("skipped."), std::string::npos) << found->message;
        }
    }
}
TEST_F(EnvTest, LogLevelKeysSetTheirCategory) {
    registry_.setValue(kDefaultsKey,
                       RegistryValue::dword("vorna.quil_event_cat_mgmt_img.log_level", 9));
    registry_.setValue(kDefaultsKey,
                       RegistryValue::dword("vorna.quil_event_cat_mgmt_kmp.log_level", 4));
    // Either side of the largest level, 5.
    registry_.setValue(kDefaultsKey,
                       RegistryValue::dword("vorna.quil_event_cat_mgmt_ddc.log_level", 5));
    registry_.setValue(kDefaultsKey,
                       RegistryValue::dword("vorna.quil_event_cat_mgmt_hda.log_level", 6));
    start();
    EXPECT_EQ(quil_event_get_category_log_level(QUIL_EVENT_CAT_MGMT_IMG), 3);
    EXPECT_EQ(quil_event_get_category_log_level(QUIL_EVENT_CAT_MGMT_KMP), 4);
    EXPECT_EQ(quil_event_get_category_log_level(QUIL_EVENT_CAT_MGMT_DDC), 5);
    EXPECT_EQ(quil_event_get_category_log_level(QUIL_EVENT_CAT_MGMT_HDA), 3);
    EXPECT_TRUE(logged("cQUIL_MGMT_CFG::Setting log level for QUIL_EVENT_CAT_MGMT_IMG to 3."));
}

// A log level is a DWORD's number; a text names level 0 whatever it says. A value of another
// type names no level: its category keeps the level it had, and nothing is said of it.
TEST_F(EnvTest, LogLevelKeysOfAnotherTypeLeaveTheirCategoryAsItWas) {
    struct Case {
        const char* key;
        int32_t category;
        const char* constant;
        RegistryValue (*value)(const char* key);
        int32_t expected;  // -1: the level before the start
    };
    const Case cases[] = {
        {"vorna.quil_event_cat_mgmt_usb.log_level", QUIL_EVENT_CAT_MGMT_USB,
         "QUIL_EVENT_CAT_MGMT_USB", [](const char* key) { return RegistryValue::text(key, "2"); },
         0},
        {"vorna.quil_event_cat_mgmt_vchan.log_level", QUIL_EVENT_CAT_MGMT_VCHAN,
         "QUIL_EVENT_CAT_MGMT_VCHAN", [](const char* key) { return RegistryValue::qword(key, 1); },
         -1},
        {"vorna.quil_event_cat_mgmt_schan.log_level", QUIL_EVENT_CAT_MGMT_SCHAN,
         "QUIL_EVENT_CAT_MGMT_SCHAN",
         [](const char* key) {
             return RegistryValue::binary(key, {1, 0, 0, 0});
         },
         -1},
        {"vorna.quil_event_cat_mgmt_ssig.log_level", QUIL_EVENT_CAT_MGMT_SSIG,
         "QUIL_EVENT_CAT_MGMT_SSIG",
         [](const char* key) { return RegistryValue::multiText(key, {"1"}); }, -1},
    };
    std::vector<int32_t> before;
    for (const Case& c : cases) {
        ASSERT_EQ(quil_event_set_category_log_level(static_cast<uint32_t>(c.category), 4), QUIL_OK);
        before.push_back(quil_event_get_category_log_level(c.category));
        registry_.setValue(kDefaultsKey, c.value(c.key));
    }
    start();
    const auto all = lines();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const int32_t expected = c.expected < 0 ? before[i] : c.expected;
        EXPECT_EQ(quil_event_get_category_log_level(c.category), expected) << c.key;
        const std::string prefix =
            std::string("cQUIL_MGMT_CFG::Setting log level for ") + c.constant;
        const bool said = std::any_of(all.begin(), all.end(), [&](const LogLine& l) {
            return l.message.rfind(prefix, 0) == 0;
        });
        EXPECT_EQ(said, c.expected >= 0) << c.key;
    }
}

TEST_F(EnvTest, StartDelayIsCappedAtThirtySeconds) {
    writeSettings("vorna.start_delay_time = 90\n");
    auto starter = std::async(std::launch::async, [] { return quil_mgmt_env_init(0); });
    ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_waiters(1, 5000));
    quil_rtos_test_clock_advance(29999);
    EXPECT_EQ(starter.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout)
        << "started before the 30 seconds";
    // Still delayed: the sleep, woken by the advance, waits again for the rest of its time (a
    // count taken at once can catch it between the two waits).
    EXPECT_TRUE(quil_rtos_test_clock_wait_for_timed_waiters(1, 5000));
    quil_rtos_test_clock_advance(1);
    EXPECT_EQ(starter.get(), 0);
    EXPECT_TRUE(logged("cQUIL_MGMT_CFG:: Delaying start for 30 seconds."));
}

// A file that names the delay on several lines delays its load once, as every other name
// is taken from its first line: a delay per line held the start for half a minute a line.
TEST_F(EnvTest, StartDelayNamedOnManyLinesDelaysTheStartOnce) {
    std::string text;
    for (int i = 0; i < 3; ++i) text += "vorna.start_delay_time = 30\n";
    writeSettings(text);
    auto starter = std::async(std::launch::async, [] { return quil_mgmt_env_init(0); });
    ASSERT_TRUE(quil_rtos_test_clock_wait_for_timed_waiters(1, 5000));
    quil_rtos_test_clock_advance(30000);
    const bool startedAfterOneDelay =
        starter.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // A start held by further delays is let through, so that the test ends either way.
    while (starter.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        if (quil_rtos_test_clock_wait_for_timed_waiters(1, 1000)) {
            quil_rtos_test_clock_advance(30000);
        }
    }
    EXPECT_TRUE(startedAfterOneDelay);
    EXPECT_EQ(starter.get(), 0);
    const std::vector<LogLine> logged = lines();
    EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                            [](const LogLine& line) {
                                return line.message ==
                                       "cQUIL_MGMT_CFG:: Delaying start for 30 seconds.";
                            }),
              1);
}

TEST_F(EnvTest, ValuesTheTableRejectsAreSkippedAndTheRestApplies) {
    writeSettings("vorna.tcp_port = 1\nvorna.mtu_size = abc\nvorna.maximum_frame_rate = 12abc\n");
    start();
    EXPECT_EQ(u32("vorna.tcp_port"), 4172u);
    EXPECT_EQ(u32("vorna.mtu_size"), 500u);  // 0 after the failed read, clamped to the minimum
    EXPECT_EQ(u8("vorna.maximum_frame_rate"), 12);
    EXPECT_TRUE(
        logged("cQUIL_MGMT_CFG_FILE::process_config: Expected int value for vorna.mtu_size "
               "parameter, recvd: 'abc'."));
}

// What the file's reading passes over is logged: a line that names nothing (no "=", or
// nothing before it) by its number, and a text value too long for its variable by the
// variable's name and the value's length, never the value (it may be a secret). Comments and
// blank lines pass without a word.
TEST_F(EnvTest, SettingsFileLinesPassedOverAreLogged) {
    writeSettings("# a comment\n\nvorna.mtu_size 1400\n = 5\nvorna.usb_unauth_table = " +
                  std::string(300, 'd') + "\nvorna.maximum_frame_rate = 12\n");
    start();
    EXPECT_EQ(u8("vorna.maximum_frame_rate"), 12);
    std::vector<std::string> passed;
    for (const auto& line : lines()) {
        if (line.message.find("skipping line") != std::string::npos ||
            line.message.find("longer than") != std::string::npos) {
            EXPECT_EQ(line.level, QUIL_EVENT_LEVEL_ERROR) << line.message;
            EXPECT_EQ(line.code, QUIL_ERR_INVALID_ARG) << line.message;
            passed.push_back(line.message);
        }
    }
    EXPECT_EQ(passed, (std::vector<std::string>{
                          "cQUIL_MGMT_CFG_FILE::parse: skipping line 3, which is not of the form "
                          "name = value",
                          "cQUIL_MGMT_CFG_FILE::parse: skipping line 4, which is not of the form "
                          "name = value",
                          "cQUIL_MGMT_CFG_FILE::process_config: Value of vorna.usb_unauth_table "
                          "parameter is 300 characters, longer than 254: the empty text is used",
                      }));
}

// A secret given through any store is masked on every line that names it, whichever path
// logs it: a variable the stores may not set, an integer read, a default restore.
TEST_F(EnvTest, SecretsFromTheStoresNeverReachTheLog) {
    writeSettings(
        "vorna.auto_logon_password = hunter2\n"
        "vorna.auto_logon_username = alice\n");
    registry_.setValue(kPolicyKey, RegistryValue::text("vorna.auto_logon_password", "hunter2"));
    start();
    ASSERT_EQ(quil_mgmt_env_set_string_by_name("vorna.auto_logon_password", 0, "hunter2"), 0);
    ASSERT_EQ(quil_mgmt_env_set_default_by_name("vorna.auto_logon_password", 0), 0);
    bool maskedUnknown = false;
    bool plainUsername = false;
    for (const auto& line : lines()) {
        EXPECT_EQ(line.message.find("hunter2"), std::string::npos) << line.message;
        maskedUnknown |= line.message ==
                         "cQUIL_MGMT_CFG_FILE::process_config: Unknown type for "
                         "vorna.auto_logon_password parameter, "
                         "recvd: '********'.";
        plainUsername |= line.message.find("vorna.auto_logon_username parameter, recvd: 'alice'") !=
                         std::string::npos;
    }
    EXPECT_TRUE(maskedUnknown);
    EXPECT_TRUE(plainUsername);  // only secrets are masked
}

TEST(EnvLoggableValue, MasksOnlyTheNonEmptyValuesOfSecrets) {
    const int32_t password = quil_mgmt_env_lookup_index_by_name("vorna.auto_logon_password");
    const int32_t username = quil_mgmt_env_lookup_index_by_name("vorna.auto_logon_username");
    struct Case {
        int32_t index;
        const char* value;
        std::string shown;
    } cases[] = {
        {password, "hunter2", "********"}, {password, "", ""},           {password, nullptr, ""},
        {username, "alice", "alice"},      {-1, "anything", "anything"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mgmt_env_loggable_value(c.index, c.value), c.shown) << c.index;
    }
}

}  // namespace
