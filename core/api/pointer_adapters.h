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

// The application's pointer as it was when the host hid it in relative mouse mode: the mouse
// sender holds the application's cursor there until the host shows the pointer again.
struct HiddenPointerRecord {
    int32_t x;  // client desktop, from the last absolute pointer event
    int32_t y;
    uint8_t flags;  // its buttons
};
static_assert(sizeof(HiddenPointerRecord) == 12);

// The saved record is made by the visibility adapter and read by the mouse sender on another
// thread: each of these takes its lock. saveHiddenPointer puts a record in place (tests).
void saveHiddenPointer(const HiddenPointerRecord& record);
bool hasHiddenPointer();
// Copies the saved record; false when there is none.
bool readHiddenPointer(HiddenPointerRecord* record);
// Changes the buttons of the saved record, if there still is one: the host may have shown the
// pointer since the record was read.
void setHiddenPointerButtons(uint8_t buttons);

// Forgets the saved pointer state (the session's end, vorna_client_exit).
void clearPointerState();

}  // namespace vorna::api
