// Loads the built shared library the way an application does and checks what it exports.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/support/built_file.h"
#include "testing/support/child_process.h"
#include "testing/support/loaded_library.h"
#include "testing/support/temp_folder.h"

namespace {

const std::string kLibrary = vorna::testing::builtFile(VORNA_CORE_LIBRARY);

const std::set<std::string> kLogExports = {
    "vorna_client_log_init",
    "vorna_client_log_exit",
    "vorna_client_log_level_get",
    "vorna_client_log_level_set",
    "vorna_client_log_set_session_log_id",
    "vorna_client_reset_session_log_id",
    "vorna_client_log",
    "vorna_client_log_error_exit",
    "vorna_core_api_version_get",
    "vorna_client_is_feature_enabled",
    "mQUIL_EVENT_LOG_MESSAGE",
    "quil_assert",
    "_Z30vorna_client_log_file_path_getv",
};

// The display, input, device and information exports.
const std::set<std::string> kSessionExports = {
    "vorna_client_display_buffer_set",
    "vorna_client_display_buffer_set_2",
    "vorna_client_display_buffer_set_3",
    "vorna_client_display_buffer_clear",
    "vorna_client_display_buffer_clear_2",
    "vorna_client_set_display_capabilities",
    "vorna_client_cursor_overlay_enable",
    "vorna_client_cursor_overlay_is_supported",
    "vorna_client_display_direct_render_activate",
    "vorna_client_display_direct_render_is_supported",
    "vorna_client_display_topology_request",
    "vorna_client_display_topology_callback_register",
    "vorna_client_display_screen_info_callback_register",
    "vorna_client_display_set_edid",
    "vorna_client_display_set_hotplug",
    "vorna_client_display_stats_ex_get",
    "vorna_client_mouse_send",
    "vorna_client_mouse_send_absolute",
    "vorna_client_mouse_send_relative",
    "vorna_client_touch_send",
    "vorna_client_touch_input_state_get",
    "vorna_client_usb_enable",
    "vorna_client_usb_is_available",
    "vorna_client_usb_protocol_is_activated",
    "vorna_client_usb_device_claim",
    "vorna_client_usb_device_release",
    "vorna_client_usb_configuration",
    "vorna_client_usb_set_blacklist",
    "vorna_client_usb_set_local_termination_blacklist",
    "vorna_client_usb_set_show_hid",
    "vorna_client_usb_get_show_hid",
    "vorna_client_usb_autofwd_smartcard",
    "vorna_client_audio_enable_device",
    "vorna_client_audio_disable_device",
    "vorna_client_audio_get_enabled_device_list",
    "vorna_client_audio_set_initial_device_list",
    "vorna_client_audio_is_av_lock_available",
    "vorna_client_audio_max_number_input_devices",
    "vorna_client_audio_max_number_output_devices",
    "vorna_client_audio_timestamp_get",
    "vorna_client_scard_establish_context",
    "vorna_client_scard_release_context",
    "vorna_client_scard_is_valid_context",
    "vorna_client_scard_cancel",
    "vorna_client_scard_list_readers",
    "vorna_client_scard_get_status_change",
    "vorna_client_scard_connect",
    "vorna_client_scard_reconnect",
    "vorna_client_scard_disconnect",
    "vorna_client_scard_status",
    "vorna_client_scard_csp_get_certificate_count",
    "vorna_client_scard_csp_get_certificate",
    "vorna_client_scard_csp_verify",
    "vorna_client_scard_csp_sign_data",
    "vorna_client_config_get_bool",
    "vorna_client_config_set_bool",
    "vorna_client_session_info_get",
    "vorna_client_session_stats_get",
    "vorna_client_session_stats_ex_get",
    "vorna_client_performance_status_get",
    "vorna_client_encoder_type_get",
    "vorna_client_pause",
    "vorna_client_resume",
    "vorna_client_reconnection_cancel",
    "vorna_client_collaboration_show_ui",
    "vorna_client_local_ip_address_get",
    "vorna_client_vchan_plugin_path_set",
    "vorna_client_vchan_plugin_path_get",
};

const char* const kCreateConnection =
    "_ZN5vorna3rtc16createConnectionENSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEESt10"
    "unique_ptrINS_7logging10LoggerBaseESt14default_deleteIS9_EE";
const char* const kIsWebRtcSupported = "_ZN5vorna3rtc25isWebRTCProtocolSupportedEv";

// The C++ symbols the library's interface names.
const std::set<std::string> kCxxExports = {"_Z30vorna_client_log_file_path_getv", kCreateConnection,
                                           kIsWebRtcSupported};

std::set<std::string> definedDynamicSymbols() {
    const auto listing =
        vorna::testing::runCommand(std::string("nm -D --defined-only ") + kLibrary);
    std::set<std::string> names;
    std::istringstream lines(listing.output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string address, type, name;
        if (fields >> address >> type >> name) {
            names.insert(name.substr(0, name.find('@')));
        }
    }
    return names;
}

TEST(VornaCoreExportsTest, LoadsAndResolvesEveryLogExport) {
    const vorna::testing::LoadedLibrary library(kLibrary);
    ASSERT_TRUE(library.loaded()) << library.error();
    for (const auto& name : kLogExports) {
        EXPECT_NE(library.bind<void*>(name.c_str()), nullptr) << name;
    }
    auto version = library.bind<int32_t (*)()>("vorna_core_api_version_get");
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version(), 13);
}

TEST(VornaCoreExportsTest, ExportsOnlyItsCFunctionsAndTheNamedCxxOne) {
    auto names = definedDynamicSymbols();
    ASSERT_FALSE(names.empty()) << "nm gave nothing for " << kLibrary;
    for (const auto& name : kLogExports) {
        EXPECT_TRUE(names.count(name)) << name << " is not exported";
    }
    for (const auto& name : kSessionExports) {
        EXPECT_TRUE(names.count(name)) << name << " is not exported";
    }
    for (const auto& name : kCxxExports) {
        EXPECT_TRUE(names.count(name)) << name << " is not exported";
    }
    for (const auto& name : names) {
        bool cxx = name.rfind("_Z", 0) == 0;
        if (cxx) {
            EXPECT_TRUE(kCxxExports.count(name)) << "C++ symbol exported: " << name;
            continue;
        }
        bool ours = name.rfind("vorna_", 0) == 0 || name == "quil_assert" ||
                    name == "mQUIL_EVENT_LOG_MESSAGE";
        EXPECT_TRUE(ours) << "unexpected export: " << name;
    }
}

TEST(VornaCoreExportsTest, LoadsAndResolvesEveryDisplayInputDeviceAndInformationExport) {
    const vorna::testing::LoadedLibrary library(kLibrary);
    ASSERT_TRUE(library.loaded()) << library.error();
    for (const auto& name : kSessionExports) {
        EXPECT_NE(library.bind<void*>(name.c_str()), nullptr) << name;
    }
    for (const auto& name : kCxxExports) {
        EXPECT_NE(library.bind<void*>(name.c_str()), nullptr) << name;
    }
    // Answers that need no session.
    auto overlay = library.bind<int32_t (*)()>("vorna_client_cursor_overlay_is_supported");
    auto stats = library.bind<int32_t (*)(uint32_t, uint32_t, uint64_t*)>(
        "vorna_client_display_stats_ex_get");
    auto webRtc = library.bind<bool (*)()>(kIsWebRtcSupported);
    ASSERT_TRUE(overlay && stats && webRtc);
    EXPECT_EQ(overlay(), 1);
    EXPECT_EQ(stats(3, 0, nullptr), 3);
    EXPECT_FALSE(webRtc());
}

TEST(VornaCoreExportsTest, WritesALogThroughTheExports) {
    const vorna::testing::LoadedLibrary library(kLibrary);
    ASSERT_TRUE(library.loaded()) << library.error();
    auto init =
        library.bind<int32_t (*)(const char*, const char*, uint32_t)>("vorna_client_log_init");
    auto log =
        library.bind<int32_t (*)(uint32_t, int32_t, int32_t, const char*)>("vorna_client_log");
    auto exit = library.bind<void (*)()>("vorna_client_log_exit");
    auto path = library.bind<const char* (*)()>("_Z30vorna_client_log_file_path_getv");
    ASSERT_TRUE(init && log && exit && path);

    vorna::testing::TempFolder folder("vorna_core_exports");
    std::string dir = folder.path().string() + "/";
    ASSERT_EQ(init("exports_test", dir.c_str(), 2), 0);
    EXPECT_EQ(log(0, 2, 0, "through dlopen"), 0);
    std::string file = path();
    exit();
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_THAT(text.str(), ::testing::HasSubstr("CLIENT :through dlopen\r\n"));
}

TEST(VornaCoreExportsTest, GivesDisconnectCauseTexts) {
    const vorna::testing::LoadedLibrary library(kLibrary);
    ASSERT_TRUE(library.loaded()) << library.error();
    auto text = library.bind<const char* (*)(uint32_t)>("vorna_disconnect_cause_get_debug_str");
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text(1027), "device:internal: Vorna lost");
    EXPECT_STREQ(text(4711), "unknown");
}

}  // namespace
