#include "core/api/sdk_client.h"

#include <map>

#include "core/api/display_buffers.h"
#include "core/api/mgmt_sys_impl.h"

namespace vorna::api {
namespace {

// Written by vorna_client_init on the application's thread and read right after.
std::map<std::string, SdkClientFactory>& registry() {
    static std::map<std::string, SdkClientFactory> factories;
    return factories;
}

std::atomic<SdkVornaClient*> gClientView{nullptr};
// The client an application left running is stopped at the process's end (or the library's
// unload) by this holder's destructor. The holder is made by the first init, once that client
// and the session managers it was built with exist, so it is destroyed before them.
std::unique_ptr<SdkVornaClient>& clientHolder() {
    static std::unique_ptr<SdkVornaClient> client;
    return client;
}

MgmtSysFactory& mgmtSysFactory() {
    static MgmtSysFactory factory;
    return factory;
}

}  // namespace

SdkVornaClient::SdkVornaClient(const ClientStartup& startup) {
    // No display buffer, provider or frame queue from before, before the imaging side starts.
    quil_vorna_client_reset_frame_buffers();
    if (const MgmtSysFactory& factory = mgmtSysFactory()) {
        setMgmtSys(factory(startup));
    } else {
        setMgmtSys(std::make_unique<MgmtSysImpl>(startup));
    }
}

SdkVornaClient::~SdkVornaClient() {
    takeMgmtSys().reset();
}

void registerSdkClientFactory(const std::string& protocol, SdkClientFactory factory) {
    registry().emplace(protocol, std::move(factory));
}

void registerVornaClientFactory() {
    registerSdkClientFactory("Vorna",
                             [](const ClientStartup& startup) -> std::unique_ptr<SdkClient> {
                                 return std::make_unique<SdkVornaClient>(startup);
                             });
}

std::unique_ptr<SdkClient> createSdkClient(const std::string& protocol,
                                           const ClientStartup& startup) {
    const auto entry = registry().find(protocol);
    if (entry == registry().end()) return nullptr;
    return entry->second(startup);
}

SdkVornaClient* globalClient() {
    return gClientView.load();
}

void setGlobalClient(std::unique_ptr<SdkVornaClient> client) {
    std::unique_ptr<SdkVornaClient>& held = clientHolder();
    std::unique_ptr<SdkVornaClient> previous = std::move(held);
    held = std::move(client);
    gClientView.store(held.get());
    previous.reset();
}

std::unique_ptr<SdkVornaClient> takeGlobalClient() {
    gClientView.store(nullptr);
    return std::move(clientHolder());
}

void setMgmtSysFactoryForTesting(MgmtSysFactory factory) {
    mgmtSysFactory() = std::move(factory);
}

}  // namespace vorna::api
