#pragma once
// What the client remembers between runs in the connection-information file: recent servers,
// the last domain log-in and the saved connections.

#include <QSettings>
#include <QString>
#include <QStringList>
#include <memory>
#include <utility>
#include <vector>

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
    bool operator==(const SavedConnection&) const = default;
};

class ConnectionHistory {
public:
    static constexpr int kMaxMruServers = 5;
    static constexpr int kMaxSavedConnections = 100;

    explicit ConnectionHistory(std::shared_ptr<QSettings> file) : file_(std::move(file)) {}

    QStringList getMruServers() const;
    bool setMruServers(const QStringList& servers);
    std::pair<QString, QString> getMruDomainLoginDetails() const;
    bool setMruDomainLoginDetails(const std::pair<QString, QString>& details);

    std::vector<SavedConnection> readSavedConnections() const;
    // Rewrites the whole list; records past the hundredth are dropped.
    void writeSavedConnections(const std::vector<SavedConnection>& connections);
    // Overwrites the record named like `oldRecord`, or puts `newRecord` first.
    void replaceSavedConnection(const SavedConnection& oldRecord, const SavedConnection& newRecord);

private:
    std::shared_ptr<QSettings> file_;
};

}  // namespace vorna::app
