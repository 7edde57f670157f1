// A session object for the management system's tests: it records the calls made on it and
// reports what the test tells it to.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/api/mgmt_sess.h"
#include "core/api/mgmt_sys_impl.h"

namespace vorna::api {

// A session object the test drives: it records the calls and reports what the test says.
class FakeSession : public ISessionControl {
public:
    struct Shared {
        std::mutex lock;
        std::vector<std::string> calls;
        SessionEventCallback callback;
        bool resetReportsReset = true;
        // Reported from inside open or activate, on the management thread: what is reported
        // there reaches the state machine in one wake-up with the report that follows.
        uint32_t openReports = 0;
        uint32_t activateReports = 0;
        // Run inside activate, on the management thread, after its reports: what it posts
        // reaches the state machine in one wake-up with them.
        std::function<void()> onActivate;
        // Run inside reset, on the management thread, after its report: the management thread
        // takes that report in only once it returns.
        std::function<void()> onReset;
        int32_t openResult = 0;
        int32_t activateResult = 0;
        uint32_t destroyReports = 0;  // reported while the object is destroyed
        int32_t preconnectResult = 0;
        int32_t locateResult = 0;  // what locating the target through the gateways returns
        int32_t brokerKeyResult = 0;
        std::string throwAt;                            // a call starting with this text throws
        std::optional<std::vector<uint8_t>> brokerKey;  // the key the next signalling open reads
        std::string tag;
        bool tagBrokered = false;  // how the last tag was set
        uint16_t port = 0;
        std::string serverName;
        uint32_t preconnectPort = 0;
        CollaborationInfoCallback collaborationInfo;
        bool certificateAllocates = true;
        std::vector<uint8_t> certificate;
        std::optional<SessionTraffic> traffic;  // none: the data transport gives no totals
        std::string peerAddress = "10.1.2.3";   // set before the session starts
        bool tearingDown = false;               // what isTearingDown answers
        // Reports under way, on whichever thread makes them: the object's destruction waits
        // for them, as a real session object's ends its thread before it is gone.
        uint32_t reporting = 0;
        std::condition_variable reported;
        // Run by the pass-through calls with the call's name, on the caller's thread, while
        // the call counts as inside the object: a test holds a call there.
        std::function<void(const std::string& call)> insideCall;
        uint32_t callsInside = 0;
        bool destroyedWithCallInside = false;
        std::function<void()> onDestroy;  // run as the object's destruction begins
    };
    explicit FakeSession(Shared& shared) : s_(shared) {}
    // The session thread can still report while the session object stops it.
    ~FakeSession() override {
        std::function<void()> onDestroy;
        {
            std::lock_guard lock(s_.lock);
            if (s_.callsInside != 0) s_.destroyedWithCallInside = true;
            onDestroy = s_.onDestroy;
        }
        if (onDestroy) onDestroy();
        if (s_.destroyReports != 0) report(s_, s_.destroyReports, 0);
        std::unique_lock lock(s_.lock);
        s_.reported.wait(lock, [this] { return s_.reporting == 0; });
    }

    void record(std::string call) {
        std::lock_guard lock(s_.lock);
        if (!s_.throwAt.empty() && call.starts_with(s_.throwAt))
            throw std::runtime_error("fake session: " + call);
        s_.calls.push_back(std::move(call));
    }
    // The callback is in place before the call shows, so a test that saw "open" can report.
    int32_t open(SessionEventCallback callback) override {
        uint32_t reports = 0;
        int32_t result = 0;
        {
            std::lock_guard lock(s_.lock);
            s_.callback = std::move(callback);
            s_.calls.push_back("open");
            reports = s_.openReports;
            result = s_.openResult;
        }
        if (reports != 0) report(s_, reports, 0);
        return result;
    }
    int32_t activate() override {
        record("activate");
        if (s_.activateReports != 0) report(s_, s_.activateReports, 0);
        if (s_.onActivate) s_.onActivate();
        return s_.activateResult;
    }
    void reset(uint32_t cause) override {
        record("reset " + std::to_string(cause));
        if (s_.resetReportsReset) report(s_, QUIL_MGMT_SYS_SESS_EVENT_RESET, cause);
        if (s_.onReset) s_.onReset();
    }
    int32_t preconnect(const std::string& address, uint32_t port, const std::string& tag) override {
        record("preconnect " + address + " " + tag);
        s_.preconnectPort = port;
        return s_.preconnectResult;
    }
    void setGateways(std::string xml, bool keep) override {
        record("gateways " + xml + (keep ? " keep" : ""));
    }
    int32_t connectToSessionTarget() override {
        record("locate");
        const int32_t result = s_.locateResult;
        holdInside(s_, "connectToSessionTarget");
        return result;
    }
    void cancelReconnection(uint32_t) override { holdInside(s_, "cancelReconnection"); }
    void requestStandby(uint32_t) override { holdInside(s_, "requestStandby"); }
    void setReconnectingCallback(ReconnectingCallback) override {
        holdInside(s_, "setReconnectingCallback");
    }
    void setCollaborationInfoCallback(CollaborationInfoCallback callback) override {
        {
            std::lock_guard lock(s_.lock);
            s_.collaborationInfo = std::move(callback);
        }
        holdInside(s_, "setCollaborationInfoCallback");
    }
    void collaborationShowUi(uint32_t, uint32_t, uint32_t) override {
        holdInside(s_, "collaborationShowUi");
    }
    std::string getSessionInfo(uint32_t kind) override {
        holdInside(s_, "getSessionInfo");
        return "info" + std::to_string(kind);
    }
    uint8_t getDirectBypass() override {
        holdInside(s_, "getDirectBypass");
        return 0;
    }
    void setDirectBypass(uint8_t) override { holdInside(s_, "setDirectBypass"); }
    uint8_t getAsyncTargetDiscovery() override {
        holdInside(s_, "getAsyncTargetDiscovery");
        return 0;
    }
    void setAsyncTargetDiscovery(uint8_t) override { holdInside(s_, "setAsyncTargetDiscovery"); }
    bool isTearingDown() override {
        holdInside(s_, "isTearingDown");
        std::lock_guard lock(s_.lock);
        return s_.tearingDown;
    }
    std::optional<SessionTraffic> trafficTotals() override {
        std::lock_guard lock(s_.lock);
        return s_.traffic;
    }
    int32_t setTag(const std::string& tag, bool brokered) override {
        record("tag " + tag);
        s_.tag = tag;
        s_.tagBrokered = brokered;
        holdInside(s_, "setTag");
        return 0;
    }
    void setServerNames(const std::string& name, const std::string*, uint16_t port) override {
        s_.serverName = name;
        s_.port = port;
    }
    int32_t setBrokerSessionKey(const std::optional<std::vector<uint8_t>>& key) override {
        record(key ? "key " + std::to_string(key->size()) : "no key");
        if (key && key->size() != 32) return s_.brokerKeyResult;
        {
            std::lock_guard lock(s_.lock);
            s_.brokerKey = key;
        }
        holdInside(s_, "setBrokerSessionKey");
        return 0;
    }
    void refreshOpusValue() override { record("opus"); }
    bool storeHostCertificate(const uint8_t* bytes, uint32_t length) override {
        record("certificate " + std::to_string(length));
        if (!s_.certificateAllocates) return false;
        s_.certificate.assign(bytes, bytes + length);
        return true;
    }
    void releaseHostCertificate() override {
        record("certificate released");
        s_.certificate.clear();
        holdInside(s_, "releaseHostCertificate");
    }
    PeerSnapshot peerSnapshot() override { return {{1, 2, 3, 4, 5, 6}, s_.peerAddress}; }

    // What the session thread would report.
    static void report(Shared& shared, uint32_t mask, uint32_t cause) {
        SessionEventCallback callback;
        {
            std::lock_guard lock(shared.lock);
            callback = shared.callback;
            ++shared.reporting;
        }
        if (callback) callback(mask, &cause);
        {
            std::lock_guard lock(shared.lock);
            --shared.reporting;
        }
        shared.reported.notify_all();
        ASSERT_TRUE(callback);
    }

private:
    // The end of a pass-through call: `insideCall` runs with the call counted inside. Only
    // `shared` is touched after it, as the object may be gone by then.
    static void holdInside(Shared& shared, const char* call) {
        std::function<void(const std::string&)> hook;
        {
            std::lock_guard lock(shared.lock);
            hook = shared.insideCall;
            ++shared.callsInside;
        }
        if (hook) hook(call);
        std::lock_guard lock(shared.lock);
        --shared.callsInside;
    }

    Shared& s_;
};

}  // namespace vorna::api
