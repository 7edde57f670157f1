// The desktop settings table as loaded and as the configuration exports change it.
#include "core/api/builtin_tables.h"

#include <gtest/gtest.h>

#include "core/runtime/event_log.h"
#include "testing/support/event_log_capture.h"

namespace vorna::api {
namespace {

class DesktopSettingsTest : public ::testing::Test {
protected:
    void TearDown() override { resetDesktopSettingsForTesting(); }
};

TEST_F(DesktopSettingsTest, TheTwoSettingsStartFalseAndUnknownNamesGiveTheDefault) {
    for (const char* name : {kAutoCorrectPrimaryMonitorOrigin, kDisplayScaling}) {
        EXPECT_EQ(quil_mgmt_desktop_config_get(name, true), DesktopSettingValue(false)) << name;
    }
    EXPECT_EQ(quil_mgmt_desktop_config_get("desktop.Unknown", true), DesktopSettingValue(true));
    EXPECT_TRUE(quil_mgmt_desktop_config_get_bool("desktop.Unknown", true));
}

TEST_F(DesktopSettingsTest, AWriteIsLoggedAndReadBack) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_MGMT_DESKTOP);
    quil_mgmt_desktop_config_set_bool(kAutoCorrectPrimaryMonitorOrigin, true);
    quil_mgmt_desktop_config_set("desktop.Added", DesktopSettingValue());
    log.close();
    EXPECT_TRUE(quil_mgmt_desktop_config_get_bool(kAutoCorrectPrimaryMonitorOrigin, false));
    const auto line = log.find("Changed desktop.AutoCorrectPrimaryMonitorOrigin to 1");
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->level, QUIL_EVENT_LEVEL_INFO);
    EXPECT_TRUE(log.contains("Changed desktop.Added to "));
}

TEST_F(DesktopSettingsTest, AnEmptyValueIsStoredAndReadInsteadOfTheDefault) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_MGMT_DESKTOP);
    quil_mgmt_desktop_config_set(kDisplayScaling, DesktopSettingValue());
    EXPECT_EQ(log.closeAndFind("Changed "),
              std::vector<std::string>{"Changed desktop.DisplayScaling to "});
    EXPECT_EQ(quil_mgmt_desktop_config_get(kDisplayScaling, true), DesktopSettingValue());
    EXPECT_FALSE(quil_mgmt_desktop_config_get_bool(kDisplayScaling, true));
}

}  // namespace
}  // namespace vorna::api
