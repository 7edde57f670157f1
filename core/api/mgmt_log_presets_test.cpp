#include "core/api/mgmt_log_presets.h"

#include <gtest/gtest.h>

#include <set>

#include "core/runtime/event_log.h"
#include "core/runtime/mgmt_env.h"
#include "core/runtime/mgmt_env_test_support.h"

namespace {

class LogPresetsTest : public mgmt_env_testing::EnvTest {
protected:
    void SetUp() override {
        EnvTest::SetUp();
        start();
    }

    static void setPreset(int32_t value) {
        ASSERT_EQ(quil_mgmt_env_set_enum_by_name("vorna.event_enhanced_log_cat", 1, value), 0);
    }

    // The categories at the preset level; every other one must be at 0.
    static std::set<int32_t> raisedCategories() {
        std::set<int32_t> raised;
        for (int32_t category = 0; category < QUIL_EVENT_CAT_MAX; ++category) {
            const int32_t level =
                quil_event_get_category_log_level(static_cast<uint32_t>(category));
            if (level == QUIL_EVENT_LEVEL_DEBUG) {
                raised.insert(category);
            } else {
                EXPECT_EQ(level, 0) << quil_event_category_name(category);
            }
        }
        return raised;
    }
};

TEST_F(LogPresetsTest, EachPresetRaisesItsCategories) {
    const std::pair<int32_t, std::set<int32_t>> cases[] = {
        {0, {}},
        {1, {QUIL_EVENT_CAT_HDAOIP, QUIL_EVENT_CAT_MGMT_HDA}},
        {2,
         {QUIL_EVENT_CAT_MGMT_PEM, QUIL_EVENT_CAT_WEBSOCKET, QUIL_EVENT_CAT_MGMT_EMT,
          QUIL_EVENT_CAT_MGMT_SQLITE, QUIL_EVENT_CAT_MGMT_DISC_DNS, QUIL_EVENT_CAT_MGMT_NET,
          QUIL_EVENT_CAT_MGMT_ENV, QUIL_EVENT_CAT_MGMT_CERT}},
        {3,
         {QUIL_EVENT_CAT_MGMT_DDC, QUIL_EVENT_CAT_DDC, QUIL_EVENT_CAT_MGMT_IMG,
          QUIL_EVENT_CAT_MGMT_DESKTOP, QUIL_EVENT_CAT_MGMT_VH}},
        {4,
         {QUIL_EVENT_CAT_MGMT_NET, QUIL_EVENT_CAT_MGMT_VORNA_DATA, QUIL_EVENT_CAT_ETHER_PHY,
          QUIL_EVENT_CAT_DSI, QUIL_EVENT_CAT_VGMAC}},
        {5,
         {QUIL_EVENT_CAT_TLV, QUIL_EVENT_CAT_VSDP, QUIL_EVENT_CAT_MGMT_SESS,
          QUIL_EVENT_CAT_MGMT_VDM, QUIL_EVENT_CAT_PRI, QUIL_EVENT_CAT_BROKER}},
        {6, {QUIL_EVENT_CAT_ICCRM}},
        {7, {QUIL_EVENT_CAT_HEARTBEAT, QUIL_EVENT_CAT_MGMT_FW_PROV, QUIL_EVENT_CAT_PROMMER}},
        {8,
         {QUIL_EVENT_CAT_MGMT_USB, QUIL_EVENT_CAT_MGMT_USB_INV, QUIL_EVENT_CAT_USB,
          QUIL_EVENT_CAT_URBOIP, QUIL_EVENT_CAT_MGMT_KMP}},
        {9, {QUIL_EVENT_CAT_VCHAN_PLUGIN, QUIL_EVENT_CAT_MGMT_VCHAN}},
        {10, {QUIL_EVENT_CAT_CLIENT}},
        {11, {}},
    };
    for (const auto& [preset, categories] : cases) {
        ASSERT_EQ(QUIL_OK, quil_event_set_category_log_level(
                               0, QUIL_EVENT_LEVEL_PROMISCUOUS));  // set by other means before
        setPreset(preset);
        mgmt_sys_common_set_event_log_filters();
        EXPECT_EQ(raisedCategories(), categories) << "preset " << preset;
    }
}

TEST_F(LogPresetsTest, ChangesOfTheVariableReapplyThePresets) {
    const uint32_t row =
        static_cast<uint32_t>(quil_mgmt_env_lookup_index_by_name("vorna.event_enhanced_log_cat"));
    const uint32_t otherRow =
        static_cast<uint32_t>(quil_mgmt_env_lookup_index_by_name("vorna.tcp_port"));
    setPreset(10);
    mgmt_sys_quil_mgmt_env_cback(nullptr, MGMT_ENV_EVENT_VAR_CHANGED, &otherRow);
    EXPECT_EQ(quil_event_get_category_log_level(QUIL_EVENT_CAT_CLIENT),
              QUIL_EVENT_LEVEL_PROMISCUOUS);
    mgmt_sys_quil_mgmt_env_cback(nullptr, MGMT_ENV_EVENT_VAR_CHANGED, &row);
    EXPECT_EQ(raisedCategories(), std::set<int32_t>{QUIL_EVENT_CAT_CLIENT});

    setPreset(6);
    mgmt_sys_quil_mgmt_env_cback(nullptr, MGMT_ENV_EVENT_RESET, &row);  // other events do nothing
    EXPECT_EQ(raisedCategories(), std::set<int32_t>{QUIL_EVENT_CAT_CLIENT});
    mgmt_sys_quil_mgmt_env_cback(nullptr, MGMT_ENV_EVENT_RESET_STORAGE, &otherRow);
    EXPECT_EQ(raisedCategories(), std::set<int32_t>{QUIL_EVENT_CAT_ICCRM});
}

TEST(LogPresetsDeathTest, NullArgumentStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(mgmt_sys_quil_mgmt_env_cback(nullptr, MGMT_ENV_EVENT_RESET_STORAGE, nullptr), "");
}

}  // namespace
