// The keyboard/mouse manager's pointer events turned into the application's cursor callback
// (private to core/api).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/api/manager_services.h"

namespace vorna::api {

// (kind, adapter) pairs vorna_client_init registers with the keyboard/mouse manager, in order.
const std::vector<std::pair<uint32_t, quil_mgmt_kmp_callback>>& pointerAdapters();

// The last location the host (or the pen path) set.
struct SavedPointerLocation {
    int32_t x;
    int32_t y;
};
SavedPointerLocation savedPointerLocation();

// Forgets the saved pointer state (vorna_client_exit).
void clearPointerState();

}  // namespace vorna::api
