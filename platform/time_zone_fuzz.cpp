// Fuzz target: the TZ value, which the user's environment sets in any form: a zone name, a
// zone file's path or a rule string. Whatever it holds names one Windows zone or none.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/time_zone.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view tz(reinterpret_cast<const char*>(data), size);
    const auto name = vorna::platform::windowsTimeZoneForTz(tz);
    if (name && name->empty()) std::abort();
    return 0;
}
