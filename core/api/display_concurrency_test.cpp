// Writers of one display at the same time: an imaging thread handing over frames, an input
// thread moving and toggling the software cursor, and the application re-registering the
// buffer with either update callback. Run under ThreadSanitizer this shows the lock order
// (cursor before frame buffer) and the callback hand-over hold.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/api/display_buffers.h"
#include "core/api/front_managers_fake.h"
#include "core/api/soft_cursor.h"
#include "core/runtime/quil_result.h"

namespace vorna::api {
namespace {

constexpr int32_t kFrameSide = 64;
constexpr uint32_t kFramePixel = 0xFF336699u;
constexpr int kRounds = 300;

std::atomic<int> gPlainUpdates{0};
std::atomic<int> gExtendedUpdates{0};

void onConcurrentUpdate(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, void*) {
    gPlainUpdates.fetch_add(1);
}
void onConcurrentUpdateEx(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, int32_t, uint32_t,
                          void*) {
    gExtendedUpdates.fetch_add(1);
}

TEST(DisplayConcurrencyTest, FramesCursorMovesAndReRegistrationsLeaveNoCursorTrace) {
    FakeFrontManagers managers;
    FakeGlobalClient client;
    quil_vorna_client_reset_frame_buffers();
    const TopologyMappingEntry host[] = {{0, 0, 0, kFrameSide, kFrameSide}};
    quil_vorna_client_create_topology_mapping_v2(1, host);
    std::vector<uint32_t> buffer(kFrameSide * kFrameSide, 0);
    vorna_client_display_buffer_set(0, buffer.data(), kFrameSide, kFrameSide, 0, onConcurrentUpdate,
                                    nullptr);
    const std::vector<uint8_t> cursor(4 * 4 * 4, 0xFF);
    vorna_client_pointer_shape shape{};
    shape.width = shape.height = 4;
    shape.data = cursor.data();
    shape.length = static_cast<uint32_t>(cursor.size());
    ASSERT_EQ(quil_vorna_client_soft_cursor_shape(&shape), QUIL_OK);
    quil_vorna_client_soft_cursor_show(QUIL_SOFT_CURSOR_HOST_SHOWS);

    const std::vector<uint32_t> frame(kFrameSide * kFrameSide, kFramePixel);
    std::thread imaging([&] {
        const DecodedFrameView view{reinterpret_cast<const uint8_t*>(frame.data()),
                                    kFrameSide,
                                    kFrameSide,
                                    kFrameSide,
                                    1,
                                    {}};
        for (int i = 0; i < kRounds; ++i)
            EXPECT_EQ(quil_vorna_client_hand_over_frame(0, view, nullptr), QUIL_OK);
    });
    std::thread input([&] {
        for (int i = 0; i < kRounds; ++i) {
            quil_vorna_client_soft_cursor_set_position(true, 0, 0, i % kFrameSide,
                                                       (i * 7) % kFrameSide);
            (void)vorna_client_cursor_overlay_enable(i % 3 != 0);
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        if (i % 2 == 0) {
            vorna_client_display_buffer_set(0, buffer.data(), kFrameSide, kFrameSide, 0,
                                            onConcurrentUpdate, nullptr);
        } else {
            (void)vorna_client_display_buffer_set_2(0, buffer.data(), kFrameSide, kFrameSide, 0,
                                                    onConcurrentUpdateEx, nullptr);
        }
    }
    imaging.join();
    input.join();

    (void)vorna_client_cursor_overlay_enable(0);
    for (uint32_t pixel : buffer) ASSERT_EQ(pixel, kFramePixel) << "a cursor pixel was left behind";
    EXPECT_GT(gPlainUpdates.load() + gExtendedUpdates.load(), 0);
    quil_vorna_client_clear_display_callbacks();
    quil_vorna_client_reset_frame_buffers();
    quil_vorna_client_create_topology_mapping_v2(0, nullptr);
}

}  // namespace
}  // namespace vorna::api
