// The application's display buffers: per display (0..3) a plain buffer, a frame provider or a
// frame queue, with the callbacks that report new pixels; the frame-buffer table the imaging
// side and the decoders write through; and the mapping from host display origins to client
// displays.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/runtime/vorna_export.h"

namespace vorna::imaging {
class IPixelContainerWritable;
}

using vorna_decoded_frame = std::shared_ptr<vorna::imaging::IPixelContainerWritable>;

// ---- exports ---------------------------------------------------------------------------------

typedef void (*vorna_client_display_update_callback)(uint32_t display, uint32_t x, uint32_t y,
                                                     uint32_t width, uint32_t height,
                                                     void* user_data);
// frame_number is -1 for redraws of the software cursor; flag is 1 for whole frames.
typedef void (*vorna_client_display_update_ex_callback)(uint32_t display, uint32_t x, uint32_t y,
                                                        uint32_t width, uint32_t height,
                                                        int32_t frame_number, uint32_t flag,
                                                        void* user_data);
typedef void (*vorna_client_frame_stamp_callback)(uint32_t display, int32_t frame_number,
                                                  uint16_t stamp16, uint32_t stamp32,
                                                  void* context);
// Runs with the frame-buffer lock held: it must not call the frame-buffer operations (the
// buffer exports and the cursor overlay export refuse such a call, with -513 where they return
// a result). Returns the pixels (stride in pixels), or null.
typedef void* (*vorna_client_frame_provider_callback)(void* context, int32_t* width,
                                                      int32_t* height, int32_t* stride,
                                                      int32_t* rotation);
// The frame lives as long as a reference to it: take one inside the call to keep it.
typedef void (*vorna_client_frame_queue_callback)(vorna_decoded_frame* frame, void* context);

inline constexpr int32_t kVornaClientMaxDisplay = 3;

// Pixels are 4 bytes; the buffer's stride is its width.
VORNA_EXPORT void vorna_client_display_buffer_set(int32_t display, void* buffer, int32_t width,
                                                  int32_t height, int32_t rotation,
                                                  vorna_client_display_update_callback callback,
                                                  void* user_data);
// Result: the extended callback it replaced, found after the plain form it runs first has
// cleared the display's: null, unless another thread registered one in between.
VORNA_EXPORT vorna_client_display_update_ex_callback vorna_client_display_buffer_set_2(
    int32_t display, void* buffer, int32_t width, int32_t height, int32_t rotation,
    vorna_client_display_update_ex_callback callback, void* user_data);
// 0, or -500 when frame_queue is null (everything else is registered all the same).
VORNA_EXPORT int32_t vorna_client_display_buffer_set_3(
    int32_t display, void* buffer, int32_t width, int32_t height, int32_t rotation,
    vorna_client_display_update_ex_callback callback, vorna_client_frame_stamp_callback stamp,
    vorna_client_frame_provider_callback provider, vorna_client_frame_queue_callback frame_queue,
    void* context);
VORNA_EXPORT int32_t vorna_client_display_buffer_clear(int32_t display);
// Also stops the hand-over of decoded frames and the frame stamps, and returns only when no
// callback of the display is still running on another thread. So it must not be called from a
// thread those callbacks wait on, nor while holding a lock they take: the two would wait on
// each other.
VORNA_EXPORT int32_t vorna_client_display_buffer_clear_2(int32_t display);
VORNA_EXPORT void vorna_client_set_display_capabilities(int32_t display, const char* text);
VORNA_EXPORT int32_t vorna_client_cursor_overlay_enable(int32_t enable);
VORNA_EXPORT int32_t vorna_client_cursor_overlay_is_supported();
VORNA_EXPORT int32_t vorna_client_display_direct_render_activate(int32_t display, void* device,
                                                                 void* context);
VORNA_EXPORT int32_t vorna_client_display_direct_render_is_supported();

// ---- the frame-buffer table, for the imaging side and the decoders ----------------------------

// 0; -500 for a display outside 0..3.
int32_t quil_vorna_client_set_frame_buffer_v2(int32_t display, void* buffer, int32_t width,
                                              int32_t height, int32_t rotation);
// 0 with the frame-buffer lock held, which quil_vorna_client_release_frame_buffer releases;
// -500 (lock not held, *buffer null) when the display has no buffer or its provider gave none.
int32_t quil_vorna_client_get_frame_buffer(int32_t display, void** buffer, int32_t* width,
                                           int32_t* height, int32_t* stride, int32_t* rotation);
int32_t quil_vorna_client_release_frame_buffer();
// Changes whenever the display is given other pixels than before (another buffer, size or
// rotation, or another provider): what was drawn into the old ones is not in the new. Read it
// while holding the buffer to learn which picture the held one is.
uint64_t quil_vorna_client_frame_buffer_generation(int32_t display);
bool quil_vorna_client_uses_frame_queue(int32_t display);
void quil_vorna_client_queue_decoded_frame(int32_t display, vorna_decoded_frame frame);
// 0; -501 for a display outside 0..3.
int32_t quil_vorna_client_update_display(int32_t display, uint32_t x, uint32_t y, uint32_t width,
                                         uint32_t height, int32_t frame_number, uint32_t flag);
// The frame-stamp callback of a display, after the update of a frame that carries a stamp.
void quil_vorna_client_report_frame_stamp(int32_t display, int32_t frame_number, uint16_t stamp16,
                                          uint32_t stamp32);

struct DisplayCapabilitiesHandler {
    std::function<void(const std::string&)> callable;
};
void quil_vorna_client_set_display_capabilities_handler(
    int32_t display, std::shared_ptr<DisplayCapabilitiesHandler> handler);

// Called once by vorna_client_init: every display without buffer, provider and queue.
void quil_vorna_client_reset_frame_buffers();
// vorna_client_exit: every display released as a clear_2 does (its callbacks and user data,
// buffer, provider and frame queue gone), without the wait for callbacks in flight.
void quil_vorna_client_clear_display_callbacks();

// ---- frame hand-over ---------------------------------------------------------------------------

// A decoded frame as the imaging side hands it over: 4-byte pixels, stride in pixels.
struct DecodedFrameView {
    const uint8_t* pixels = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    int32_t stride = 0;
    int32_t frameNumber = 0;
    struct Stamp {
        uint16_t stamp16;
        uint32_t stamp32;
    };
    std::optional<Stamp> stamp;
};

// The hand-over contract: a display with a frame queue receives `frame` (no copy); otherwise
// the pixels of `view` are copied into its buffer, row by row when the strides differ and cut to
// the buffer's size, the update callback names the rectangle written and the frame-stamp
// callback runs. 0, or -500 when the frame was dropped (no buffer, or one that takes none of it).
int32_t quil_vorna_client_hand_over_frame(int32_t display, const DecodedFrameView& view,
                                          vorna_decoded_frame frame);

// ---- host display origins to client displays
// -----------------------------------------------------

struct TopologyMappingEntry {
    int32_t x;
    int32_t y;
    int32_t rotation;
    int32_t width;
    int32_t height;
};

// Entries in port order; more than 4 stops the process.
void quil_vorna_client_create_topology_mapping_v2(uint32_t count,
                                                  const TopologyMappingEntry* entries);
// default_id when no mapping exists; the client display of that origin; -1 when none matches.
int32_t quil_vorna_client_get_display_id(uint8_t default_id, int32_t origin_x, int32_t origin_y);
// The display linked to the one at that origin; 255 for none.
int32_t quil_vorna_client_get_linked_display_id(uint8_t default_id, int32_t origin_x,
                                                int32_t origin_y);
