// The managers behind the exports, and the stand-ins the library uses until each manager is
// linked in: they answer as a manager that never started, and keep the settings an application
// may give before it starts (the USB manager reads them when it initialises).
#include "core/api/front_managers.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "core/api/manager_services.h"
#include "core/managers/ddc.h"
#include "core/managers/edid.h"
#include "core/runtime/mgmt_env.h"
#include "core/runtime/quil_result.h"
#include "core/transport/sig_channel.h"

namespace vorna::api {
namespace {

constexpr uint32_t kScardNoService = 0x8010001D;  // SCARD_E_NO_SERVICE

class AbsentDesktopManager final : public IDesktopManager {
public:
    int32_t topologyRequest(const quil_desktop_topology_request&, const EdidTable&) override {
        return QUIL_ERR_NOT_INIT;
    }
    int32_t registerCallback(DesktopCallback, void*) override { return QUIL_ERR_NOT_INIT; }
    HostTopology hostTopology() override { return {}; }
    bool isSourceActive(uint32_t) override { return false; }
    // The EDID library and the display-data channel's override table stand already.
    std::array<uint8_t, 128> defaultDviEdid() override {
        std::array<uint8_t, 128> edid{};
        quil_edid_get_default_dvi_edid(edid.data());
        return edid;
    }
    int32_t overrideEdid(uint32_t display, const std::array<uint8_t, 256>& edid) override {
        static_assert(QUIL_DDC_EDID_SIZE == 256);
        quil_ddc_override_edid(static_cast<uint8_t>(display), edid.data());
        return QUIL_OK;
    }
    void registerScreenInfoCallback(ScreenInfoCallback) override {}
    int32_t setHotplug(uint32_t, uint8_t) override { return QUIL_ERR_NOT_INIT; }
};

class AbsentImagingManager final : public IImagingManager {
public:
    void frameBufferChanged(uint32_t, void*, int32_t, int32_t, int32_t) override {}
    int32_t pixelFormat(uint32_t) override { return 0; }
    int32_t planarFormat(uint32_t) override { return 0; }
    uint64_t codec(uint32_t) override { return 0; }
    uint32_t encoderType() override { return 0; }
    // The application asks for the configured setting, which holds whether or not a decoder runs.
    bool hardwareH264Setting() override {
        uint8_t enabled = 0;
        return quil_mgmt_env_get_uint8_by_name("vorna.enable_hw_h264", &enabled) == QUIL_OK &&
               enabled != 0;
    }
    void setHardwareH264(bool) override {}
};

// Uses the keyboard/mouse services the rest of the API layer already reaches.
class AbsentKmpManager final : public IKmpManager {
public:
    void sendMouse(const quil_kmp_mouse_event&) override {}
    void sendTouch(const quil_kmp_touch_event&) override {}
    std::array<int32_t, 2> mapPositionToTopology(const std::vector<TopologyDisplay>&,
                                                 const std::vector<TopologyDisplay>&, int32_t x,
                                                 int32_t y) override {
        return {x, y};
    }
    int32_t negotiatedCaps(uint32_t* caps) override { return get_negotiated_caps(caps); }
    bool relativeMouseActive() override { return false; }
    bool isRelativeMouseEnabled() override { return ::isRelativeMouseEnabled(); }
    void setRelativeMouseEnabled(bool) override {}
    void setFloorControlEnabled(bool) override {}
};

class AbsentUsbManager final : public IUsbManager {
public:
    void setEnabled(bool enabled) override { enabled_ = enabled; }
    bool isAvailable() override { return false; }
    bool protocolIsActivated() override { return false; }
    int32_t claimDevice(uint32_t) override { return QUIL_ERR_FAILURE; }
    int32_t releaseDevice(uint32_t) override { return QUIL_ERR_FAILURE; }
    void setAutoForward(bool, const std::vector<UsbIdPair>&) override {}
    void setBlacklist(const std::vector<UsbIdPair>&) override {}
    void setLocalTerminationBlacklist(const std::vector<UsbIdPair>&) override {}
    void setShowHid(uint8_t show) override { showHid_ = show; }
    uint8_t showHid() override { return showHid_; }
    void setAutoForwardSmartCard(bool enabled) override { autoForwardSmartCard_ = enabled; }

private:
    std::atomic<bool> enabled_{true};
    std::atomic<uint8_t> showHid_{0};
    std::atomic<bool> autoForwardSmartCard_{false};
};

class AbsentAudioManager final : public IAudioManager {
public:
    int32_t enableDevice(int32_t) override { return QUIL_ERR_NOT_INIT; }
    int32_t disableDevice(int32_t) override { return QUIL_ERR_NOT_INIT; }
    bool enabledDeviceList(uint8_t*) override { return false; }
    void setInitialDeviceList(const std::array<uint8_t, kAudioDeviceListBytes>&) override {}
    bool isAvLockAvailable() override { return false; }
    uint8_t maxInputDevices() override { return 0; }
    uint8_t maxOutputDevices() override { return 0; }
    std::optional<uint64_t> timestamp() override { return std::nullopt; }
};

// No smart-card service: every call answers as the smart-card API does without one.
class AbsentIccResourceManager final : public IIccResourceManager {
public:
    IccResult establishContext(uint32_t, uint64_t*) override { return none(); }
    IccResult releaseContext(uint64_t) override { return none(); }
    IccResult isValidContext(uint64_t) override { return none(); }
    IccResult cancel(uint64_t) override { return none(); }
    IccResult listReaders(uint64_t, char*, uint32_t*) override { return none(); }
    IccResult getStatusChange(uint64_t, uint32_t, vorna_client_scard_reader_state*,
                              uint32_t) override {
        return none();
    }
    IccResult connect(uint64_t, const char*, uint32_t, uint32_t, IccCard*, uint32_t*,
                      uint32_t) override {
        return none();
    }
    IccResult reconnect(const IccCard&, uint32_t, uint32_t, uint32_t, uint32_t*,
                        uint32_t) override {
        return none();
    }
    IccResult disconnect(const IccCard&, uint32_t, uint32_t) override { return none(); }
    IccResult status(const IccCard&, char*, uint32_t*, uint32_t*, uint32_t*, uint8_t*,
                     uint32_t*) override {
        return none();
    }
    IccResult certificateCount(IccCard, uint32_t*) override { return none(); }
    IccResult certificate(IccCard, uint32_t, uint8_t*, uint32_t*, void*, uint32_t*) override {
        return none();
    }
    IccResult verify(IccCard, uint32_t, const uint8_t*, uint32_t, uint32_t*, void*,
                     void*) override {
        return none();
    }
    IccResult signData(IccCard, uint32_t, uint32_t, uint32_t, const uint8_t*, uint32_t, uint8_t*,
                       uint32_t*) override {
        return none();
    }

private:
    static IccResult none() { return {kScardNoService, false}; }
};

// The plug-in folder is kept here until the plug-in loader takes it.
class AbsentSessionServices final : public ISessionServices {
public:
    std::array<char, 256> localAddress() override {
        static_assert(QUIL_SSIG_ADDRESS_SIZE == 256);
        char address[QUIL_SSIG_ADDRESS_SIZE];
        quil_mgmt_ssig_get_local_address(address);
        std::array<char, 256> out{};
        std::memcpy(out.data(), address, out.size());
        out.back() = '\0';
        return out;
    }
    void setPluginPath(const char* folder) override {
        std::lock_guard lock(mutex_);
        folder_ = folder != nullptr ? folder : "";
    }
    std::string pluginPath() override {
        std::lock_guard lock(mutex_);
        return folder_;
    }

private:
    std::mutex mutex_;
    std::string folder_;
};

struct Installed {
    std::atomic<IDesktopManager*> desktop{nullptr};
    std::atomic<IImagingManager*> imaging{nullptr};
    std::atomic<IKmpManager*> kmp{nullptr};
    std::atomic<IUsbManager*> usb{nullptr};
    std::atomic<IAudioManager*> audio{nullptr};
    std::atomic<IIccResourceManager*> icc{nullptr};
    std::atomic<ISessionServices*> session{nullptr};
};

Installed& installed() {
    static Installed managers;
    return managers;
}

template <typename Interface, typename Absent>
Interface& pick(const std::atomic<Interface*>& slot) {
    static Absent absent;
    Interface* chosen = slot.load();
    return chosen != nullptr ? *chosen : absent;
}

}  // namespace

void setFrontManagers(const FrontManagers& managers) {
    Installed& slots = installed();
    slots.desktop.store(managers.desktop);
    slots.imaging.store(managers.imaging);
    slots.kmp.store(managers.kmp);
    slots.usb.store(managers.usb);
    slots.audio.store(managers.audio);
    slots.icc.store(managers.icc);
    slots.session.store(managers.session);
}

IDesktopManager& desktopManager() {
    return pick<IDesktopManager, AbsentDesktopManager>(installed().desktop);
}
IImagingManager& imagingManager() {
    return pick<IImagingManager, AbsentImagingManager>(installed().imaging);
}
IKmpManager& kmpManager() {
    return pick<IKmpManager, AbsentKmpManager>(installed().kmp);
}
IUsbManager& usbManager() {
    return pick<IUsbManager, AbsentUsbManager>(installed().usb);
}
IAudioManager& audioManager() {
    return pick<IAudioManager, AbsentAudioManager>(installed().audio);
}
IIccResourceManager& iccResourceManager() {
    return pick<IIccResourceManager, AbsentIccResourceManager>(installed().icc);
}
ISessionServices& sessionServices() {
    return pick<ISessionServices, AbsentSessionServices>(installed().session);
}

}  // namespace vorna::api
