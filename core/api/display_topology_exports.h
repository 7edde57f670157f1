// Display topology exports: the layout the application asks for, EDID overrides, hot-plug, the
// host topology and screen-information callbacks, and per-display statistics; with the client
// and server topologies the pointer exports convert positions through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/api/front_managers.h"
#include "core/runtime/vorna_export.h"

// One local display the application wants to use.
struct vorna_client_requested_display {
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
    int32_t rotation;  // quarter turns
    uint8_t reserved[4];
    uint8_t edid[128];  // all zeros: none
};
static_assert(sizeof(vorna_client_requested_display) == 152);
static_assert(offsetof(vorna_client_requested_display, edid) == 24);

// One host display as the topology callback reports it.
struct vorna_client_host_display {
    int32_t x;
    int32_t y;
    int32_t width;  // after rotation
    int32_t height;
    int32_t rotation;
    int32_t port;
};
static_assert(sizeof(vorna_client_host_display) == 24);

typedef void (*vorna_client_topology_callback)(uint32_t count,
                                               const vorna_client_host_display* displays,
                                               void* user_data);
typedef void (*vorna_client_screen_info_callback)(
    vorna::api::vorna_client_screen_info_record* record, void* user_data);

enum : uint32_t {
    QUIL_MGMT_STAT_CODEC = 2,
    QUIL_MGMT_STAT_PIXEL_FORMAT = 3,
    QUIL_MGMT_STAT_PLANAR_FORMAT = 5,
};

// mode: 0 and 1 are the desktop manager's modes 1 and 0; anything else is mode 2. Null displays
// with a non-zero count change nothing. A primary whose low byte is above 3 is logged and not
// sent, though it still replaces the client topology.
VORNA_EXPORT void vorna_client_display_topology_request(
    uint32_t count, const vorna_client_requested_display* displays, uint32_t primary,
    uint32_t mode);
VORNA_EXPORT int32_t vorna_client_display_topology_callback_register(
    vorna_client_topology_callback callback, void* user_data);
VORNA_EXPORT void vorna_client_display_screen_info_callback_register(
    vorna_client_screen_info_callback callback, void* user_data);
// Displays 0..3; the 128 bytes become the display's EDID (with an empty extension block).
VORNA_EXPORT int32_t vorna_client_display_set_edid(int32_t display, const uint8_t* edid);
VORNA_EXPORT int32_t vorna_client_display_set_hotplug(int32_t display, uint32_t plugged);
// 0; 3 for a null value; -500 for another kind or a display outside 0..3.
VORNA_EXPORT int32_t vorna_client_display_stats_ex_get(uint32_t kind, uint32_t display,
                                                       uint64_t* value);

namespace vorna::api {

struct DisplayTopology {
    uint8_t primary = 0;
    std::vector<TopologyDisplay> displays;
    std::string text() const;
};

// The last requested and the last reported topology; null before the first.
std::shared_ptr<const DisplayTopology> clientTopology();
std::shared_ptr<const DisplayTopology> serverTopology();

// The bounding box of the host's active displays, 0 x 0 until a host topology arrived.
struct DesktopSize {
    int32_t width;
    int32_t height;
};
DesktopSize hostDesktopSize();

// The desktop manager's event callback: bit 8 is a new host topology. Its user data is not
// used: the application's is kept with the application's callback.
void onDesktopEvent(uint32_t events, void* userData);

// Forgets the requested topology (vorna_client_init).
void clearClientTopology();

// Forgets both topologies, the host display mapping, the desktop size and the callbacks
// (vorna_client_exit).
void clearDisplayTopology();

}  // namespace vorna::api
