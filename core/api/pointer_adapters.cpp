#include "core/api/pointer_adapters.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/api/display_topology_exports.h"
#include "core/api/front_managers.h"
#include "core/api/input_senders.h"
#include "core/api/sdk_client.h"
#include "core/api/soft_cursor.h"
#include "core/runtime/event_log.h"
#include "core/runtime/quil_result.h"

namespace vorna::api {
namespace {

#define KMP_LOG(level, ...) \
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_MGMT_KMP, level, QUIL_OK, __VA_ARGS__)

// Written only on the keyboard/mouse manager's thread; read there and by exit.
std::atomic<int32_t> gSavedX{0};
std::atomic<int32_t> gSavedY{0};

vorna_client_cursor_callback cursorCallback(void** userData) {
    SdkVornaClient* client = globalClient();
    if (client == nullptr) return nullptr;
    const auto cursor = client->callbacks.cursor.load();
    *userData = cursor.userData;
    return cursor.callback;
}

// Made and dropped by the keyboard/mouse manager's callbacks, read and updated by the mouse
// sender on the application's input thread: only touched under its mutex, handed out as a copy.
struct HiddenPointer {
    HiddenPointerRecord record;
    // The client topology the position belongs to (topologies are replaced whole, never changed).
    std::shared_ptr<const DisplayTopology> clientTopology;
};
std::mutex gHiddenMutex;
std::optional<HiddenPointer> gHidden;

// Drops the saved record; whether there was one.
bool dropHiddenPointer() {
    std::lock_guard lock(gHiddenMutex);
    return std::exchange(gHidden, std::nullopt).has_value();
}

// Reports the saved location as a host location and forgets it.
void restoreSavedLocation(vorna_client_cursor_callback callback, void* userData) {
    int32_t location[2] = {gSavedX.load(), gSavedY.load()};
    callback(VORNA_CLIENT_CURSOR_LOCATION, reinterpret_cast<uint64_t>(location), userData);
    gSavedX.store(0);
    gSavedY.store(0);
}

// The host hid the pointer in relative mouse mode: keep the application's last absolute position
// (the mouse sender holds its cursor there) and report its host position when the pointer shows
// again.
void holdHiddenPointer() {
    const auto client = clientTopology();
    if (client == nullptr) return;
    const vorna_client_mouse_event last = lastAbsoluteEvent();
    {
        std::lock_guard lock(gHiddenMutex);
        gHidden = HiddenPointer{{last.x, last.y, last.buttons}, client};
    }
    const auto server = serverTopology();
    const std::vector<TopologyDisplay> none;
    // The manager maps 16-bit positions, as the mouse sender hands them over.
    const auto host = kmpManager().mapPositionToTopology(
        client->displays, server != nullptr ? server->displays : none, static_cast<int16_t>(last.x),
        static_cast<int16_t>(last.y));
    // The host position is on the 0..65535 scale: unsigned, widened as such.
    gSavedX.store(static_cast<uint16_t>(host[0]));
    gSavedY.store(static_cast<uint16_t>(host[1]));
}

// Kind 3: data points to the pointer-shape record, handed on unchanged; the core's own cursor
// reads the same record.
int32_t onPointerShape(uint32_t, void*, const void* data) {
    const bool wasHidden = dropHiddenPointer();
    void* userData = nullptr;
    if (auto callback = cursorCallback(&userData)) {
        callback(VORNA_CLIENT_CURSOR_SHAPE, reinterpret_cast<uint64_t>(data), userData);
        callback(VORNA_CLIENT_CURSOR_VISIBILITY, 1, userData);
        if (wasHidden && kmpManager().isRelativeMouseEnabled())
            restoreSavedLocation(callback, userData);
    } else {
        mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_MGMT_KMP, QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_NOT_INIT,
                                "update_pointer_shape_cback: f_cursor_callback is nullptr");
    }
    // A new shape is a shown pointer: the core draws it too while the overlay is enabled.
    (void)quil_vorna_client_soft_cursor_shape(static_cast<const vorna_client_pointer_shape*>(data));
    quil_vorna_client_soft_cursor_show(QUIL_SOFT_CURSOR_HOST_SHOWS);
    return QUIL_OK;
}

// Kind 9: data points to the visibility byte.
int32_t onPointerVisibility(uint32_t, void*, const void* data) {
    if (data == nullptr) return QUIL_ERR_NULL_PTR;
    const uint8_t visible = *static_cast<const uint8_t*>(data);
    KMP_LOG(QUIL_EVENT_LEVEL_DEBUG, "Client set_ptr_visibility_cback(%d) called", visible);
    const bool wasHidden = dropHiddenPointer();
    void* userData = nullptr;
    if (auto callback = cursorCallback(&userData)) {
        callback(VORNA_CLIENT_CURSOR_VISIBILITY, visible, userData);
        if (visible != 0 && wasHidden && kmpManager().isRelativeMouseEnabled())
            restoreSavedLocation(callback, userData);
    }
    if (visible == 0) {
        if (kmpManager().isRelativeMouseEnabled()) holdHiddenPointer();
        quil_vorna_client_soft_cursor_hide(QUIL_SOFT_CURSOR_HOST_SHOWS);
    } else {
        quil_vorna_client_soft_cursor_show(QUIL_SOFT_CURSOR_HOST_SHOWS);
    }
    return QUIL_OK;
}

// Kinds 10 (host) and 11 (pen path): data points to x, y (and the pen's extra value).
int32_t onPointerLocation(uint32_t kind, void*, const void* data) {
    if (data == nullptr) return QUIL_ERR_NULL_PTR;
    const auto* position = static_cast<const int32_t*>(data);
    KMP_LOG(QUIL_EVENT_LEVEL_PROMISCUOUS, ">>> **Rxed SET_PTR_LOCATION: X=%d  Y=%d", position[0],
            position[1]);
    void* userData = nullptr;
    if (auto callback = cursorCallback(&userData)) {
        const uint32_t cursorKind = kind == QUIL_MGMT_KMP_CB_PEN_POINTER_LOCATION
                                        ? VORNA_CLIENT_CURSOR_PEN_LOCATION
                                        : VORNA_CLIENT_CURSOR_LOCATION;
        callback(cursorKind, reinterpret_cast<uint64_t>(data), userData);
    }
    gSavedX.store(position[0]);
    gSavedY.store(position[1]);
    return QUIL_OK;
}

// Kind 15: data points to the floor-control byte.
int32_t onFloorControl(uint32_t, void*, const void* data) {
    if (data == nullptr) return QUIL_ERR_NULL_PTR;
    const uint8_t active = *static_cast<const uint8_t*>(data);
    KMP_LOG(QUIL_EVENT_LEVEL_PROMISCUOUS, ">>> **Rxed FLOOR_CONTROL_ACTIVE: %d", active);
    void* userData = nullptr;
    if (auto callback = cursorCallback(&userData))
        callback(VORNA_CLIENT_CURSOR_FLOOR_CONTROL, active, userData);
    return QUIL_OK;
}

}  // namespace

const std::vector<std::pair<uint32_t, quil_mgmt_kmp_callback>>& pointerAdapters() {
    static const std::vector<std::pair<uint32_t, quil_mgmt_kmp_callback>> adapters = {
        {QUIL_MGMT_KMP_CB_POINTER_SHAPE, onPointerShape},
        {QUIL_MGMT_KMP_CB_POINTER_VISIBILITY, onPointerVisibility},
        {QUIL_MGMT_KMP_CB_POINTER_LOCATION, onPointerLocation},
        {QUIL_MGMT_KMP_CB_PEN_POINTER_LOCATION, onPointerLocation},
        {QUIL_MGMT_KMP_CB_FLOOR_CONTROL, onFloorControl},
    };
    return adapters;
}

SavedPointerLocation savedPointerLocation() {
    return {gSavedX.load(), gSavedY.load()};
}

void saveHiddenPointer(const HiddenPointerRecord& record) {
    std::lock_guard lock(gHiddenMutex);
    gHidden = HiddenPointer{record, clientTopology()};
}

bool hasHiddenPointer() {
    std::lock_guard lock(gHiddenMutex);
    return gHidden.has_value();
}

bool readHiddenPointer(HiddenPointerRecord* record) {
    std::lock_guard lock(gHiddenMutex);
    if (!gHidden) return false;
    *record = gHidden->record;
    return true;
}

void setHiddenPointerButtons(uint8_t buttons) {
    std::lock_guard lock(gHiddenMutex);
    if (gHidden) gHidden->record.flags = buttons;
}

void clearPointerState() {
    gSavedX.store(0);
    gSavedY.store(0);
    (void)dropHiddenPointer();
}

}  // namespace vorna::api
