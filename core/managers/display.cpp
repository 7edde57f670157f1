// Fixed facts about the four display ports.
#include "core/managers/display.h"

#include "core/runtime/event_log.h"

namespace {

constexpr uint32_t kPorts = 4;

void require(bool condition, const char* function) {
    if (!condition) quil_assert(QUIL_EVENT_LEVEL_CRITICAL, function, __LINE__);
}

}  // namespace

uint32_t quil_display_get_num_ports() {
    return kPorts;
}

bool quil_display_is_valid_port(uint32_t port) {
    return port < kPorts;
}

uint32_t quil_display_get_max_width() {
    return 4096;
}

uint32_t quil_display_get_max_height() {
    return 2560;
}

void quil_display_vh_mode_get(uint32_t port, uint32_t* mode) {
    require(port < kPorts && mode != nullptr, "quil_display_vh_mode_get");
    *mode = port == 2 ? 0 : 11;
}

const char* quil_display_vh_mode_name(uint32_t mode) {
    static constexpr const char* kNames[] = {"DP",  "DVI", "DL-DVI", "DL-DVI Slave",
                                             "VGA", "DVO", "PVI",    "Disabled"};
    require(mode < sizeof kNames / sizeof kNames[0], "quil_display_vh_mode_name");
    return kNames[mode];
}

uint32_t quil_display_get_duallink_master(uint32_t port) {
    require(port < kPorts && port % 2 == 1, "quil_display_get_duallink_master");
    return port - 1;
}

uint32_t quil_display_get_duallink_slave(uint32_t port) {
    require(port < kPorts && port % 2 == 0, "quil_display_get_duallink_slave");
    return port + 1;
}

void quil_display_log_out_of_memory() {
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_DDC, QUIL_EVENT_LEVEL_CRITICAL, QUIL_ERR_NO_MEMORY,
                            "No more heap memory available!");
}
