// The shared library this code is linked into, as the application that loaded it sees it.
#pragma once

namespace vorna::platform {

// From the call on, the library holding this code stays loaded for the rest of the process:
// an unload by the application leaves it in place. For a thread that may outlive everything the
// application can wait for (a detached name lookup), which returns into the library's code.
// Nothing happens in a program that has the code linked in.
void keepThisLibraryLoaded();

}  // namespace vorna::platform
