// Configuration booleans, session information and statistics, and the requests forwarded to
// the management system.
#include "core/api/info_exports.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "core/api/builtin_tables.h"
#include "core/api/front_managers_fake.h"
#include "core/api/mgmt_stat.h"
#include "core/runtime/event_log.h"
#include "core/runtime/mgmt_env_test_support.h"
#include "core/runtime/quil_result.h"
#include "testing/support/event_log_capture.h"

namespace vorna::api {
namespace {

class InfoExportsTest : public ::testing::Test {
protected:
    void SetUp() override { quil_mgmt_stat_reset_for_test(); }
    void TearDown() override {
        resetDesktopSettingsForTesting();
        quil_mgmt_stat_reset_for_test();
    }

    FakeFrontManagers managers_;
    FakeGlobalClient client_;
};

TEST_F(InfoExportsTest, EachConfigurationKindReadsAndWritesItsOwnPlace) {
    uint8_t value = 7;
    // Desktop settings start false.
    EXPECT_EQ(vorna_client_config_get_bool(0, &value), 0);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(vorna_client_config_set_bool(0, 1), 0);
    EXPECT_EQ(vorna_client_config_get_bool(0, &value), 0);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(vorna_client_config_set_bool(2, 0x100), 0) << "the low byte: 0";
    EXPECT_FALSE(quil_mgmt_desktop_config_get_bool(kDisplayScaling, true));

    EXPECT_EQ(vorna_client_config_set_bool(3, 1), 0);
    EXPECT_EQ(vorna_client_config_get_bool(3, &value), 0);
    EXPECT_EQ(value, 1);
    EXPECT_TRUE(managers_.kmp.relativeEnabled);

    EXPECT_EQ(vorna_client_config_set_bool(5, 1), 0);
    EXPECT_EQ(client_.journal.directBypass, 1);
    EXPECT_EQ(vorna_client_config_get_bool(5, &value), 0);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(vorna_client_config_set_bool(6, 1), 0);
    EXPECT_EQ(client_.journal.asyncDiscovery, 1);
}

// Every readable kind that set writes reads back what was written, both ways.
TEST_F(InfoExportsTest, ReadableKindsReadBackEachValueWritten) {
    for (const uint32_t kind : {0u, 2u, 3u, 5u, 6u}) {
        for (const uint8_t written : {1, 0}) {
            SCOPED_TRACE("kind " + std::to_string(kind) + " set to " + std::to_string(written));
            uint8_t value = 7;
            EXPECT_EQ(vorna_client_config_set_bool(kind, written), 0);
            EXPECT_EQ(vorna_client_config_get_bool(kind, &value), 0);
            EXPECT_EQ(value, written);
        }
    }
}

TEST_F(InfoExportsTest, HardwareDecodingReadsTheSettingTheImagingSideKeeps) {
    managers_.imaging.hwSetting = true;
    EXPECT_EQ(vorna_client_config_set_bool(1, 0), 0);
    EXPECT_EQ(managers_.imaging.hwSwitch, std::vector<bool>{false});
    uint8_t value = 0;
    EXPECT_EQ(vorna_client_config_get_bool(1, &value), 0);
    EXPECT_EQ(value, 1) << "switching does not change what get reads";
}

TEST_F(InfoExportsTest, FloorControlCanBeSetButNotReadAndUnknownKindsAreRefused) {
    uint8_t value = 9;
    EXPECT_EQ(vorna_client_config_get_bool(4, &value), 3);
    EXPECT_EQ(value, 9);
    EXPECT_EQ(vorna_client_config_set_bool(4, 1), 0);
    EXPECT_EQ(managers_.kmp.floorControl, std::vector<bool>{true});
    EXPECT_EQ(vorna_client_config_get_bool(7, &value), 3);
    EXPECT_EQ(vorna_client_config_set_bool(7, 1), 3);
    EXPECT_EQ(vorna_client_config_get_bool(0, nullptr), 3);
}

TEST_F(InfoExportsTest, SessionInformationIsCopiedOnlyWhenItFits) {
    char buffer[8];
    std::memset(buffer, '#', sizeof buffer);
    uint32_t length = 3;
    EXPECT_EQ(vorna_client_session_info_get(0, buffer, &length), 0);
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(buffer[0], '#');
    length = sizeof buffer;
    EXPECT_EQ(vorna_client_session_info_get(0, buffer, &length), 0);
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(std::string(buffer, 8), std::string("relay\0\0\0", 8));
    length = 8;
    EXPECT_EQ(vorna_client_session_info_get(9, buffer, &length), 0);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(vorna_client_session_info_get(0, buffer, nullptr), 3);
    // Without a buffer the call only tells the length a buffer needs.
    length = 64;
    EXPECT_EQ(vorna_client_session_info_get(0, nullptr, &length), 0);
    EXPECT_EQ(length, 5u);
}

TEST_F(InfoExportsTest, StatisticsAreReadByKind) {
    uint32_t value = 5;
    EXPECT_EQ(vorna_client_session_stats_get(9, &value), 0);
    EXPECT_EQ(value, 0u);
    uint64_t bytes = 0;
    EXPECT_EQ(vorna_client_session_stats_ex_get(0, nullptr), 3);
    EXPECT_EQ(vorna_client_session_stats_ex_get(1, &bytes), QUIL_ERR_FAILURE);
    {
        vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_MGMT_STAT);
        EXPECT_EQ(vorna_client_session_stats_ex_get(0, &bytes), QUIL_ERR_FAILURE);
        log.close();
        EXPECT_TRUE(log.contains("quil_mgmt_stat_ex_get_uint64: MGMT_STAT not yet initialized"));
    }
    ASSERT_EQ(quil_mgmt_stat_init(), 0);
    EXPECT_TRUE(mgmt_stat_bytes_received_cback(4096, 0));
    EXPECT_EQ(vorna_client_session_stats_ex_get(0, &bytes), 0);
    EXPECT_EQ(bytes, 4096u);
    EXPECT_TRUE(mgmt_stat_counter_cback(33, QUIL_MGMT_STAT_RTT_MS));
    EXPECT_EQ(vorna_client_session_stats_get(QUIL_MGMT_STAT_RTT_MS, &value), 1);
    EXPECT_EQ(value, 33u);
    quil_mgmt_stat_exit();
}

TEST_F(InfoExportsTest, PerformanceStatusWithoutStatisticsReportsNoSession) {
    vorna_client_performance_status status{77, 9, 9, 9};
    EXPECT_EQ(vorna_client_performance_status_get(&status), 0);
    EXPECT_EQ(status.size, 77u) << "left alone when the statistics could not be read";
    EXPECT_EQ(status.overall, 3u);
    EXPECT_EQ(status.latency, 0u);
    EXPECT_EQ(status.loss, 0u);
    EXPECT_EQ(vorna_client_performance_status_get(nullptr), QUIL_ERR_NULL_PTR);
}

TEST_F(InfoExportsTest, EncoderTypesMapToTheApplicationsThree) {
    for (auto [type, answer] : {std::pair{0u, 0}, {1u, 2}, {2u, 2}, {3u, 1}, {4u, 0}}) {
        managers_.imaging.encoder = type;
        EXPECT_EQ(vorna_client_encoder_type_get(), answer) << type;
    }
}

TEST_F(InfoExportsTest, SessionRequestsReachTheManagementSystem) {
    vorna_client_pause();
    vorna_client_resume();
    vorna_client_reconnection_cancel();
    EXPECT_EQ(vorna_client_collaboration_show_ui(1), 3);
    EXPECT_EQ(vorna_client_collaboration_show_ui(0), 0);
    EXPECT_EQ(client_.journal.calls,
              (std::vector<std::string>{"standby 3", "standby 0", "cancel 1", "showUi"}));
}

TEST_F(InfoExportsTest, LocalAddressAndPluginFolder) {
    char address[256];
    std::memset(address, 'x', sizeof address);
    EXPECT_EQ(vorna_client_local_ip_address_get(address), 0);
    EXPECT_STREQ(address, "192.0.2.7");
    EXPECT_EQ(address[255], 0);
    EXPECT_EQ(vorna_client_local_ip_address_get(nullptr), QUIL_ERR_NULL_PTR);
    EXPECT_EQ(vorna_client_vchan_plugin_path_set("/opt/plugins/"), 0);
    EXPECT_STREQ(vorna_client_vchan_plugin_path_get(), "/opt/plugins/");
    EXPECT_EQ(vorna_client_vchan_plugin_path_set(nullptr), 0);
    EXPECT_STREQ(vorna_client_vchan_plugin_path_get(), "");
    EXPECT_EQ(vorna_client_vchan_plugin_path_set("/again/"), 0);
    takeGlobalClient().reset();
    EXPECT_STREQ(vorna_client_vchan_plugin_path_get(), "") << "no client object: an empty text";
}

TEST_F(InfoExportsTest, ThePluginFolderTextStaysWhileAnotherThreadAsks) {
    EXPECT_EQ(vorna_client_vchan_plugin_path_set("/opt/plugins/aaaa/"), 0);
    const char* mine = vorna_client_vchan_plugin_path_get();
    std::thread other([] {
        EXPECT_EQ(vorna_client_vchan_plugin_path_set("/opt/plugins/bbbb/"), 0);
        EXPECT_STREQ(vorna_client_vchan_plugin_path_get(), "/opt/plugins/bbbb/");
    });
    other.join();
    EXPECT_STREQ(mine, "/opt/plugins/aaaa/");
}

TEST_F(InfoExportsTest, ThisLibraryHasNoWebRtcConnections) {
    EXPECT_FALSE(vorna::rtc::isWebRTCProtocolSupported());
    EXPECT_EQ(vorna::rtc::createConnection("{}", nullptr), nullptr);
}

// A buffer of just the text's length takes the text, without a terminator.
TEST_F(InfoExportsTest, SessionInformationThatFitsExactlyIsCopied) {
    char buffer[8];
    std::memset(buffer, '#', sizeof buffer);
    uint32_t length = 5;
    EXPECT_EQ(vorna_client_session_info_get(0, buffer, &length), 0);
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(std::string(buffer, 8), "relay###");
}

// Without a management system there is nothing to ask: the call says so and leaves the
// length alone.
TEST_F(InfoExportsTest, SessionInformationWithoutAClientIsRefused) {
    takeGlobalClient().reset();
    char buffer[8] = {};
    uint32_t length = sizeof buffer;
    EXPECT_EQ(vorna_client_session_info_get(0, buffer, &length), QUIL_ERR_NOT_INIT);
    EXPECT_EQ(length, 8u);
}

// Without an imaging manager the hardware decoding kind still reads the setting.
// The two switches the management system keeps cannot be read before the client starts: the
// answer is a bad request, and the caller's value stays as it was.
TEST(InfoExportsWithoutAClient, TheManagementSystemsSwitchesCannotBeRead) {
    for (const uint32_t kind :
         {VORNA_CLIENT_CONFIG_DIRECT_BYPASS, VORNA_CLIENT_CONFIG_ASYNC_TARGET_DISCOVERY}) {
        uint8_t value = 9;
        EXPECT_EQ(vorna_client_config_get_bool(kind, &value), 3) << kind;
        EXPECT_EQ(value, 9) << kind;
    }
}

using InfoExportsStandInTest = mgmt_env_testing::EnvTest;

TEST_F(InfoExportsStandInTest, HardwareDecodingReadsTheSettingWithoutAnImagingManager) {
    struct Case {
        const char* settings;
        uint8_t expected;
    };
    for (const Case& c : {Case{"", 1}, Case{"vorna.enable_hw_h264 = 0\n", 0}}) {
        SCOPED_TRACE(c.settings);
        writeSettings(c.settings);
        start();
        uint8_t value = 9;
        EXPECT_EQ(vorna_client_config_get_bool(1, &value), 0);
        EXPECT_EQ(value, c.expected);
        EXPECT_EQ(vorna_client_config_set_bool(1, 1 - c.expected), 0);
        EXPECT_EQ(vorna_client_config_get_bool(1, &value), 0);
        EXPECT_EQ(value, c.expected) << "switching does not change what get reads";
        quil_mgmt_env_exit();
        ASSERT_EQ(quil_rtos_exit(), QUIL_OK);
        ASSERT_EQ(quil_rtos_init(), 0);
    }
}

}  // namespace
}  // namespace vorna::api
