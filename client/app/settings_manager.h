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
#include "client/app/deprecated_settings_api.h"
#include "client/app/settings_key.h"
#include "client/app/settings_lock_cleanup.h"
#include "client/app/settings_log.h"
#include "client/app/settings_paths.h"

namespace vorna::app {

using SettingsValue = std::variant<std::string, const char*, bool, int32_t>;

// The store: the named operations of DeprecatedSettingsAPI plus generic access by SettingsKey
// to the user settings file.
class SettingsManager : public DeprecatedSettingsAPI {
public:
    explicit SettingsManager(SettingsOptions options = {});

    // Typed reads; a key missing in its group is looked up again in each parent group.
    std::optional<bool> getBool(const SettingsKey& key) const;
    std::optional<int32_t> getInt(const SettingsKey& key) const;
    std::optional<std::string> getString(const SettingsKey& key) const;

    void setValue(const SettingsKey& key, const SettingsValue& value);
    void remove(const SettingsKey& key);
    void removeInGroup(std::string_view group, const char* name);
    std::vector<std::pair<std::string, std::vector<std::string>>> listKeys() const;

    // Writes pending changes of the user settings file now. Throws std::runtime_error when the
    // library could not write them (no rights, the file is a folder, ...) or read that file;
    // what it met in the fall-back files does not count.
    void writeUserFileNow();

    QString fileName() const;
    QString userFileName() const { return fileName(); }
    QString deviceFileName() const;
    QString connectionInfoFileName() const;
    static QString systemFileName();

    // Brings stored settings to the current configuration version.
    void updateConfigVersion();

private:
    template <typename T, typename Convert>
    std::optional<T> readWithFallback(const SettingsKey& key, Convert convert) const;
    void logBanner() const;
    void migrateKeys();

    std::shared_ptr<QSettings> user_;
    std::shared_ptr<const QSettings> device_;
    std::shared_ptr<QSettings> connectionInfo_;
};

}  // namespace vorna::app
