// Test seams of the XRandR displays (not part of the interface): the steps of a primary mode
// change that a one-output Xvfb cannot show otherwise.
#pragma once

#include <X11/extensions/Xrandr.h>

#include <functional>
#include <vector>

namespace vorna::platform {

// Runs `hook` in each primary mode change once the screen has grown to hold the new mode and
// before the primary display's CRTC takes it; an empty hook removes it.
void setModeChangeHookForTesting(std::function<void()> hook);

// The outputs the primary display's CRTC is given with its new mode, `primary` first.
std::vector<RROutput> crtcOutputsForMode(RROutput primary, const XRRCrtcInfo& info);

}  // namespace vorna::platform
