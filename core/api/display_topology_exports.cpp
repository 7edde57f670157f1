// Display topology requests and the host topology and screen-information adapters.
#include "core/api/display_topology_exports.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <sstream>
#include <utility>

#include "core/api/client_library.h"
#include "core/api/display_buffers.h"
#include "core/api/sdk_client.h"
#include "core/runtime/event_log.h"
#include "core/runtime/export_guard.h"
#include "core/runtime/quil_result.h"

namespace vorna::api {
namespace {

#define CLIENT_LOG(level, code, ...) \
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_CLIENT, level, code, __VA_ARGS__)

constexpr uint32_t kMaxDisplays = 4;
constexpr int32_t kStatsNullOutput = 3;

// Replaced whole by one thread and read by others: shared pointers loaded and stored atomically.
std::shared_ptr<const DisplayTopology> gClientTopology;
std::shared_ptr<const DisplayTopology> gServerTopology;
// Width in the high half, height in the low: the pointer senders scale by both at once, so they
// never pair one topology's width with another's height.
std::atomic<uint64_t> gDesktopSize{0};

uint64_t packDesktopSize(int32_t width, int32_t height) {
    return uint64_t{static_cast<uint32_t>(width)} << 32 | static_cast<uint32_t>(height);
}

// An application callback with its user data, replaced and read as one pair.
template <typename Callback>
class Registration {
public:
    void set(Callback callback, void* userData) {
        std::lock_guard lock(mutex_);
        callback_ = callback;
        userData_ = userData;
    }
    std::pair<Callback, void*> get() {
        std::lock_guard lock(mutex_);
        return {callback_, userData_};
    }

private:
    std::mutex mutex_;
    Callback callback_ = nullptr;
    void* userData_ = nullptr;
};

Registration<vorna_client_topology_callback> gTopology;
Registration<vorna_client_screen_info_callback> gScreenInfo;

void logTopology(const char* side, const DisplayTopology& topology) {
    if (vorna::logging::LoggerBase* logger = libraryLogger())
        logger->info(std::string(side) + " " + topology.text());
}

bool allZero(const uint8_t* bytes, size_t length) {
    return std::all_of(bytes, bytes + length, [](uint8_t b) { return b == 0; });
}

uint32_t desktopMode(uint32_t mode) {
    if (mode == 0) return 1;
    if (mode == 1) return 0;
    return 2;
}

void sendTopologyRequest(uint32_t count, const vorna_client_requested_display* displays,
                         uint32_t primary, uint32_t mode) {
    quil_desktop_topology_request request{};
    EdidTable edids{};
    request.version = 1;
    request.primary = static_cast<uint8_t>(primary);
    request.mode = desktopMode(mode);
    const uint32_t sent = std::min(count, kMaxDisplays);
    for (uint32_t i = 0; i < sent; ++i) {
        const vorna_client_requested_display& d = displays[i];
        request.displays[i] = {d.x, d.y, 0, d.rotation, d.width, d.height, 60, 0, {}};
        if (allZero(d.edid, sizeof d.edid)) {
            edids[i] = desktopManager().defaultDviEdid();
        } else {
            std::memcpy(edids[i].data(), d.edid, sizeof d.edid);
        }
    }
    request.count = static_cast<uint8_t>(sent);
    (void)desktopManager().topologyRequest(request, edids);
}

void onScreenInfo(vorna_client_screen_info_record* record) {
    const auto [callback, userData] = gScreenInfo.get();
    if (callback != nullptr) callback(record, userData);
}

// Rotations come from the application and the host unchecked: the degrees of one beyond what an
// int holds are logged as the nearest it holds.
int32_t rotationDegrees(int32_t quarterTurns) {
    return static_cast<int32_t>(
        std::clamp<int64_t>(int64_t{quarterTurns} * 90, INT32_MIN, INT32_MAX));
}

bool quarterTurn(int32_t rotation) {
    return rotation == 1 || rotation == 3;
}

struct Box {
    int64_t left, top, right, bottom;
    void extend(const Box& other) {
        left = std::min(left, other.left);
        top = std::min(top, other.top);
        right = std::max(right, other.right);
        bottom = std::max(bottom, other.bottom);
    }
    static int32_t size(int64_t from, int64_t to) {
        return static_cast<int32_t>(std::clamp<int64_t>(to - from, 0, INT32_MAX));
    }
    int32_t width() const { return size(left, right); }
    int32_t height() const { return size(top, bottom); }
};

Box rotatedBox(const HostPortTopology& p) {
    const int64_t width = quarterTurn(p.rotation) ? p.height : p.width;
    const int64_t height = quarterTurn(p.rotation) ? p.width : p.height;
    return {p.x, p.y, p.x + width, p.y + height};
}

}  // namespace

std::string DisplayTopology::text() const {
    std::ostringstream out;
    out << "primary " << int(primary) << ", " << displays.size() << " display(s)";
    for (size_t i = 0; i < displays.size(); ++i) {
        const TopologyDisplay& d = displays[i];
        out << "; #" << i << " " << d.width << "x" << d.height << " at (" << d.x << "," << d.y
            << ") rotation " << int64_t{d.rotation} * 90 << " scale " << d.scale;
    }
    return out.str();
}

std::shared_ptr<const DisplayTopology> clientTopology() {
    return std::atomic_load(&gClientTopology);
}

std::shared_ptr<const DisplayTopology> serverTopology() {
    return std::atomic_load(&gServerTopology);
}

DesktopSize hostDesktopSize() {
    const uint64_t size = gDesktopSize.load();
    return {static_cast<int32_t>(size >> 32), static_cast<int32_t>(size & 0xFFFFFFFFu)};
}

void onDesktopEvent(uint32_t events, void*) {
    if ((events & kDesktopEventHostTopology) == 0) return;
    const HostTopology host = desktopManager().hostTopology();
    // The bounding box starts at port 0 and takes in every port whose source is active; the
    // host's figures are summed wide, so no value it sends can overflow them.
    Box box = rotatedBox(host[0]);
    vorna_client_host_display entries[kMaxDisplays]{};
    TopologyMappingEntry mapping[kMaxDisplays]{};
    auto topology = std::make_shared<DisplayTopology>();
    uint32_t count = 0;
    for (uint32_t port = 0; port < kMaxDisplays; ++port) {
        const HostPortTopology& p = host[port];
        const int32_t width = quarterTurn(p.rotation) ? p.height : p.width;
        const int32_t height = quarterTurn(p.rotation) ? p.width : p.height;
        if (desktopManager().isSourceActive(port)) box.extend(rotatedBox(p));
        if (width == 0) continue;
        entries[count] = {p.x, p.y, width, height, p.rotation, static_cast<int32_t>(port)};
        mapping[count] = {p.x, p.y, p.rotation, width, height};
        // As the host reports the port: the pointer mapping turns the sides by the rotation.
        topology->displays.push_back({p.x, p.y, p.width, p.height, p.rotation, 1.0});
        ++count;
    }
    gDesktopSize.store(packDesktopSize(box.width(), box.height()));
    logTopology("Server side", *topology);
    std::atomic_store(&gServerTopology,
                      std::shared_ptr<const DisplayTopology>(std::move(topology)));
    quil_vorna_client_create_topology_mapping_v2(count, mapping);
    const auto [callback, userData] = gTopology.get();
    if (callback != nullptr) callback(count, entries, userData);
}

void clearClientTopology() {
    std::atomic_store(&gClientTopology, std::shared_ptr<const DisplayTopology>());
}

void clearDisplayTopology() {
    clearClientTopology();
    std::atomic_store(&gServerTopology, std::shared_ptr<const DisplayTopology>());
    gDesktopSize.store(0);
    // The host display mapping is made from the server topology and goes with it.
    quil_vorna_client_create_topology_mapping_v2(0, nullptr);
    gTopology.set(nullptr, nullptr);
    gScreenInfo.set(nullptr, nullptr);
}

}  // namespace vorna::api

using namespace vorna::api;

void vorna_client_display_topology_request(uint32_t count,
                                           const vorna_client_requested_display* displays,
                                           uint32_t primary, uint32_t mode) {
    vorna::runtime::guardExport(__func__, [&] {
        if (displays == nullptr && count != 0) {
            CLIENT_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_INVALID_ARG, "%s: no displays given",
                       "vorna_client_display_topology_request");
            return;
        }
        const uint32_t listed = count & 0xFF;
        auto topology = std::make_shared<DisplayTopology>();
        topology->primary = static_cast<uint8_t>(primary);
        for (uint32_t i = 0; i < listed; ++i) {
            const vorna_client_requested_display& d = displays[i];
            topology->displays.push_back({d.x, d.y, d.width, d.height, d.rotation, 1.0});
        }
        logTopology("Client side", *topology);
        std::atomic_store(&gClientTopology,
                          std::shared_ptr<const DisplayTopology>(std::move(topology)));
        CLIENT_LOG(QUIL_EVENT_LEVEL_DEBUG, QUIL_OK, "vorna_client_display_topology_request()");
        for (uint32_t i = 0; i < listed; ++i) {
            const vorna_client_requested_display& d = displays[i];
            CLIENT_LOG(QUIL_EVENT_LEVEL_DEBUG, QUIL_OK,
                       "  Display #%d    w: %d    h: %d    x: %d    y: %d rotation: %d",
                       static_cast<int32_t>(i), d.width, d.height, d.x, d.y,
                       rotationDegrees(d.rotation));
        }
        if (count == 0) return;
        SdkVornaClient* client = globalClient();
        if (client == nullptr || client->isTearingDown()) {
            CLIENT_LOG(QUIL_EVENT_LEVEL_DEBUG, QUIL_OK,
                       "%s: call ignored - session is tearing down",
                       "vorna_client_display_topology_request");
            return;
        }
        // The desktop manager stops the process on a primary port above 3 when it applies the
        // request, so such a request goes no further than the client topology.
        if (static_cast<uint8_t>(primary) >= kMaxDisplays) {
            CLIENT_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_INVALID_ARG,
                       "%s: primary display %u is not one of displays 0 to 3",
                       "vorna_client_display_topology_request",
                       static_cast<unsigned>(static_cast<uint8_t>(primary)));
            return;
        }
        // The request takes the first four of the full count: a count of 256 still sends them,
        // although the client topology (the low byte) is then empty.
        sendTopologyRequest(count, displays, primary, mode);
    });
}

int32_t vorna_client_display_topology_callback_register(vorna_client_topology_callback callback,
                                                        void* user_data) {
    return vorna::runtime::guardExport(__func__, [&]() -> int32_t {
        gTopology.set(callback, user_data);
        // Always the same pair: the desktop manager keeps every pair it is given, so one per
        // user data would report each topology once per registration, some with stale data.
        return desktopManager().registerCallback(onDesktopEvent, nullptr);
    });
}

void vorna_client_display_screen_info_callback_register(vorna_client_screen_info_callback callback,
                                                        void* user_data) {
    vorna::runtime::guardExport(__func__, [&] {
        gScreenInfo.set(callback, user_data);
        desktopManager().registerScreenInfoCallback(onScreenInfo);
    });
}

// The override and port tables hold four displays: other indexes are refused.
int32_t vorna_client_display_set_edid(int32_t display, const uint8_t* edid) {
    return vorna::runtime::guardExport(__func__, [&]() -> int32_t {
        if (display < 0 || display > 3 || edid == nullptr) return QUIL_ERR_INVALID_ARG;
        std::array<uint8_t, 256> override{};
        std::memcpy(override.data(), edid, 128);
        (void)desktopManager().overrideEdid(static_cast<uint32_t>(display), override);
        return QUIL_OK;
    });
}

int32_t vorna_client_display_set_hotplug(int32_t display, uint32_t plugged) {
    return vorna::runtime::guardExport(__func__, [&]() -> int32_t {
        if (display < 0 || display > 3) return QUIL_ERR_INVALID_ARG;
        return desktopManager().setHotplug(static_cast<uint32_t>(display),
                                           static_cast<uint8_t>(plugged));
    });
}

int32_t vorna_client_display_stats_ex_get(uint32_t kind, uint32_t display, uint64_t* value) {
    return vorna::runtime::guardExport(__func__, [&]() -> int32_t {
        if (value == nullptr) return kStatsNullOutput;
        const uint32_t index = display & 0xFF;
        if (index > 3) return QUIL_ERR_FAILURE;
        IImagingManager& imaging = imagingManager();
        switch (kind) {
            case QUIL_MGMT_STAT_PIXEL_FORMAT:
                *value = static_cast<uint64_t>(static_cast<int64_t>(imaging.pixelFormat(index)));
                return QUIL_OK;
            case QUIL_MGMT_STAT_PLANAR_FORMAT:
                *value = static_cast<uint64_t>(static_cast<int64_t>(imaging.planarFormat(index)));
                return QUIL_OK;
            case QUIL_MGMT_STAT_CODEC:
                *value = imaging.codec(index);
                return QUIL_OK;
            default:
                return QUIL_ERR_FAILURE;
        }
    });
}
