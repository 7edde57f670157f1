#pragma once
// The client's persistent settings: the per-user file, the read-only device file and the
// connection-information file, in the settings library's INI format.

#include <QSettings>
#include <QString>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "client/app/connection_history.h"
#include "client/app/settings_key.h"
#include "client/app/settings_lock_cleanup.h"
#include "client/app/settings_log.h"
#include "client/app/settings_paths.h"

namespace vorna::app {

using SettingsValue = std::variant<std::string, const char*, bool, int32_t>;

struct SettingsOptions {
    SettingsPaths paths;   // empty fields: see resolveSettingsPaths
    SettingsLogSink log;   // empty: messages are dropped
    SettingsWait wait;     // empty: a real sleep on the monotonic clock
};

class SettingsManager {
public:
    explicit SettingsManager(SettingsOptions options = {});
    SettingsManager(const SettingsManager&) = delete;
    SettingsManager& operator=(const SettingsManager&) = delete;

    // Typed reads; a key missing in its group is looked up again in each parent group.
    std::optional<bool> getBool(const SettingsKey& key) const;
    std::optional<int32_t> getInt(const SettingsKey& key) const;
    std::optional<std::string> getString(const SettingsKey& key) const;

    void setValue(const SettingsKey& key, const SettingsValue& value);
    void remove(const SettingsKey& key);
    void removeInGroup(std::string_view group, const char* name);
    std::vector<std::pair<std::string, std::vector<std::string>>> listKeys() const;

    QString fileName() const;
    QString userFileName() const { return fileName(); }
    QString deviceFileName() const;
    QString connectionInfoFileName() const;
    static QString systemFileName();

    // Brings stored settings to the current configuration version.
    void updateConfigVersion();

    ConnectionHistory& history() { return history_; }

    // Settings with a run-time override that wins over the stored value.
    bool getEnableScaling() const;
    void setEnableScaling(bool enable, bool persistently);
    bool getDesktopResolution(uint32_t* width, uint32_t* height) const;
    void setDesktopResolution(uint32_t width, uint32_t height, bool persistently);
    bool validateDesktopResolution(uint32_t& width, uint32_t& height) const;
    int getNetworkLossNotificationDelayMs() const;
    bool setNetworkLossNotificationDelayMs(uint32_t delayMs);
    std::pair<QString, QString> getDeviceVendorAndModel() const;

    std::shared_ptr<QSettings> userSettings() const { return user_; }
    std::shared_ptr<const QSettings> deviceSettings() const { return device_; }
    std::shared_ptr<QSettings> connectionInfoSettings() const { return connectionInfo_; }

private:
    template <typename T, typename Convert>
    std::optional<T> readWithFallback(const SettingsKey& key, Convert convert) const;
    ConnectionHistoryHooks historyHooks();
    void log(SettingsLogLevel level, int code, const std::string& text) const;
    void logBanner() const;
    void migrateKeys();

    SettingsPaths paths_;  // first: the handles below open files in these folders
    SettingsLogSink log_;
    std::shared_ptr<QSettings> user_;
    std::shared_ptr<const QSettings> device_;
    std::shared_ptr<QSettings> connectionInfo_;
    ConnectionHistory history_;
    std::optional<bool> enableScalingOverride_;
    std::optional<std::pair<uint32_t, uint32_t>> desktopResolutionOverride_;
};

}  // namespace vorna::app
