#pragma once
// Key names and defaults of the user settings that the pre-session QML pages read and write by
// name; the QML singleton SettingsConstants publishes them, so pages and settings code agree.

#include <string_view>

#include "client/app/broker_protocol_settings.h"

namespace vorna::app::page_settings {

inline constexpr std::string_view kToolbar = "enable_in_session_toolbar";
inline constexpr bool kToolbarDefault = false;
inline constexpr std::string_view kTranslations = "enable_miren_translations";
inline constexpr bool kTranslationsDefault = true;
inline constexpr std::string_view kInSessionTranslations = "enable_in_session_translations";
inline constexpr bool kInSessionTranslationsDefault = false;
inline constexpr std::string_view kHighDPIMode = "enable_high_dpi_mode";
inline constexpr bool kHighDPIModeDefault = false;
inline constexpr std::string_view kQtScaling = "enable_qt_scaling";
inline constexpr bool kQtScalingDefault = false;
inline constexpr std::string_view kDebugWindow = "debug_window";
inline constexpr bool kDebugWindowDefault = false;
inline constexpr bool kDebugWindowEnabled = true;
inline constexpr std::string_view kClientCheckingVersion = "enable_client_checking_version";
inline constexpr bool kClientCheckingVersionDefault = true;
inline constexpr std::string_view kUsbPersistence = "enable_usb_persistence";
inline constexpr bool kUsbPersistenceDefault = false;
inline constexpr std::string_view kMaxAudioOutputDevices = "max_enabled_audio_output_devices";
inline constexpr int kMaxAudioOutputDevicesDefault = 0;
inline constexpr std::string_view kMaxAudioInputDevices = "max_enabled_audio_input_devices";
inline constexpr int kMaxAudioInputDevicesDefault = 0;
inline constexpr std::string_view kCaptureAudioPlayback = "enable_capture_playback";
inline constexpr bool kCaptureAudioPlaybackDefault = false;
inline constexpr std::string_view kAudioSamplePath = "audio_sample_path";
inline constexpr std::string_view kKeyboardCaptureFeature =
    "enable_keyboard_capture_toggle_feature";
inline constexpr int kKeyboardCaptureFeatureDefault = 1;
inline constexpr std::string_view kBrokerProtocolGroup = broker_protocol::kGroup;
inline constexpr std::string_view kBrokeredDirectConnection = "enable_brokered_direct_connection";
inline constexpr bool kBrokeredDirectConnectionDefault = false;
inline constexpr std::string_view kHealthSessionInfo = "health_monitor_include_connection_info";
inline constexpr bool kHealthSessionInfoDefault = false;
inline constexpr std::string_view kAsynchronousTargetLocator = "enable_asynchronous_target_locator";
inline constexpr bool kAsynchronousTargetLocatorDefault = false;

}  // namespace vorna::app::page_settings
