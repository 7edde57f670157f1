#include "core/imaging/tile/decode_error.h"

#include "core/runtime/event_log.h"

namespace vorna::imaging::tile {

void raiseDecodeError(const char* function, int32_t check) {
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_IMG_DECODER, QUIL_EVENT_LEVEL_DEBUG, 0,
                            "%s:%d Bad Slice Information. Exception thrown.", function, check);
    throw DecodeError{1, function, check};
}

}  // namespace vorna::imaging::tile
