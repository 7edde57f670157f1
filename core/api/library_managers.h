// The managers the production library drives its session with: thin adapters over the
// modules of this build (signalling, data transport, the four control channels, socket layer,
// trace route) and stand-ins for the subsystems not built yet (absent_session_managers.h).
// librarySessionManagers() hands the table to the session.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/api/session_managers.h"

struct quil_ssig_open_params;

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

// What the signalling channel reads from the PRI context for an open, as the channel reads it.
void librarySignallingOpenParams(quil_ssig_open_params* out);

// The socket layer, the four control channels and the target locator over the security
// gateways a connect text names. The video-head manager is not in this build (its re-probe
// does nothing).
class LibraryInfrastructure final : public ISessionInfrastructure {
public:
    int32_t sockInit() override;
    void sockExit() override;
    int32_t fccInit() override;
    void fccExit() override;
    int32_t ufccInit() override;
    void ufccExit() override;
    int32_t hdcInit() override;
    void hdcExit() override;
    int32_t uhdcInit() override;
    void uhdcExit() override;
    void videoHeadReprobe() override {}
    std::shared_ptr<IMgmtCollaboration> createCollaboration() override;
    std::unique_ptr<ITargetLocator> createTargetLocator(const TargetLocatorParams& params,
                                                        SessionGatewayList gateways) override;
    SessionGatewayList parseGatewayList(const std::string& gatewaysXml,
                                        bool keepDuplicates) override;

private:
    bool sockStarted_ = false;
};

// Where the data manager's performance counters go: the library's performance monitor.
void dataManagerPerfCounter(void* context, int32_t category, int32_t counter, uint64_t value);

// The process-wide data manager, fed from the library's session description record under
// the PRI lock.
class LibraryDataTransport final : public IDataTransport {
public:
    LibraryDataTransport();
    ~LibraryDataTransport() override;
    int32_t init() override;
    void exit() override;
    int32_t prepConnection(const std::string& peerAddress, bool reconnecting,
                           const uint8_t (&resumeData)[32]) override;
    int32_t open(ManagerCallback callback, void* context) override;
    int32_t activate() override;
    int32_t notifyPeer() override;
    int32_t reset(uint32_t cause) override;
    void setSessionTeardown() override;
    int32_t getTotals(DataSessionTotals* totals) override;
    void logStatFrames(const DataSessionTotals& totals) override;
    void registerRttCallback(StatCounterCallback callback, uint32_t kind) override;
    void registerPacketLossCallback(StatCounterCallback callback, uint32_t kind) override;
    void registerBytesReceivedCallback(StatBytesCallback callback, uint32_t flag) override;

private:
    static void onSessionEvent(void* self, uint32_t event, const void* data);

    std::mutex lock_;
    ManagerCallback callback_ = nullptr;
    void* context_ = nullptr;
    bool started_ = false;
};

}  // namespace vorna::session
