#pragma once
// What the client remembers between runs in the connection-information file: recent servers,
// the last domain log-in, the saved connections, the in-session window state and the desktop
// window's layout.

#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "client/app/desktop_layout.h"
#include "client/app/settings_log.h"
#include "client/app/window_state.h"
#include "platform/file_update_lock.h"

namespace vorna::app {

struct SavedConnection {
    enum Kind : int { Unknown = 0, DirectHost = 1, Broker = 2, ViewBroker = 3, AwsBroker = 4 };
    QString name;
    QString serverAddress;
    QString userName;
    QString domain;
    QString desktopId;
    int kind = Unknown;
    bool flag = true;
    QString alternateAddress;  // kind AwsBroker: the address stored in place of the server
    // Places after the flag, as a newer build stores them: written back unchanged, so that
    // running this build does not take from a record what the newer one keeps there.
    QStringList laterPlaces;
    // The other keys of the record's element (below it, "info" aside), kept the same way.
    QVariantMap laterKeys;
    bool operator==(const SavedConnection&) const = default;
};

struct ConnectionHistoryHooks {
    SettingsLogSink log;  // empty: messages are dropped
    // The configured desktop resolution; false when none is configured. Empty: none.
    std::function<bool(uint32_t* width, uint32_t* height)> desktopResolution;
    // Height the window frame adds to a configured resolution: the widget style's title-bar
    // height less its layout margin. Empty: the frame adds nothing (no widget style).
    std::function<int()> windowFrameHeight;
};

// The indices (from 0) of the elements an array being read holds, ascending and each once: its
// numbered groups that lie within its stored size (called between beginReadArray and the first
// setArrayIndex). Reading only these costs the elements present, however high a damaged file
// numbers one of them.
std::vector<int> storedArrayIndices(QSettings& file, int storedSize);

// Held from a read of the saved connections to the write that follows: the settings library
// locks each write alone, and two clients each writing back the list it had read would drop
// the connection the other saved meanwhile. An advisory lock on "<file>.update-lock" beside
// the settings file (the library's own "<file>.lock" is taken by each write), let go by the
// system when a process ends, however it ends. Without a usable folder no lock is held.
class SavedConnectionsUpdate {
public:
    explicit SavedConnectionsUpdate(const QSettings& file);

private:
    platform::FileUpdateLock lock_;
};

class ConnectionHistory {
public:
    static constexpr int kMaxMruServers = 5;
    static constexpr int kMaxSavedConnections = 100;

    explicit ConnectionHistory(std::shared_ptr<QSettings> file, ConnectionHistoryHooks hooks = {})
        : file_(std::move(file)), hooks_(std::move(hooks)) {}
    virtual ~ConnectionHistory() = default;
    ConnectionHistory(const ConnectionHistory&) = delete;
    ConnectionHistory& operator=(const ConnectionHistory&) = delete;

    virtual QStringList getMruServers() const;
    virtual bool setMruServers(const QStringList& servers);
    virtual std::pair<QString, QString> getMruDomainLoginDetails() const;
    virtual bool setMruDomainLoginDetails(const std::pair<QString, QString>& details);

    virtual std::vector<SavedConnection> readSavedConnections() const;
    // Rewrites the whole list; records past the hundredth are dropped.
    virtual void writeSavedConnections(const std::vector<SavedConnection>& connections);
    // Overwrites the record named like `oldRecord`, or puts `newRecord` first.
    virtual void replaceSavedConnection(const SavedConnection& oldRecord,
                                        const SavedConnection& newRecord);
    // Taken by a caller that reads the list and writes it back through operations of its own.
    SavedConnectionsUpdate lockSavedConnections() const { return SavedConnectionsUpdate(*file_); }
    // The same step on a list the caller read (and will write) through its own operations.
    static void replaceIn(std::vector<SavedConnection>& connections,
                          const SavedConnection& oldRecord, const SavedConnection& newRecord);

    // A missing or malformed state gives the default state.
    virtual WindowState getWindowState() const;
    virtual void setWindowState(const WindowState& state);

    // A missing or invalid layout gives the default one, sized to the configured resolution.
    virtual SavedDesktopLayout getDesktopLayout() const;
    // Stores a windowed or full-screen layout when it differs from the current one.
    virtual void saveDesktopLayout(const SavedDesktopLayout& layout);
    // The same, comparing with the layout `current` returns (asked only for a settled layout).
    void saveDesktopLayout(const SavedDesktopLayout& layout,
                           const std::function<SavedDesktopLayout()>& current);

private:
    SavedDesktopLayout defaultDesktopLayout() const;

    std::shared_ptr<QSettings> file_;
    ConnectionHistoryHooks hooks_;
};

}  // namespace vorna::app
