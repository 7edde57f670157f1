// Scriptable fakes of every manager the session state machine drives.
//
// Each fake records the calls made on it in one shared journal ("usb.open", "data.reset
// 1026", ...), returns a scripted result per call name (0 unless told otherwise), keeps
// the callback and context it was opened with, and can fire any flags through it. By
// default a fake answers like a healthy manager: open reports open, activate reports
// active, reset reports reset; `answer` turns that off for one fake, so a test can hold a
// manager in any state and fire its events itself.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/api/session_managers.h"

namespace vorna::testing {

// The shared call journal and scripted results.
class FakeJournal {
public:
    void record(const std::string& call);
    std::vector<std::string> calls() const;
    // Calls whose text starts with `prefix`, in order.
    std::vector<std::string> callsStartingWith(const std::string& prefix) const;
    size_t count(const std::string& call) const;
    void clear();
    // The result the named operation returns from now on ("ssig.clientOpen", ...).
    void script(const std::string& operation, int32_t result);
    int32_t result(const std::string& operation) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::map<std::string, int32_t> results_;
};

// The callback side of one fake manager.
class FakeCallbackPort {
public:
    FakeCallbackPort(FakeJournal& journal, std::string name)
        : journal_(journal), name_(std::move(name)) {}
    void store(session::ManagerCallback callback, void* context);
    // Calls the stored callback (nothing when the manager was never opened).
    void fire(uint32_t flags, void* data = nullptr) const;
    bool opened() const;
    const std::string& name() const { return name_; }
    FakeJournal& journal() { return journal_; }
    int32_t call(const std::string& operation);  // records "<name>.<operation>", returns the script

    std::atomic<bool> answer{true};  // report open / active / reset on its own

private:
    FakeJournal& journal_;
    std::string name_;
    mutable std::mutex mutex_;
    session::ManagerCallback callback_ = nullptr;
    void* context_ = nullptr;
};

// The bits one media manager reports with.
struct FakeMediaBits {
    uint32_t open;
    uint32_t openTimeout;
    uint32_t active;
    uint32_t reset;
};

// open/activate/reset of a media manager, answering with its bits.
template <typename Interface>
class FakeMediaManager : public Interface, public FakeCallbackPort {
public:
    FakeMediaManager(FakeJournal& journal, std::string name, FakeMediaBits bits)
        : FakeCallbackPort(journal, std::move(name)), bits_(bits) {}
    int32_t open(session::ManagerCallback callback, void* context) override {
        store(callback, context);
        int32_t result = call("open");
        if (result == 0 && answer) fire(bits_.open);
        return result;
    }
    int32_t activate() override {
        int32_t result = call("activate");
        if (result == 0 && answer) fire(bits_.active);
        return result;
    }
    int32_t reset() override {
        int32_t result = call("reset");
        if (answer) fire(bits_.reset);
        return result;
    }
    const FakeMediaBits& bits() const { return bits_; }

private:
    FakeMediaBits bits_;
};

class FakeSignalling : public session::ISignallingManager, public FakeCallbackPort {
public:
    explicit FakeSignalling(FakeJournal& journal) : FakeCallbackPort(journal, "ssig") {}
    int32_t init() override { return call("init"); }
    // Returns once no termination runs, as the channel's own exit joins the thread that
    // reports terminations.
    void exit() override;
    int32_t clientOpen(session::ManagerCallback callback, void* context) override;
    int32_t reset(uint32_t cause) override;
    int32_t registerTermination(session::SchanTerminateCallback callback, void* context) override;
    // The secure channel ends the session with a termination kind.
    int32_t terminate(uint32_t kind);
    bool terminating() const;  // a termination's callback runs
    void fireWithCause(uint32_t flags, uint32_t cause);
    // Test-clock times (ms) of every client open.
    std::vector<uint64_t> openTimesMs() const;

    uint32_t openAnswer = session::kSsigOpen;  // what an open reports when answering
    uint32_t openAnswerCause = 0;              // the cause passed with it

private:
    mutable std::mutex timesLock_;
    std::vector<uint64_t> openTimesMs_;
    session::SchanTerminateCallback terminate_ = nullptr;
    void* terminateContext_ = nullptr;
    mutable std::mutex terminationsLock_;
    std::condition_variable terminationsEnded_;
    uint32_t terminationsRunning_ = 0;
};

class FakeDataTransport : public session::IDataTransport, public FakeCallbackPort {
public:
    explicit FakeDataTransport(FakeJournal& journal) : FakeCallbackPort(journal, "data") {}
    int32_t init() override { return call("init"); }
    void exit() override { call("exit"); }
    int32_t prepConnection(const std::string& peerAddress, bool reconnecting,
                           const uint8_t (&resumeData)[32]) override;
    int32_t open(session::ManagerCallback callback, void* context) override;
    int32_t activate() override;
    int32_t notifyPeer() override { return call("notifyPeer"); }
    int32_t reset(uint32_t cause) override;
    void setSessionTeardown() override { call("setSessionTeardown"); }
    int32_t getTotals(session::DataSessionTotals* totals) override;
    void logStatFrames(const session::DataSessionTotals&) override { call("logStatFrames"); }
    void registerRttCallback(session::StatCounterCallback callback, uint32_t kind) override;
    void registerPacketLossCallback(session::StatCounterCallback callback, uint32_t kind) override;
    void registerBytesReceivedCallback(session::StatBytesCallback callback, uint32_t flag) override;
    // The peer stopped answering at `lossTimeNs` (on session::managerClockNowNs), or
    // without a time.
    void fireLost(std::optional<int64_t> lossTimeNs);
    // The peer stopped answering `agoNs` before now, stamped as a data transport does.
    void fireLostAgo(int64_t agoNs) { fireLost(session::managerClockNowNs() - agoNs); }
    void fireClosed(uint32_t cause);
    // Feeds the registered statistics receivers.
    void feedCounter(uint32_t kind, uint32_t value);

    bool lastPrepReconnecting = false;
    uint8_t lastPrepResumeData[32] = {};
    session::DataSessionTotals totals;  // what getTotals reports

private:
    std::vector<std::pair<session::StatCounterCallback, uint32_t>> counters_;
};

class FakeUsb : public FakeMediaManager<session::IUsbManager> {
public:
    explicit FakeUsb(FakeJournal& journal)
        : FakeMediaManager(journal, "usb", {0x2, 0x4, 0x8, 0x1}) {}
    int32_t sessionInit() override { return call("sessionInit"); }
    void sessionShutdown() override { call("sessionShutdown"); }
    void setHoipController(session::HoipControllerPtr controller) override;
    void clearHoipController() override { call("clearHoipController"); }
    session::HoipControllerPtr hoip;
};

class FakeKmp : public FakeMediaManager<session::IKmpManager> {
public:
    explicit FakeKmp(FakeJournal& journal)
        : FakeMediaManager(journal, "kmp", {0x2, 0x4, 0x10, 0x1}) {}
    int32_t init() override { return call("init"); }
    void exit() override { call("exit"); }
    void setSessionTeardown() override { call("setSessionTeardown"); }
    session::HoipControllerPtr getHoipController() override { return hoip; }
    session::HoipControllerPtr hoip;
};

class FakeImaging : public FakeMediaManager<session::IImagingManager> {
public:
    explicit FakeImaging(FakeJournal& journal)
        : FakeMediaManager(journal, "img", {0x2, 0x4, 0x8, 0x1}) {}
    void init() override { call("init"); }
    void deinit() override { call("deinit"); }
    void registerEventCallback(session::ImagingEventCallback callback, void* context) override;
    int32_t sendStandbyRequest(bool enter) override;
    // Answer standby on/off at once; a test may change it while the session thread asks.
    std::atomic<bool> answerStandby{true};
};

class FakeAudio : public FakeMediaManager<session::IAudioManager> {
public:
    explicit FakeAudio(FakeJournal& journal)
        : FakeMediaManager(journal, "hda", {0x2, 0x4, 0x10, 0x1}) {}
    int32_t init(const session::AudioStartup& startup) override;
    void exit() override { call("exit"); }
    int32_t processStandbyRequest(bool resume) override;
    std::atomic<bool> answerStandby{true};  // as the imaging fake's
    session::AudioStartup startup;
};

class FakeDdc : public FakeMediaManager<session::IDdcManager> {
public:
    explicit FakeDdc(FakeJournal& journal)
        : FakeMediaManager(journal, "ddc", {0x2, 0x4, 0x8, 0x1}) {}
    int32_t init() override { return call("init"); }
    void exit() override { call("exit"); }
};

class FakeDesktop : public FakeMediaManager<session::IDesktopManager> {
public:
    explicit FakeDesktop(FakeJournal& journal)
        : FakeMediaManager(journal, "desktop", {0x1, 0, 0x2, 0x4}) {}
    int32_t init() override { return call("init"); }
    void exit() override { call("exit"); }
    void profileApply() override { call("profileApply"); }
};

class FakeVchan : public FakeMediaManager<session::IVchanManager> {
public:
    explicit FakeVchan(FakeJournal& journal)
        : FakeMediaManager(journal, "vchan", {0x2, 0x4, 0x10, 0x1}) {}
    int32_t init(const std::string& pluginFolder) override;
    void exit() override { call("exit"); }
    std::string pluginFolder;
};

class FakeCollaboration : public session::IMgmtCollaboration {
public:
    explicit FakeCollaboration(FakeJournal& journal) : journal_(journal) {}
    ~FakeCollaboration() override;
    void open(std::function<void(uint32_t)> events) override;
    bool isOpen() override;
    void activate() override;
    bool isActive() override;
    void reset() override;
    void setCollaborationInfoCallback(session::CollaborationInfoCallback callback) override;
    void showUi(uint32_t a, uint32_t b, uint32_t c) override;
    void fire(uint32_t event);
    // An open held by `answer == false` completes now; the fake answers from here on.
    void completeOpen();
    // A CollaborationInfo message from the host: false when no callback is set.
    bool deliverInfo(bool first, bool second, uint32_t value);
    bool answer = true;

private:
    FakeJournal& journal_;
    std::mutex mutex_;
    std::function<void(uint32_t)> events_;
    session::CollaborationInfoCallback info_;
    bool open_ = false;
    bool active_ = false;
};

// Holds every locator run while held, as a slow gateway lookup would (or every call of another
// fake that passes it). A run still held after `limit` ends the test program with a message:
// the test forgot to release the hold, and the session it drives would otherwise hang the
// program's end.
class FakeLookupHold {
public:
    explicit FakeLookupHold(std::chrono::milliseconds limit = std::chrono::seconds(60),
                            std::string what = "A target lookup")
        : limit_(limit), what_(std::move(what)) {}
    void hold();
    void release();
    bool waiting() const;  // a run waits on the hold
    void pass();           // called by each run: returns once not held

private:
    const std::chrono::milliseconds limit_;
    const std::string what_;
    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;
    uint32_t waiting_ = 0;
};

class FakeTargetLocator : public session::ITargetLocator {
public:
    FakeTargetLocator(FakeJournal& journal, std::optional<session::TargetLocatorResult> result,
                      std::shared_ptr<FakeLookupHold> hold)
        : journal_(journal), result_(std::move(result)), hold_(std::move(hold)) {}
    std::optional<session::TargetLocatorResult> run() override;

private:
    FakeJournal& journal_;
    std::optional<session::TargetLocatorResult> result_;
    std::shared_ptr<FakeLookupHold> hold_;
};

class FakeInfrastructure : public session::ISessionInfrastructure {
public:
    explicit FakeInfrastructure(FakeJournal& journal) : journal_(journal) {}
    int32_t sockInit() override { return call("sock.init"); }
    void sockExit() override { call("sock.exit"); }
    int32_t fccInit() override { return call("fcc.init"); }
    void fccExit() override { call("fcc.exit"); }
    int32_t ufccInit() override { return call("ufcc.init"); }
    void ufccExit() override { call("ufcc.exit"); }
    int32_t hdcInit() override { return call("hdc.init"); }
    void hdcExit() override { call("hdc.exit"); }
    int32_t uhdcInit() override { return call("uhdc.init"); }
    void uhdcExit() override { call("uhdc.exit"); }
    void videoHeadReprobe() override { call("vh.reprobe"); }
    std::shared_ptr<session::IMgmtCollaboration> createCollaboration() override;
    std::unique_ptr<session::ITargetLocator> createTargetLocator(
        const session::TargetLocatorParams& params, session::SessionGatewayList gateways) override;
    session::SessionGatewayList parseGatewayList(const std::string& gatewaysXml,
                                                 bool keepDuplicates) override;

    // What the next locators find (none: every target unavailable).
    std::optional<session::TargetLocatorResult> locatorResult;
    std::shared_ptr<FakeCollaboration> collaboration;  // the last one created
    session::TargetLocatorParams lastLocatorParams;
    session::SessionGatewayList lastGateways;
    bool failCollaboration = false;
    bool failLocator = false;  // createTargetLocator throws
    // Shared by every locator made: hold() keeps their runs waiting until release().
    std::shared_ptr<FakeLookupHold> lookupHold = std::make_shared<FakeLookupHold>();

private:
    int32_t call(const std::string& operation);
    FakeJournal& journal_;
};

class FakeTraceRoute : public session::ITraceRoute {
public:
    explicit FakeTraceRoute(FakeJournal& journal) : journal_(journal) {}
    int32_t init() override;
    void exit() override;
    int32_t begin() override;
    void registerCallback(session::TraceRouteResultCallback callback, void* context) override;
    void complete(int32_t result);

    // Runs at the end of registerCallback, the session construction's last call to a manager.
    std::function<void()> onRegisterCallback;

    // hold() keeps every trace route in begin until release(), as a slow one would.
    FakeLookupHold beginHold{std::chrono::seconds(60), "A trace route"};

private:
    FakeJournal& journal_;
    session::TraceRouteResultCallback callback_ = nullptr;
    void* context_ = nullptr;
};

// Every fake, wired into one SessionManagers table.
class FakeSessionManagers {
public:
    FakeSessionManagers();
    session::SessionManagers table();

    FakeJournal journal;
    FakeInfrastructure infrastructure{journal};
    FakeSignalling signalling{journal};
    FakeDataTransport data{journal};
    FakeUsb usb{journal};
    FakeKmp kmp{journal};
    FakeImaging imaging{journal};
    FakeAudio audio{journal};
    FakeDdc ddc{journal};
    FakeDesktop desktop{journal};
    FakeVchan vchan{journal};
    FakeTraceRoute traceRoute{journal};
};

}  // namespace vorna::testing
