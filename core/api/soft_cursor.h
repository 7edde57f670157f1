// The software cursor the core draws into the application's display buffers while the host
// shows the pointer, no decoder writes and the application enabled the overlay.
#pragma once

#include <cstddef>
#include <cstdint>

// The pointer-shape record of the keyboard/mouse manager (also the data of cursor callback
// kind 0).
struct vorna_client_pointer_shape {
    uint32_t kind;  // 0 colour with alpha, 1 mask and colour
    uint8_t hot_x;
    uint8_t hot_y;
    uint8_t width;   // 1..128
    uint8_t height;  // 1..128
    uint8_t mask_bpp;
    uint8_t color_bpp;  // 32 or 1
    uint8_t unused[6];
    const uint8_t* data;
    uint32_t length;
};
static_assert(sizeof(vorna_client_pointer_shape) == 32);
static_assert(offsetof(vorna_client_pointer_shape, data) == 16);
static_assert(offsetof(vorna_client_pointer_shape, length) == 24);

enum : uint32_t {
    QUIL_SOFT_CURSOR_HOST_SHOWS = 0,
    QUIL_SOFT_CURSOR_NO_DECODER_WRITE = 1,
    QUIL_SOFT_CURSOR_OVERLAY_ENABLED = 2,
};

inline constexpr int32_t kSoftCursorMaxSize = 128;

// Conditions above 2 stop the process. Condition 1 counts writes in progress: each hide starts
// one, each show ends one, and it is shown again when the last has ended.
void quil_vorna_client_soft_cursor_show(uint32_t condition);
void quil_vorna_client_soft_cursor_hide(uint32_t condition);
// x, y inside the host display whose origin is given.
void quil_vorna_client_soft_cursor_set_position(bool on_display, int32_t origin_x, int32_t origin_y,
                                                int32_t x, int32_t y);
// -501 for a record that is out of range or shorter than its planes (nothing changes), -511 for
// an unsupported kind, else 0.
int32_t quil_vorna_client_soft_cursor_shape(const vorna_client_pointer_shape* shape);
// vorna_client_init: nothing drawn, no shape, only "no decoder write" set.
void quil_vorna_client_soft_cursor_ready();
