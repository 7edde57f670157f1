// What the display, input, device and information exports ask of the managers behind them:
// the desktop and video-head managers, the imaging manager, the keyboard/mouse manager, the USB
// and audio managers, the local smart-card resource manager, the signalling manager and the
// plug-in loader. Each interface's operations are that manager's exported operations of the
// same role, so a manager is bound by a thin adapter. Until a manager is linked in, the
// library's stand-in answers as a manager that never started; tests install fakes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorna::api {

// ---- display topology --------------------------------------------------------------------

// The host's report of one display port (quil_mgmt_desktop_host_topology_get); a port whose
// width is 0 is absent.
struct HostPortTopology {
    int32_t x = 0;
    int32_t y = 0;
    int32_t rotation = 0;  // quarter turns
    int32_t width = 0;     // before rotation
    int32_t height = 0;
};
using HostTopology = std::array<HostPortTopology, 4>;

// The client topology request handed to the desktop manager, laid out as it reads it.
struct quil_desktop_display_request {
    int32_t x;
    int32_t y;
    uint32_t zero;
    int32_t rotation;
    int32_t width;
    int32_t height;
    uint32_t refresh_rate;  // 60
    uint8_t flag;           // 0
    uint8_t reserved[3];
};
static_assert(sizeof(quil_desktop_display_request) == 32);

struct quil_desktop_topology_request {
    uint8_t version;  // 1
    uint8_t primary;
    uint8_t reserved0[10];
    uint32_t mode;
    quil_desktop_display_request displays[4];
    uint8_t count;
    uint8_t reserved1[3];
};
static_assert(sizeof(quil_desktop_topology_request) == 148);

using EdidTable = std::array<std::array<uint8_t, 128>, 4>;

// The desktop manager's event callback: (event bits, user data); bit 8 is a new host topology.
using DesktopCallback = void (*)(uint32_t events, void* userData);
inline constexpr uint32_t kDesktopEventHostTopology = 1u << 8;

// The screen-information record the application fills for the video-head manager.
struct vorna_client_screen_info_record {
    uint32_t count;
    int32_t x[4];
    int32_t y[4];
};
static_assert(sizeof(vorna_client_screen_info_record) == 36);
using ScreenInfoCallback = void (*)(vorna_client_screen_info_record* record);

class IDesktopManager {
public:
    virtual ~IDesktopManager() = default;
    virtual int32_t topologyRequest(const quil_desktop_topology_request& request,
                                    const EdidTable& edids) = 0;
    virtual int32_t registerCallback(DesktopCallback callback, void* userData) = 0;
    virtual HostTopology hostTopology() = 0;
    virtual bool isSourceActive(uint32_t port) = 0;
    virtual std::array<uint8_t, 128> defaultDviEdid() = 0;
    // quil_ddc_override_edid: a base block and an empty extension block.
    virtual int32_t overrideEdid(uint32_t display, const std::array<uint8_t, 256>& edid) = 0;
    // quil_mgmt_vh_*: the video-head manager.
    virtual void registerScreenInfoCallback(ScreenInfoCallback callback) = 0;
    virtual int32_t setHotplug(uint32_t display, uint8_t plugged) = 0;
};

// ---- imaging -------------------------------------------------------------------------------

class IImagingManager {
public:
    virtual ~IImagingManager() = default;
    // KIC2::mgmt_img_set_frame_buffer_v2: a display's buffer changed.
    virtual void frameBufferChanged(uint32_t display, void* buffer, int32_t width, int32_t height,
                                    int32_t rotation) = 0;
    virtual int32_t pixelFormat(uint32_t display) = 0;
    virtual int32_t planarFormat(uint32_t display) = 0;
    virtual uint64_t codec(uint32_t display) = 0;
    virtual uint32_t encoderType() = 0;
    // vorna.enable_hw_h264 as the imaging side read it on first use.
    virtual bool hardwareH264Setting() = 0;
    virtual void setHardwareH264(bool enabled) = 0;
};

// ---- keyboard/mouse --------------------------------------------------------------------------

// Mouse event of quil_mgmt_kmp_send_mouse.
enum : uint8_t {
    QUIL_KMP_MOUSE_POSITION = 1,
    QUIL_KMP_MOUSE_NO_TOPOLOGY = 2,
    QUIL_KMP_MOUSE_ABSOLUTE = 5,
    QUIL_KMP_MOUSE_RELATIVE = 6,
};

struct quil_kmp_mouse_event {
    int32_t x;
    int32_t y;
    int32_t dx;
    int32_t dy;
    uint16_t wheel;
    uint8_t buttons;
    uint8_t kind;
};
static_assert(sizeof(quil_kmp_mouse_event) == 20);

// Touch event of kmp_send_touch, zeroed before it is filled.
inline constexpr uint32_t kKmpTouchPoints = 12;
inline constexpr uint32_t kKmpTouchOptions = 10;

struct quil_kmp_touch_option {
    int32_t kind;
    int32_t value;
};

struct quil_kmp_touch_point {
    int32_t id;
    uint16_t x;
    uint16_t y;
    uint16_t state;  // 9 down, 10 move, 4 up, 0 other
    uint16_t option_count;
    quil_kmp_touch_option options[kKmpTouchOptions];
};
static_assert(sizeof(quil_kmp_touch_point) == 92);

struct quil_kmp_touch_event {
    uint32_t time_ms;
    uint32_t count;
    quil_kmp_touch_point points[kKmpTouchPoints];
    uint32_t reserved;
};
static_assert(sizeof(quil_kmp_touch_event) == 1116);

// A display of a topology as the keyboard/mouse manager's position mapping reads it.
struct TopologyDisplay {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;  // before rotation: the mapping turns the sides by the rotation
    int32_t height = 0;
    int32_t rotation = 0;
    double scale = 1.0;
};

class IKmpManager {
public:
    virtual ~IKmpManager() = default;
    // Both only queue for the manager's thread.
    virtual void sendMouse(const quil_kmp_mouse_event& event) = 0;
    virtual void sendTouch(const quil_kmp_touch_event& event) = 0;
    // kmp_map_position_to_topology: a client desktop position to the host desktop.
    virtual std::array<int32_t, 2> mapPositionToTopology(const std::vector<TopologyDisplay>& client,
                                                         const std::vector<TopologyDisplay>& server,
                                                         int32_t x, int32_t y) = 0;
    // 0, or -503 while the manager or its session channel is not up.
    virtual int32_t negotiatedCaps(uint32_t* caps) = 0;
    virtual bool relativeMouseActive() = 0;  // negotiated and on
    virtual bool isRelativeMouseEnabled() = 0;
    virtual void setRelativeMouseEnabled(bool enabled) = 0;
    virtual void setFloorControlEnabled(bool enabled) = 0;
};

// ---- USB -----------------------------------------------------------------------------------

struct UsbIdPair {
    uint16_t vendorId;
    uint16_t productId;
};

class IUsbManager {
public:
    virtual ~IUsbManager() = default;
    virtual void setEnabled(bool enabled) = 0;
    virtual bool isAvailable() = 0;
    virtual bool protocolIsActivated() = 0;
    virtual int32_t claimDevice(uint32_t handle) = 0;
    virtual int32_t releaseDevice(uint32_t handle) = 0;
    virtual void setAutoForward(bool enabled, const std::vector<UsbIdPair>& rules) = 0;
    virtual void setBlacklist(const std::vector<UsbIdPair>& pairs) = 0;
    virtual void setLocalTerminationBlacklist(const std::vector<UsbIdPair>& pairs) = 0;
    virtual void setShowHid(uint8_t show) = 0;
    virtual uint8_t showHid() = 0;
    virtual void setAutoForwardSmartCard(bool enabled) = 0;
};

// ---- audio ---------------------------------------------------------------------------------

inline constexpr size_t kAudioDeviceListBytes = 2048;

class IAudioManager {
public:
    virtual ~IAudioManager() = default;
    virtual int32_t enableDevice(int32_t index) = 0;
    virtual int32_t disableDevice(int32_t index) = 0;
    // False (the list untouched) when no audio client exists.
    virtual bool enabledDeviceList(uint8_t* list) = 0;
    virtual void setInitialDeviceList(const std::array<uint8_t, kAudioDeviceListBytes>& list) = 0;
    virtual bool isAvLockAvailable() = 0;
    virtual uint8_t maxInputDevices() = 0;
    virtual uint8_t maxOutputDevices() = 0;
    virtual std::optional<uint64_t> timestamp() = 0;  // none without an audio client
};

// ---- smart card ------------------------------------------------------------------------------

// A result of the resource manager and where its value comes from: its own numbering, which
// the fronts convert to the smart-card API's, or a smart-card API code it passed on, which they
// return as it is.
struct IccResult {
    uint32_t code = 0;
    bool own = true;
};

struct IccCard {
    uint64_t card = 0;
    uint32_t value = 0;
};

// The smart-card API's reader state, passed through.
struct vorna_client_scard_reader_state {
    const char* reader;
    void* user_data;
    uint32_t current_state;
    uint32_t event_state;
    uint32_t atr_length;
    uint8_t atr[36];
};
static_assert(sizeof(vorna_client_scard_reader_state) == 64);

class IIccResourceManager {
public:
    virtual ~IIccResourceManager() = default;
    virtual IccResult establishContext(uint32_t scope, uint64_t* context) = 0;
    virtual IccResult releaseContext(uint64_t context) = 0;
    virtual IccResult isValidContext(uint64_t context) = 0;
    virtual IccResult cancel(uint64_t context) = 0;
    virtual IccResult listReaders(uint64_t context, char* readers, uint32_t* length) = 0;
    virtual IccResult getStatusChange(uint64_t context, uint32_t timeoutMs,
                                      vorna_client_scard_reader_state* states, uint32_t count) = 0;
    virtual IccResult connect(uint64_t context, const char* reader, uint32_t shareMode,
                              uint32_t protocols, IccCard* card, uint32_t* activeProtocol,
                              uint32_t flag) = 0;
    virtual IccResult reconnect(const IccCard& card, uint32_t shareMode, uint32_t protocols,
                                uint32_t initialization, uint32_t* activeProtocol,
                                uint32_t flag) = 0;
    virtual IccResult disconnect(const IccCard& card, uint32_t disposition, uint32_t flag) = 0;
    virtual IccResult status(const IccCard& card, char* reader, uint32_t* readerLength,
                             uint32_t* state, uint32_t* protocol, uint8_t* atr,
                             uint32_t* atrLength) = 0;
    virtual IccResult certificateCount(IccCard card, uint32_t* count) = 0;
    virtual IccResult certificate(IccCard card, uint32_t index, uint8_t* buffer, uint32_t* length,
                                  void* extra, uint32_t* kind) = 0;
    virtual IccResult verify(IccCard card, uint32_t pinKind, const uint8_t* pin, uint32_t pinLength,
                             uint32_t* state, void* extra1, void* extra2) = 0;
    virtual IccResult signData(IccCard card, uint32_t a, uint32_t b, uint32_t algorithm,
                               const uint8_t* data, uint32_t length, uint8_t* out,
                               uint32_t* outLength) = 0;
};

// ---- signalling and plug-ins -------------------------------------------------------------------

class ISessionServices {
public:
    virtual ~ISessionServices() = default;
    // quil_mgmt_ssig_local_address_get: the signalling manager's 256-byte local address text.
    virtual std::array<char, 256> localAddress() = 0;
    // quil_vchan_plugin_path_set; null empties the folder.
    virtual void setPluginPath(const char* folder) = 0;
    virtual std::string pluginPath() = 0;
};

// ---- the managers in use -------------------------------------------------------------------

// The managers the exports call; a null member is the library's stand-in for that manager.
struct FrontManagers {
    IDesktopManager* desktop = nullptr;
    IImagingManager* imaging = nullptr;
    IKmpManager* kmp = nullptr;
    IUsbManager* usb = nullptr;
    IAudioManager* audio = nullptr;
    IIccResourceManager* icc = nullptr;
    ISessionServices* session = nullptr;
};

// Installs managers (tests: fakes); an empty set brings the stand-ins back. Not safe against
// exports running at the same time: set before a test's calls, reset after them.
void setFrontManagers(const FrontManagers& managers);

IDesktopManager& desktopManager();
IImagingManager& imagingManager();
IKmpManager& kmpManager();
IUsbManager& usbManager();
IAudioManager& audioManager();
IIccResourceManager& iccResourceManager();
ISessionServices& sessionServices();

}  // namespace vorna::api
