// Mouse and touch senders: positions converted through the topologies, events queued for the
// keyboard/mouse manager.
#include "core/api/input_senders.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "core/api/display_topology_exports.h"
#include "core/api/front_managers.h"
#include "core/api/pointer_adapters.h"
#include "core/api/sdk_client.h"
#include "core/api/soft_cursor.h"
#include "core/runtime/event_log.h"
#include "core/runtime/export_guard.h"
#include "core/runtime/quil_result.h"
#include "core/runtime/rtos_clock.h"

namespace vorna::api {
namespace {

#define CLIENT_LOG(level, code, ...) \
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_CLIENT, level, code, __VA_ARGS__)

constexpr int64_t kScale = 65535;
constexpr uint32_t kTouchCapability = 4;

std::atomic<int32_t> gLastX{0};
std::atomic<int32_t> gLastY{0};

std::mutex gLastEventMutex;
vorna_client_mouse_event gLastEvent{};

bool ignoredDuringTeardown(const char* function) {
    SdkVornaClient* client = globalClient();
    if (client != nullptr && !client->isTearingDown()) return false;
    CLIENT_LOG(QUIL_EVENT_LEVEL_DEBUG, QUIL_OK, "%s: call ignored - session is tearing down",
               function);
    return true;
}

void queueMouse(int32_t x, int32_t y, int32_t dx, int32_t dy, int32_t wheel, uint32_t buttons,
                uint8_t kind) {
    kmpManager().sendMouse(
        {x, y, dx, dy, static_cast<uint16_t>(wheel), static_cast<uint8_t>(buttons), kind});
}

void storeLastEvent(const vorna_client_mouse_event& event) {
    std::lock_guard lock(gLastEventMutex);
    gLastEvent = event;
}

// The first host display whose unrotated rectangle holds (x, y), left and top edges included.
const HostPortTopology* hostDisplayAt(const HostTopology& host, int32_t x, int32_t y) {
    for (const HostPortTopology& port : host) {
        if (port.width == 0) continue;
        if (x >= port.x && x < int64_t{port.x} + port.width && y >= port.y &&
            y < int64_t{port.y} + port.height)
            return &port;
    }
    return nullptr;
}

uint16_t touchState(int32_t state) {
    switch (state) {
        case 1:
            return 9;
        case 2:
            return 10;
        case 3:
            return 4;
        default:
            return 0;
    }
}

// Options of kinds 0..3, at most the slots a point has; others are logged and left out.
void copyTouchOptions(const vorna_client_touch_point& from, quil_kmp_touch_point& to) {
    uint16_t kept = 0;
    for (uint16_t i = 0; i < from.option_count && from.options != nullptr; ++i) {
        const vorna_client_touch_option& option = from.options[i];
        if (option.kind < 0 || option.kind > 3) {
            CLIENT_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_INVALID_ARG,
                       "%s: Invalid touch option (%d) found for touch id %d",
                       "vorna_client_touch_send", option.kind, from.id);
            continue;
        }
        if (kept == kKmpTouchOptions) {
            CLIENT_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_INVALID_ARG,
                       "%s: touch id %d has more than %u options; the rest are left out",
                       "vorna_client_touch_send", from.id, kKmpTouchOptions);
            break;
        }
        to.options[kept++] = {option.kind, option.value};
    }
    to.option_count = kept;
}

}  // namespace

vorna_client_mouse_event lastAbsoluteEvent() {
    std::lock_guard lock(gLastEventMutex);
    return gLastEvent;
}

PointerPosition lastPointerPosition() {
    return {gLastX.load(), gLastY.load()};
}

void clearInputState() {
    gLastX.store(0);
    gLastY.store(0);
    storeLastEvent({});
}

}  // namespace vorna::api

using namespace vorna::api;

vorna_client_mouse_event vorna_client_mouse_send(vorna_client_mouse_event event) {
    return vorna::runtime::guardExport(__func__, event, [&]() -> vorna_client_mouse_event {
        const auto client = clientTopology();
        const auto server = serverTopology();
        if (client == nullptr) {
            mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_COMMON, QUIL_EVENT_LEVEL_ERROR,
                                    QUIL_ERR_NOT_INIT,
                                    "A topology required to convert Vorna coordinates to desktop "
                                    "coordinates");
            queueMouse(event.x, event.y, 0, 0, event.wheel, event.buttons, QUIL_KMP_MOUSE_POSITION);
            storeLastEvent(event);
            return event;
        }
        const std::vector<TopologyDisplay> none;
        const auto host = kmpManager().mapPositionToTopology(
            client->displays, server != nullptr ? server->displays : none,
            static_cast<int16_t>(event.x), static_cast<int16_t>(event.y));
        HiddenPointerRecord hidden{};
        if (!readHiddenPointer(&hidden)) {
            queueMouse(host[0], host[1], 0, 0, event.wheel, event.buttons, QUIL_KMP_MOUSE_POSITION);
            storeLastEvent(event);
            return event;
        }
        if (event.x == hidden.x && event.y == hidden.y && event.buttons == hidden.flags &&
            event.wheel == 0)
            return event;
        const auto dx = static_cast<int32_t>(int64_t{event.x} - hidden.x);
        const auto dy = static_cast<int32_t>(int64_t{event.y} - hidden.y);
        uint8_t kind = QUIL_KMP_MOUSE_POSITION;
        if (kmpManager().relativeMouseActive()) {
            // The application's cursor stays where the host hid it.
            event.x = hidden.x;
            event.y = hidden.y;
            setHiddenPointerButtons(event.buttons);
            kind = QUIL_KMP_MOUSE_RELATIVE;
        }
        queueMouse(host[0], host[1], dx, dy, event.wheel, event.buttons, kind);
        storeLastEvent(event);
        return event;
    });
}

void vorna_client_mouse_send_absolute(int32_t x, int32_t y, int32_t wheel, uint32_t buttons) {
    vorna::runtime::guardExport(__func__, [&] {
        if (ignoredDuringTeardown("vorna_client_mouse_send_absolute")) return;
        const DesktopSize desktop = hostDesktopSize();
        if (desktop.width == 0 || desktop.height == 0) {
            queueMouse(0, 0, static_cast<int32_t>(int64_t{x} - gLastX.load()),
                       static_cast<int32_t>(int64_t{y} - gLastY.load()), wheel, buttons,
                       QUIL_KMP_MOUSE_NO_TOPOLOGY);
            gLastX.store(x);
            gLastY.store(y);
            return;
        }
        const auto hostX = static_cast<int32_t>(int64_t{desktop.width} * x / kScale);
        const auto hostY = static_cast<int32_t>(int64_t{desktop.height} * y / kScale);
        const HostTopology host = desktopManager().hostTopology();
        const HostPortTopology* on = hostDisplayAt(host, hostX, hostY);
        if (on != nullptr) {
            quil_vorna_client_soft_cursor_set_position(
                true, on->x, on->y, static_cast<int32_t>(int64_t{hostX} - on->x),
                static_cast<int32_t>(int64_t{hostY} - on->y));
        } else {
            quil_vorna_client_soft_cursor_set_position(false, 0, 0, 0, 0);
        }
        queueMouse(x, y, static_cast<int32_t>(int64_t{hostX} - gLastX.load()),
                   static_cast<int32_t>(int64_t{hostY} - gLastY.load()), wheel, buttons,
                   QUIL_KMP_MOUSE_ABSOLUTE);
        gLastX.store(hostX);
        gLastY.store(hostY);
    });
}

void vorna_client_mouse_send_relative(int32_t dx, int32_t dy, int32_t wheel, uint32_t buttons) {
    vorna::runtime::guardExport(__func__, [&] {
        if (ignoredDuringTeardown("vorna_client_mouse_send_relative")) return;
        const DesktopSize desktop = hostDesktopSize();
        if (desktop.width == 0 || desktop.height == 0) {
            queueMouse(0, 0, dx, dy, wheel, buttons, QUIL_KMP_MOUSE_NO_TOPOLOGY);
            return;
        }
        const int64_t x = gLastX.load() + int64_t{dx} * kScale / desktop.width;
        const int64_t y = gLastY.load() + int64_t{dy} * kScale / desktop.height;
        const auto clampedX = static_cast<int32_t>(std::clamp<int64_t>(x, 0, kScale));
        const auto clampedY = static_cast<int32_t>(std::clamp<int64_t>(y, 0, kScale));
        queueMouse(clampedX, clampedY, dx, dy, wheel, buttons, QUIL_KMP_MOUSE_RELATIVE);
        gLastX.store(clampedX);
        gLastY.store(clampedY);
    });
}

void vorna_client_touch_send(uint32_t count, const vorna_client_touch_point* points) {
    vorna::runtime::guardExport(__func__, [&] {
        if (ignoredDuringTeardown("vorna_client_touch_send")) return;
        if (count > kVornaClientMaxTouchPoints) {
            CLIENT_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_INVALID_ARG,
                       "%s: number of touch points exceed limit", "vorna_client_touch_send");
            return;
        }
        if (points == nullptr && count != 0) {
            CLIENT_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_INVALID_ARG, "%s: no touch points given",
                       "vorna_client_touch_send");
            return;
        }
        quil_kmp_touch_event event{};
        event.time_ms = static_cast<uint32_t>(quil_rtos_clock_get_ms());
        event.count = count;
        for (uint32_t i = 0; i < count; ++i) {
            quil_kmp_touch_point& to = event.points[i];
            to.id = points[i].id;
            to.x = points[i].x;
            to.y = points[i].y;
            to.state = touchState(points[i].state);
            copyTouchOptions(points[i], to);
        }
        kmpManager().sendTouch(event);
    });
}

int32_t vorna_client_touch_input_state_get() {
    return vorna::runtime::guardExport(__func__, [&]() -> int32_t {
        uint32_t caps = 0;
        if (kmpManager().negotiatedCaps(&caps) != QUIL_OK) return 0;
        return (caps & kTouchCapability) != 0 ? 2 : 1;
    });
}
