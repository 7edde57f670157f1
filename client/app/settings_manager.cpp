#include "client/app/settings_manager.h"

#include <QFileInfo>
#include <QStringList>
#include <iostream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "client/app/qt_text.h"
#include "client/app/settings_constants.h"
#include "client/app/settings_file_write.h"
#include "client/app/settings_number.h"
#include "core/runtime/build_info.h"
#include "core/runtime/quil_result.h"

namespace vorna::app {
namespace {

// Enters a key's groups on a settings handle and leaves them again, also on an exception.
class GroupScope {
public:
    GroupScope(QSettings& settings, const std::vector<std::string_view>& groups)
        : settings_(settings) {
        for (std::string_view group : groups) {
            if (!group.empty()) {
                settings_.beginGroup(toQString(group));
                ++depth_;
            }
        }
    }
    ~GroupScope() {
        for (; depth_ > 0; --depth_) {
            settings_.endGroup();
        }
    }
    GroupScope(const GroupScope&) = delete;
    GroupScope& operator=(const GroupScope&) = delete;

private:
    QSettings& settings_;
    int depth_ = 0;
};

std::string joinGroups(const SettingsKey& key) {
    std::string joined;
    for (std::string_view group : key.groups()) {
        if (!joined.empty()) {
            joined += '/';
        }
        joined += group;
    }
    return joined;
}

// Turns the library's fall-back search off on a handle for a scope, so that reads answer from
// the handle's own file only.
class OwnFileOnly {
public:
    explicit OwnFileOnly(QSettings& settings)
        : settings_(settings), previous_(settings.fallbacksEnabled()) {
        settings_.setFallbacksEnabled(false);
    }
    ~OwnFileOnly() { settings_.setFallbacksEnabled(previous_); }
    OwnFileOnly(const OwnFileOnly&) = delete;
    OwnFileOnly& operator=(const OwnFileOnly&) = delete;

private:
    QSettings& settings_;
    bool previous_;
};

// Writes the pending changes of a handle's own file now; false when they did not reach it
// whole. A file with a line the library cannot read is still written.
bool wroteOwnFile(QSettings& settings) {
    return writeSettingsFileWhole(settings) != QSettings::AccessError;
}

// The library takes a file whose read it was refused (the process out of descriptors for that
// moment) for one without settings, and keeps that empty copy: the key migration would find
// none of the user's old keys, and a default seeded into the copy would replace the stored
// value at the next write. A handle of the file alone reads it again into the copy the store's
// handles share, since no read of it succeeded yet, and reports on that file only. A folder in
// the file's place holds no settings to lose, and its writes fail; a file the user may not read
// is left to the fall-back values, as it always was.
void readAgainWhereTheReadWasRefused(const QString& path) {
    const QFileInfo file(path);
    if (file.isFile() && file.isReadable() &&
        QSettings(path, QSettings::IniFormat).status() == QSettings::AccessError) {
        throw std::runtime_error("Cannot read the settings file " + path.toStdString());
    }
}

void realWait(std::chrono::milliseconds duration) {
    std::this_thread::sleep_for(duration);
}

std::unique_ptr<QSettings> openIni(QSettings::Scope scope, const char* application) {
    return std::make_unique<QSettings>(QSettings::IniFormat, scope, settings::kOrganization,
                                       application);
}

}  // namespace

SettingsManager::SettingsManager(SettingsOptions options)
    : DeprecatedSettingsAPI(SettingsOptions{options.paths, options.log, options.wait,
                                            options.productType, options.coreConfig, options.lock}),
      user_(userSettings()),
      device_(deviceSettings()),
      connectionInfo_(connectionInfoSettings()) {
    const SettingsWait wait = options.wait ? options.wait : SettingsWait(realWait);
    logBanner();
    readAgainWhereTheReadWasRefused(user_->fileName());
    readAgainWhereTheReadWasRefused(connectionInfo_->fileName());
    runLockCleanupOnce([&] {
        cleanUpSettingsLockFile(user_->fileName(), logSink(), wait);
        cleanUpSettingsLockFile(connectionInfo_->fileName(), logSink(), wait);
    });
    migrateKeys();
}

void SettingsManager::logBanner() const {
    log(SettingsLogLevel::Info, QUIL_OK,
        std::string("Quillmar Module Name = ") + kVornaModuleName +
            " Session Base, Version Number = " + kVornaProductVersion +
            ", Internal product version = " + kVornaInternalVersion);
    log(SettingsLogLevel::Info, QUIL_OK,
        "Loading application device settings from: " + deviceFileName().toStdString());
}

void SettingsManager::migrateKeys() {
    {
        // Only keys of the user's own file move: a preset in a fall-back file (the system-wide
        // one, the organisation's) must never overwrite the user's history.
        OwnFileOnly ownFile(*user_);
        std::vector<const char*> copied;
        for (const char* moved : {settings::kMruServersKey, settings::kMruDomainLoginKey}) {
            if (user_->contains(moved)) {
                connectionInfo_->setValue(moved, user_->value(moved));
                copied.push_back(moved);
            }
        }
        // Removed from the user file only once the connection file holds them: the two files
        // are written separately, and a connection file that cannot be written would lose them.
        if (!copied.empty() && wroteOwnFile(*connectionInfo_)) {
            for (const char* moved : copied) {
                user_->remove(moved);
            }
        }
        if (user_->contains(settings::kObsoleteLossDeltaKey)) {
            user_->remove(settings::kObsoleteLossDeltaKey);
        }
    }
    if (!connectionInfo_->contains(settings::kWindowSizeKey)) {
        connectionInfo_->setValue(settings::kWindowSizeKey, QStringList{"800", "600"});
    }
}

void SettingsManager::updateConfigVersion() {
    auto connections = readSavedConnections();
    bool updated = false;
    for (auto& connection : connections) {
        if (connection.kind == SavedConnection::AwsBroker) {
            connection.kind = SavedConnection::Unknown;
            updated = true;
        }
    }
    // Only a list with something to update is written: a rewrite keeps what this build reads,
    // and would cut a newer build's list to it at every start.
    if (updated) {
        writeSavedConnections(connections);
    }
    setValue(SettingsKey(settings::kVersionKey), settings::kCurrentConfigVersion);
}

template <typename T, typename Convert>
std::optional<T> SettingsManager::readWithFallback(const SettingsKey& start,
                                                   Convert convert) const {
    auto readOne = [&](const SettingsKey& key) -> std::optional<T> {
        try {
            GroupScope scope(*user_, key.groups());
            const QVariant value = user_->value(toQString(key.name()));
            if (!value.isValid() || value.isNull()) {
                return std::nullopt;
            }
            return convert(value);
        } catch (const std::exception& e) {
            std::cerr << "Querying [" << joinGroups(key) << "][" << key.name() << "failed]"
                      << e.what() << '\n';
            return std::nullopt;
        }
    };
    SettingsKey key = start;
    for (;;) {
        auto result = readOne(key);
        if (result || key.isTopLevel()) {
            return result;
        }
        key = key.parent();
    }
}

std::optional<bool> SettingsManager::getBool(const SettingsKey& key) const {
    return readWithFallback<bool>(key, [](const QVariant& v) { return v.toBool(); });
}

std::optional<int32_t> SettingsManager::getInt(const SettingsKey& key) const {
    return readWithFallback<int32_t>(key, [](const QVariant& v) { return settingsInt(v); });
}

std::optional<std::string> SettingsManager::getString(const SettingsKey& key) const {
    return readWithFallback<std::string>(key, [](const QVariant& v) {
        // Lists come back as lists; show them the way they are written.
        if (v.type() == QVariant::StringList) {
            return v.toStringList().join(QStringLiteral(", ")).toStdString();
        }
        return v.toString().toStdString();
    });
}

void SettingsManager::setValue(const SettingsKey& key, const SettingsValue& value) {
    GroupScope scope(*user_, key.groups());
    const QVariant stored = std::visit(
        [](const auto& v) -> QVariant {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::string>) {
                return toQString(v);
            } else if constexpr (std::is_same_v<V, const char*>) {
                return toQString(v ? v : "");
            } else {
                return QVariant(v);
            }
        },
        value);
    user_->setValue(toQString(key.name()), stored);
}

void SettingsManager::remove(const SettingsKey& key) {
    GroupScope scope(*user_, key.groups());
    user_->remove(toQString(key.name()));
}

void SettingsManager::removeInGroup(std::string_view group, const char* name) {
    std::vector<std::string_view> groups;
    if (!group.empty()) {
        groups.push_back(group);
    }
    GroupScope scope(*user_, groups);
    user_->remove(toQString(name));
}

std::vector<std::pair<std::string, std::vector<std::string>>> SettingsManager::listKeys() const {
    auto names = [](const QStringList& keys) {
        std::vector<std::string> out;
        for (const QString& k : keys) {
            out.push_back(k.toStdString());
        }
        return out;
    };
    std::vector<std::pair<std::string, std::vector<std::string>>> result;
    result.emplace_back(std::string(), names(user_->childKeys()));
    for (const QString& group : user_->childGroups()) {
        user_->beginGroup(group);
        result.emplace_back(group.toStdString(), names(user_->childKeys()));
        user_->endGroup();
    }
    return result;
}

void SettingsManager::writeUserFileNow() {
    // The store's handle keeps the first problem it met in any file it reads, the preset
    // fall-back files included, and never clears it: the write reports on the user file only.
    const QSettings::Status status = writeSettingsFileWhole(*user_);
    const std::string path = user_->fileName().toStdString();
    switch (status) {
        case QSettings::NoError:
            return;
        case QSettings::AccessError:
            throw std::runtime_error("Cannot write the settings file " + path);
        case QSettings::FormatError:
            throw std::runtime_error("Cannot read the settings file " + path + " as an INI file");
    }
    throw std::runtime_error("Cannot write the settings file " + path);
}

QString SettingsManager::fileName() const {
    return user_->fileName();
}
QString SettingsManager::deviceFileName() const {
    return realSettingsFileName(device_->fileName());
}
QString SettingsManager::connectionInfoFileName() const {
    return connectionInfo_->fileName();
}

QString SettingsManager::systemFileName() {
    return realSettingsFileName(
        openIni(QSettings::SystemScope, settings::kUserApplication)->fileName());
}

}  // namespace vorna::app
