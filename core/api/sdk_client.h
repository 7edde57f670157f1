// Protocol clients: SdkClient and its registry by protocol name, and the one global client
// object every export works on (private to core/api).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "core/api/client_callbacks.h"
#include "core/api/mgmt_sys.h"

namespace vorna::api {

class SdkClient {
public:
    virtual ~SdkClient() = default;
    // Whether the client's session is being torn down.
    virtual bool isTearingDown() = 0;

    // The management system; null once vorna_client_exit takes it down. Read by exports that
    // a callback can call while the exit runs on another thread, so it is published atomically.
    MgmtSys* mgmtSys() { return current_.load(); }
    std::unique_ptr<MgmtSys> takeMgmtSys() {
        current_.store(nullptr);
        return std::move(mgmtSys_);
    }

protected:
    void setMgmtSys(std::unique_ptr<MgmtSys> mgmtSys) {
        mgmtSys_ = std::move(mgmtSys);
        current_.store(mgmtSys_.get());
    }

private:
    std::unique_ptr<MgmtSys> mgmtSys_;
    std::atomic<MgmtSys*> current_{nullptr};
};

// The client of the "Vorna" protocol, with the API layer's callbacks and connection state.
class SdkVornaClient final : public SdkClient {
public:
    // Starts the management system (the whole core library); throws its start-up failure.
    explicit SdkVornaClient(const ClientStartup& startup);
    ~SdkVornaClient() override;
    // The session's own teardown state is the management system's; this one stays false.
    bool isTearingDown() override { return false; }

    ClientCallbacks callbacks;
    // Set once vorna_client_exit has begun: no connect may start a session the exit would
    // take down under it (a callback can still call in while the exit disconnects).
    std::atomic<bool> exiting{false};
};

using SdkClientFactory = std::function<std::unique_ptr<SdkClient>(const ClientStartup&)>;

// Registers "Vorna"; an existing entry stays.
void registerVornaClientFactory();
// Adds a factory unless the name is registered already.
void registerSdkClientFactory(const std::string& protocol, SdkClientFactory factory);
// Nothing for an unregistered name (compared byte for byte); a factory's exception passes.
std::unique_ptr<SdkClient> createSdkClient(const std::string& protocol,
                                           const ClientStartup& startup);

// The global client object: set by vorna_client_init, taken by vorna_client_exit.
SdkVornaClient* globalClient();
void setGlobalClient(std::unique_ptr<SdkVornaClient> client);
std::unique_ptr<SdkVornaClient> takeGlobalClient();

// How the management system is made: the library's own, or a test's.
using MgmtSysFactory = std::function<std::unique_ptr<MgmtSys>(const ClientStartup&)>;
void setMgmtSysFactoryForTesting(MgmtSysFactory factory);  // empty: the library's own

}  // namespace vorna::api
