// Hand-over of a decoded 1920x1080 frame into a registered display buffer whose stride differs
// from the frame's (the copy runs row by row), against one memcpy of the same bytes; and the
// frame-queue path, which passes the frame on without copying.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/api/display_buffers.h"
#include "core/api/front_managers_fake.h"

namespace {

constexpr int32_t kWidth = 1920;
constexpr int32_t kHeight = 1080;
constexpr int32_t kFrameStride = 1984;  // a decoder's row pitch, aligned past the width
constexpr size_t kFrameBytes = size_t(kWidth) * kHeight * 4;

const std::vector<uint32_t>& decodedFrame() {
    static const std::vector<uint32_t> frame = [] {
        std::vector<uint32_t> pixels(size_t(kFrameStride) * kHeight);
        for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint32_t(i * 2654435761u);
        return pixels;
    }();
    return frame;
}

void BM_MemcpyFrame(benchmark::State& state) {
    std::vector<uint8_t> from(kFrameBytes, 1), to(kFrameBytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), kFrameBytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kFrameBytes));
}
BENCHMARK(BM_MemcpyFrame)->Unit(benchmark::kMicrosecond);

void BM_HandOverIntoBufferOfAnotherStride(benchmark::State& state) {
    vorna::api::FakeFrontManagers managers;
    vorna::api::FakeGlobalClient client;
    std::vector<uint32_t> buffer(size_t(kWidth) * kHeight);
    vorna_client_display_buffer_set(0, buffer.data(), kWidth, kHeight, 0, nullptr, nullptr);
    const DecodedFrameView view{reinterpret_cast<const uint8_t*>(decodedFrame().data()),
                                kWidth,
                                kHeight,
                                kFrameStride,
                                1,
                                {}};
    for (auto _ : state) {
        if (quil_vorna_client_hand_over_frame(0, view, nullptr) != 0) {
            state.SkipWithError("the frame was dropped");
            break;
        }
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kFrameBytes));
    (void)vorna_client_display_buffer_clear(0);
}
BENCHMARK(BM_HandOverIntoBufferOfAnotherStride)->Unit(benchmark::kMicrosecond);

void onFrame(vorna_decoded_frame* frame, void* context) {
    *static_cast<vorna_decoded_frame*>(context) = *frame;
}

// The queue path hands the same frame object on: no pixel is touched.
void BM_HandOverToFrameQueue(benchmark::State& state) {
    vorna::api::FakeFrontManagers managers;
    vorna::api::FakeGlobalClient client;
    vorna_decoded_frame received;
    (void)vorna_client_display_buffer_set_3(1, nullptr, 0, 0, 0, nullptr, nullptr, nullptr, onFrame,
                                            &received);
    auto owner = std::make_shared<std::vector<uint32_t>>(decodedFrame());
    const vorna_decoded_frame frame(
        owner, reinterpret_cast<vorna::imaging::IPixelContainerWritable*>(owner->data()));
    const DecodedFrameView view{};
    for (auto _ : state) {
        (void)quil_vorna_client_hand_over_frame(1, view, frame);
        benchmark::DoNotOptimize(received.get());
    }
    if (received.get() != frame.get()) state.SkipWithError("the frame did not reach the queue");
    (void)vorna_client_display_buffer_clear_2(1);
}
BENCHMARK(BM_HandOverToFrameQueue);

}  // namespace
