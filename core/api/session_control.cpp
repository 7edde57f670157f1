// The management system's view of the library's session object: MgmtSess over the managers
// the library is built with, and the PRI context it reads and writes.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "core/api/mgmt_sess.h"
#include "core/api/mgmt_sys_impl.h"
#include "core/api/pri.h"
#include "core/api/session_manager_source.h"
#include "core/api/session_pri.h"
#include "core/api/session_summary.h"

namespace vorna::api {
namespace {

class LibrarySession final : public ISessionControl {
public:
    LibrarySession(const session::SessionManagers& managers, const ClientStartup& startup)
        : infrastructure_(managers.infrastructure),
          data_(managers.data),
          session_(managers, startup.pluginFolder.value_or(""),
                   session::AudioStartup{startup.audioMode, startup.audioOutputCount,
                                         startup.audioInputCount}) {}
    ~LibrarySession() override { releaseHostCertificate(); }  // a session ended without a teardown

    int32_t open(SessionEventCallback callback) override {
        return session_.open(std::move(callback));
    }
    int32_t activate() override { return session_.activate(); }
    void reset(uint32_t cause) override { session_.reset(cause); }
    int32_t preconnect(const std::string& address, uint32_t port, const std::string& tag) override {
        return session_.preconnect(address, port, tag);
    }
    void setGateways(std::string gatewaysXml, bool keepDuplicates) override {
        session_.setGateways(infrastructure_->parseGatewayList(gatewaysXml, keepDuplicates));
    }
    int32_t connectToSessionTarget() override { return session_.connectToSessionTarget(); }
    void cancelReconnection(uint32_t reason) override { session_.cancelReconnection(reason); }
    void requestStandby(uint32_t mask) override { session_.requestStandby(mask); }
    void setReconnectingCallback(ReconnectingCallback callback) override {
        session_.setReconnectingCallback(std::move(callback));
    }
    void setCollaborationInfoCallback(CollaborationInfoCallback callback) override {
        session_.setCollaborationInfoCallback(std::move(callback));
    }
    void collaborationShowUi(uint32_t a, uint32_t b, uint32_t c) override {
        session_.collaborationShowUi(a, b, c);
    }
    std::string getSessionInfo(uint32_t kind) override { return session_.getSessionInfo(kind); }
    uint8_t getDirectBypass() override { return session_.getDirectBypass(); }
    void setDirectBypass(uint8_t value) override { session_.setDirectBypass(value); }
    uint8_t getAsyncTargetDiscovery() override { return session_.getAsyncTargetDiscovery(); }
    void setAsyncTargetDiscovery(uint8_t value) override {
        session_.setAsyncTargetDiscovery(value);
    }
    bool isTearingDown() override { return session_.isTearingDown(); }
    std::optional<SessionTraffic> trafficTotals() override { return readSessionTraffic(*data_); }

    int32_t setTag(const std::string& tag, bool brokered) override {
        return session::priSetTag(tag, brokered);
    }
    void setServerNames(const std::string& serverName, const std::string* secondServerName,
                        uint16_t port) override {
        session::priSetServerNameAndPort(serverName, port);
        if (secondServerName == nullptr) return;
        quil_pri_ctxt_lock();
        quil_pri_ctxt* context = quil_pri_ctxt_get();
        const size_t length =
            std::min(secondServerName->size(), sizeof context->alt_server_name - 1);
        std::memcpy(context->alt_server_name, secondServerName->data(), length);
        context->alt_server_name[length] = '\0';
        quil_pri_ctxt_unlock();
    }
    void refreshOpusValue() override {
        quil_pri_ctxt_lock();
        quil_pri_ctxt* context = quil_pri_ctxt_get();
        context->opus_value = context->opus_enabled != 0 ? 1 : 0;
        quil_pri_ctxt_unlock();
    }
    int32_t setBrokerSessionKey(const std::optional<std::vector<uint8_t>>& key) override {
        if (!key) return quil_pri_client_set_broker_session_key(nullptr, 0);
        // An empty key element is a key of no bytes, not "no key": the PRI context refuses it
        // as any key of the wrong size, and logs its size. An empty vector may hold no storage.
        static constexpr uint8_t kNoBytes[1] = {};
        return quil_pri_client_set_broker_session_key(key->empty() ? kNoBytes : key->data(),
                                                      key->size());
    }
    bool storeHostCertificate(const uint8_t* bytes, uint32_t length) override {
        auto* copy = static_cast<uint8_t*>(std::malloc(length));
        if (copy == nullptr) return false;
        std::memcpy(copy, bytes, length);
        quil_pri_ctxt_lock();
        quil_pri_ctxt* context = quil_pri_ctxt_get();
        if (context == nullptr) {
            quil_pri_ctxt_unlock();
            std::free(copy);
            return false;
        }
        std::free(context->host_cert);
        context->host_cert = copy;
        context->host_cert_size = length;
        quil_pri_ctxt_unlock();
        return true;
    }
    void releaseHostCertificate() override {
        quil_pri_ctxt_lock();
        if (quil_pri_ctxt* context = quil_pri_ctxt_get(); context != nullptr) {
            std::free(context->host_cert);
            context->host_cert = nullptr;
            context->host_cert_size = 0;
        }
        quil_pri_ctxt_unlock();
    }
    PeerSnapshot peerSnapshot() override {
        PeerSnapshot snapshot;
        quil_pri_ctxt_lock();
        const quil_pri_ctxt* context = quil_pri_ctxt_get();
        std::copy(std::begin(context->peer_identity), std::end(context->peer_identity),
                  snapshot.identity.begin());
        snapshot.address.assign(context->peer_address,
                                strnlen(context->peer_address, sizeof context->peer_address));
        quil_pri_ctxt_unlock();
        return snapshot;
    }

private:
    session::ISessionInfrastructure* infrastructure_;
    session::IDataTransport* data_;
    session::MgmtSess session_;
};

}  // namespace

std::unique_ptr<ISessionControl> makeLibrarySession(const ClientStartup& startup) {
    const session::SessionManagers* managers = librarySessionManagers();
    if (managers == nullptr) throw std::runtime_error("session managers not in this build");
    return std::make_unique<LibrarySession>(*managers, startup);
}

}  // namespace vorna::api
