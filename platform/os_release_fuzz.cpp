// Fuzz target: an os-release file, whose name goes into the log's banner and into the
// endpoint advertisement. Whatever the file holds gives a name no longer than the file or
// none.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/os_release.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto name = vorna::platform::osReleasePrettyName(text);
    if (name && name->size() > size) std::abort();
    return 0;
}
