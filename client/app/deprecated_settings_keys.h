#pragma once
// Key names and defaults of the named settings operations (DeprecatedSettingsAPI).

#include <cstdint>

namespace vorna::app::settings {

inline constexpr char kSecurityModeKey[] = "security_mode";
inline constexpr char kSkipDesktopListKey[] = "skip_desktop_list";
inline constexpr char kEnableDirectConnectOnlyKey[] = "enable_direct_connect_only";
inline constexpr char kEnableZazezuViewKey[] = "enable_zazezu_view";
inline constexpr char kEnableHardhostDirectConnectKey[] = "enable_hardhost_direct_connect";
inline constexpr char kStartWindowedKey[] = "start_windowed";
inline constexpr char kShowUsbConnectionWarningKey[] = "show_usb_connection_warning";
inline constexpr char kRemapCmdToCtrlKey[] = "remap_cmd_to_ctrl";
inline constexpr char kMacSystemShortcutCaptureKey[] = "mac_system_shortcut_capture";
inline constexpr char kMacCaptureAllKeysKey[] = "mac_capture_all_keys";
inline constexpr char kMenuDropdownDelayKey[] = "menu_dropdown_delay_ms";
inline constexpr char kMaintainAspectRatioKey[] = "maintain_aspect_ratio";
inline constexpr char kForceNativeResolutionKey[] = "force_native_resolution";
inline constexpr char kEnableSoftCursorKey[] = "enable_soft_cursor";
inline constexpr char kHighPerfClientMenuEnabledKey[] = "high_perf_client_menu_enabled";
inline constexpr char kEnableEnhancedAvsyncKey[] = "enable_enhanced_avsync";
inline constexpr char kDpiAwareKey[] = "dpiAware";
inline constexpr char kLocalTerminationBlackListKey[] = "localtermination_black_list";
inline constexpr char kHighPerfWindowModeResKey[] = "high_perf_client_window_mode_res";
inline constexpr char kUseQtKey[] = "useQt";
inline constexpr char kUseDeprecatedCursorApiKey[] = "use_deprecated_cursor_api";
inline constexpr char kHighPerfClientWindowedModeKey[] = "enable_high_perf_client_windowed_mode";
inline constexpr char kWindowedModePositionKey[] = "WindowedMode/pos";
inline constexpr char kDeviceVendorKey[] = "device_vendor";
inline constexpr char kDeviceModelKey[] = "device_model";

// The high-performance client's settings live under an older key that names the native
// OpenGL path and a newer one that names the high-performance client.
struct DualKey {
    const char* older;
    const char* newer;
};
inline constexpr DualKey kEnableHighPerfClientKeys{"enable_native_opengl",
                                                   "enable_high_perf_client"};
inline constexpr DualKey kStatsOverlayKeys{"enable_native_opengl_stats_overlay",
                                           "enable_high_perf_client_stats_overlay"};
inline constexpr DualKey kFramePacingKeys{"enable_native_opengl_frame_pacing",
                                          "enable_high_perf_client_frame_pacing"};
inline constexpr DualKey kExtraLoggingKeys{"enable_native_opengl_extra_logging",
                                           "enable_high_perf_client_extra_logging"};
inline constexpr DualKey kFramePacingRateOverrideKeys{
    "native_opengl_frame_pacing_rate_override", "high_perf_client_frame_pacing_rate_override"};
inline constexpr DualKey kDisplayIdToPaceKeys{"native_opengl_display_id_to_pace_manually",
                                              "high_perf_client_display_id_to_pace_manually"};

// Core configuration variables read by the store.
inline constexpr char kMaximumAvsyncFpsVariable[] = "vorna.maximum_avsync_fps";
inline constexpr char kMaximumAvsyncLatencyVariable[] = "vorna.maximum_avsync_latency";

// Product types whose platform turns the high-performance client and the Zazezu view on.
inline constexpr const char* kPlatformDefaultProductTypes[] = {"org.kde.Platform",
                                                               "wrlinux-graphics"};

inline constexpr int kSecurityModeUnset = -1;
inline constexpr int kMaxSecurityMode = 2;
inline constexpr int kDefaultMenuDropdownDelayMs = 500;
inline constexpr uint32_t kDefaultEnhancedAvsync = 1;
inline constexpr int kDefaultWindowModeWidth = 1024;
inline constexpr int kDefaultWindowModeHeight = 768;
inline constexpr int kDefaultWindowedModeX = 50;
inline constexpr int kDefaultWindowedModeY = 50;

}  // namespace vorna::app::settings
