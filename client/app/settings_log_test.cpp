#include "client/app/settings_log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "core/api/vorna_client_log.h"
#include "testing/support/file_text.h"
#include "testing/support/temp_folder.h"

namespace vorna::app {
namespace {

// Each level of the settings store's messages keeps its rank in the event log, in the
// client's category and with its result code.
TEST(SettingsLog, EachLevelKeepsItsRankInTheEventLog) {
    const vorna::testing::TempFolder folder("vorna_settings_log");
    ASSERT_EQ(vorna_client_log_init("settings_log", folder.str().c_str(), 3), 0);
    const std::string path = vorna_client_log_file_path_get();
    const struct {
        SettingsLogLevel level;
        int code;
        const char* text;
        const char* line;  // as the log file holds it
    } cases[] = {
        {SettingsLogLevel::Critical, -9, "critical settings",
         "LVL:0 RC: *-9 +CLIENT :critical settings"},
        {SettingsLogLevel::Error, -500, "settings error",
         "LVL:1 RC: *-500 +CLIENT :settings error"},
        {SettingsLogLevel::Info, 0, "settings info", "LVL:2 RC: *0 +CLIENT :settings info"},
        {SettingsLogLevel::Debug, 7, "settings debug", "LVL:3 RC: *7 +CLIENT :settings debug"},
    };
    for (const auto& c : cases) logSettingsToCore(c.level, c.code, c.text);
    vorna_client_log_exit();
    const std::string text = vorna::testing::fileText(path);
    for (const auto& c : cases) {
        EXPECT_TRUE(std::regex_search(text, std::regex(c.line))) << c.line << " in\n" << text;
    }
}

}  // namespace
}  // namespace vorna::app
