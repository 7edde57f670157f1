// libFuzzer target: a pointer-shape record as the keyboard/mouse manager hands it over (its
// fields and pixel data from the host), drawn into a 16x16 display buffer at any rotation and
// position, then erased. Checks what the display relies on: no write outside the buffer, and
// the buffer exactly as it was after the erase.
//
// Input: kind, hot x, hot y, width, height, mask bits, colour bits, rotation, x, y (one byte
// each), then the pixel data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/api/display_buffers.h"
#include "core/api/soft_cursor.h"
#include "core/runtime/quil_result.h"

namespace {

constexpr int32_t kSide = 16;
constexpr size_t kHeader = 10;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kHeader) return 0;
    static const bool ready = [] {
        quil_vorna_client_reset_frame_buffers();
        const TopologyMappingEntry host[] = {{0, 0, 0, kSide, kSide}};
        quil_vorna_client_create_topology_mapping_v2(1, host);
        quil_vorna_client_soft_cursor_show(QUIL_SOFT_CURSOR_HOST_SHOWS);
        return true;
    }();
    (void)ready;

    // Guard pixels after the buffer catch a write past its end.
    std::vector<uint32_t> buffer(kSide * kSide + kSide);
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = 0x9E3779B9u * uint32_t(i + 1);
    const std::vector<uint32_t> before = buffer;
    (void)quil_vorna_client_set_frame_buffer_v2(0, buffer.data(), kSide, kSide, data[7] & 3);

    // Exactly the data's bytes, so a read past its end is caught.
    const std::vector<uint8_t> pixels(data + kHeader, data + size);
    vorna_client_pointer_shape shape{};
    shape.kind = data[0] % 3;
    shape.hot_x = data[1];
    shape.hot_y = data[2];
    shape.width = data[3];
    shape.height = data[4];
    shape.mask_bpp = data[5] % 3;
    shape.color_bpp = data[6] & 1 ? 1 : 32;
    shape.data = pixels.data();
    shape.length = static_cast<uint32_t>(pixels.size());
    (void)quil_vorna_client_soft_cursor_shape(&shape);

    quil_vorna_client_soft_cursor_set_position(true, 0, 0, data[8] % (kSide + 4),
                                               data[9] % (kSide + 4));
    quil_vorna_client_soft_cursor_show(QUIL_SOFT_CURSOR_OVERLAY_ENABLED);
    for (size_t i = kSide * kSide; i < buffer.size(); ++i) {
        if (buffer[i] != before[i]) std::abort();  // written past the buffer
    }
    quil_vorna_client_soft_cursor_hide(QUIL_SOFT_CURSOR_OVERLAY_ENABLED);
    quil_vorna_client_soft_cursor_set_position(false, 0, 0, 0, 0);
    if (buffer != before) std::abort();  // the erase must restore every pixel
    (void)quil_vorna_client_set_frame_buffer_v2(0, nullptr, 0, 0, 0);
    return 0;
}
