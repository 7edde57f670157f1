// Fakes of the managers behind the display, input, device and information exports, and of the
// management system: each records what it was asked and answers what the test set. Installed
// for one test by FakeFrontManagers; the global client object made over FakeMgmtSys.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/api/front_managers.h"
#include "core/api/mgmt_sys.h"
#include "core/api/sdk_client.h"

namespace vorna::api {

class FakeDesktopManager : public IDesktopManager {
public:
    int32_t topologyRequest(const quil_desktop_topology_request& r, const EdidTable& e) override {
        requests.push_back(r);
        edids.push_back(e);
        return 0;
    }
    // Keeps every pair, a pair once, as the desktop manager does (which holds 12 at most).
    int32_t registerCallback(DesktopCallback callback, void* userData) override {
        desktopCallback = callback;
        desktopUserData = userData;
        const std::pair pair{callback, userData};
        if (std::find(registered.begin(), registered.end(), pair) == registered.end())
            registered.push_back(pair);
        return registerResult;
    }
    HostTopology hostTopology() override { return host; }
    bool isSourceActive(uint32_t port) override { return host[port].width != 0; }
    std::array<uint8_t, 128> defaultDviEdid() override {
        std::array<uint8_t, 128> edid{};
        edid.fill(0xD1);
        return edid;
    }
    int32_t overrideEdid(uint32_t display, const std::array<uint8_t, 256>& edid) override {
        overrides.emplace_back(display, edid);
        return 0;
    }
    void registerScreenInfoCallback(ScreenInfoCallback callback) override { screenInfo = callback; }
    int32_t setHotplug(uint32_t display, uint8_t plugged) override {
        hotplugs.emplace_back(display, plugged);
        return hotplugResult;
    }

    HostTopology host{};
    int32_t registerResult = 0;
    int32_t hotplugResult = 0;
    std::vector<quil_desktop_topology_request> requests;
    std::vector<EdidTable> edids;
    std::vector<std::pair<uint32_t, std::array<uint8_t, 256>>> overrides;
    std::vector<std::pair<uint32_t, uint8_t>> hotplugs;
    DesktopCallback desktopCallback = nullptr;
    void* desktopUserData = nullptr;
    std::vector<std::pair<DesktopCallback, void*>> registered;
    ScreenInfoCallback screenInfo = nullptr;
};

class FakeImagingManager : public IImagingManager {
public:
    void frameBufferChanged(uint32_t display, void* buffer, int32_t, int32_t, int32_t) override {
        changes.emplace_back(display, buffer);
        // Taken before it runs: what it does may change a buffer again.
        if (auto during = std::exchange(duringNextChange, nullptr)) during();
    }
    int32_t pixelFormat(uint32_t) override { return pixel; }
    int32_t planarFormat(uint32_t) override { return planar; }
    uint64_t codec(uint32_t) override { return codecValue; }
    uint32_t encoderType() override { return encoder; }
    bool hardwareH264Setting() override { return hwSetting; }
    void setHardwareH264(bool enabled) override { hwSwitch.push_back(enabled); }

    std::vector<std::pair<uint32_t, void*>> changes;
    // Runs once, inside the next change: what another thread does while a buffer is registered.
    std::function<void()> duringNextChange;
    int32_t pixel = 0;
    int32_t planar = 0;
    uint64_t codecValue = 0;
    uint32_t encoder = 0;
    bool hwSetting = false;
    std::vector<bool> hwSwitch;
};

class FakeKmpManager : public IKmpManager {
public:
    void sendMouse(const quil_kmp_mouse_event& event) override {
        std::lock_guard lock(mutex);
        mice.push_back(event);
    }
    void sendTouch(const quil_kmp_touch_event& event) override {
        std::lock_guard lock(mutex);
        touches.push_back(event);
    }
    std::array<int32_t, 2> mapPositionToTopology(const std::vector<TopologyDisplay>&,
                                                 const std::vector<TopologyDisplay>&, int32_t x,
                                                 int32_t y) override {
        return {x * 2, y * 2};  // a mapping the tests can tell from no mapping
    }
    int32_t negotiatedCaps(uint32_t* out) override {
        *out = caps;
        return capsResult;
    }
    bool relativeMouseActive() override { return relativeActive; }
    bool isRelativeMouseEnabled() override { return relativeEnabled; }
    void setRelativeMouseEnabled(bool enabled) override { relativeEnabled = enabled; }
    void setFloorControlEnabled(bool enabled) override { floorControl.push_back(enabled); }

    std::mutex mutex;
    std::vector<quil_kmp_mouse_event> mice;
    std::vector<quil_kmp_touch_event> touches;
    uint32_t caps = 0;
    int32_t capsResult = 0;
    bool relativeActive = false;
    bool relativeEnabled = false;
    std::vector<bool> floorControl;
};

class FakeUsbManager : public IUsbManager {
public:
    void setEnabled(bool value) override { enabled = value; }
    bool isAvailable() override { return available; }
    bool protocolIsActivated() override { return activated; }
    int32_t claimDevice(uint32_t handle) override {
        if (throwOnClaim) throw std::bad_alloc();
        claimed.push_back(handle);
        return claimResult;
    }
    int32_t releaseDevice(uint32_t handle) override {
        released.push_back(handle);
        return 0;
    }
    void setAutoForward(bool value, const std::vector<UsbIdPair>& list) override {
        autoForward = value;
        rules = list;
    }
    void setBlacklist(const std::vector<UsbIdPair>& list) override {
        blacklist = list;
        ++blacklistCalls;
    }
    void setLocalTerminationBlacklist(const std::vector<UsbIdPair>& list) override {
        localBlacklist = list;
        ++localBlacklistCalls;
    }
    void setShowHid(uint8_t value) override { showHidValue = value; }
    uint8_t showHid() override { return showHidValue; }
    void setAutoForwardSmartCard(bool value) override { smartCard = value; }

    bool throwOnClaim = false;
    bool enabled = false;
    bool available = false;
    bool activated = false;
    int32_t claimResult = 0;
    std::vector<uint32_t> claimed;
    std::vector<uint32_t> released;
    bool autoForward = false;
    std::vector<UsbIdPair> rules;
    std::vector<UsbIdPair> blacklist{{1, 1}};
    std::vector<UsbIdPair> localBlacklist{{1, 1}};
    int blacklistCalls = 0;
    int localBlacklistCalls = 0;
    uint8_t showHidValue = 0;
    bool smartCard = false;
};

class FakeAudioManager : public IAudioManager {
public:
    int32_t enableDevice(int32_t index) override { return index == 1 ? 0 : -501; }
    int32_t disableDevice(int32_t index) override { return index == 1 ? 0 : -501; }
    bool enabledDeviceList(uint8_t* list) override {
        if (!client) return false;
        std::memset(list, 0xA5, kAudioDeviceListBytes);
        return true;
    }
    void setInitialDeviceList(const std::array<uint8_t, kAudioDeviceListBytes>& list) override {
        initial = list;
    }
    bool isAvLockAvailable() override { return true; }
    uint8_t maxInputDevices() override { return 2; }
    uint8_t maxOutputDevices() override { return 3; }
    std::optional<uint64_t> timestamp() override {
        return client ? std::optional<uint64_t>(123456789) : std::nullopt;
    }

    bool client = true;
    std::array<uint8_t, kAudioDeviceListBytes> initial{};
};

// Every call is journalled as "name arguments" and answers `next` (then success).
class FakeIccResourceManager : public IIccResourceManager {
public:
    IccResult establishContext(uint32_t scope, uint64_t* context) override {
        record("establish " + std::to_string(scope));
        *context = 0xC0;
        return answer();
    }
    IccResult releaseContext(uint64_t context) override {
        record("release " + std::to_string(context));
        return answer();
    }
    IccResult isValidContext(uint64_t context) override {
        record("valid " + std::to_string(context));
        return answer();
    }
    IccResult cancel(uint64_t context) override {
        if (throwOnCancel) throw std::runtime_error("reader gone");
        record("cancel " + std::to_string(context));
        return answer();
    }
    IccResult listReaders(uint64_t context, char*, uint32_t*) override {
        record("list " + std::to_string(context));
        return answer();
    }
    IccResult getStatusChange(uint64_t context, uint32_t timeout, vorna_client_scard_reader_state*,
                              uint32_t count) override {
        record("status_change " + std::to_string(context) + " " + std::to_string(timeout) + " " +
               std::to_string(count));
        return answer();
    }
    IccResult connect(uint64_t context, const char* reader, uint32_t share, uint32_t protocols,
                      IccCard* card, uint32_t* active, uint32_t flag) override {
        record("connect " + std::to_string(context) + " " + reader + " " + std::to_string(share) +
               " " + std::to_string(protocols) + " " + std::to_string(flag));
        *card = {0xCA, 7};
        if (active != nullptr) *active = 2;
        return answer();
    }
    IccResult reconnect(const IccCard& card, uint32_t share, uint32_t, uint32_t init, uint32_t*,
                        uint32_t flag) override {
        record("reconnect " + std::to_string(card.card) + " " + std::to_string(share) + " " +
               std::to_string(init) + " " + std::to_string(flag));
        return answer();
    }
    IccResult disconnect(const IccCard& card, uint32_t disposition, uint32_t flag) override {
        record("disconnect " + std::to_string(card.card) + " " + std::to_string(disposition) + " " +
               std::to_string(flag));
        return answer();
    }
    IccResult status(const IccCard& card, char*, uint32_t*, uint32_t* state, uint32_t*, uint8_t*,
                     uint32_t*) override {
        record("status " + std::to_string(card.card));
        *state = cardState;
        return answer();
    }
    IccResult certificateCount(IccCard card, uint32_t* count) override {
        record("count " + std::to_string(card.card) + " " + std::to_string(card.value));
        *count = 2;
        return answer();
    }
    IccResult certificate(IccCard card, uint32_t index, uint8_t*, uint32_t*, void*,
                          uint32_t* kind) override {
        record("certificate " + std::to_string(card.card) + " " + std::to_string(index));
        *kind = 5;
        return answer();
    }
    IccResult verify(IccCard card, uint32_t pinKind, const uint8_t*, uint32_t length,
                     uint32_t* state, void*, void*) override {
        record("verify " + std::to_string(card.card) + " " + std::to_string(pinKind) + " " +
               std::to_string(length));
        *state = 1;
        return answer();
    }
    IccResult signData(IccCard card, uint32_t, uint32_t, uint32_t algorithm, const uint8_t*,
                       uint32_t, uint8_t*, uint32_t*) override {
        record("sign " + std::to_string(card.card) + " " + std::to_string(int32_t(algorithm)));
        return answer();
    }

    std::vector<std::string> calls;
    bool throwOnCancel = false;
    IccResult next{};
    uint32_t cardState = 4;

private:
    void record(std::string call) { calls.push_back(std::move(call)); }
    IccResult answer() { return std::exchange(next, IccResult{}); }
};

class FakeSessionServices : public ISessionServices {
public:
    std::array<char, 256> localAddress() override {
        std::array<char, 256> text{};
        std::memcpy(text.data(), "192.0.2.7", 10);
        return text;
    }
    void setPluginPath(const char* folder) override { path = folder != nullptr ? folder : ""; }
    std::string pluginPath() override { return path; }
    std::string path;
};

// Installs every fake for the lifetime of the object.
struct FakeFrontManagers {
    FakeFrontManagers() {
        setFrontManagers({&desktop, &imaging, &kmp, &usb, &audio, &icc, &session});
    }
    ~FakeFrontManagers() { setFrontManagers({}); }
    FakeFrontManagers(const FakeFrontManagers&) = delete;
    FakeFrontManagers& operator=(const FakeFrontManagers&) = delete;

    FakeDesktopManager desktop;
    FakeImagingManager imaging;
    FakeKmpManager kmp;
    FakeUsbManager usb;
    FakeAudioManager audio;
    FakeIccResourceManager icc;
    FakeSessionServices session;
};

// A management system that records the requests the exports forward.
class FakeMgmtSys : public MgmtSys {
public:
    struct Journal {
        std::vector<std::string> calls;
        uint8_t directBypass = 0;
        uint8_t asyncDiscovery = 0;
        std::string info = "relay";
    };
    explicit FakeMgmtSys(Journal& journal) : j_(journal) {}
    void setSessionEventCallback(SessionEventCallback) override {}
    void setReconnectingCallback(ReconnectingCallback) override {}
    void setCollaborationInfoCallback(CollaborationInfoCallback) override {}
    void collaborationShowUi(uint32_t, uint32_t, uint32_t) override {
        j_.calls.push_back("showUi");
    }
    void setDirectBypass(uint8_t value) override { j_.directBypass = value; }
    void setAsyncTargetDiscovery(uint8_t value) override { j_.asyncDiscovery = value; }
    uint8_t getDirectBypass() override { return j_.directBypass; }
    uint8_t getAsyncTargetDiscovery() override { return j_.asyncDiscovery; }
    std::string getSessionInfo(int32_t kind) override { return kind == 0 ? j_.info : ""; }
    int32_t quil_mgmt_sys_sess_connect(const SessionConnectRequest&) override { return 0; }
    int32_t preconnectWithGateways(std::string, bool, BrokerKeyChange&) override { return 0; }
    int32_t teardownSession() override { return 0; }
    void cancelReconnection(int32_t reason) override {
        j_.calls.push_back("cancel " + std::to_string(reason));
    }
    void requestStandby(int32_t mask) override {
        j_.calls.push_back("standby " + std::to_string(mask));
    }
    bool isTearingDown() override { return false; }

private:
    Journal& j_;
};

// The global client object over a FakeMgmtSys, for the lifetime of the object.
struct FakeGlobalClient {
    FakeGlobalClient() {
        setMgmtSysFactoryForTesting(
            [this](const ClientStartup&) { return std::make_unique<FakeMgmtSys>(journal); });
        setGlobalClient(std::make_unique<SdkVornaClient>(ClientStartup{}));
        setMgmtSysFactoryForTesting({});
    }
    ~FakeGlobalClient() { takeGlobalClient().reset(); }
    FakeGlobalClient(const FakeGlobalClient&) = delete;
    FakeGlobalClient& operator=(const FakeGlobalClient&) = delete;

    FakeMgmtSys::Journal journal;
};

}  // namespace vorna::api
