#pragma once
// Window decoration sizes asked from the application's widget style.

namespace vorna::app {

// Height a window frame adds to a desktop of a given size: the style's title-bar height less
// its vertical layout spacing. 0 when the program runs without a widget application (no style to
// ask).
int windowFrameHeight();

}  // namespace vorna::app
