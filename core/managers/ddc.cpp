// Local display access over the platform's local-displays interface. Displays stand for the
// display adapters, their outputs for the monitors; the log texts are the module's own.
#include "core/managers/ddc.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/managers/edid.h"
#include "core/runtime/event_log.h"
#include "platform/local_displays.h"

namespace {

using vorna::platform::EdidReadStatus;
using vorna::platform::LocalDisplay;
using vorna::platform::LocalMonitor;
using vorna::platform::ModeChangeStatus;

// Written by the application's thread, read by the video-head manager's: a reader sees
// either the old or the new 256 bytes.
struct OverrideTable {
    std::mutex mutex;
    std::array<std::array<uint8_t, QUIL_DDC_EDID_SIZE>, QUIL_DDC_PORTS> edids{};
    uint8_t mask = 0;
};

OverrideTable& overrides() {
    static OverrideTable table;
    return table;
}

void requirePort(uint8_t port, const char* function) {
    if (port >= QUIL_DDC_PORTS) quil_assert(QUIL_EVENT_LEVEL_CRITICAL, function, __LINE__);
}

void requirePointer(const void* pointer, const char* function) {
    if (pointer == nullptr) quil_assert(QUIL_EVENT_LEVEL_CRITICAL, function, __LINE__);
}

bool usableDisplay(const LocalDisplay& display) {
    return display.attachedToDesktop && !display.mirroring;
}

// Windows' monitor state flags: active 0x1, attached 0x2.
uint32_t stateFlags(const LocalMonitor& monitor) {
    return (monitor.active ? 0x1u : 0u) | (monitor.attached ? 0x2u : 0u);
}

const LocalMonitor* firstQualifyingMonitor(const LocalDisplay& display) {
    const LocalMonitor* chosen = nullptr;
    for (size_t i = 0; i < display.monitors.size(); ++i) {
        const LocalMonitor& monitor = display.monitors[i];
        mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_DDC, QUIL_EVENT_LEVEL_INFO, QUIL_OK,
                                "mon[%d].StateFlags = 0x%08X", static_cast<int>(i),
                                stateFlags(monitor));
        if (chosen == nullptr && monitor.active && monitor.attached && monitor.name.size() > 1) {
            chosen = &monitor;
        }
    }
    return chosen;
}

// Reads one monitor's EDID into `out` (zeroed first): 0, -500 or -512.
quil_result readMonitor(const LocalMonitor& monitor, uint8_t* out) {
    std::memset(out, 0, QUIL_DDC_EDID_SIZE);
    const quil_result read =
        quil_ddc_read_monitor_edid(monitor.name.c_str(), out, QUIL_EDID_BLOCK_SIZE);
    if (read != QUIL_OK) {
        mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_DDC, QUIL_EVENT_LEVEL_ERROR, read,
                                "could not open registry");
        return read;
    }
    if (!quil_edid_is_valid(out)) {
        mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_DDC, QUIL_EVENT_LEVEL_INFO, QUIL_OK,
                                "bad EDID entry:");
        return QUIL_ERR_FAILURE;
    }
    if (quil_edid_has_extension(out)) {
        std::memset(out + QUIL_EDID_BLOCK_SIZE, 0,
                    static_cast<size_t>(QUIL_DDC_EDID_SIZE) - QUIL_EDID_BLOCK_SIZE);
    }
    const quil_result checksum = quil_edid_check_checksum(out, 0);
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_DDC, QUIL_EVENT_LEVEL_INFO, QUIL_OK, "EDID found");
    return checksum;
}

void logEdidNotFound() {
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_DDC, QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                            "EDID not found");
}

}  // namespace

quil_result quil_ddc_get_edid(uint8_t port, uint8_t out[QUIL_DDC_EDID_SIZE]) {
    requirePort(port, "quil_ddc_get_edid");
    requirePointer(out, "quil_ddc_get_edid");
    {
        OverrideTable& table = overrides();
        std::lock_guard lock(table.mutex);
        if ((table.mask >> port & 1) != 0) {
            std::memcpy(out, table.edids[port].data(), QUIL_DDC_EDID_SIZE);
            return QUIL_OK;
        }
    }
    return quil_ddc_get_edid_internal(port, out);
}

void quil_ddc_override_edid(uint8_t port, const uint8_t edid[QUIL_DDC_EDID_SIZE]) {
    requirePort(port, "quil_ddc_override_edid");
    requirePointer(edid, "quil_ddc_override_edid");
    OverrideTable& table = overrides();
    std::lock_guard lock(table.mutex);
    std::memcpy(table.edids[port].data(), edid, QUIL_DDC_EDID_SIZE);
    table.mask = static_cast<uint8_t>(table.mask | 1u << port);
}

uint8_t quil_ddc_get_override_mask() {
    OverrideTable& table = overrides();
    std::lock_guard lock(table.mutex);
    return table.mask;
}

void quil_ddc_reset_overrides() {
    OverrideTable& table = overrides();
    std::lock_guard lock(table.mutex);
    table.mask = 0;
    for (auto& edid : table.edids) edid.fill(0);
}

quil_result quil_ddc_get_edid_internal(uint8_t port, uint8_t out[QUIL_DDC_EDID_SIZE]) {
    requirePort(port, "quil_ddc_get_edid_internal");
    requirePointer(out, "quil_ddc_get_edid_internal");
    std::memset(out, 0, QUIL_DDC_EDID_SIZE);
    quil_result result = QUIL_OK;
    uint32_t tried = 0;
    for (const LocalDisplay& display : vorna::platform::localDisplays().displays()) {
        if (!usableDisplay(display)) continue;
        mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_DDC, QUIL_EVENT_LEVEL_INFO, QUIL_OK,
                                "(%s) Attached monitor found ............",
                                "quil_ddc_get_edid_internal");
        const LocalMonitor* monitor = firstQualifyingMonitor(display);
        if (monitor == nullptr) {
            logEdidNotFound();
            continue;
        }
        result = readMonitor(*monitor, out);
        ++tried;
        if (result != QUIL_OK) logEdidNotFound();
        if (tried == static_cast<uint32_t>(port) + 1) return result;
    }
    // Without a monitor there is no EDID: the caller must not take the zeros for one.
    if (tried == 0) return QUIL_ERR_FAILURE;
    return result;  // the displays ran out: the last monitor's result
}

quil_result quil_ddc_read_monitor_edid(const char* monitor, uint8_t* out, uint32_t size) {
    requirePointer(monitor, "quil_ddc_read_monitor_edid");
    requirePointer(out, "quil_ddc_read_monitor_edid");
    std::vector<uint8_t> bytes;
    const EdidReadStatus status = vorna::platform::localDisplays().readEdid(monitor, bytes);
    if (status == EdidReadStatus::NoMonitor) {
        mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_DDC, QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                                "could not find monitor in registry");
        return QUIL_ERR_FAILURE;
    }
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_DDC, QUIL_EVENT_LEVEL_INFO, QUIL_OK,
                            "Found a match for '%s'", monitor);
    if (status == EdidReadStatus::Failed) return QUIL_ERR_FAILURE;
    // Without an EDID value the buffer stays zero: the caller's validity check rejects it.
    if (bytes.size() > size) {
        mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_DDC, QUIL_EVENT_LEVEL_DEBUG, QUIL_OK,
                                "EDID buffer requires %d bytes", static_cast<int>(bytes.size()));
    }
    if (!bytes.empty()) std::memcpy(out, bytes.data(), std::min<size_t>(bytes.size(), size));
    return QUIL_OK;
}

void quil_ddc_get_display_positions(uint8_t present[QUIL_DDC_PORTS], int32_t x[QUIL_DDC_PORTS],
                                    int32_t y[QUIL_DDC_PORTS]) {
    requirePointer(present, "quil_ddc_get_display_positions");
    requirePointer(x, "quil_ddc_get_display_positions");
    requirePointer(y, "quil_ddc_get_display_positions");
    std::memset(present, 0, QUIL_DDC_PORTS);
    std::memset(x, 0, QUIL_DDC_PORTS * sizeof(int32_t));
    std::memset(y, 0, QUIL_DDC_PORTS * sizeof(int32_t));
    uint32_t filled = 0;
    for (const LocalDisplay& display : vorna::platform::localDisplays().displays()) {
        if (filled == QUIL_DDC_PORTS) break;
        if (!usableDisplay(display)) continue;
        if (!display.geometry) {
            mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_DDC, QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                                    "Display setting not found");
            continue;
        }
        present[filled] = 1;
        x[filled] = display.geometry->x;
        y[filled] = display.geometry->y;
        ++filled;
    }
}

quil_result quil_ddc_set_primary_resolution(int32_t width, int32_t height) {
    const vorna::platform::ModeChangeResult change =
        vorna::platform::localDisplays().setPrimaryMode(static_cast<uint32_t>(width),
                                                        static_cast<uint32_t>(height));
    switch (change.status) {
        case ModeChangeStatus::Applied:
            return QUIL_OK;
        case ModeChangeStatus::NoPrimary:
        case ModeChangeStatus::CurrentModeUnreadable:
            mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_DDC, QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                                    "EnumDisplaySettings failed:%d\n", change.systemError);
            return QUIL_ERR_FAILURE;
        case ModeChangeStatus::ModeRefused:
            mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_DDC, QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                                    "\nIllegal graphics mode: %d\n", change.systemError);
            return QUIL_ERR_FAILURE;
        case ModeChangeStatus::ApplyFailed:
            break;
    }
    return QUIL_ERR_FAILURE;
}
