#pragma once
// The named face of the settings store: one operation per setting, each knowing its key, its
// file, its value kind and its default. A few settings keep a run-time override so that a
// command-line choice applies to the running program without being stored.

#include <QSettings>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/app/connection_history.h"
#include "client/app/deprecated_settings_keys.h"
#include "client/app/settings_lock_cleanup.h"
#include "client/app/settings_log.h"
#include "client/app/settings_paths.h"

namespace vorna::app {

class CleanedSystemCopy;

// Reads an unsigned configuration variable of the core library; 0 with *value set on success,
// else the core's result code.
using CoreConfigLookup = std::function<int32_t(const char* name, uint32_t* value)>;

struct SettingsOptions {
    SettingsPaths paths;                     // empty fields: see resolveSettingsPaths
    SettingsLogSink log;                     // empty: messages are dropped
    SettingsWait wait;                       // empty: a real sleep on the monotonic clock
    std::optional<std::string> productType;  // empty: the running platform's product type
    CoreConfigLookup coreConfig;             // empty: the core library's configuration variables
    SettingsLockTry lock;                    // empty: the library's lock, waited for up to 5 s
};

using DeviceIdentity = std::pair<std::string, std::string>;  // vendor, model
using VidPid = std::pair<uint32_t, uint32_t>;

class DeprecatedSettingsAPI {
public:
    explicit DeprecatedSettingsAPI(SettingsOptions options);
    virtual ~DeprecatedSettingsAPI();
    DeprecatedSettingsAPI(const DeprecatedSettingsAPI&) = delete;
    DeprecatedSettingsAPI& operator=(const DeprecatedSettingsAPI&) = delete;

    // Connection history (connection-information file).
    virtual QStringList getMruServers() const;
    virtual bool setMruServers(const QStringList& servers);
    virtual std::pair<QString, QString> getMruDomainLoginDetails() const;
    virtual bool setMruDomainLoginDetails(const std::pair<QString, QString>& details);
    virtual void replaceSavedConnection(const SavedConnection& oldRecord,
                                        const SavedConnection& newRecord);
    virtual void writeSavedConnections(const std::vector<SavedConnection>& connections);
    virtual std::vector<SavedConnection> readSavedConnections() const;
    virtual WindowState getWindowState() const;
    virtual void setWindowState(const WindowState& state);

    // Connection and start-up choices.
    virtual int getSecurityMode() const;
    virtual int getStoredSecurityMode() const;
    virtual bool getSkipDesktopList() const;
    virtual bool getEnableDirectConnectOnly() const;
    virtual bool getEnableZazezuView() const;
    virtual bool getEnableHardhostDirectConnect() const;
    virtual void setStartFullScreen(bool fullScreen);
    virtual bool getStartFullScreen() const;
    virtual bool getShowUsbConnectionWarning() const;
    virtual void setShowUsbConnectionWarning(bool show);

    // Input.
    virtual bool getRemapCmdToCtrl() const;
    virtual bool getMacSystemShortcutCapture() const;
    virtual bool getMacCaptureAllKeys() const;
    virtual int getMenuDropdownDelayMs() const;
    virtual int getNetworkLossNotificationDelayMs() const;
    virtual bool setNetworkLossNotificationDelayMs(uint32_t delayMs);

    // Display; the setters with `persistently` false set a run-time override instead.
    virtual void setDesktopResolution(uint32_t width, uint32_t height, bool persistently);
    // Either output may be null; returns whether the resolution is usable.
    virtual bool getDesktopResolution(uint32_t* width, uint32_t* height) const;
    virtual void setMaintainAspectRatio(bool enable, bool persistently);
    virtual bool getMaintainAspectRatio() const;
    virtual void setForceNativeResolution(bool enable, bool persistently);
    virtual bool getForceNativeResolution() const;

    // The high-performance client.
    virtual bool getEnableHighPerfClient() const;
    virtual uint32_t getHighPerfClientStatsOverlay() const;
    virtual bool getHighPerfClientFramePacing() const;
    virtual bool getHighPerfClientExtraLogging() const;
    virtual std::optional<uint32_t> getHighPerfClientFramePacingRateOverride() const;
    virtual std::optional<uint32_t> getHighPerfClientDisplayIdToPaceManually() const;
    virtual std::optional<uint32_t> getMaximumAvsyncLatency() const;
    virtual std::optional<uint32_t> getMaximumAvsyncFps() const;
    virtual bool getHighPerfClientMenuEnabled() const;

    virtual void setEnableScaling(bool enable, bool persistently);
    virtual bool getEnableScaling() const;
    virtual bool getEnableSoftCursor() const;
    virtual void setEnableSoftCursor(bool enable, bool persistently);
    // 0 off, 1 on, 2 on with the high-performance client.
    virtual uint32_t getEnhancedAvsyncMode() const;
    virtual bool getDpiAware() const;
    virtual std::vector<VidPid> getLocalTerminationBlackList() const;
    virtual std::pair<int, int> getHighPerfClientWindowModeResolution() const;
    virtual bool getUseQt() const;
    virtual bool getUseDeprecatedCursorApi() const;
    virtual bool getHighPerfClientWindowedMode() const;
    virtual std::pair<int, int> getWindowedModePosition() const;
    virtual void setWindowedModePosition(int x, int y);
    virtual void saveDesktopLayout(const SavedDesktopLayout& layout);
    virtual SavedDesktopLayout getDesktopLayout() const;

    virtual bool toggleStatsOverlayVisible();
    virtual bool isStatsOverlayVisible() const;
    virtual DeviceIdentity getDeviceVendorAndModel() const;
    // Clamps to the largest supported desktop; false (nothing changed) when a side is 0.
    virtual bool validateDesktopResolution(uint32_t& width, uint32_t& height) const;

    std::shared_ptr<QSettings> userSettings() const { return user_; }
    std::shared_ptr<const QSettings> deviceSettings() const { return device_; }
    std::shared_ptr<QSettings> connectionInfoSettings() const { return connectionInfo_; }

    ConnectionHistory& history() { return history_; }
    const ConnectionHistory& history() const { return history_; }

protected:
    void log(SettingsLogLevel level, int code, const std::string& text) const;
    const SettingsLogSink& logSink() const { return log_; }
    const SettingsPaths& paths() const { return paths_; }

private:
    ConnectionHistoryHooks historyHooks();
    bool readBool(const char* key, bool fallback) const;
    bool readIntFlag(const char* key, int fallback) const;
    bool readEitherBool(const settings::DualKey& keys, bool olderFallback,
                        const char* logFormat) const;
    std::optional<uint32_t> readOptionalDual(const settings::DualKey& keys, const char* setFormat,
                                             const char* unsetText) const;
    std::optional<uint32_t> readCoreVariable(const char* name) const;
    void applyOverride(std::optional<bool>& override, const char* key, bool enable,
                       bool persistently, const char* logFormat);
    bool withOverride(const std::optional<bool>& override, const char* key) const;
    void logPlatformDefaults() const;

    SettingsPaths paths_;  // first: the handles below open files in these folders
    SettingsLogSink log_;
    CoreConfigLookup coreConfig_;
    std::string productType_;
    bool platformDefaults_ = false;
    bool startWindowedDefault_ = true;
    std::pair<int, int> windowModeResolutionDefault_;
    std::optional<bool> maintainAspectRatioOverride_;
    std::optional<bool> forceNativeResolutionOverride_;
    std::optional<std::pair<uint32_t, uint32_t>> desktopResolutionOverride_;
    std::optional<bool> enableScalingOverride_;
    std::optional<bool> enableSoftCursorOverride_;
    bool statsOverlayVisible_ = true;
    // The files the check could not repair, and the copy the system-wide ones are read from
    // instead: both before the handles, which are opened after them and removed before them.
    std::vector<QString> unreadable_;
    std::unique_ptr<CleanedSystemCopy> systemCopy_;
    std::shared_ptr<QSettings> user_;
    std::shared_ptr<const QSettings> device_;
    std::shared_ptr<QSettings> connectionInfo_;
    ConnectionHistory history_;
};

}  // namespace vorna::app
