// libFuzzer target: the bytes of an INI file as they may be found on disk, searched for entries
// whose "@Variant(...)" or "@DateTime(...)" value cannot be read safely. Every entry found lies
// within the text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/app/settings_variant_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    size_t previousEnd = 0;
    for (const vorna::app::UnreadableVariantLine& line :
         vorna::app::findUnreadableVariantLines(text)) {
        if (line.begin < previousEnd || line.end > size || line.begin >= line.end) {
            __builtin_trap();
        }
        previousEnd = line.end;
    }
    static_cast<void>(vorna::app::isReadableVariantBlob(text));
    static_cast<void>(vorna::app::isReadableDateTimeBlob(text));
    return 0;
}
