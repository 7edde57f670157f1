// The one error of the tile decoder: malformed slice data is never repaired; the check that
// finds it logs where it was found and leaves the whole slice decode through this exception.
#pragma once

#include <cstdint>

namespace vorna::imaging::tile {

struct DecodeError {
    uint8_t code = 1;           // always 1
    const char* function = "";  // the qualified name of the check's operation
    int32_t check = 0;          // the check's number
};

// Logs "<function>:<check> Bad Slice Information. Exception thrown." and throws.
[[noreturn]] void raiseDecodeError(const char* function, int32_t check);

}  // namespace vorna::imaging::tile
