#include "client/app/connection_history.h"

#include <fmt/format.h>

#include <QFile>
#include <algorithm>
#include <optional>
#include <sstream>

#include "client/app/settings_constants.h"
#include "client/app/settings_file_write.h"
#include "client/app/settings_paths.h"
#include "core/runtime/quil_result.h"

namespace vorna::app {
namespace {

constexpr char kConnectionArray[] = "connection";
constexpr char kInfoKey[] = "info";
constexpr char kArraySizeKey[] = "size";  // the settings library's name for an array's size
constexpr int kMinInfoPlaces = 6;
constexpr int kKnownInfoPlaces = 7;

namespace text {
constexpr char kMruServerCount[] = "MRU server list has {} servers";
constexpr char kMruServerSetCount[] = "Setting MRU server list with {} servers.";
constexpr char kMruServer[] = "MRU server: {}";
constexpr char kMruDomainCount[] = "MRU domain login detail list has {} elements.";
constexpr char kWindowStateUnreadable[] =
    "Error reading previous window state, proceeding with defaults";
constexpr char kPreferredResolution[] =
    "Using preferred desktop resolution {}x{} for default desktop layout size {}x{}";
constexpr char kLayoutNotFound[] = "Desktop layout not found - returning default";
constexpr char kLayoutInvalid[] = "Desktop layout invalid - returning default";
constexpr char kLayoutRead[] =
    "Desktop layout: state = {}, monitorId = {}, sizes = {}x{}, position = {},{}";
constexpr char kLayoutSave[] =
    "Desktop layout: {}: state = {}, monitorId = {}, sizes = {}x{}, position = {},{}";
constexpr char kConnectionTooShort[] =
    "Saved connection {} skipped: its record holds {} of the {} places it needs";
constexpr char kSaving[] = "saving";
constexpr char kUnchanged[] = "unchanged";
}  // namespace text

template <typename... Args>
void logLine(const SettingsLogSink& sink, SettingsLogLevel level, int code,
             fmt::format_string<Args...> format, Args&&... args) {
    if (sink) {
        sink(level, code, fmt::format(format, std::forward<Args>(args)...));
    }
}

// Stream extraction semantics: leading blanks skipped, no leading number gives 0.
int leadingInt(const QString& text) {
    std::istringstream in(text.toStdString());
    int value = 0;
    in >> value;
    return in.fail() ? 0 : value;
}

std::optional<SavedConnection> fromInfo(const QStringList& info) {
    if (info.size() < kMinInfoPlaces) {
        return std::nullopt;
    }
    SavedConnection record;
    record.name = info[0];
    record.serverAddress = info[1];
    record.userName = info[2];
    record.domain = info[3];
    record.desktopId = info[4];
    record.kind = leadingInt(info[5]);
    if (record.kind == SavedConnection::AwsBroker) {
        record.alternateAddress = info[1];
    }
    record.flag = info.size() == kMinInfoPlaces ? true : leadingInt(info[6]) != 0;
    record.laterPlaces = info.mid(kKnownInfoPlaces);
    return record;
}

QStringList toInfo(const SavedConnection& record) {
    const bool aws = record.kind == SavedConnection::AwsBroker;
    return QStringList{record.name,
                       aws ? record.alternateAddress : record.serverAddress,
                       record.userName,
                       record.domain,
                       record.desktopId,
                       QString::number(aws ? SavedConnection::Unknown : record.kind),
                       record.flag ? QStringLiteral("1") : QStringLiteral("0")} +
           record.laterPlaces;
}

// Takes the array's elements (however a build numbered them) and its size out of the file,
// for the list to be written anew; what a newer build keeps beside them stays.
void removeArrayElements(QSettings& file) {
    file.beginGroup(kConnectionArray);
    for (const QString& group : file.childGroups()) {
        bool isNumber = false;
        group.toInt(&isNumber);
        if (isNumber) {
            file.remove(group);
        }
    }
    file.remove(kArraySizeKey);
    file.endGroup();
}

// Writes the file's pending changes, then takes in what changed in its fall-back files. After
// a write that failed, the library's own write is not tried: it could leave the file cut
// short.
void syncKeepingTheFileWhole(QSettings& file) {
    if (writeSettingsFileWhole(file) != QSettings::AccessError) {
        file.sync();
    }
}

}  // namespace

SavedConnectionsUpdate::SavedConnectionsUpdate(const QSettings& file) {
    const QString path = file.fileName();
    if (path.isEmpty() || !makeUserSettingsFolder(path)) {
        return;
    }
    lock_ = platform::FileUpdateLock(
        QFile::encodeName(path + QStringLiteral(".update-lock")).toStdString());
}

std::vector<int> storedArrayIndices(QSettings& file, int storedSize) {
    std::vector<int> indices;
    for (const QString& group : file.childGroups()) {
        bool isNumber = false;
        const int element = group.toInt(&isNumber);
        if (isNumber && element >= 1 && element <= storedSize) {
            indices.push_back(element - 1);
        }
    }
    // "1" and "01" both name the first element.
    std::sort(indices.begin(), indices.end());
    indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
    return indices;
}

QStringList ConnectionHistory::getMruServers() const {
    const QStringList servers = file_->value(settings::kMruServersKey).toStringList();
    logLine(hooks_.log, SettingsLogLevel::Debug, QUIL_OK, text::kMruServerCount, servers.size());
    for (const QString& server : servers) {
        logLine(hooks_.log, SettingsLogLevel::Debug, QUIL_OK, text::kMruServer,
                server.toStdString());
    }
    return servers.mid(0, kMaxMruServers);
}

bool ConnectionHistory::setMruServers(const QStringList& servers) {
    logLine(hooks_.log, SettingsLogLevel::Debug, QUIL_OK, text::kMruServerSetCount, servers.size());
    const QStringList kept = servers.mid(0, kMaxMruServers);
    for (const QString& server : kept) {
        logLine(hooks_.log, SettingsLogLevel::Debug, QUIL_OK, text::kMruServer,
                server.toStdString());
    }
    file_->setValue(settings::kMruServersKey, QVariant(kept));
    return true;
}

std::pair<QString, QString> ConnectionHistory::getMruDomainLoginDetails() const {
    const QStringList details = file_->value(settings::kMruDomainLoginKey).toStringList();
    logLine(hooks_.log, SettingsLogLevel::Info, QUIL_OK, text::kMruDomainCount, details.size());
    if (details.size() < 2) {
        return {};
    }
    return {details[0], details[1]};
}

bool ConnectionHistory::setMruDomainLoginDetails(const std::pair<QString, QString>& details) {
    file_->setValue(settings::kMruDomainLoginKey, QStringList{details.first, details.second});
    return true;
}

std::vector<SavedConnection> ConnectionHistory::readSavedConnections() const {
    std::vector<SavedConnection> connections;
    // Another client may have saved the list since this handle last read the file; what is
    // read here is what a change to the list is written over.
    syncKeepingTheFileWhole(*file_);
    // The stored size and the element numbers may be anything a damaged file holds, up to
    // 2^31 - 1; the elements absent in between hold nothing to read.
    const std::vector<int> indices =
        storedArrayIndices(*file_, file_->beginReadArray(kConnectionArray));
    for (const int i : indices) {
        file_->setArrayIndex(i);
        const QStringList info = file_->value(kInfoKey).toStringList();
        auto record = fromInfo(info);
        if (!record) {
            logLine(hooks_.log, SettingsLogLevel::Error, QUIL_ERR_FAILURE,
                    text::kConnectionTooShort, i + 1, info.size(), kMinInfoPlaces);
        }
        // Nameless records (or names starting with a blank) are leftovers, not connections.
        if (record && !record->name.isEmpty() && !record->name.front().isSpace()) {
            for (const QString& key : file_->allKeys()) {
                if (key != QLatin1String(kInfoKey)) {
                    record->laterKeys.insert(key, file_->value(key));
                }
            }
            connections.push_back(std::move(*record));
        }
    }
    file_->endArray();
    return connections;
}

void ConnectionHistory::writeSavedConnections(const std::vector<SavedConnection>& connections) {
    removeArrayElements(*file_);
    const int count = std::min<int>(static_cast<int>(connections.size()), kMaxSavedConnections);
    file_->beginWriteArray(kConnectionArray, count);
    for (int i = 0; i < count; ++i) {
        const SavedConnection& record = connections[static_cast<size_t>(i)];
        file_->setArrayIndex(i);
        for (auto key = record.laterKeys.constBegin(); key != record.laterKeys.constEnd(); ++key) {
            file_->setValue(key.key(), key.value());
        }
        file_->setValue(kInfoKey, QVariant(toInfo(record)));
    }
    file_->endArray();
    // At once, so another client's next read sees it rather than write over it. A disk too full
    // to take it keeps the list stored before.
    syncKeepingTheFileWhole(*file_);
}

void ConnectionHistory::replaceSavedConnection(const SavedConnection& oldRecord,
                                               const SavedConnection& newRecord) {
    const SavedConnectionsUpdate update = lockSavedConnections();
    auto connections = readSavedConnections();
    replaceIn(connections, oldRecord, newRecord);
    writeSavedConnections(connections);
}

void ConnectionHistory::replaceIn(std::vector<SavedConnection>& connections,
                                  const SavedConnection& oldRecord,
                                  const SavedConnection& newRecord) {
    auto match = std::find_if(connections.begin(), connections.end(),
                              [&](const SavedConnection& c) { return c.name == oldRecord.name; });
    if (!oldRecord.name.isEmpty() && match != connections.end()) {
        *match = newRecord;
    } else {
        connections.insert(connections.begin(), newRecord);
    }
}

WindowState ConnectionHistory::getWindowState() const {
    auto state = windowStateFromStoredList(file_->value(settings::kWindowStateKey).toStringList());
    if (!state) {
        logLine(hooks_.log, SettingsLogLevel::Error, QUIL_ERR_NO_DEVICE,
                text::kWindowStateUnreadable);
        return {};
    }
    return *state;
}

void ConnectionHistory::setWindowState(const WindowState& state) {
    file_->setValue(settings::kWindowStateKey, QVariant(toStoredList(state)));
}

SavedDesktopLayout ConnectionHistory::defaultDesktopLayout() const {
    SavedDesktopLayout layout;
    uint32_t width = 0;
    uint32_t height = 0;
    if (hooks_.desktopResolution && hooks_.desktopResolution(&width, &height)) {
        const int frame = hooks_.windowFrameHeight ? hooks_.windowFrameHeight() : 0;
        // The resolution was clamped to 3840x2160 already, so it fits the layout's fields.
        layout.width = static_cast<uint16_t>(width);
        layout.height =
            static_cast<uint16_t>(std::clamp<int64_t>(int64_t{height} + frame, 0, UINT16_MAX));
        logLine(hooks_.log, SettingsLogLevel::Info, QUIL_OK, text::kPreferredResolution, width,
                height, layout.width, layout.height);
    }
    return layout;
}

SavedDesktopLayout ConnectionHistory::getDesktopLayout() const {
    const QStringList stored = file_->value(settings::kDesktopLayoutKey).toStringList();
    const SavedDesktopLayout fallback = defaultDesktopLayout();
    if (stored.size() < kStoredDesktopLayoutPlaces) {
        logLine(hooks_.log, SettingsLogLevel::Info, QUIL_OK, text::kLayoutNotFound);
        return fallback;
    }
    const auto layout = desktopLayoutFromStoredList(stored);
    if (!layout) {
        logLine(hooks_.log, SettingsLogLevel::Info, QUIL_OK, text::kLayoutInvalid);
        return fallback;
    }
    logLine(hooks_.log, SettingsLogLevel::Info, QUIL_OK, text::kLayoutRead,
            desktopLayoutStateName(layout->state), unsigned{layout->monitorId}, layout->width,
            layout->height, layout->x, layout->y);
    return *layout;
}

void ConnectionHistory::saveDesktopLayout(const SavedDesktopLayout& layout) {
    saveDesktopLayout(layout, [this] { return getDesktopLayout(); });
}

void ConnectionHistory::saveDesktopLayout(const SavedDesktopLayout& layout,
                                          const std::function<SavedDesktopLayout()>& current) {
    if (!isStorableDesktopLayoutState(layout.state)) {
        return;
    }
    const bool changed = current() != layout;
    logLine(hooks_.log, SettingsLogLevel::Info, QUIL_OK, text::kLayoutSave,
            changed ? text::kSaving : text::kUnchanged, desktopLayoutStateName(layout.state),
            unsigned{layout.monitorId}, layout.width, layout.height, layout.x, layout.y);
    if (changed) {
        file_->setValue(settings::kDesktopLayoutKey, QVariant(toStoredList(layout)));
    }
}

}  // namespace vorna::app
