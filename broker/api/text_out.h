// The text-out rule of every exported getter (see broker/api/vorna_broker.h).
#pragma once

#include <cstdint>
#include <string_view>

#include "broker/api/vorna_broker.h"

namespace vorna::broker {

// Writes `text` and its terminator into `buffer` of `*length` bytes, or asks for the size
// with a null buffer. A buffer of exactly the text's length is too small (no room for the
// terminator) and is left untouched.
eVORNA_BROKER_ERROR broker_text_out(std::string_view text, char* buffer, uint32_t* length);

}  // namespace vorna::broker
