#include "platform/loaded_library.h"

#include <dlfcn.h>

namespace vorna::platform {

void keepThisLibraryLoaded() {
    static const bool kept = [] {
        static const char inThisLibrary = 0;
        Dl_info info{};
        // Opening a loaded library again only takes another reference, here never given back.
        return dladdr(&inThisLibrary, &info) != 0 && info.dli_fname != nullptr &&
               dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
    }();
    (void)kept;
}

}  // namespace vorna::platform
