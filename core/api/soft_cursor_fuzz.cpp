// libFuzzer target: a pointer-shape record as the keyboard/mouse manager hands it over (its
// fields and pixel data from the host), drawn into a 16x16 display buffer at any rotation and
// position, then erased. The buffer is a registered one, or a provider's whose stride may be
// anything from negative to wider than its rows. Checks what the display relies on: no write
// outside the buffer's rows, and the buffer exactly as it was after the erase.
//
// Input: kind, hot x, hot y, width, height, mask bits, colour bits, rotation (low 2 bits; the
// rest 0 for a registered buffer, else the provider's stride + 24), x, y (one byte each), then
// the pixel data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/api/display_buffers.h"
#include "core/api/soft_cursor.h"

namespace {

constexpr int32_t kSide = 16;
constexpr size_t kHeader = 10;
constexpr int32_t kStrideBias = 24;
constexpr int32_t kMaxStride = 63 - kStrideBias;
// Guard pixels either side of the rows catch a write outside them.
constexpr int32_t kGuard = kSide * kSide;

struct Provided {
    uint32_t* pixels;
    int32_t stride;
    int32_t rotation;
};

void* provide(void* context, int32_t* width, int32_t* height, int32_t* stride, int32_t* rotation) {
    const auto* provided = static_cast<const Provided*>(context);
    *width = *height = kSide;
    *stride = provided->stride;
    *rotation = provided->rotation;
    return provided->pixels;
}

void setProvider(Provided* provided) {
    (void)vorna_client_display_buffer_set_3(0, nullptr, 0, 0, 0, nullptr, nullptr,
                                            provided != nullptr ? provide : nullptr, nullptr,
                                            provided);
}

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

    std::vector<uint32_t> memory(kGuard + kMaxStride * kSide + kGuard);
    for (size_t i = 0; i < memory.size(); ++i) memory[i] = 0x9E3779B9u * uint32_t(i + 1);
    const std::vector<uint32_t> before = memory;
    const int32_t rotation = data[7] & 3;
    const bool registered = (data[7] >> 2) == 0;
    Provided provided{memory.data() + kGuard, (data[7] >> 2) - kStrideBias, rotation};
    const int32_t stride = registered ? kSide : provided.stride;
    if (registered) {
        (void)quil_vorna_client_set_frame_buffer_v2(0, provided.pixels, kSide, kSide, rotation);
    } else {
        setProvider(&provided);
    }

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
    // The rows the buffer names: stride pixels apart, none for a stride narrower than a row.
    const size_t rowsEnd = kGuard + (stride >= kSide ? size_t(stride) * kSide : 0);
    for (size_t i = 0; i < memory.size(); ++i) {
        if ((i < size_t(kGuard) || i >= rowsEnd) && memory[i] != before[i])
            std::abort();  // written outside the buffer's rows
    }
    quil_vorna_client_soft_cursor_hide(QUIL_SOFT_CURSOR_OVERLAY_ENABLED);
    quil_vorna_client_soft_cursor_set_position(false, 0, 0, 0, 0);
    if (memory != before) std::abort();  // the erase must restore every pixel
    if (registered) {
        (void)quil_vorna_client_set_frame_buffer_v2(0, nullptr, 0, 0, 0);
    } else {
        setProvider(nullptr);
    }
    return 0;
}
