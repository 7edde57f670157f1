// Mouse and touch input from the application: converted into the keyboard/mouse manager's
// events and queued; none of these waits for the host.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/runtime/vorna_export.h"

struct vorna_client_mouse_event {
    int32_t x;  // client desktop pixels; the low 16 bits are converted
    int32_t y;
    int16_t wheel;
    uint8_t buttons;
    uint8_t unused;
};
static_assert(sizeof(vorna_client_mouse_event) == 12);

struct vorna_client_touch_option {
    int32_t kind;  // 0..3
    int32_t value;
};

struct vorna_client_touch_point {
    int32_t id;
    uint16_t x;
    uint16_t y;
    int32_t state;  // 1, 2 or 3
    uint16_t option_count;
    uint8_t reserved[2];
    const vorna_client_touch_option* options;
};
static_assert(sizeof(vorna_client_touch_point) == 24);
static_assert(offsetof(vorna_client_touch_point, options) == 16);

inline constexpr uint32_t kVornaClientMaxTouchPoints = 12;

VORNA_EXPORT vorna_client_mouse_event vorna_client_mouse_send(vorna_client_mouse_event event);
// x, y on the scale 0..65535 across the host desktop.
VORNA_EXPORT void vorna_client_mouse_send_absolute(int32_t x, int32_t y, int32_t wheel,
                                                   uint32_t buttons);
VORNA_EXPORT void vorna_client_mouse_send_relative(int32_t dx, int32_t dy, int32_t wheel,
                                                   uint32_t buttons);
// At most 12 points; more, or null points with a non-zero count, send nothing.
VORNA_EXPORT void vorna_client_touch_send(uint32_t count, const vorna_client_touch_point* points);
// 0 capabilities unknown, 1 no touch, 2 touch.
VORNA_EXPORT int32_t vorna_client_touch_input_state_get();

namespace vorna::api {

// The last event vorna_client_mouse_send returned (the pointer adapters read it).
vorna_client_mouse_event lastAbsoluteEvent();

struct PointerPosition {
    int32_t x;
    int32_t y;
};
// Host pixels after an absolute move, 0..65535 after a relative one.
PointerPosition lastPointerPosition();

// Forgets the last event and position (vorna_client_exit).
void clearInputState();

}  // namespace vorna::api
