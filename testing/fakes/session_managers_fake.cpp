#include "testing/fakes/session_managers_fake.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "core/runtime/rtos_clock.h"

namespace vorna::testing {

// ---- journal ----------------------------------------------------------------------------

void FakeJournal::record(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
}

std::vector<std::string> FakeJournal::calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

std::vector<std::string> FakeJournal::callsStartingWith(const std::string& prefix) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> found;
    for (const std::string& call : calls_) {
        if (call.rfind(prefix, 0) == 0) found.push_back(call);
    }
    return found;
}

size_t FakeJournal::count(const std::string& call) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count(calls_.begin(), calls_.end(), call));
}

void FakeJournal::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
}

void FakeJournal::script(const std::string& operation, int32_t result) {
    std::lock_guard<std::mutex> lock(mutex_);
    results_[operation] = result;
}

int32_t FakeJournal::result(const std::string& operation) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = results_.find(operation);
    return found == results_.end() ? 0 : found->second;
}

// ---- callback port ----------------------------------------------------------------------

void FakeCallbackPort::store(session::ManagerCallback callback, void* context) {
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = callback;
    context_ = context;
}

void FakeCallbackPort::fire(uint32_t flags, void* data) const {
    session::ManagerCallback callback = nullptr;
    void* context = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        callback = callback_;
        context = context_;
    }
    if (callback != nullptr && flags != 0) callback(context, flags, data);
}

bool FakeCallbackPort::opened() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return callback_ != nullptr;
}

int32_t FakeCallbackPort::call(const std::string& operation) {
    const std::string name = name_ + "." + operation;
    journal_.record(name);
    return journal_.result(name);
}

// ---- signalling -------------------------------------------------------------------------

int32_t FakeSignalling::clientOpen(session::ManagerCallback callback, void* context) {
    store(callback, context);
    {
        std::lock_guard<std::mutex> lock(timesLock_);
        openTimesMs_.push_back(quil_rtos_clock_get_ms());
    }
    int32_t result = call("clientOpen");
    if (result == 0 && answer) fireWithCause(openAnswer, openAnswerCause);
    return result;
}

std::vector<uint64_t> FakeSignalling::openTimesMs() const {
    std::lock_guard<std::mutex> lock(timesLock_);
    return openTimesMs_;
}

int32_t FakeSignalling::reset(uint32_t cause) {
    journal().record("ssig.reset " + std::to_string(cause));
    int32_t result = journal().result("ssig.reset");
    if (result == 0 && answer) fire(session::kSsigReset);
    return result;
}

int32_t FakeSignalling::registerTermination(session::SchanTerminateCallback callback,
                                            void* context) {
    terminate_ = callback;
    terminateContext_ = context;
    return call("registerTermination");
}

void FakeSignalling::exit() {
    call("exit");
    std::unique_lock<std::mutex> lock(terminationsLock_);
    terminationsEnded_.wait(lock, [this] { return terminationsRunning_ == 0; });
}

int32_t FakeSignalling::terminate(uint32_t kind) {
    if (terminate_ == nullptr) return -503;
    {
        std::lock_guard<std::mutex> lock(terminationsLock_);
        ++terminationsRunning_;
    }
    const int32_t result = terminate_(terminateContext_, kind);
    {
        std::lock_guard<std::mutex> lock(terminationsLock_);
        --terminationsRunning_;
    }
    terminationsEnded_.notify_all();
    return result;
}

bool FakeSignalling::terminating() const {
    std::lock_guard<std::mutex> lock(terminationsLock_);
    return terminationsRunning_ != 0;
}

void FakeSignalling::fireWithCause(uint32_t flags, uint32_t cause) {
    fire(flags, &cause);
}

// ---- data transport -------------------------------------------------------------------------

int32_t FakeDataTransport::prepConnection(const std::string& peerAddress, bool reconnecting,
                                          const uint8_t (&resumeData)[32]) {
    lastPrepReconnecting = reconnecting;
    std::memcpy(lastPrepResumeData, resumeData, sizeof lastPrepResumeData);
    journal().record("data.prepConnection " + peerAddress);
    return journal().result("data.prepConnection");
}

int32_t FakeDataTransport::open(session::ManagerCallback callback, void* context) {
    store(callback, context);
    int32_t result = call("open");
    if (result == 0 && answer) fire(session::kDataOpen);
    return result;
}

int32_t FakeDataTransport::activate() {
    int32_t result = call("activate");
    if (result == 0 && answer) fire(session::kDataActive);
    return result;
}

int32_t FakeDataTransport::reset(uint32_t cause) {
    journal().record("data.reset " + std::to_string(cause));
    int32_t result = journal().result("data.reset");
    if (answer) fire(session::kDataReset);
    return result;
}

int32_t FakeDataTransport::getTotals(session::DataSessionTotals* totals) {
    *totals = this->totals;
    return call("getTotals");
}

void FakeDataTransport::registerRttCallback(session::StatCounterCallback callback, uint32_t kind) {
    journal().record("data.registerRtt " + std::to_string(kind));
    counters_.emplace_back(callback, kind);
}

void FakeDataTransport::registerPacketLossCallback(session::StatCounterCallback callback,
                                                   uint32_t kind) {
    journal().record("data.registerPacketLoss " + std::to_string(kind));
    counters_.emplace_back(callback, kind);
}

void FakeDataTransport::registerBytesReceivedCallback(session::StatBytesCallback /*callback*/,
                                                      uint32_t flag) {
    journal().record("data.registerBytesReceived " + std::to_string(flag));
}

void FakeDataTransport::fireLost(std::optional<int64_t> lossTimeNs) {
    if (lossTimeNs) {
        int64_t time = *lossTimeNs;
        fire(session::kDataLost, &time);
    } else {
        fire(session::kDataLost);
    }
}

void FakeDataTransport::fireClosed(uint32_t cause) {
    fire(session::kDataClosed, &cause);
}

void FakeDataTransport::feedCounter(uint32_t kind, uint32_t value) {
    for (const auto& [callback, registeredKind] : counters_) {
        if (registeredKind == kind) callback(value, kind);
    }
}

// ---- media managers ---------------------------------------------------------------------

void FakeUsb::setHoipController(session::HoipControllerPtr controller) {
    call(controller ? "setHoipController" : "setHoipController empty");
    hoip = std::move(controller);
}

void FakeImaging::registerEventCallback(session::ImagingEventCallback /*callback*/,
                                        void* /*context*/) {
    call("registerEventCallback");
}

int32_t FakeImaging::sendStandbyRequest(bool enter) {
    int32_t result = call(enter ? "standby enter" : "standby leave");
    if (result == 0 && answerStandby) fire(enter ? 0x40 : 0x80);
    return result;
}

int32_t FakeAudio::init(const session::AudioStartup& audioStartup) {
    startup = audioStartup;
    return call("init");
}

int32_t FakeAudio::processStandbyRequest(bool resume) {
    int32_t result = call(resume ? "standby leave" : "standby enter");
    if (result == 0 && answerStandby) fire(resume ? 0x100 : 0x80);
    return result;
}

int32_t FakeVchan::init(const std::string& folder) {
    pluginFolder = folder;
    return call("init");
}

// ---- collaboration ----------------------------------------------------------------------

FakeCollaboration::~FakeCollaboration() {
    journal_.record("collaboration.destroy");
}

void FakeCollaboration::open(std::function<void(uint32_t)> events) {
    journal_.record("collaboration.open");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_ = std::move(events);
    }
    if (answer) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        fire(1);
    }
}

bool FakeCollaboration::isOpen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
}

void FakeCollaboration::activate() {
    journal_.record("collaboration.activate");
    if (answer) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            active_ = true;
        }
        fire(2);
    }
}

bool FakeCollaboration::isActive() {
    std::lock_guard<std::mutex> lock(mutex_);
    return active_;
}

void FakeCollaboration::reset() {
    journal_.record("collaboration.reset");
    if (answer) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = false;
            active_ = false;
        }
        fire(4);
    }
}

void FakeCollaboration::setCollaborationInfoCallback(session::CollaborationInfoCallback callback) {
    journal_.record("collaboration.setInfoCallback");
    std::lock_guard<std::mutex> lock(mutex_);
    info_ = std::move(callback);
}

bool FakeCollaboration::deliverInfo(bool first, bool second, uint32_t value) {
    session::CollaborationInfoCallback info;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        info = info_;
    }
    if (!info) return false;
    info(first, second, value);
    return true;
}

void FakeCollaboration::showUi(uint32_t a, uint32_t b, uint32_t c) {
    journal_.record("collaboration.showUi " + std::to_string(a) + " " + std::to_string(b) + " " +
                    std::to_string(c));
}

void FakeCollaboration::completeOpen() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        answer = true;
        open_ = true;
    }
    fire(1);
}

void FakeCollaboration::fire(uint32_t event) {
    std::function<void(uint32_t)> events;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events = events_;
    }
    if (events) events(event);
}

// ---- infrastructure, locator, trace route -----------------------------------------------

int32_t FakeInfrastructure::call(const std::string& operation) {
    journal_.record(operation);
    return journal_.result(operation);
}

std::shared_ptr<session::IMgmtCollaboration> FakeInfrastructure::createCollaboration() {
    journal_.record("collaboration.create");
    if (failCollaboration) return nullptr;
    collaboration = std::make_shared<FakeCollaboration>(journal_);
    return collaboration;
}

std::unique_ptr<session::ITargetLocator> FakeInfrastructure::createTargetLocator(
    const session::TargetLocatorParams& params, session::SessionGatewayList gateways) {
    journal_.record("locator.create");
    if (failLocator) throw std::runtime_error("no locator for these gateways");
    lastLocatorParams = params;
    lastGateways = std::move(gateways);
    return std::make_unique<FakeTargetLocator>(journal_, locatorResult, lookupHold);
}

session::SessionGatewayList FakeInfrastructure::parseGatewayList(const std::string& gatewaysXml,
                                                                 bool keepDuplicates) {
    journal_.record(std::string("gateways.parse ") + (keepDuplicates ? "keep " : "") + gatewaysXml);
    return {{"group", false, {{gatewaysXml, "", "", "", "", 65536}}}};
}

std::optional<session::TargetLocatorResult> FakeTargetLocator::run() {
    journal_.record("locator.run");
    hold_->pass();
    return result_;
}

void FakeLookupHold::hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
}

void FakeLookupHold::release() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = false;
    }
    released_.notify_all();
}

bool FakeLookupHold::waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_ != 0;
}

void FakeLookupHold::pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    if (!released_.wait_for(lock, limit_, [this] { return !held_; })) {
        // The session thread waiting here cannot be abandoned safely.
        std::fprintf(stderr, "%s was held for %lld ms: its hold was never released\n",
                     what_.c_str(), static_cast<long long>(limit_.count()));
        std::fflush(stderr);
        std::_Exit(EXIT_FAILURE);
    }
    --waiting_;
}

int32_t FakeTraceRoute::init() {
    journal_.record("traceroute.init");
    return journal_.result("traceroute.init");
}

void FakeTraceRoute::exit() {
    journal_.record("traceroute.exit");
}

int32_t FakeTraceRoute::begin() {
    journal_.record("traceroute.begin");
    beginHold.pass();
    return journal_.result("traceroute.begin");
}

void FakeTraceRoute::registerCallback(session::TraceRouteResultCallback callback, void* context) {
    callback_ = callback;
    context_ = context;
    if (onRegisterCallback) onRegisterCallback();
}

void FakeTraceRoute::complete(int32_t result) {
    if (callback_ != nullptr) callback_(context_, result, nullptr);
}

// ---- the table ------------------------------------------------------------------------------

FakeSessionManagers::FakeSessionManagers() = default;

session::SessionManagers FakeSessionManagers::table() {
    session::SessionManagers managers;
    managers.infrastructure = &infrastructure;
    managers.signalling = &signalling;
    managers.data = &data;
    managers.usb = &usb;
    managers.kmp = &kmp;
    managers.imaging = &imaging;
    managers.audio = &audio;
    managers.ddc = &ddc;
    managers.desktop = &desktop;
    managers.vchan = &vchan;
    managers.traceRoute = &traceRoute;
    return managers;
}

}  // namespace vorna::testing
