#include "client/app/settings_manager.h"

#include <QByteArray>
#include <QStringList>
#include <iostream>
#include <sstream>
#include <thread>

#include "client/app/settings_constants.h"
#include "client/app/window_frame_metrics.h"
#include "core/runtime/quil_result.h"

namespace vorna::app {
namespace {


QString toQString(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

// Enters a key's groups on a settings handle and leaves them again, also on an exception.
class GroupScope {
public:
    GroupScope(QSettings& settings, const std::vector<std::string_view>& groups) : settings_(settings) {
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

uint32_t leadingUnsigned(const QString& text) {
    std::istringstream in(text.toStdString());
    uint32_t value = 0;
    in >> value;
    return in.fail() ? 0 : value;
}

void realWait(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

std::unique_ptr<QSettings> openIni(QSettings::Scope scope, const char* application) {
    return std::make_unique<QSettings>(QSettings::IniFormat, scope, settings::kOrganization, application);
}

SettingsPaths preparePaths(const SettingsPaths& requested) {
    SettingsPaths paths = resolveSettingsPaths(requested);
    applySettingsPaths(paths);
    return paths;
}

}  // namespace

SettingsManager::SettingsManager(SettingsOptions options)
    : paths_(preparePaths(options.paths)),
      log_(std::move(options.log)),
      user_(openIni(QSettings::UserScope, settings::kUserApplication)),
      device_(openIni(QSettings::SystemScope, settings::kDeviceApplication)),
      connectionInfo_(openIni(QSettings::UserScope, settings::kConnectionInfoApplication)),
      history_(connectionInfo_, historyHooks()) {
    const SettingsWait wait = options.wait ? options.wait : SettingsWait(realWait);
    logBanner();
    runLockCleanupOnce([&] {
        const SettingsLogSink sink = [this](SettingsLogLevel l, int c, const std::string& t) { log(l, c, t); };
        cleanUpSettingsLockFile(user_->fileName(), sink, wait);
        cleanUpSettingsLockFile(connectionInfo_->fileName(), sink, wait);
    });
    migrateKeys();
}

ConnectionHistoryHooks SettingsManager::historyHooks() {
    ConnectionHistoryHooks hooks;
    hooks.log = log_;
    hooks.desktopResolution = [this](uint32_t* width, uint32_t* height) { return getDesktopResolution(width, height); };
    hooks.windowFrameHeight = windowFrameHeight;
    return hooks;
}

void SettingsManager::log(SettingsLogLevel level, int code, const std::string& text) const {
    if (log_) {
        log_(level, code, text);
    }
}

void SettingsManager::logBanner() const {
    log(SettingsLogLevel::Info, QUIL_OK,
        std::string("Quillmar Module Name = ") + settings::kProductName +
            " Session Base, Version Number = " + settings::kProductVersion +
            ", Internal product version = " + settings::kInternalProductVersion);
    log(SettingsLogLevel::Info, QUIL_OK,
        "Loading application device settings from: " + device_->fileName().toStdString());
}

void SettingsManager::migrateKeys() {
    for (const char* moved : {settings::kMruServersKey, settings::kMruDomainLoginKey}) {
        if (user_->contains(moved)) {
            connectionInfo_->setValue(moved, user_->value(moved));
            user_->remove(moved);
        }
    }
    if (!connectionInfo_->contains(settings::kWindowSizeKey)) {
        connectionInfo_->setValue(settings::kWindowSizeKey, QStringList{"800", "600"});
    }
    if (user_->contains(settings::kObsoleteLossDeltaKey)) {
        user_->remove(settings::kObsoleteLossDeltaKey);
    }
}

void SettingsManager::updateConfigVersion() {
    auto connections = history_.readSavedConnections();
    for (auto& connection : connections) {
        if (connection.kind == SavedConnection::AwsBroker) {
            connection.kind = SavedConnection::Unknown;
        }
    }
    history_.writeSavedConnections(connections);
    setValue(SettingsKey(settings::kVersionKey), settings::kCurrentConfigVersion);
}

template <typename T, typename Convert>
std::optional<T> SettingsManager::readWithFallback(const SettingsKey& start, Convert convert) const {
    auto readOne = [&](const SettingsKey& key) -> std::optional<T> {
        try {
            GroupScope scope(*user_, key.groups());
            const QVariant value = user_->value(toQString(key.name()));
            if (!value.isValid() || value.isNull()) {
                return std::nullopt;
            }
            return convert(value);
        } catch (const std::exception& e) {
            std::cerr << "Querying [" << joinGroups(key) << "][" << key.name() << "failed]" << e.what()
                      << '\n';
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
    return readWithFallback<int32_t>(key, [](const QVariant& v) { return v.toInt(); });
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
                return QString::fromStdString(v);
            } else if constexpr (std::is_same_v<V, const char*>) {
                return QString::fromUtf8(v ? v : "");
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
    user_->remove(QString::fromUtf8(name));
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

QString SettingsManager::fileName() const { return user_->fileName(); }
QString SettingsManager::deviceFileName() const { return device_->fileName(); }
QString SettingsManager::connectionInfoFileName() const { return connectionInfo_->fileName(); }

QString SettingsManager::systemFileName() {
    return openIni(QSettings::SystemScope, settings::kUserApplication)->fileName();
}

bool SettingsManager::getEnableScaling() const {
    if (enableScalingOverride_) {
        return *enableScalingOverride_;
    }
    return user_->value(settings::kEnableScalingKey, false).toBool();
}

void SettingsManager::setEnableScaling(bool enable, bool persistently) {
    log(SettingsLogLevel::Info, QUIL_OK,
        std::string("Enable scaling set to: \"") + (enable ? "True" : "False") + "\" " +
            (persistently ? "persistently" : ""));
    if (persistently) {
        user_->setValue(settings::kEnableScalingKey, enable);
    } else {
        enableScalingOverride_ = enable;
    }
}

bool SettingsManager::validateDesktopResolution(uint32_t& width, uint32_t& height) const {
    if (width == 0 || height == 0) {
        return false;
    }
    if (width > settings::kMaxDesktopWidth) {
        log(SettingsLogLevel::Info, QUIL_OK,
            "Validate desktop resolution: Requested width of " + std::to_string(width) +
                " exceeds maximum, clamping to " + std::to_string(settings::kMaxDesktopWidth));
        width = settings::kMaxDesktopWidth;
    }
    if (height > settings::kMaxDesktopHeight) {
        log(SettingsLogLevel::Info, QUIL_OK,
            "Validate desktop resolution: Requested height of " + std::to_string(height) +
                " exceeds maximum, clamping to " + std::to_string(settings::kMaxDesktopHeight));
        height = settings::kMaxDesktopHeight;
    }
    return true;
}

bool SettingsManager::getDesktopResolution(uint32_t* width, uint32_t* height) const {
    uint32_t w = 0;
    uint32_t h = 0;
    if (desktopResolutionOverride_) {
        std::tie(w, h) = *desktopResolutionOverride_;
    } else {
        const QStringList stored = user_->value(settings::kDesktopResolutionKey).toStringList();
        if (stored.size() >= 2) {
            w = leadingUnsigned(stored[0]);
            h = leadingUnsigned(stored[1]);
        }
    }
    const bool valid = validateDesktopResolution(w, h);
    if (width) {
        *width = w;
    }
    if (height) {
        *height = h;
    }
    return valid;
}

void SettingsManager::setDesktopResolution(uint32_t width, uint32_t height, bool persistently) {
    log(SettingsLogLevel::Info, QUIL_OK,
        "Desktop resolution set to: " + std::to_string(width) + " x " + std::to_string(height) + " " +
            (persistently ? "persistently" : ""));
    if (!persistently) {
        desktopResolutionOverride_ = std::make_pair(width, height);
        return;
    }
    uint32_t currentWidth = 0;
    uint32_t currentHeight = 0;
    getDesktopResolution(&currentWidth, &currentHeight);
    if (width != currentWidth || height != currentHeight) {
        user_->setValue(settings::kDesktopResolutionKey,
                        QStringList{QString::number(width), QString::number(height)});
    }
}

int SettingsManager::getNetworkLossNotificationDelayMs() const {
    const int stored = user_->value(settings::kNetworkLossDelayKey, settings::kDefaultNetworkLossDelayMs).toInt();
    if (static_cast<uint32_t>(stored) <= settings::kMaxNetworkLossDelayMs) {
        return stored;
    }
    log(SettingsLogLevel::Critical, QUIL_ERR_INVALID_ARG,
        "Invalid time for network_loss_notification_delay_ms: " + std::to_string(stored) +
            ", using default " + std::to_string(settings::kDefaultNetworkLossDelayMs) + " ms");
    return settings::kDefaultNetworkLossDelayMs;
}

bool SettingsManager::setNetworkLossNotificationDelayMs(uint32_t delayMs) {
    if (delayMs > settings::kMaxNetworkLossDelayMs) {
        log(SettingsLogLevel::Critical, QUIL_ERR_INVALID_ARG,
            "Invalid time for network_loss_notification_delay_ms: " + std::to_string(delayMs));
        return false;
    }
    user_->setValue(settings::kNetworkLossDelayKey, static_cast<int>(delayMs));
    return true;
}

std::pair<QString, QString> SettingsManager::getDeviceVendorAndModel() const {
    return {device_->value("device_vendor").toString(), device_->value("device_model").toString()};
}

}  // namespace vorna::app
