// What the session state machine asks of the per-session managers of the other subsystems.
//
// Every manager is opened with a callback and a context value and reports open, open
// time-out, active and reset (some also closed, lost, standby on/off, ping dropout and
// recovery) as bits of a 32-bit flags word. A callback only queues one event for the
// session; the session's own thread does the rest. The bit values of each manager are
// listed with its interface. Each interface's operations are the manager's exported
// operations of the same role (for example ISignallingManager::clientOpen is the
// signalling manager's client open), so a manager is bound by a thin adapter.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/rtos_clock.h"

namespace vorna::session {

// callback(context, flags, data): `data` is the per-manager extra of the flags (a cause, a
// loss time) or null.
using ManagerCallback = void (*)(void* context, uint32_t flags, void* data);

// The clock of every time a manager hands the session: the runtime's monotonic clock
// (quil_rtos_clock_get_us, which the test clock drives), in nanoseconds. Not
// std::chrono::steady_clock: the two start at different points.
inline int64_t managerClockNowNs() {
    return static_cast<int64_t>(quil_rtos_clock_get_us()) * 1000;
}

// ---- signalling, secure channel -----------------------------------------------------

// Flags of the signalling callback; data points to a 32-bit cause for OPEN_INVALID, CLOSED.
enum : uint32_t {
    kSsigOpen = 0x1,
    kSsigOpenTimeout = 0x2,
    kSsigOpenInvalid = 0x4,
    kSsigReset = 0x8,
    kSsigClosed = 0x10,
    kSsigLost = 0x20,
};

// The secure-channel layer's request to end the session: kind -> result (0 = handled).
using SchanTerminateCallback = int32_t (*)(void* context, uint32_t kind);

class ISignallingManager {
public:
    virtual ~ISignallingManager() = default;
    virtual int32_t init() = 0;
    virtual void exit() = 0;
    // Opens a client signalling session to the PRI context's peer; 0, -501, -505.
    virtual int32_t clientOpen(ManagerCallback callback, void* context) = 0;
    // Starts a signalling reset with a disconnect cause; 0, or -503 when not allocated.
    virtual int32_t reset(uint32_t cause) = 0;
    // Registers the secure channel's termination callback; 0, or -503 once it started.
    virtual int32_t registerTermination(SchanTerminateCallback callback, void* context) = 0;
};

// ---- data transport ------------------------------------------------------------------

// Flags of the data callback. LOST: data is a 64-bit time on the managers' clock (see
// managerClockNowNs: the moment the peer stopped answering) or null; CLOSED: a 32-bit cause
// or null.
enum : uint32_t {
    kDataOpen = 0x1,
    kDataOpenTimeout = 0x2,
    kDataReset = 0x8,
    kDataActive = 0x10,
    kDataLost = 0x80,
    kDataClosed = 0x400,
    kDataPingDropout = 0x800,
    kDataPingRecovery = 0x1000,
};

// Session totals of the data transport.
struct DataSessionTotals {
    uint64_t bytesSent = 0;
    uint64_t bytesReceived = 0;
    uint64_t packetsSent = 0;
    uint64_t packetsReceived = 0;
    uint64_t packetsLostRx = 0;
    uint64_t packetsLostTx = 0;
    double txRateMbps = 0;
    double rxRateMbps = 0;
};

// Statistics receivers the session registers with the data transport.
using StatCounterCallback = bool (*)(uint32_t value, uint32_t kind);
using StatBytesCallback = bool (*)(uint64_t value, uint32_t flag);

class IDataTransport {
public:
    virtual ~IDataTransport() = default;
    virtual int32_t init() = 0;
    virtual void exit() = 0;
    virtual int32_t prepConnection(const std::string& peerAddress, bool reconnecting,
                                   const uint8_t (&resumeData)[32]) = 0;
    // 0; -509 open timed out; -514 no encryption algorithm in common; other failures.
    virtual int32_t open(ManagerCallback callback, void* context) = 0;
    virtual int32_t activate() = 0;
    virtual int32_t notifyPeer() = 0;
    virtual int32_t reset(uint32_t cause) = 0;
    virtual void setSessionTeardown() = 0;
    virtual int32_t getTotals(DataSessionTotals* totals) = 0;
    virtual void logStatFrames(const DataSessionTotals& totals) = 0;
    // The statistics receivers: round-trip time, packet loss, bytes received; `kind` is
    // the context value the transport hands back with every value.
    virtual void registerRttCallback(StatCounterCallback callback, uint32_t kind) = 0;
    virtual void registerPacketLossCallback(StatCounterCallback callback, uint32_t kind) = 0;
    virtual void registerBytesReceivedCallback(StatBytesCallback callback, uint32_t flag) = 0;
};

// ---- media managers --------------------------------------------------------------------

// The open/activate/reset triple every media manager offers.
class IMediaManager {
public:
    virtual ~IMediaManager() = default;
    virtual int32_t open(ManagerCallback callback, void* context) = 0;
    virtual int32_t activate() = 0;
    virtual int32_t reset() = 0;
};

// The HID-over-IP controller negotiated by the keyboard/mouse manager (opaque here).
class IHoipController {
public:
    virtual ~IHoipController() = default;
};
using HoipControllerPtr = std::shared_ptr<IHoipController>;

// USB: bits 0x1 reset, 0x2 open, 0x4 open time-out, 0x8 active.
class IUsbManager : public IMediaManager {
public:
    virtual int32_t sessionInit() = 0;
    virtual void sessionShutdown() = 0;
    virtual void setHoipController(HoipControllerPtr controller) = 0;
    virtual void clearHoipController() = 0;
};

// Keyboard/mouse: bits 0x1 reset, 0x2 open, 0x4 open time-out, 0x10 active.
class IKmpManager : public IMediaManager {
public:
    virtual int32_t init() = 0;
    virtual void exit() = 0;
    virtual void setSessionTeardown() = 0;
    virtual HoipControllerPtr getHoipController() = 0;
};

// Imaging: bits 0x1 reset, 0x2 open, 0x4 open time-out, 0x8 active, 0x40 standby on,
// 0x80 standby off. Its event receiver gets imaging events (bit 0x20: image data arrived).
using ImagingEventCallback = void (*)(void* context, uint32_t event);
class IImagingManager : public IMediaManager {
public:
    virtual void init() = 0;
    virtual void deinit() = 0;
    virtual void registerEventCallback(ImagingEventCallback callback, void* context) = 0;
    // Image standby start (true) or stop (false); 0, or -511 when not negotiated.
    virtual int32_t sendStandbyRequest(bool enter) = 0;
};

// The audio start-up parameters, passed unchanged to the audio manager.
struct AudioStartup {
    uint32_t mode = 0;  // 0..2
    uint8_t maxOutputDevices = 0;
    uint8_t maxInputDevices = 0;
};

// Audio: bits 0x1 reset, 0x2 open, 0x4 open time-out, 0x10 active, 0x80 standby on,
// 0x100 standby off.
class IAudioManager : public IMediaManager {
public:
    virtual int32_t init(const AudioStartup& startup) = 0;
    virtual void exit() = 0;
    // Stops (resume = true) or starts (false) standby; 0, or -511 when not negotiated.
    virtual int32_t processStandbyRequest(bool resume) = 0;
};

// DDC: bits 0x1 reset, 0x2 open, 0x4 open time-out, 0x8 active.
class IDdcManager : public IMediaManager {
public:
    virtual int32_t init() = 0;
    virtual void exit() = 0;
};

// Desktop: bits 0x1 open, 0x2 active, 0x4 reset.
class IDesktopManager : public IMediaManager {
public:
    virtual int32_t init() = 0;
    virtual void exit() = 0;
    // Re-applies the display profile (waits until the request is queued).
    virtual void profileApply() = 0;
};

// Virtual channels: bits 0x1 reset, 0x2 open, 0x4 open time-out, 0x10 active.
class IVchanManager : public IMediaManager {
public:
    virtual int32_t init(const std::string& pluginFolder) = 0;
    virtual void exit() = 0;
};

// Collaboration: events 1 open, 2 activate, 4 reset (values, not bits).
// (sharing active, floor control held, participant count) as the collaboration manager reports
// them.
using CollaborationInfoCallback = std::function<void(bool, bool, uint32_t)>;
class IMgmtCollaboration {
public:
    virtual ~IMgmtCollaboration() = default;
    virtual void open(std::function<void(uint32_t event)> events) = 0;
    virtual bool isOpen() = 0;
    virtual void activate() = 0;  // throws when not open
    virtual bool isActive() = 0;
    virtual void reset() = 0;
    virtual void setCollaborationInfoCallback(CollaborationInfoCallback callback) = 0;
    virtual void showUi(uint32_t a, uint32_t b, uint32_t c) = 0;
};

// ---- session targets through security gateways ------------------------------------------

// One security gateway as the connect text names it: where it answers, the bearer token it
// admits and the session tag to use through it.
struct SessionGateway {
    std::string address;
    std::string hostname;
    std::string port;
    std::string connectToken;
    std::string connectTag;
    int32_t latencyOffset = 65536;  // milliseconds added to its measured latency
};

// One session-gateway entry of the connect parameters: a group of gateways.
struct SessionGatewayEntry {
    std::string grouping;
    bool exclusive = false;  // a reachable gateway of this group ends the search
    std::vector<SessionGateway> gateways;
};
using SessionGatewayList = std::vector<SessionGatewayEntry>;

struct TargetLocatorParams {
    bool directBypass = false;
    bool asyncTargetDiscovery = false;
};

struct TargetLocatorResult {
    std::string endpointAddress;
    std::string fqdn;
    std::string port;  // text, as the provider gave it
    std::string region;
    uint32_t connectionType = 0;  // 1: relayed through a security gateway
    std::string sessionTag;
    bool hasEndpointInfo = false;
};

class ITargetLocator {
public:
    virtual ~ITargetLocator() = default;
    virtual std::optional<TargetLocatorResult> run() = 0;
};

// ---- the rest of the neighbourhood -------------------------------------------------------

// Start-up and shut-down of the modules the session owns without driving them (socket
// layer, the four control-channel managers) and the few single calls it makes.
class ISessionInfrastructure {
public:
    virtual ~ISessionInfrastructure() = default;
    virtual int32_t sockInit() = 0;
    virtual void sockExit() = 0;
    virtual int32_t fccInit() = 0;
    virtual void fccExit() = 0;
    virtual int32_t ufccInit() = 0;
    virtual void ufccExit() = 0;
    virtual int32_t hdcInit() = 0;
    virtual void hdcExit() = 0;
    virtual int32_t uhdcInit() = 0;
    virtual void uhdcExit() = 0;
    // The video-head manager re-probes its heads (posted, no wait).
    virtual void videoHeadReprobe() = 0;
    virtual std::shared_ptr<IMgmtCollaboration> createCollaboration() = 0;
    // Builds a locator (direct provider first when bypass is on, then one per entry).
    virtual std::unique_ptr<ITargetLocator> createTargetLocator(const TargetLocatorParams& params,
                                                                SessionGatewayList gateways) = 0;
    // Reads the connect text's <gateways> element (empty list: no gateway in it).
    virtual SessionGatewayList parseGatewayList(const std::string& gatewaysXml,
                                                bool keepDuplicates) = 0;
};

// The trace-route service (TraceRouteService binds the real one): result 1 = completed.
using TraceRouteResultCallback = void (*)(void* context, int32_t result, const uint32_t* value);
class ITraceRoute {
public:
    virtual ~ITraceRoute() = default;
    virtual int32_t init() = 0;
    virtual void exit() = 0;
    virtual int32_t begin() = 0;
    virtual void registerCallback(TraceRouteResultCallback callback, void* context) = 0;
};

// Every manager the session drives; the management system hands it over at start-up and
// keeps the managers alive for the session object's lifetime.
struct SessionManagers {
    ISessionInfrastructure* infrastructure = nullptr;
    ISignallingManager* signalling = nullptr;
    IDataTransport* data = nullptr;
    IUsbManager* usb = nullptr;
    IKmpManager* kmp = nullptr;
    IImagingManager* imaging = nullptr;
    IAudioManager* audio = nullptr;
    IDdcManager* ddc = nullptr;
    IDesktopManager* desktop = nullptr;
    IVchanManager* vchan = nullptr;
    ITraceRoute* traceRoute = nullptr;
};

}  // namespace vorna::session
