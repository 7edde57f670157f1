// libFuzzer target: a legacy audio packet handed to the audio receive service. Byte 0 picks
// how the stand-in codec answers (no samples, the data copied, more bytes than it has room
// for, a failure): its low two bits for the decompressor, the next two for the extractor that
// is asked when the decompressor gives nothing; the rest is the media packet (16-byte media header
// and payload) as the receive path leaves it behind the emulated prefix. Nothing may read or write
// outside the packet, and the rewritten packet must stay within the received one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/runtime/desc.h"
#include "core/runtime/rtos.h"
#include "core/transport/data_manager_stats.h"

namespace {

uint8_t g_mode = 0;

int32_t answer(uint8_t mode, const uint8_t* data, uint32_t length, uint8_t* out,
               uint32_t capacity) {
    switch (mode % 4) {
        case 0:
            return 0;
        case 1: {
            const uint32_t n = length < capacity ? length : capacity;
            std::memcpy(out, data, n);
            return static_cast<int32_t>(n);
        }
        case 2:
            return static_cast<int32_t>(capacity) + 1;  // a codec that claims too much
        default:
            return -1;
    }
}

int32_t decompress(uint8_t, const uint8_t* data, uint32_t length, uint8_t* out, uint32_t capacity) {
    return answer(g_mode, data, length, out, capacity);
}

int32_t extract(uint8_t, const uint8_t* data, uint32_t length, uint8_t* out, uint32_t capacity) {
    return answer(static_cast<uint8_t>(g_mode >> 2), data, length, out, capacity);
}

bool setUp() {
    static const quil_desc_config pools{60, 16, 2048, 16};
    if (quil_rtos_init() != QUIL_OK || quil_desc_init(&pools) != QUIL_OK) return false;
    static const vorna_audio_codec codec{&decompress, &extract};
    vorna_data_set_audio_codec(&codec);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = setUp();
    if (!ready || size < 1 || size - 1 > 2048 - VORNA_MEDIA_HEADER_OFFSET) return 0;
    g_mode = data[0];
    quil_desc* d = nullptr;
    if (quil_desc_get(QUIL_DESC_POOL_LARGE_ID, &d) != QUIL_OK) return 0;
    std::memset(d->buffer, 0, VORNA_MEDIA_HEADER_OFFSET);
    d->buffer[25] = VORNA_IP_PROTOCOL;
    std::memcpy(d->buffer + VORNA_MEDIA_HEADER_OFFSET, data + 1, size - 1);
    d->data_start = d->buffer + VORNA_PREFIX_OFFSET;
    d->data_end = d->buffer + VORNA_MEDIA_HEADER_OFFSET + (size - 1);
    uint8_t* const end_before = d->data_end;
    d->flags |= QUIL_DESC_FLAG_LAST;
    quil_desc* out = nullptr;
    uint32_t scratch = 0;
    if (mgmt_vorna_data_rx_service_audio(nullptr, d, &out, &scratch) != QUIL_OK || out != d ||
        d->data_end > end_before || d->data_end < d->data_start) {
        std::abort();
    }
    (void)quil_desc_put(d);
    return 0;
}
