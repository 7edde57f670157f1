// The client machine's own displays: which displays the desktop shows and where, the
// monitors behind them and their EDIDs, and the resolution of the primary display. Linux
// answers through XRandR (displays are RandR monitors, monitors are outputs; an EDID comes
// from the output's "EDID" property, else from /sys/class/drm); tests install
// FakeLocalDisplays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/provider.h"

namespace vorna::platform {

// A monitor device behind a display.
struct LocalMonitor {
    std::string name;       // the output's name ("DP-1")
    bool attached = false;  // a monitor is connected
    bool active = false;    // the output is lit
};

struct DisplayGeometry {
    int32_t x = 0;  // desktop position of the top-left corner
    int32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

// A display of the desktop.
struct LocalDisplay {
    std::string name;
    bool attachedToDesktop = false;
    bool mirroring = false;  // shows what an earlier display shows
    bool primary = false;
    std::optional<DisplayGeometry> geometry;  // nullopt when its settings cannot be read
    std::vector<LocalMonitor> monitors;
};

enum class EdidReadStatus {
    Read,       // the bytes hold the whole stored EDID
    NoEdid,     // the monitor has no EDID
    NoMonitor,  // no monitor of that name
    Failed,     // the display system could not be asked
};

enum class ModeChangeStatus {
    Applied,
    NoPrimary,              // no display is primary
    CurrentModeUnreadable,  // the primary display's mode could not be read
    ModeRefused,            // the display has no mode of that size
    ApplyFailed,
};

struct ModeChangeResult {
    ModeChangeStatus status = ModeChangeStatus::ApplyFailed;
    int32_t systemError = 0;  // the display system's error code, 0 when none
};

class ILocalDisplays {
public:
    virtual ~ILocalDisplays() = default;

    // The desktop's displays in enumeration order; empty when no display system answers.
    virtual std::vector<LocalDisplay> displays() = 0;
    // The EDID of the monitor named `monitor`: every stored byte, up to kMaxEdidBytes (the
    // longest an EDID can be); a longer store gives its first kMaxEdidBytes.
    virtual EdidReadStatus readEdid(const std::string& monitor, std::vector<uint8_t>& bytes) = 0;
    // Gives the primary display a mode of that size; the screen grows or shrinks to hold the
    // displays.
    virtual ModeChangeResult setPrimaryMode(uint32_t width, uint32_t height) = 0;
};

template <>
ILocalDisplays& Provider<ILocalDisplays>::system();

inline ILocalDisplays& localDisplays() {
    return Provider<ILocalDisplays>::get();
}

// The XRandR implementation on X display `displayName` (empty: $DISPLAY), reading DRM EDIDs
// under `drmRoot`. The system's implementation is this with the defaults.
std::unique_ptr<ILocalDisplays> makeXRandrDisplays(
    std::string displayName = {}, std::filesystem::path drmRoot = "/sys/class/drm");

// ---- readers of the kernel's and the X server's bytes, for the implementation and its tests

// An EDID stored in a DRM connector folder (<root>/card<N>-<connector>/edid) whose connector
// is `output` (RandR's "HDMI-1" is the kernel's "HDMI-A-1"); nullopt when there is none or it
// is empty. At most 32 KiB are read.
std::optional<std::vector<uint8_t>> readDrmEdid(const std::filesystem::path& root,
                                                std::string_view output);

// True when a DRM connector folder name ("card0-HDMI-A-1") belongs to RandR output `output`.
bool drmConnectorMatches(std::string_view folderName, std::string_view output);

// The bytes of an "EDID" output property: 8-bit items of type INTEGER, at most 32 KiB;
// nullopt for any other shape.
std::optional<std::vector<uint8_t>> edidFromProperty(int format, bool integerType,
                                                     const uint8_t* data, size_t items);

constexpr size_t kMaxEdidBytes = 32768;  // 256 blocks of 128 bytes

}  // namespace vorna::platform
