#include "client/app/connection_history.h"

#include <algorithm>
#include <optional>
#include <sstream>

#include "client/app/settings_constants.h"

namespace vorna::app {
namespace {

constexpr char kConnectionArray[] = "connection";
constexpr char kInfoKey[] = "info";
constexpr int kMinInfoPlaces = 6;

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
    return record;
}

QStringList toInfo(const SavedConnection& record) {
    const bool aws = record.kind == SavedConnection::AwsBroker;
    return {record.name,
            aws ? record.alternateAddress : record.serverAddress,
            record.userName,
            record.domain,
            record.desktopId,
            QString::number(aws ? SavedConnection::Unknown : record.kind),
            record.flag ? QStringLiteral("1") : QStringLiteral("0")};
}

}  // namespace

QStringList ConnectionHistory::getMruServers() const {
    return file_->value(settings::kMruServersKey).toStringList().mid(0, kMaxMruServers);
}

bool ConnectionHistory::setMruServers(const QStringList& servers) {
    file_->setValue(settings::kMruServersKey, QVariant(servers.mid(0, kMaxMruServers)));
    return true;
}

std::pair<QString, QString> ConnectionHistory::getMruDomainLoginDetails() const {
    const QStringList details = file_->value(settings::kMruDomainLoginKey).toStringList();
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
    const int count = file_->beginReadArray(kConnectionArray);
    for (int i = 0; i < count; ++i) {
        file_->setArrayIndex(i);
        auto record = fromInfo(file_->value(kInfoKey).toStringList());
        // Nameless records (or names starting with a blank) are leftovers, not connections.
        if (record && !record->name.isEmpty() && !record->name.front().isSpace()) {
            connections.push_back(std::move(*record));
        }
    }
    file_->endArray();
    return connections;
}

void ConnectionHistory::writeSavedConnections(const std::vector<SavedConnection>& connections) {
    file_->remove(kConnectionArray);
    const int count = std::min<int>(static_cast<int>(connections.size()), kMaxSavedConnections);
    file_->beginWriteArray(kConnectionArray, count);
    for (int i = 0; i < count; ++i) {
        file_->setArrayIndex(i);
        file_->setValue(kInfoKey, QVariant(toInfo(connections[static_cast<size_t>(i)])));
    }
    file_->endArray();
}

void ConnectionHistory::replaceSavedConnection(const SavedConnection& oldRecord,
                                               const SavedConnection& newRecord) {
    auto connections = readSavedConnections();
    auto match = std::find_if(connections.begin(), connections.end(),
                              [&](const SavedConnection& c) { return c.name == oldRecord.name; });
    if (!oldRecord.name.isEmpty() && match != connections.end()) {
        *match = newRecord;
    } else {
        connections.insert(connections.begin(), newRecord);
    }
    writeSavedConnections(connections);
}

}  // namespace vorna::app
