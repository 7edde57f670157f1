#include "broker/api/text_out.h"

#include <limits>

#include "core/runtime/bounded_string.h"

namespace vorna::broker {

eVORNA_BROKER_ERROR broker_text_out(std::string_view text, char* buffer, uint32_t* length) {
    if (length == nullptr || text.size() >= std::numeric_limits<uint32_t>::max()) {
        return VORNA_BROKER_ERROR_INVALID_PARAMS;
    }
    const uint32_t needed = static_cast<uint32_t>(text.size()) + 1;
    if (buffer == nullptr) {
        *length = needed;
        return VORNA_BROKER_ERROR_NONE;
    }
    if (*length < needed) {
        *length = needed;
        return VORNA_BROKER_ERROR_WOULD_TRUNCATE;
    }
    if (vorna_memcpy_s(buffer, *length, text.data(), text.size()) != 0) {
        return VORNA_BROKER_ERROR_INVALID_PARAMS;  // the caller's buffer overlaps the text
    }
    buffer[text.size()] = '\0';
    *length = needed;
    return VORNA_BROKER_ERROR_NONE;
}

}  // namespace vorna::broker
