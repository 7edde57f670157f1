// Display buffer registration, the frame-buffer table, frame hand-over and the mapping of host
// display origins to client displays.
#include "core/api/display_buffers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <numeric>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/api/front_managers_fake.h"
#include "core/api/soft_cursor.h"
#include "core/runtime/event_log.h"
#include "core/runtime/quil_result.h"
#include "testing/support/blocked_threads.h"
#include "testing/support/deadline.h"
#include "testing/support/event_log_capture.h"
#include "testing/support/eventually.h"

namespace vorna::api {
namespace {

struct Update {
    uint32_t display, x, y, width, height;
    int32_t frame;
    uint32_t flag;
    bool extended;
};

struct Stamp {
    uint32_t display;
    int32_t frame;
    uint16_t stamp16;
    uint32_t stamp32;
};

std::vector<Update>* gUpdates = nullptr;
std::vector<Stamp>* gStamps = nullptr;
std::vector<vorna_decoded_frame>* gQueued = nullptr;

void onUpdate(uint32_t d, uint32_t x, uint32_t y, uint32_t w, uint32_t h, void*) {
    gUpdates->push_back({d, x, y, w, h, 0, 0, false});
}
void onUpdateEx(uint32_t d, uint32_t x, uint32_t y, uint32_t w, uint32_t h, int32_t frame,
                uint32_t flag, void*) {
    gUpdates->push_back({d, x, y, w, h, frame, flag, true});
}
void onStamp(uint32_t d, int32_t frame, uint16_t s16, uint32_t s32, void*) {
    gStamps->push_back({d, frame, s16, s32});
}
void onFrame(vorna_decoded_frame* frame, void*) {
    gQueued->push_back(*frame);
}

struct ProviderState {
    std::vector<uint32_t> pixels = std::vector<uint32_t>(16 * 4, 0);
    bool giveNothing = false;
    bool narrowStride = false;  // rows narrower than the width it names
};
void* provide(void* context, int32_t* w, int32_t* h, int32_t* stride, int32_t* rotation) {
    auto* state = static_cast<ProviderState*>(context);
    *w = 10;
    *h = 4;
    *stride = state->narrowStride ? 0 : 16;
    *rotation = 0;
    return state->giveNothing ? nullptr : state->pixels.data();
}

// The table only passes frames on, so a stand-in object with the frame's type is enough.
vorna_decoded_frame someFrame() {
    auto owner = std::make_shared<int>(7);
    return vorna_decoded_frame(
        owner, reinterpret_cast<vorna::imaging::IPixelContainerWritable*>(owner.get()));
}

class DisplayBuffersTest : public ::testing::Test {
protected:
    void SetUp() override {
        gUpdates = &updates_;
        gStamps = &stamps_;
        gQueued = &queued_;
        quil_vorna_client_reset_frame_buffers();
        quil_vorna_client_create_topology_mapping_v2(0, nullptr);
    }
    void TearDown() override {
        quil_vorna_client_clear_display_callbacks();
        quil_vorna_client_reset_frame_buffers();
        quil_vorna_client_create_topology_mapping_v2(0, nullptr);
    }

    // Takes and releases the buffer as a writer does; the pointer it got.
    void* takeBuffer(int32_t display, int32_t* stride = nullptr) {
        void* buffer = nullptr;
        int32_t w, h, s, r;
        if (quil_vorna_client_get_frame_buffer(display, &buffer, &w, &h, &s, &r) != QUIL_OK)
            return nullptr;
        EXPECT_EQ(quil_vorna_client_release_frame_buffer(), QUIL_OK);
        if (stride != nullptr) *stride = s;
        return buffer;
    }

    FakeFrontManagers managers_;
    FakeGlobalClient client_;
    std::vector<Update> updates_;
    std::vector<Stamp> stamps_;
    std::vector<vorna_decoded_frame> queued_;
    std::vector<uint32_t> pixels_ = std::vector<uint32_t>(8 * 8, 0);
};

TEST_F(DisplayBuffersTest, DisplaysOutsideZeroToThreeAreRefusedAndChangeNothing) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_CLIENT);
    vorna_client_display_buffer_set(0, pixels_.data(), 8, 8, 0, onUpdate, nullptr);
    for (int32_t display : {4, -1}) {
        vorna_client_display_buffer_set(display, nullptr, 0, 0, 0, nullptr, nullptr);
        EXPECT_EQ(vorna_client_display_buffer_clear(display), QUIL_ERR_FAILURE);
        EXPECT_EQ(vorna_client_display_buffer_clear_2(display), QUIL_ERR_FAILURE);
        EXPECT_EQ(quil_vorna_client_update_display(display, 0, 0, 1, 1, 0, 1),
                  QUIL_ERR_INVALID_ARG);
        EXPECT_EQ(quil_vorna_client_set_frame_buffer_v2(display, pixels_.data(), 8, 8, 0),
                  QUIL_ERR_FAILURE);
        EXPECT_EQ(takeBuffer(display), nullptr);
    }
    EXPECT_EQ(takeBuffer(0), pixels_.data());
    const auto texts = log.closeAndFind("display ID (4) out of range (0-3)");
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts[0], "vorna_client_display_buffer_set: display ID (4) out of range (0-3)");
    EXPECT_EQ(log.find(texts[0])->code, QUIL_ERR_INVALID_ARG);
}

TEST_F(DisplayBuffersTest, TheRegistrationFormDecidesWhichUpdateCallbackRuns) {
    vorna_client_display_buffer_set(1, pixels_.data(), 8, 8, 0, onUpdate, nullptr);
    ASSERT_EQ(quil_vorna_client_update_display(1, 1, 2, 3, 4, 99, 1), QUIL_OK);
    EXPECT_EQ(vorna_client_display_buffer_set_2(1, pixels_.data(), 8, 8, 0, onUpdateEx, nullptr),
              nullptr);
    ASSERT_EQ(quil_vorna_client_update_display(1, 1, 2, 3, 4, 99, 1), QUIL_OK);
    EXPECT_EQ(vorna_client_display_buffer_set_2(1, pixels_.data(), 8, 8, 0, nullptr, nullptr),
              nullptr)
        << "the first form inside the second clears the extended callback first";
    ASSERT_EQ(updates_.size(), 2u);
    EXPECT_FALSE(updates_[0].extended);
    EXPECT_EQ(updates_[0].width, 3u);
    EXPECT_TRUE(updates_[1].extended);
    EXPECT_EQ(updates_[1].frame, 99);
    EXPECT_EQ(managers_.imaging.changes.size(), 3u);
}

// Two application threads registering one display: a plain registration that lands between
// the steps of the second form (its buffer stored, its extended callback not yet) is replaced
// whole, never left beside the extended callback (both set stops the process at the next
// update).
TEST_F(DisplayBuffersTest, APlainRegistrationDuringTheSecondFormLeavesOneUpdateCallback) {
    managers_.imaging.duringNextChange = [this] {
        vorna_client_display_buffer_set(1, pixels_.data(), 8, 8, 0, onUpdate, nullptr);
    };
    (void)vorna_client_display_buffer_set_2(1, pixels_.data(), 8, 8, 0, onUpdateEx, nullptr);
    ASSERT_EQ(managers_.imaging.changes.size(), 2u) << "the plain registration ran in between";
    ASSERT_EQ(quil_vorna_client_update_display(1, 0, 0, 1, 1, 5, 1), QUIL_OK);
    ASSERT_EQ(updates_.size(), 1u);
    EXPECT_TRUE(updates_[0].extended) << "the last registration decides";
}

TEST_F(DisplayBuffersTest, AProviderWinsOverTheStoredBufferAndANullOneReleasesTheLock) {
    ProviderState provider;
    ASSERT_EQ(vorna_client_display_buffer_set_3(2, pixels_.data(), 8, 8, 0, onUpdateEx, onStamp,
                                                provide, onFrame, &provider),
              QUIL_OK);
    int32_t stride = 0;
    EXPECT_EQ(takeBuffer(2, &stride), provider.pixels.data());
    EXPECT_EQ(stride, 16);
    EXPECT_FALSE(quil_vorna_client_uses_frame_queue(2)) << "a provider takes precedence";
    provider.giveNothing = true;
    EXPECT_EQ(takeBuffer(2), nullptr);
    provider.giveNothing = false;
    EXPECT_EQ(takeBuffer(2), provider.pixels.data()) << "the lock was released after the null";
}

// A provider that calls one frame-buffer export while it runs, and what that call returned.
struct ReenteringProvider {
    ProviderState pixels;
    std::function<int32_t()> call;
    int32_t result = 1;
};
void* provideAndReenter(void* context, int32_t* w, int32_t* h, int32_t* stride, int32_t* rotation) {
    auto* provider = static_cast<ReenteringProvider*>(context);
    if (provider->call) provider->result = std::exchange(provider->call, nullptr)();
    return provide(&provider->pixels, w, h, stride, rotation);
}

// The provider runs with the frame-buffer lock held, and may not call the frame-buffer exports:
// one that does is refused at once, not left waiting for the lock its own thread holds, and
// changes nothing.
TEST_F(DisplayBuffersTest, FrameBufferExportsCalledFromTheProviderAreRefused) {
    const struct {
        const char* name;
        std::function<int32_t(std::vector<uint32_t>&)> call;
        int32_t refused;
    } cases[] = {
        {"set",
         [](std::vector<uint32_t>& other) {
             vorna_client_display_buffer_set(2, other.data(), 8, 8, 0, onUpdate, nullptr);
             return QUIL_ERR_BUSY;
         },
         QUIL_ERR_BUSY},
        {"set_2",
         [](std::vector<uint32_t>& other) {
             return vorna_client_display_buffer_set_2(2, other.data(), 8, 8, 0, onUpdateEx,
                                                      nullptr) == nullptr
                        ? QUIL_ERR_BUSY
                        : QUIL_OK;
         },
         QUIL_ERR_BUSY},
        {"set_3",
         [](std::vector<uint32_t>& other) {
             return vorna_client_display_buffer_set_3(2, other.data(), 8, 8, 0, onUpdateEx, nullptr,
                                                      nullptr, onFrame, &other);
         },
         QUIL_ERR_BUSY},
        {"clear", [](std::vector<uint32_t>&) { return vorna_client_display_buffer_clear(2); },
         QUIL_ERR_BUSY},
        {"clear_2", [](std::vector<uint32_t>&) { return vorna_client_display_buffer_clear_2(2); },
         QUIL_ERR_BUSY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReenteringProvider provider;
        std::vector<uint32_t> other(8 * 8, 0);
        ASSERT_EQ(vorna_client_display_buffer_set_3(2, pixels_.data(), 8, 8, 0, onUpdateEx, nullptr,
                                                    provideAndReenter, onFrame, &provider),
                  QUIL_OK);
        provider.call = [&] { return c.call(other); };
        void* taken = nullptr;
        vorna::testing::returnsWithin(std::chrono::seconds(20), c.name,
                                      [&] { taken = takeBuffer(2); });
        EXPECT_EQ(provider.result, c.refused);
        EXPECT_EQ(taken, provider.pixels.pixels.data());
        EXPECT_EQ(takeBuffer(2), provider.pixels.pixels.data()) << "the provider stays";
        ASSERT_EQ(quil_vorna_client_update_display(2, 0, 0, 1, 1, 3, 1), QUIL_OK);
        ASSERT_FALSE(updates_.empty());
        EXPECT_TRUE(updates_.back().extended) << "the update callback stays";
        updates_.clear();
    }
    // Once the provider has returned, the same calls are taken again.
    EXPECT_EQ(vorna_client_display_buffer_clear_2(2), QUIL_OK);
    EXPECT_EQ(takeBuffer(2), nullptr);
}

TEST_F(DisplayBuffersTest, SetThreeWithoutAFrameQueueRegistersTheRestAndFails) {
    EXPECT_EQ(vorna_client_display_buffer_set_3(0, pixels_.data(), 8, 8, 0, onUpdateEx, onStamp,
                                                nullptr, nullptr, this),
              QUIL_ERR_FAILURE);
    EXPECT_EQ(takeBuffer(0), pixels_.data());
    quil_vorna_client_report_frame_stamp(0, 5, 6, 7);
    ASSERT_EQ(stamps_.size(), 1u);
    EXPECT_EQ(stamps_[0].stamp32, 7u);
}

TEST_F(DisplayBuffersTest, DecodedFramesGoToTheQueueWithoutACopyUntilClearTwo) {
    int context = 0;
    ASSERT_EQ(vorna_client_display_buffer_set_3(3, nullptr, 0, 0, 0, onUpdateEx, nullptr, nullptr,
                                                onFrame, &context),
              QUIL_OK);
    ASSERT_TRUE(quil_vorna_client_uses_frame_queue(3));
    const vorna_decoded_frame frame = someFrame();
    const DecodedFrameView view{};
    EXPECT_EQ(quil_vorna_client_hand_over_frame(3, view, frame), QUIL_OK);
    ASSERT_EQ(queued_.size(), 1u);
    EXPECT_EQ(queued_[0].get(), frame.get()) << "the same frame, passed by reference";
    EXPECT_EQ(frame.use_count(), 2) << "the application's reference and the test's";

    quil_vorna_client_queue_decoded_frame(3, nullptr);
    EXPECT_EQ(queued_.size(), 1u);

    EXPECT_EQ(vorna_client_display_buffer_clear(3), QUIL_OK);
    EXPECT_TRUE(quil_vorna_client_uses_frame_queue(3)) << "the first clear keeps the queue";
    EXPECT_EQ(vorna_client_display_buffer_clear_2(3), QUIL_OK);
    EXPECT_FALSE(quil_vorna_client_uses_frame_queue(3));
    EXPECT_EQ(quil_vorna_client_hand_over_frame(3, view, someFrame()), QUIL_ERR_FAILURE);
    EXPECT_EQ(queued_.size(), 1u);
}

TEST_F(DisplayBuffersTest, AFrameIsCopiedRowByRowIntoABufferOfAnotherStride) {
    // The provider's buffer is 16 pixels wide per row, the frame 10 pixels wide with stride 12.
    ProviderState provider;
    ASSERT_EQ(vorna_client_display_buffer_set_3(0, nullptr, 0, 0, 0, onUpdateEx, onStamp, provide,
                                                onFrame, &provider),
              QUIL_OK);
    std::vector<uint32_t> frame(12 * 4);
    std::iota(frame.begin(), frame.end(), 1u);
    DecodedFrameView view{reinterpret_cast<const uint8_t*>(frame.data()),
                          10,
                          4,
                          12,
                          42,
                          DecodedFrameView::Stamp{3, 4}};
    ASSERT_EQ(quil_vorna_client_hand_over_frame(0, view, nullptr), QUIL_OK);
    for (int row = 0; row < 4; ++row) {
        for (int column = 0; column < 16; ++column) {
            const uint32_t expected = column < 10 ? frame[row * 12 + column] : 0;
            ASSERT_EQ(provider.pixels[row * 16 + column], expected) << row << "," << column;
        }
    }
    ASSERT_EQ(updates_.size(), 1u);
    EXPECT_EQ(updates_[0].width, 10u);
    EXPECT_EQ(updates_[0].height, 4u);
    EXPECT_EQ(updates_[0].frame, 42);
    EXPECT_EQ(updates_[0].flag, 1u);
    ASSERT_EQ(stamps_.size(), 1u);
    EXPECT_EQ(stamps_[0].frame, 42);
    EXPECT_EQ(stamps_[0].stamp16, 3);
}

TEST_F(DisplayBuffersTest, AHandOverReportsTheRectangleItWrote) {
    vorna_client_display_buffer_set_2(0, pixels_.data(), 8, 8, 0, onUpdateEx, nullptr);
    struct Case {
        int32_t width, height;  // of the frame, into the 8x8 buffer
        uint32_t writtenWidth, writtenHeight;
    };
    for (const Case& c : {Case{12, 6, 8, 6}, Case{5, 10, 5, 8}, Case{8, 8, 8, 8}}) {
        const std::vector<uint32_t> frame(size_t(c.width) * c.height, 9);
        const DecodedFrameView view{
            reinterpret_cast<const uint8_t*>(frame.data()), c.width, c.height, c.width, 3, {}};
        updates_.clear();
        ASSERT_EQ(quil_vorna_client_hand_over_frame(0, view, nullptr), QUIL_OK);
        ASSERT_EQ(updates_.size(), 1u) << c.width << "x" << c.height;
        EXPECT_EQ(updates_[0].width, c.writtenWidth) << c.width << "x" << c.height;
        EXPECT_EQ(updates_[0].height, c.writtenHeight) << c.width << "x" << c.height;
    }
}

// A buffer registered without width, or a provider's stride narrower than the frame it takes:
// nothing is written, so the frame is dropped, and no update or frame stamp claims it arrived.
TEST_F(DisplayBuffersTest, AFrameNothingOfWhichFitsTheBufferIsDropped) {
    ProviderState provider;
    struct Case {
        const char* name;
        std::function<void()> registration;
    };
    const Case cases[] = {
        {"no width",
         [&] {
             (void)vorna_client_display_buffer_set_3(0, pixels_.data(), 0, 8, 0, onUpdateEx,
                                                     onStamp, nullptr, nullptr, this);
         }},
        {"no height",
         [&] {
             (void)vorna_client_display_buffer_set_3(0, pixels_.data(), 8, 0, 0, onUpdateEx,
                                                     onStamp, nullptr, nullptr, this);
         }},
        {"narrow stride",
         [&] {
             provider.narrowStride = true;
             (void)vorna_client_display_buffer_set_3(0, nullptr, 0, 0, 0, onUpdateEx, onStamp,
                                                     provide, nullptr, &provider);
         }},
    };
    std::vector<uint32_t> frame(8 * 8, 1);
    const DecodedFrameView view{
        reinterpret_cast<const uint8_t*>(frame.data()), 8, 8, 8, 9, DecodedFrameView::Stamp{3, 4}};
    for (const Case& c : cases) {
        c.registration();
        EXPECT_EQ(quil_vorna_client_hand_over_frame(0, view, nullptr), QUIL_ERR_FAILURE) << c.name;
        EXPECT_TRUE(updates_.empty()) << c.name;
        EXPECT_TRUE(stamps_.empty()) << c.name;
        EXPECT_NE(takeBuffer(0), nullptr) << c.name << ": the lock was released";
    }
}

// Each frame row lands at its own buffer row, whichever side has rows wider than the frame.
TEST_F(DisplayBuffersTest, AFramePartlyAsWideAsItsRowsLandsRowByRow) {
    struct Case {
        const char* name;
        int32_t frameStride;  // the frame is 5x3 pixels, into the 8-pixel rows of pixels_
    };
    for (const Case& c :
         {Case{"contiguous frame", 5}, Case{"frame rows as wide as the buffer's", 8}}) {
        SCOPED_TRACE(c.name);
        std::fill(pixels_.begin(), pixels_.end(), 0u);
        vorna_client_display_buffer_set_2(0, pixels_.data(), 8, 8, 0, onUpdateEx, nullptr);
        std::vector<uint32_t> frame(size_t(c.frameStride) * 3);
        std::iota(frame.begin(), frame.end(), 1u);
        const DecodedFrameView view{
            reinterpret_cast<const uint8_t*>(frame.data()), 5, 3, c.frameStride, 1, {}};
        ASSERT_EQ(quil_vorna_client_hand_over_frame(0, view, nullptr), QUIL_OK);
        for (int row = 0; row < 8; ++row) {
            for (int column = 0; column < 8; ++column) {
                const uint32_t expected =
                    row < 3 && column < 5 ? frame[size_t(row) * c.frameStride + column] : 0;
                ASSERT_EQ(pixels_[row * 8 + column], expected) << row << "," << column;
            }
        }
    }
}

TEST_F(DisplayBuffersTest, AFrameWhoseRowsAreNarrowerThanItsWidthIsRefused) {
    vorna_client_display_buffer_set_2(0, pixels_.data(), 8, 8, 0, onUpdateEx, nullptr);
    std::vector<uint32_t> frame(8 * 8, 1);
    const DecodedFrameView view{reinterpret_cast<const uint8_t*>(frame.data()), 8, 8, 7, 1, {}};
    EXPECT_EQ(quil_vorna_client_hand_over_frame(0, view, nullptr), QUIL_ERR_FAILURE);
    EXPECT_TRUE(updates_.empty());
    EXPECT_EQ(std::count(pixels_.begin(), pixels_.end(), 0u), 64);
}

// A frame without pixels or without a size of its own is refused before the buffer is taken.
TEST_F(DisplayBuffersTest, AFrameWithoutPixelsOrASizeIsRefused) {
    vorna_client_display_buffer_set_2(0, pixels_.data(), 8, 8, 0, onUpdateEx, nullptr);
    std::vector<uint32_t> frame(8 * 8, 1);
    const auto* bytes = reinterpret_cast<const uint8_t*>(frame.data());
    const struct {
        const char* name;
        DecodedFrameView view;
    } cases[] = {
        {"no pixels", {nullptr, 8, 8, 8, 1, {}}},        {"no width", {bytes, 0, 8, 8, 1, {}}},
        {"a negative width", {bytes, -8, 8, 8, 1, {}}},  {"no height", {bytes, 8, 0, 8, 1, {}}},
        {"a negative height", {bytes, 8, -1, 8, 1, {}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quil_vorna_client_hand_over_frame(0, c.view, nullptr), QUIL_ERR_FAILURE)
            << c.name;
        EXPECT_TRUE(updates_.empty()) << c.name;
        EXPECT_EQ(std::count(pixels_.begin(), pixels_.end(), 0u), 64) << c.name;
        EXPECT_NE(takeBuffer(0), nullptr) << c.name << ": the lock was released";
    }
}

// A buffer request that yields no pixels fails and leaves the lock free.
TEST_F(DisplayBuffersTest, ABufferRequestWithoutPixelsFails) {
    ProviderState provider;
    provider.giveNothing = true;
    ASSERT_EQ(vorna_client_display_buffer_set_3(1, nullptr, 0, 0, 0, onUpdateEx, nullptr, provide,
                                                onFrame, &provider),
              QUIL_OK);
    for (int32_t display : {0, 1}) {  // nothing registered; a provider that gives nothing
        void* buffer = &provider;
        int32_t w = 0, h = 0, s = 0, r = 0;
        EXPECT_EQ(quil_vorna_client_get_frame_buffer(display, &buffer, &w, &h, &s, &r),
                  QUIL_ERR_FAILURE)
            << display;
        EXPECT_EQ(buffer, nullptr) << display;
    }
    vorna_client_display_buffer_set(0, pixels_.data(), 8, 8, 0, onUpdate, nullptr);
    EXPECT_EQ(takeBuffer(0), pixels_.data()) << "the lock was released";
}

// A provider counts only with its context: without one the stored buffer serves.
TEST_F(DisplayBuffersTest, AProviderWithoutAContextIsNotAsked) {
    EXPECT_EQ(vorna_client_display_buffer_set_3(0, pixels_.data(), 8, 8, 0, onUpdateEx, nullptr,
                                                provide, onFrame, nullptr),
              QUIL_OK);
    EXPECT_EQ(takeBuffer(0), pixels_.data());
    EXPECT_FALSE(quil_vorna_client_uses_frame_queue(0));
}

// The generation tells a saved cursor background whether the display still shows its picture.
TEST_F(DisplayBuffersTest, AnotherBufferProviderOrResetIsANewPicture) {
    ProviderState provider;
    std::vector<uint32_t> other(8 * 8, 0);
    uint64_t last = quil_vorna_client_frame_buffer_generation(0);
    const auto moved = [&] {
        const uint64_t now = quil_vorna_client_frame_buffer_generation(0);
        const bool changed = now != last;
        last = now;
        return changed;
    };
    vorna_client_display_buffer_set(0, pixels_.data(), 8, 8, 0, onUpdate, nullptr);
    EXPECT_TRUE(moved()) << "a buffer";
    vorna_client_display_buffer_set(0, pixels_.data(), 8, 8, 0, onUpdate, nullptr);
    EXPECT_FALSE(moved()) << "the same buffer again";
    vorna_client_display_buffer_set(0, other.data(), 8, 8, 0, onUpdate, nullptr);
    EXPECT_TRUE(moved()) << "another buffer";
    vorna_client_display_buffer_set(0, other.data(), 8, 8, 1, onUpdate, nullptr);
    EXPECT_TRUE(moved()) << "another rotation";
    (void)vorna_client_display_buffer_set_3(0, other.data(), 8, 8, 1, onUpdateEx, nullptr, provide,
                                            onFrame, &provider);
    EXPECT_TRUE(moved()) << "a provider";
    (void)vorna_client_display_buffer_set_3(0, other.data(), 8, 8, 1, onUpdateEx, nullptr, provide,
                                            onFrame, &provider);
    EXPECT_FALSE(moved()) << "the same provider again";
    quil_vorna_client_reset_frame_buffers();
    EXPECT_TRUE(moved()) << "a reset";
}

TEST_F(DisplayBuffersTest, AFrameForADisplayWithoutBufferIsDropped) {
    std::vector<uint32_t> frame(8 * 8, 1);
    DecodedFrameView view{reinterpret_cast<const uint8_t*>(frame.data()), 8, 8, 8, 1, {}};
    EXPECT_EQ(quil_vorna_client_hand_over_frame(1, view, nullptr), QUIL_ERR_FAILURE);
    EXPECT_TRUE(updates_.empty());
}

TEST_F(DisplayBuffersTest, TeardownWithoutAClientDropsTheDisplaysPointers) {
    vorna_client_display_buffer_set(0, pixels_.data(), 8, 8, 0, onUpdate, nullptr);
    ProviderState provider;
    ASSERT_EQ(vorna_client_display_buffer_set_3(1, nullptr, 0, 0, 0, onUpdateEx, nullptr, provide,
                                                onFrame, &provider),
              QUIL_OK);
    takeGlobalClient().reset();
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_CLIENT);
    vorna_client_display_buffer_set(1, pixels_.data(), 8, 8, 0, onUpdate, nullptr);
    EXPECT_EQ(takeBuffer(1), nullptr) << "the provider is gone, and no buffer was stored";
    EXPECT_EQ(vorna_client_display_buffer_clear(0), QUIL_ERR_FAILURE);
    log.close();
    EXPECT_TRUE(log.contains(
        "vorna_client_display_buffer_set: session is tearing down, reseting image pointers"));
}

TEST_F(DisplayBuffersTest, ClearTwoWithoutAClientStillStopsTheFrameQueue) {
    int context = 0;
    ASSERT_EQ(vorna_client_display_buffer_set_3(2, nullptr, 0, 0, 0, onUpdateEx, nullptr, nullptr,
                                                onFrame, &context),
              QUIL_OK);
    takeGlobalClient().reset();
    EXPECT_EQ(vorna_client_display_buffer_clear(2), QUIL_ERR_FAILURE);
    EXPECT_TRUE(quil_vorna_client_uses_frame_queue(2));
    EXPECT_EQ(vorna_client_display_buffer_clear_2(2), QUIL_OK);
    EXPECT_FALSE(quil_vorna_client_uses_frame_queue(2));
}

// The application frees the buffer and the context once clear_2 has returned 0: the soft cursor,
// which runs without a client object too, must then find neither of them.
TEST_F(DisplayBuffersTest, ClearTwoWithoutAClientLeavesNothingThatHoldsTheContext) {
    ProviderState provider;
    ASSERT_EQ(vorna_client_display_buffer_set_3(2, pixels_.data(), 8, 8, 0, onUpdateEx, onStamp,
                                                provide, onFrame, &provider),
              QUIL_OK);
    takeGlobalClient().reset();
    EXPECT_EQ(vorna_client_display_buffer_clear_2(2), QUIL_OK);
    EXPECT_EQ(takeBuffer(2), nullptr) << "neither the provider nor the buffer is left";
    EXPECT_EQ(quil_vorna_client_update_display(2, 0, 0, 1, 1, -1, 1), QUIL_OK);
    EXPECT_TRUE(updates_.empty()) << "the extended callback went with its context";
}

// The application's callbacks of a display, each running `during` once it is called.
struct Callbacks {
    std::function<void()> during;
};
void onUpdateExRunning(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, int32_t, uint32_t,
                       void* context) {
    static_cast<Callbacks*>(context)->during();
}
void onFrameRunning(vorna_decoded_frame*, void* context) {
    static_cast<Callbacks*>(context)->during();
}

// How the imaging side calls a display's callbacks.
struct CallbackCase {
    const char* name;
    std::function<void(int32_t display)> call;
};
const CallbackCase kCallbackCases[] = {
    {"frame queue",
     [](int32_t display) { quil_vorna_client_queue_decoded_frame(display, someFrame()); }},
    {"display update",
     [](int32_t display) { (void)quil_vorna_client_update_display(display, 0, 0, 1, 1, 4, 1); }},
};

// Once clear_2 returns the application frees the callbacks' context: none may still run.
TEST_F(DisplayBuffersTest, ClearTwoWaitsForTheDisplaysCallbacksInFlight) {
    for (const CallbackCase& c : kCallbackCases) {
        std::promise<void> entered;
        std::promise<void> release;
        Callbacks callbacks{[&] {
            entered.set_value();
            release.get_future().wait();
        }};
        ASSERT_EQ(vorna_client_display_buffer_set_3(1, pixels_.data(), 8, 8, 0, onUpdateExRunning,
                                                    nullptr, nullptr, onFrameRunning, &callbacks),
                  QUIL_OK);
        std::thread imaging([&] { c.call(1); });
        ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(20)),
                  std::future_status::ready)
            << c.name;
        std::atomic<pid_t> clearing{0};
        std::atomic<bool> cleared{false};
        std::thread application([&] {
            clearing = gettid();
            EXPECT_EQ(vorna_client_display_buffer_clear_2(1), QUIL_OK);
            cleared = true;
        });
        // Either clear_2 returned, or it waits.
        EXPECT_TRUE(vorna::testing::eventually([&] {
            return cleared || (clearing != 0 && vorna::testing::threadWaitsIn(clearing, SYS_futex));
        }));
        const bool clearedWhileRunning = cleared;
        release.set_value();
        imaging.join();
        application.join();
        EXPECT_FALSE(clearedWhileRunning) << c.name;
    }
}

TEST_F(DisplayBuffersTest, ClearTwoFromInsideTheDisplaysCallbackReturns) {
    for (const CallbackCase& c : kCallbackCases) {
        Callbacks callbacks{[] { EXPECT_EQ(vorna_client_display_buffer_clear_2(2), QUIL_OK); }};
        ASSERT_EQ(vorna_client_display_buffer_set_3(2, pixels_.data(), 8, 8, 0, onUpdateExRunning,
                                                    nullptr, nullptr, onFrameRunning, &callbacks),
                  QUIL_OK);
        vorna::testing::returnsWithin(std::chrono::seconds(20), c.name, [&] { c.call(2); });
        EXPECT_FALSE(quil_vorna_client_uses_frame_queue(2)) << c.name;
    }
}

// The frame-stamp callback shares the context clear_2 hands back: a buffer registered later with
// the first form must not call it with that freed context.
TEST_F(DisplayBuffersTest, ClearTwoDropsTheFrameStampCallbackWithItsContext) {
    int context = 0;
    ASSERT_EQ(vorna_client_display_buffer_set_3(1, pixels_.data(), 8, 8, 0, onUpdateEx, onStamp,
                                                nullptr, onFrame, &context),
              QUIL_OK);
    EXPECT_EQ(vorna_client_display_buffer_clear_2(1), QUIL_OK);
    vorna_client_display_buffer_set(1, pixels_.data(), 8, 8, 0, onUpdate, nullptr);
    const std::vector<uint32_t> frame(4 * 4, 1);
    DecodedFrameView view{reinterpret_cast<const uint8_t*>(frame.data()), 4, 4, 4, 9, {}};
    view.stamp = DecodedFrameView::Stamp{1, 2};
    EXPECT_EQ(quil_vorna_client_hand_over_frame(1, view, nullptr), QUIL_OK);
    EXPECT_EQ(updates_.size(), 1u);
    EXPECT_TRUE(stamps_.empty());
}

TEST_F(DisplayBuffersTest, ClearStoresANullBufferAndDropsTheCallbacks) {
    vorna_client_display_buffer_set(2, pixels_.data(), 8, 8, 0, onUpdate, nullptr);
    EXPECT_EQ(vorna_client_display_buffer_clear(2), QUIL_OK);
    EXPECT_EQ(takeBuffer(2), nullptr);
    EXPECT_EQ(quil_vorna_client_update_display(2, 0, 0, 1, 1, 0, 1), QUIL_OK);
    EXPECT_TRUE(updates_.empty());
}

TEST_F(DisplayBuffersTest, CapabilitiesReachTheDisplaysHandler) {
    std::vector<std::string> seen;
    quil_vorna_client_set_display_capabilities_handler(
        1, std::make_shared<DisplayCapabilitiesHandler>(
               DisplayCapabilitiesHandler{[&](const std::string& text) { seen.push_back(text); }}));
    vorna_client_set_display_capabilities(1, "hdr=1");
    vorna_client_set_display_capabilities(2, "no handler");
    vorna_client_set_display_capabilities(7, "out of range");
    quil_vorna_client_set_display_capabilities_handler(1, nullptr);
    vorna_client_set_display_capabilities(1, "gone");
    EXPECT_EQ(seen, std::vector<std::string>{"hdr=1"});
}

TEST_F(DisplayBuffersTest, FixedAnswersOfTheOverlayAndDirectRendering) {
    EXPECT_EQ(vorna_client_cursor_overlay_is_supported(), 1);
    EXPECT_EQ(vorna_client_display_direct_render_activate(0, nullptr, nullptr),
              QUIL_ERR_NOT_SUPPORTED);
    EXPECT_EQ(vorna_client_display_direct_render_is_supported(), 0);
    EXPECT_EQ(vorna_client_cursor_overlay_enable(1), QUIL_OK);
    EXPECT_EQ(vorna_client_cursor_overlay_enable(0), QUIL_OK);
}

TEST_F(DisplayBuffersTest, ANewClientObjectStartsEmptyAndExitDropsTheCallbacks) {
    vorna_client_display_buffer_set(0, pixels_.data(), 8, 8, 0, onUpdate, nullptr);
    takeGlobalClient().reset();
    FakeGlobalClient next;
    EXPECT_EQ(takeBuffer(0), nullptr) << "init resets the frame-buffer table";

    vorna_client_display_buffer_set(0, pixels_.data(), 8, 8, 0, onUpdate, nullptr);
    globalClient()->callbacks.clear();  // as vorna_client_exit does
    EXPECT_EQ(quil_vorna_client_update_display(0, 0, 0, 1, 1, 0, 1), QUIL_OK);
    EXPECT_TRUE(updates_.empty());
}

// ---- topology mapping --------------------------------------------------------------------------

TEST_F(DisplayBuffersTest, HostOriginsMapToClientDisplaysInPortOrder) {
    const TopologyMappingEntry entries[] = {{0, 0, 0, 1920, 1080}, {1920, 0, 1, 1080, 1920}};
    quil_vorna_client_create_topology_mapping_v2(2, entries);
    EXPECT_EQ(quil_vorna_client_get_display_id(9, 0, 0), 0);
    EXPECT_EQ(quil_vorna_client_get_display_id(9, 1920, 0), 1);
    EXPECT_EQ(quil_vorna_client_get_display_id(9, 5, 5), -1);
    EXPECT_EQ(quil_vorna_client_get_linked_display_id(9, 1920, 0), 255);
    EXPECT_EQ(quil_vorna_client_get_linked_display_id(9, 5, 5), 255);
}

TEST_F(DisplayBuffersTest, DuplicateOriginsDropTheWholeMapping) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_CLIENT);
    const TopologyMappingEntry entries[] = {{-10, 0, 0, 8, 8}, {0, 0, 0, 8, 8}, {-10, 0, 0, 8, 8}};
    quil_vorna_client_create_topology_mapping_v2(3, entries);
    EXPECT_EQ(quil_vorna_client_get_display_id(9, 0, 0), 9) << "an empty map gives the default";
    EXPECT_EQ(quil_vorna_client_get_display_id(9, -10, 0), 9);
    log.close();
    EXPECT_TRUE(log.contains("Duplicate origin coordinates detected. Removing the mapping."));
    EXPECT_TRUE(
        log.contains("quil_vorna_client_create_topology_mapping_v2(): Map (-10,0)-> client "
                     "display 0 w:8 x h:8 rotation=0"));
}

// The table's own lines, each with the level and code log filters and readers go by.
TEST_F(DisplayBuffersTest, EachOperationOfTheTableLogsItsLineAtItsLevel) {
    char registered[128];
    std::snprintf(registered, sizeof registered,
                  "quil_vorna_client_set_frame_buffer_v2(): display 0 buffer %8.8x (width = 8 "
                  "height = 8 rotation = 1)",
                  static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pixels_.data())));
    struct Case {
        const char* name;
        std::function<void()> run;
        std::string text;
        int32_t level;
        int32_t code;
    };
    const Case cases[] = {
        {"a buffer registered",
         [&] { (void)quil_vorna_client_set_frame_buffer_v2(0, pixels_.data(), 8, 8, 1); },
         registered, QUIL_EVENT_LEVEL_INFO, QUIL_OK},
        {"a buffer taken", [&] { (void)takeBuffer(2); },
         "quil_vorna_client_get_frame_buffer(): display 2", QUIL_EVENT_LEVEL_PROMISCUOUS, QUIL_OK},
        {"capabilities handed to a handler",
         [&] {
             quil_vorna_client_set_display_capabilities_handler(
                 1, std::make_shared<DisplayCapabilitiesHandler>(
                        DisplayCapabilitiesHandler{[](const std::string&) {}}));
             vorna_client_set_display_capabilities(1, "hdr=1");
             quil_vorna_client_set_display_capabilities_handler(1, nullptr);
         },
         "Triggering display capabilities callback. Display 1 : hdr=1", QUIL_EVENT_LEVEL_DEBUG,
         QUIL_OK},
        {"a frame queued", [&] { quil_vorna_client_queue_decoded_frame(0, someFrame()); },
         "quil_vorna_client_get_frame_buffer(): Adding new decoded frame to queue",
         QUIL_EVENT_LEVEL_PROMISCUOUS, QUIL_OK},
        {"a frame queued, after the hand-over",
         [&] { quil_vorna_client_queue_decoded_frame(0, someFrame()); },
         "quil_vorna_client_get_frame_buffer(): Added new decoded frame to queue",
         QUIL_EVENT_LEVEL_PROMISCUOUS, QUIL_OK},
        {"an empty frame queued", [&] { quil_vorna_client_queue_decoded_frame(0, nullptr); },
         "quil_vorna_client_get_frame_buffer(): Null frame provided", QUIL_EVENT_LEVEL_PROMISCUOUS,
         QUIL_OK},
        {"an update of display 4",
         [&] { (void)quil_vorna_client_update_display(4, 0, 0, 1, 1, 0, 1); },
         "quil_vorna_client_update_display: display ID (4) out of range (0-3)",
         QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_INVALID_ARG},
        {"an origin no display has",
         [&] {
             const TopologyMappingEntry entries[] = {{0, 0, 0, 8, 8}};
             quil_vorna_client_create_topology_mapping_v2(1, entries);
             (void)quil_vorna_client_get_display_id(9, 5, 6);
         },
         "quil_vorna_client_get_display_id(): No matching display found for offset 5,6",
         QUIL_EVENT_LEVEL_ERROR, QUIL_OK},
        {"a mapping made",
         [&] {
             const TopologyMappingEntry entries[] = {{1920, 0, 1, 1080, 1920}};
             quil_vorna_client_create_topology_mapping_v2(1, entries);
         },
         "quil_vorna_client_create_topology_mapping_v2(): Map (1920,0)-> client display 0 "
         "w:1080 x h:1920 rotation=1",
         QUIL_EVENT_LEVEL_INFO, QUIL_OK},
        {"the table reset", [&] { quil_vorna_client_reset_frame_buffers(); },
         "quil_vorna_client_reset_frame_buffers(): reset display(s) 0..3", QUIL_EVENT_LEVEL_INFO,
         QUIL_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_CLIENT);
        c.run();
        log.close();
        const auto line = log.find(c.text);
        ASSERT_TRUE(line.has_value()) << log.allText();
        EXPECT_EQ(line->category, "CLIENT");
        EXPECT_EQ(line->level, c.level);
        EXPECT_EQ(line->code, c.code);
    }
}

using DisplayBuffersDeathTest = DisplayBuffersTest;

TEST_F(DisplayBuffersDeathTest, MoreThanFourMappingEntriesStopTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const TopologyMappingEntry entries[5]{};
    EXPECT_DEATH(quil_vorna_client_create_topology_mapping_v2(5, entries), "");
}

}  // namespace
}  // namespace vorna::api
