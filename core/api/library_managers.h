// The managers the production library drives its session with: thin adapters over the
// modules of this build (signalling, socket layer, trace route, and the data transport and
// control channels as they land) and stand-ins for the subsystems not built yet
// (absent_session_managers.h). librarySessionManagers() hands the table to the session.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/api/session_managers.h"

namespace vorna::session {

// The signalling channel manager with its two sub-clients, fed from the PRI context and the
// library's session description record.
class LibrarySignalling final : public ISignallingManager {
public:
    int32_t init() override;
    void exit() override;
    int32_t clientOpen(ManagerCallback callback, void* context) override;
    int32_t reset(uint32_t cause) override;
    int32_t registerTermination(SchanTerminateCallback callback, void* context) override;

private:
    static void onReport(void* self, uint32_t mask, const uint32_t* cause);
    static int32_t onTerminate(void* self, int32_t reason);

    std::mutex lock_;
    ManagerCallback callback_ = nullptr;
    void* context_ = nullptr;
    SchanTerminateCallback terminate_ = nullptr;
    void* terminateContext_ = nullptr;
    bool clientsStarted_ = false;
    bool channelStarted_ = false;
};

// The socket layer, and the four control channels while they are not in this build; the
// gateway walk is not bound yet either (gateways a connect text names are not used).
class LibraryInfrastructure final : public ISessionInfrastructure {
public:
    int32_t sockInit() override;
    void sockExit() override;
    int32_t fccInit() override;
    void fccExit() override {}
    int32_t ufccInit() override { return 0; }
    void ufccExit() override {}
    int32_t hdcInit() override { return 0; }
    void hdcExit() override {}
    int32_t uhdcInit() override { return 0; }
    void uhdcExit() override {}
    void videoHeadReprobe() override {}
    std::shared_ptr<IMgmtCollaboration> createCollaboration() override;
    std::unique_ptr<ITargetLocator> createTargetLocator(const TargetLocatorParams& params,
                                                        SessionGatewayList gateways) override;
    SessionGatewayList parseGatewayList(const std::string& gatewaysXml,
                                        bool keepDuplicates) override;

private:
    bool sockStarted_ = false;
};

// The data transport while its connection handling is not in this build: it starts and
// prepares, and refuses to open, so a session ends right after its signalling opened.
class AbsentDataTransport final : public IDataTransport {
public:
    int32_t init() override;
    void exit() override {}
    int32_t prepConnection(const std::string&, bool, const uint8_t (&)[32]) override { return 0; }
    int32_t open(ManagerCallback, void*) override;
    int32_t activate() override { return kNotOpen; }
    int32_t notifyPeer() override { return kNotOpen; }
    int32_t reset(uint32_t) override { return kNotOpen; }
    void setSessionTeardown() override {}
    int32_t getTotals(DataSessionTotals*) override { return kNotOpen; }
    void logStatFrames(const DataSessionTotals&) override {}
    void registerRttCallback(StatCounterCallback, uint32_t) override {}
    void registerPacketLossCallback(StatCounterCallback, uint32_t) override {}
    void registerBytesReceivedCallback(StatBytesCallback, uint32_t) override {}

private:
    static constexpr int32_t kNotOpen = -503;
};

}  // namespace vorna::session
