#pragma once
// Names of the settings files and the keys the start-up touches.

namespace vorna::app::settings {

inline constexpr char kOrganization[] = "Quillmar";
inline constexpr char kUserApplication[] = "Quillmar Vorna Client";
inline constexpr char kDeviceApplication[] = "device";
inline constexpr char kConnectionInfoApplication[] = "Vorna Client Connection Info";

inline constexpr int kCurrentConfigVersion = 1;
inline constexpr char kVersionKey[] = "Version";
inline constexpr char kMruServersKey[] = "mru_connection_servers";
inline constexpr char kMruDomainLoginKey[] = "mru_domain_login_details";
inline constexpr char kWindowSizeKey[] = "window_size";
inline constexpr char kWindowStateKey[] = "window_state";
inline constexpr char kDesktopLayoutKey[] = "DesktopLayout";
inline constexpr char kObsoleteLossDeltaKey[] = "network_loss_notification_delay_delta_ms";

inline constexpr char kDesktopResolutionKey[] = "desktop_resolution";
inline constexpr char kEnableScalingKey[] = "enable_scaling";
inline constexpr char kNetworkLossDelayKey[] = "network_loss_notification_delay_ms";

inline constexpr unsigned kMaxDesktopWidth = 3840;
inline constexpr unsigned kMaxDesktopHeight = 2160;
inline constexpr unsigned kMaxNetworkLossDelayMs = 1195000;
inline constexpr int kDefaultNetworkLossDelayMs = 1000;

}  // namespace vorna::app::settings
