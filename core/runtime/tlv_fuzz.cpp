// libFuzzer target: walks a peer's message as TLV records, reading each value the way decoders
// do, and checks that the walk always moves forward and stays within the message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/runtime/bstream.h"
#include "core/runtime/tlv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > UINT32_MAX) return 0;
    std::vector<uint8_t> message(data, data + size);  // exact size, so overreads are caught
    quil_bstream stream;
    quil_bstream_init(&stream, message.data(), static_cast<uint32_t>(message.size()));

    std::vector<uint8_t> value;
    while (quil_bstream_get_num_left(&stream) > 0) {
        const uint32_t start = quil_bstream_get_curpos(&stream);
        uint32_t type = 0, length = 0, next = 0;
        const quil_result header = quil_tlv_get_tl(&stream, &type, &length, &next);
        if (next <= start || next > stream.length) std::abort();  // a walk must end
        if (header == QUIL_OK) {
            switch (length) {
                case 0:
                    break;
                case 1: {
                    uint8_t v;
                    (void)quil_tlv_get_vraw_u8(&stream, &v);
                    break;
                }
                case 2: {
                    uint16_t v;
                    (void)quil_tlv_get_vraw_u16(&stream, &v);
                    break;
                }
                case 4: {
                    uint32_t v;
                    (void)quil_tlv_get_vraw_u32(&stream, &v);
                    break;
                }
                default:
                    value.resize(length);
                    (void)quil_tlv_get_vraw(&stream, length, value.data());
                    break;
            }
            if (quil_bstream_get_curpos(&stream) > next) std::abort();
        }
        quil_bstream_set_curpos(&stream, next);
    }

    // Raw reads past the end give zeros and leave the position alone.
    quil_bstream_set_curpos(&stream, 0);
    while (quil_bstream_get_num_left(&stream) >= 4) quil_bstream_getraw_u32(&stream);
    const uint32_t end = quil_bstream_get_curpos(&stream);
    if (quil_bstream_getraw_u32(&stream) != 0 && quil_bstream_get_num_left(&stream) < 4)
        std::abort();
    if (quil_bstream_get_num_left(&stream) < 4 && quil_bstream_get_curpos(&stream) != end)
        std::abort();
    return 0;
}
