// The software cursor drawn into and erased from an 8x8 display buffer.
#include "core/api/soft_cursor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <utility>
#include <vector>

#include "core/api/display_buffers.h"
#include "core/api/front_managers_fake.h"
#include "core/runtime/quil_result.h"
#include "testing/support/deadline.h"
#include "testing/support/event_log_capture.h"

namespace vorna::api {
namespace {

constexpr int kSide = 8;

struct Redraw {
    uint32_t x, y, width, height;
    int32_t frame;
    uint32_t flag;
};
std::vector<Redraw>* gRedraws = nullptr;

void onCursorRedraw(uint32_t, uint32_t x, uint32_t y, uint32_t w, uint32_t h, int32_t frame,
                    uint32_t flag, void*) {
    gRedraws->push_back({x, y, w, h, frame, flag});
}

// A record over pixel data the test keeps.
vorna_client_pointer_shape shapeOf(uint32_t kind, uint8_t width, uint8_t height,
                                   const std::vector<uint8_t>& data, uint8_t hotX = 0,
                                   uint8_t hotY = 0, uint8_t maskBpp = 0, uint8_t colorBpp = 32) {
    vorna_client_pointer_shape shape{};
    shape.kind = kind;
    shape.hot_x = hotX;
    shape.hot_y = hotY;
    shape.width = width;
    shape.height = height;
    shape.mask_bpp = maskBpp;
    shape.color_bpp = colorBpp;
    shape.data = data.data();
    shape.length = static_cast<uint32_t>(data.size());
    return shape;
}

int32_t setShape(const vorna_client_pointer_shape& shape) {
    return quil_vorna_client_soft_cursor_shape(&shape);
}

std::vector<uint8_t> bytesOf(const std::vector<uint32_t>& pixels) {
    std::vector<uint8_t> bytes;
    for (uint32_t p : pixels) {
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(uint8_t(p >> shift));
    }
    return bytes;
}

class SoftCursorTest : public ::testing::Test {
protected:
    void SetUp() override {
        gRedraws = &redraws_;
        quil_vorna_client_reset_frame_buffers();
        for (int i = 0; i < kSide * kSide; ++i) buffer_[i] = 0xFF000000u | uint32_t(i);
        original_ = buffer_;
        const TopologyMappingEntry host[] = {{0, 0, 0, kSide, kSide}};
        quil_vorna_client_create_topology_mapping_v2(1, host);
    }
    void TearDown() override {
        quil_vorna_client_clear_display_callbacks();
        quil_vorna_client_reset_frame_buffers();
        quil_vorna_client_create_topology_mapping_v2(0, nullptr);
    }

    void registerBuffer(int32_t rotation = 0) {
        vorna_client_display_buffer_set_2(0, buffer_.data(), kSide, kSide, rotation, onCursorRedraw,
                                          nullptr);
    }

    // Host shows the pointer and the application enabled the overlay.
    void showAll() {
        quil_vorna_client_soft_cursor_show(QUIL_SOFT_CURSOR_HOST_SHOWS);
        quil_vorna_client_soft_cursor_show(QUIL_SOFT_CURSOR_OVERLAY_ENABLED);
    }

    uint32_t at(int column, int row) const { return buffer_[row * kSide + column]; }

    // A one-pixel cursor (0xFF000001) placed at (x, y) on display 0; shown by the caller.
    void placeOnePixelCursor(int32_t x, int32_t y) {
        const std::vector<uint8_t> pixels = bytesOf({0xFF000001u});
        ASSERT_EQ(setShape(shapeOf(0, 1, 1, pixels)), QUIL_OK);
        quil_vorna_client_soft_cursor_set_position(true, 0, 0, x, y);
    }

    FakeFrontManagers managers_;
    FakeGlobalClient client_;
    std::vector<uint32_t> buffer_ = std::vector<uint32_t>(kSide * kSide);
    std::vector<uint32_t> original_;
    std::vector<Redraw> redraws_;
};

TEST_F(SoftCursorTest, AlphaPixelsAreWrittenLeftOrBlendedAndEraseRestoresExactly) {
    std::fill(buffer_.begin(), buffer_.end(), 0xFFFFFFFFu);
    original_ = buffer_;
    registerBuffer();
    const std::vector<uint8_t> pixels = bytesOf({0xFF112233u, 0x00445566u, 0x80102030u});
    ASSERT_EQ(setShape(shapeOf(0, 3, 1, pixels)), QUIL_OK);
    quil_vorna_client_soft_cursor_set_position(true, 0, 0, 2, 5);
    showAll();

    EXPECT_EQ(at(2, 5), 0xFF112233u);
    EXPECT_EQ(at(3, 5), 0xFFFFFFFFu);
    const uint32_t blended = (0x10 * 128 + 255 * 127) / 255 << 16 |
                             (0x20 * 128 + 255 * 127) / 255 << 8 | (0x30 * 128 + 255 * 127) / 255;
    EXPECT_EQ(at(4, 5), blended);
    ASSERT_EQ(redraws_.size(), 1u);
    EXPECT_EQ(redraws_[0].x, 2u);
    EXPECT_EQ(redraws_[0].y, 5u);
    EXPECT_EQ(redraws_[0].width, 3u);
    EXPECT_EQ(redraws_[0].frame, -1);
    EXPECT_EQ(redraws_[0].flag, 1u);

    quil_vorna_client_soft_cursor_hide(QUIL_SOFT_CURSOR_OVERLAY_ENABLED);
    EXPECT_EQ(buffer_, original_);
}

// Per channel (cursor x a + buffer x (255 - a)) / 255, top byte 0; values from the formula.
TEST_F(SoftCursorTest, BlendingDividesBy255) {
    std::fill(buffer_.begin(), buffer_.end(), 0xFF00F07Fu);
    registerBuffer();
    const std::vector<uint8_t> pixels = bytesOf({0x40FF1000u});
    ASSERT_EQ(setShape(shapeOf(0, 1, 1, pixels)), QUIL_OK);
    quil_vorna_client_soft_cursor_set_position(true, 0, 0, 1, 1);
    showAll();
    EXPECT_EQ(at(1, 1), 0x0040B75Fu);
}

// The hot spot's x moves the cursor left, its y up.
TEST_F(SoftCursorTest, TheHotSpotIsTakenColumnThenRow) {
    registerBuffer();
    const std::vector<uint8_t> pixels = bytesOf({0xFF0000AAu, 0xFF0000BBu});
    ASSERT_EQ(setShape(shapeOf(0, 2, 1, pixels, 1, 0)), QUIL_OK);
    quil_vorna_client_soft_cursor_set_position(true, 0, 0, 4, 2);
    showAll();
    EXPECT_EQ(at(3, 2), 0xFF0000AAu);
    EXPECT_EQ(at(4, 2), 0xFF0000BBu);
    int changed = 0;
    for (int i = 0; i < kSide * kSide; ++i) changed += buffer_[i] != original_[i];
    EXPECT_EQ(changed, 2);
}

// An 8x4 buffer: the display is 8 wide and 4 high, or 4 wide and 8 high when turned a quarter.
TEST_F(SoftCursorTest, AnOblongBufferClipsTheCursorToItsOwnSides) {
    struct Case {
        int32_t rotation;
        int32_t x, y;  // of the 2x2 cursor, which has one column or one row on the display
    };
    for (const Case& c : {Case{0, 6, 3}, Case{1, 3, 6}, Case{2, 6, 3}, Case{3, 3, 6}}) {
        SCOPED_TRACE(::testing::Message() << "rotation " << c.rotation);
        vorna_client_display_buffer_set_2(0, buffer_.data(), kSide, kSide / 2, c.rotation,
                                          onCursorRedraw, nullptr);
        const std::vector<uint8_t> pixels =
            bytesOf({0xFF0000AAu, 0xFF0000AAu, 0xFF0000AAu, 0xFF0000AAu});
        ASSERT_EQ(setShape(shapeOf(0, 2, 2, pixels)), QUIL_OK);
        quil_vorna_client_soft_cursor_set_position(true, 0, 0, c.x, c.y);
        showAll();
        int changed = 0;
        for (int i = 0; i < kSide * kSide; ++i) changed += buffer_[i] != original_[i];
        EXPECT_EQ(changed, 2);
        for (int i = kSide * kSide / 2; i < kSide * kSide; ++i) {
            ASSERT_EQ(buffer_[i], original_[i]) << "past the buffer, pixel " << i;
        }
        quil_vorna_client_soft_cursor_hide(QUIL_SOFT_CURSOR_OVERLAY_ENABLED);
        EXPECT_EQ(buffer_, original_);
        quil_vorna_client_soft_cursor_hide(QUIL_SOFT_CURSOR_HOST_SHOWS);
        quil_vorna_client_soft_cursor_set_position(false, 0, 0, 0, 0);
    }
}

// Nothing of the cursor is on the display: nothing is drawn, and no rectangle is reported.
TEST_F(SoftCursorTest, ACursorOutsideTheDisplayReportsNoRedraw) {
    registerBuffer();
    for (const auto& [x, y] : {std::pair{20, 3}, std::pair{-5, 3}, std::pair{3, 9}}) {
        ASSERT_NO_FATAL_FAILURE(placeOnePixelCursor(x, y));
        showAll();
        EXPECT_EQ(buffer_, original_) << x << "," << y;
        EXPECT_TRUE(redraws_.empty()) << x << "," << y;
        quil_vorna_client_soft_cursor_hide(QUIL_SOFT_CURSOR_OVERLAY_ENABLED);
        EXPECT_TRUE(redraws_.empty()) << x << "," << y;
    }
}

TEST_F(SoftCursorTest, MaskAndColourPlanesAreAppliedAsAndThenXor) {
    registerBuffer();
    // 2x2, 1-bit mask rows padded to 4 bytes: row 0 keeps column 0, row 1 keeps nothing; then
    // 32-bit colours.
    std::vector<uint8_t> data = {0x80, 0, 0, 0, 0x00, 0, 0, 0};
    for (uint8_t b : bytesOf({0x0000000Fu, 0x00000000u, 0x12345678u, 0xFFFFFFFFu}))
        data.push_back(b);
    ASSERT_EQ(setShape(shapeOf(1, 2, 2, data, 0, 0, 1, 32)), QUIL_OK);
    quil_vorna_client_soft_cursor_set_position(true, 0, 0, 1, 1);
    showAll();
    EXPECT_EQ(at(1, 1), original_[1 * kSide + 1] ^ 0x0000000Fu);
    EXPECT_EQ(at(2, 1), 0u);
    EXPECT_EQ(at(1, 2), 0x12345678u);
    EXPECT_EQ(at(2, 2), 0xFFFFFFFFu);
    quil_vorna_client_soft_cursor_hide(QUIL_SOFT_CURSOR_HOST_SHOWS);
    EXPECT_EQ(buffer_, original_);
}

TEST_F(SoftCursorTest, OneBitColourPlanesExpandMostSignificantBitFirst) {
    registerBuffer();
    // 3x1: mask all kept, colour bits 1 0 1.
    const std::vector<uint8_t> data = {0xE0, 0, 0, 0, 0xA0, 0, 0, 0};
    ASSERT_EQ(setShape(shapeOf(1, 3, 1, data, 0, 0, 1, 1)), QUIL_OK);
    quil_vorna_client_soft_cursor_set_position(true, 0, 0, 0, 0);
    showAll();
    EXPECT_EQ(at(0, 0), ~original_[0]);
    EXPECT_EQ(at(1, 0), original_[1]);
    EXPECT_EQ(at(2, 0), ~original_[2]);
}

// A mask-and-colour shape whose record holds a plane in a depth the cursor has none for (or no
// colour plane at all) draws the same whichever shape came before it: nothing of the earlier
// shape's planes shows through as part of it.
TEST_F(SoftCursorTest, APlaneTheShapeDoesNotHoldIsNotTakenFromTheShapeBefore) {
    registerBuffer();
    // Two earlier shapes apart in both planes: one whose mask keeps nothing, one whose keeps all.
    const auto earlier = [](uint32_t colour, uint8_t maskBits) {
        std::vector<uint8_t> data = {maskBits, 0, 0, 0};
        for (uint8_t b : bytesOf({colour})) data.push_back(b);
        return data;
    };
    const std::vector<uint8_t> planes(64, 0x80);
    const struct {
        const char* name;
        uint8_t maskBpp;
        uint8_t colorBpp;
    } cases[] = {
        {"8-bit mask, 24-bit colour", 8, 24},
        {"1-bit mask, no colour plane", 1, 0},
        {"no mask plane, 32-bit colour", 0, 32},
    };
    for (const auto& c : cases) {
        std::vector<uint32_t> drawn;
        for (const auto& [colour, maskBits] : {std::pair<uint32_t, uint8_t>{0x00ABCDEFu, 0x00},
                                               std::pair<uint32_t, uint8_t>{0x00123456u, 0x80}}) {
            const std::vector<uint8_t> before = earlier(colour, maskBits);
            ASSERT_EQ(setShape(shapeOf(1, 1, 1, before, 0, 0, 1, 32)), QUIL_OK) << c.name;
            ASSERT_EQ(setShape(shapeOf(1, 1, 1, planes, 0, 0, c.maskBpp, c.colorBpp)), QUIL_OK)
                << c.name;
            quil_vorna_client_soft_cursor_set_position(true, 0, 0, 3, 3);
            showAll();
            drawn.push_back(at(3, 3));
            quil_vorna_client_soft_cursor_hide(QUIL_SOFT_CURSOR_HOST_SHOWS);
            EXPECT_EQ(buffer_, original_) << c.name;
        }
        EXPECT_EQ(drawn[0], drawn[1]) << c.name << ": the earlier shape shows through";
    }
}

struct RotationCase {
    int32_t rotation;
    // Buffer cells of cursor pixels (0,0) and (1,0) at display position (1, 2).
    int column0, row0, column1, row1;
};

class SoftCursorRotationTest : public SoftCursorTest,
                               public ::testing::WithParamInterface<RotationCase> {};

TEST_P(SoftCursorRotationTest, PixelsLandWhereTheRotationPutsThemAndEraseRestores) {
    const RotationCase c = GetParam();
    registerBuffer(c.rotation);
    const std::vector<uint8_t> pixels = bytesOf({0xFFAAAAAAu, 0xFFBBBBBBu});
    ASSERT_EQ(setShape(shapeOf(0, 2, 1, pixels)), QUIL_OK);
    quil_vorna_client_soft_cursor_set_position(true, 0, 0, 1, 2);
    showAll();
    EXPECT_EQ(at(c.column0, c.row0), 0xFFAAAAAAu);
    EXPECT_EQ(at(c.column1, c.row1), 0xFFBBBBBBu);
    int changed = 0;
    for (int i = 0; i < kSide * kSide; ++i) changed += buffer_[i] != original_[i];
    EXPECT_EQ(changed, 2);
    ASSERT_EQ(redraws_.size(), 1u);
    const Redraw r = redraws_[0];
    for (auto [column, row] : {std::pair{c.column0, c.row0}, std::pair{c.column1, c.row1}}) {
        EXPECT_TRUE(column >= int(r.x) && column < int(r.x + r.width) && row >= int(r.y) &&
                    row < int(r.y + r.height))
            << "the reported rectangle covers the drawn pixels";
    }
    EXPECT_EQ(r.width * r.height, 2u);
    quil_vorna_client_soft_cursor_hide(QUIL_SOFT_CURSOR_OVERLAY_ENABLED);
    EXPECT_EQ(buffer_, original_);
}

// W = H = 8: rotation 1 puts (X, Y) at column 7 - Y, row X; 2 at (7 - X, 7 - Y); 3 at (Y, 7 - X).
INSTANTIATE_TEST_SUITE_P(FourRotations, SoftCursorRotationTest,
                         ::testing::Values(RotationCase{0, 1, 2, 2, 2}, RotationCase{1, 5, 1, 5, 2},
                                           RotationCase{2, 6, 5, 5, 5},
                                           RotationCase{3, 2, 6, 2, 5}));

TEST_F(SoftCursorTest, TheCursorIsClippedToTheDisplayAndTheHotSpotMovesIt) {
    registerBuffer();
    const std::vector<uint8_t> pixels(3 * 3 * 4, 0xFF);
    // Hot spot (1, 1) at (0, 7): columns left of the display and rows below it are skipped.
    ASSERT_EQ(setShape(shapeOf(0, 3, 3, pixels, 1, 1)), QUIL_OK);
    quil_vorna_client_soft_cursor_set_position(true, 0, 0, 0, 7);
    showAll();
    int changed = 0;
    for (int i = 0; i < kSide * kSide; ++i) changed += buffer_[i] != original_[i];
    EXPECT_EQ(changed, 4);
    EXPECT_EQ(at(0, 6), 0xFFFFFFFFu);
    EXPECT_EQ(at(1, 7), 0xFFFFFFFFu);
    quil_vorna_client_soft_cursor_hide(QUIL_SOFT_CURSOR_HOST_SHOWS);
    EXPECT_EQ(buffer_, original_);
}

// The same position on another host display is a move to another client display.
TEST_F(SoftCursorTest, MovingToAnotherHostDisplayAtTheSamePlaceMovesTheCursor) {
    std::vector<uint32_t> second(kSide * kSide, 0xFF330000u);
    const std::vector<uint32_t> secondBefore = second;
    const TopologyMappingEntry hosts[] = {{0, 0, 0, kSide, kSide}, {kSide, 0, 0, kSide, kSide}};
    quil_vorna_client_create_topology_mapping_v2(2, hosts);
    registerBuffer();
    vorna_client_display_buffer_set_2(1, second.data(), kSide, kSide, 0, onCursorRedraw, nullptr);
    ASSERT_NO_FATAL_FAILURE(placeOnePixelCursor(3, 3));
    showAll();
    ASSERT_EQ(at(3, 3), 0xFF000001u);
    quil_vorna_client_soft_cursor_set_position(true, kSide, 0, 3, 3);
    EXPECT_EQ(buffer_, original_) << "erased from display 0";
    EXPECT_EQ(second[3 * kSide + 3], 0xFF000001u) << "drawn on display 1";
    quil_vorna_client_soft_cursor_hide(QUIL_SOFT_CURSOR_OVERLAY_ENABLED);
    EXPECT_EQ(second, secondBefore);
    (void)vorna_client_display_buffer_clear_2(1);
}

// A draw that found no display leaves the cursor erased: a later erase writes back nothing,
// not even the pixels an earlier draw saved from the same buffer.
TEST_F(SoftCursorTest, AnEraseAfterADrawThatFoundNoDisplayWritesNothing) {
    registerBuffer();
    ASSERT_NO_FATAL_FAILURE(placeOnePixelCursor(3, 3));
    showAll();
    quil_vorna_client_soft_cursor_hide(QUIL_SOFT_CURSOR_OVERLAY_ENABLED);
    ASSERT_EQ(buffer_, original_);
    quil_vorna_client_soft_cursor_set_position(true, 50, 0, 5, 5);  // an unmapped host display
    quil_vorna_client_soft_cursor_show(QUIL_SOFT_CURSOR_OVERLAY_ENABLED);
    ASSERT_EQ(buffer_, original_);
    const TopologyMappingEntry host[] = {{50, 0, 0, kSide, kSide}};
    quil_vorna_client_create_topology_mapping_v2(1, host);
    redraws_.clear();
    quil_vorna_client_soft_cursor_hide(QUIL_SOFT_CURSOR_OVERLAY_ENABLED);
    EXPECT_EQ(buffer_, original_);
    EXPECT_TRUE(redraws_.empty());
}

TEST_F(SoftCursorTest, ShowingTheLastConditionDrawsOnceAndAgainDoesNotRedraw) {
    registerBuffer();
    ASSERT_NO_FATAL_FAILURE(placeOnePixelCursor(3, 3));
    quil_vorna_client_soft_cursor_show(QUIL_SOFT_CURSOR_HOST_SHOWS);
    EXPECT_TRUE(redraws_.empty()) << "the overlay is not enabled yet";
    quil_vorna_client_soft_cursor_show(QUIL_SOFT_CURSOR_OVERLAY_ENABLED);
    quil_vorna_client_soft_cursor_show(QUIL_SOFT_CURSOR_OVERLAY_ENABLED);
    EXPECT_EQ(redraws_.size(), 1u);
    quil_vorna_client_soft_cursor_set_position(true, 0, 0, 3, 3);
    EXPECT_EQ(redraws_.size(), 1u) << "no move, no redraw";
    EXPECT_EQ(at(3, 3), 0xFF000001u) << "and the cursor stays drawn";
}

TEST_F(SoftCursorTest, MovingErasesAtTheOldPlaceAndDrawsAtTheNew) {
    registerBuffer();
    ASSERT_NO_FATAL_FAILURE(placeOnePixelCursor(3, 3));
    showAll();
    quil_vorna_client_soft_cursor_set_position(true, 0, 0, 4, 4);
    EXPECT_EQ(at(3, 3), original_[3 * kSide + 3]);
    EXPECT_EQ(at(4, 4), 0xFF000001u);
    quil_vorna_client_soft_cursor_set_position(false, 0, 0, 0, 0);
    EXPECT_EQ(buffer_, original_) << "off every display: erased";
}

// The saved pixels belong to the picture the cursor was drawn into: a buffer registered since
// never held the cursor, so erasing writes nothing into it.
TEST_F(SoftCursorTest, ABufferRegisteredWhileTheCursorIsDrawnGetsNoStalePixels) {
    registerBuffer();
    ASSERT_NO_FATAL_FAILURE(placeOnePixelCursor(3, 3));
    showAll();
    ASSERT_EQ(at(3, 3), 0xFF000001u);
    struct Case {
        const char* name;
        int32_t width;
        int32_t rotation;
    };
    for (const Case& c : {Case{"another buffer", kSide, 0}, Case{"a larger one", kSide + 1, 0},
                          Case{"a rotated one", kSide, 1}}) {
        std::vector<uint32_t> fresh(static_cast<size_t>(c.width) * kSide);
        for (size_t i = 0; i < fresh.size(); ++i) fresh[i] = 0xFF770000u | uint32_t(i);
        const std::vector<uint32_t> before = fresh;
        vorna_client_display_buffer_set_2(0, fresh.data(), c.width, kSide, c.rotation,
                                          onCursorRedraw, nullptr);
        redraws_.clear();
        quil_vorna_client_soft_cursor_hide(QUIL_SOFT_CURSOR_OVERLAY_ENABLED);
        EXPECT_EQ(fresh, before) << c.name;
        EXPECT_TRUE(redraws_.empty()) << c.name;
        quil_vorna_client_soft_cursor_show(QUIL_SOFT_CURSOR_OVERLAY_ENABLED);
        quil_vorna_client_soft_cursor_hide(QUIL_SOFT_CURSOR_OVERLAY_ENABLED);
        EXPECT_EQ(fresh, before) << c.name << ": drawn into it and erased again";
        quil_vorna_client_soft_cursor_show(QUIL_SOFT_CURSOR_OVERLAY_ENABLED);
        registerBuffer();
    }
}

TEST_F(SoftCursorTest, RegisteringTheSameBufferAgainKeepsTheCursorErasable) {
    registerBuffer();
    ASSERT_NO_FATAL_FAILURE(placeOnePixelCursor(3, 3));
    showAll();
    registerBuffer();
    quil_vorna_client_soft_cursor_hide(QUIL_SOFT_CURSOR_OVERLAY_ENABLED);
    EXPECT_EQ(buffer_, original_);
}

TEST_F(SoftCursorTest, AFrameHandedOverAroundTheCursorKeepsItOnTop) {
    registerBuffer();
    ASSERT_NO_FATAL_FAILURE(placeOnePixelCursor(2, 2));
    showAll();
    const std::vector<uint32_t> frame(kSide * kSide, 0xFF777777u);
    DecodedFrameView view{
        reinterpret_cast<const uint8_t*>(frame.data()), kSide, kSide, kSide, 5, {}};
    ASSERT_EQ(quil_vorna_client_hand_over_frame(0, view, nullptr), QUIL_OK);
    EXPECT_EQ(at(2, 2), 0xFF000001u);
    EXPECT_EQ(at(3, 2), 0xFF777777u);
    quil_vorna_client_soft_cursor_hide(QUIL_SOFT_CURSOR_OVERLAY_ENABLED);
    EXPECT_EQ(at(2, 2), 0xFF777777u) << "the saved pixel is the frame's, not the old one";
}

// An update callback that calls back into the display exports, as an application does that
// re-registers its buffer or switches the overlay from its paint path.
struct CallingBack {
    std::function<void(int32_t frame)> call;
    int calls = 0;
};

void onUpdateCallingBack(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, int32_t frame, uint32_t,
                         void* userData) {
    auto* callingBack = static_cast<CallingBack*>(userData);
    ++callingBack->calls;
    callingBack->call(frame);
}

TEST_F(SoftCursorTest, CursorRedrawsAreReportedAfterTheLocksAreReleased) {
    ASSERT_NO_FATAL_FAILURE(placeOnePixelCursor(3, 3));
    struct Case {
        const char* name;
        std::function<void(int32_t)> call;
    };
    const Case cases[] = {
        {"vorna_client_display_buffer_set",
         [this](int32_t) {
             vorna_client_display_buffer_set(1, buffer_.data(), kSide, kSide, 0, nullptr, nullptr);
         }},
        {"vorna_client_cursor_overlay_enable",
         [](int32_t) { (void)vorna_client_cursor_overlay_enable(1); }},
    };
    for (const Case& c : cases) {
        CallingBack callingBack{c.call};
        vorna_client_display_buffer_set_2(0, buffer_.data(), kSide, kSide, 0, onUpdateCallingBack,
                                          &callingBack);
        vorna::testing::returnsWithin(std::chrono::seconds(20), c.name, [] {
            quil_vorna_client_soft_cursor_show(QUIL_SOFT_CURSOR_HOST_SHOWS);
            quil_vorna_client_soft_cursor_show(QUIL_SOFT_CURSOR_OVERLAY_ENABLED);
            quil_vorna_client_soft_cursor_hide(QUIL_SOFT_CURSOR_HOST_SHOWS);
        });
        EXPECT_EQ(callingBack.calls, 2) << c.name << ": drawn and erased";
        EXPECT_EQ(buffer_, original_) << c.name;
        vorna_client_display_buffer_set(0, nullptr, 0, 0, 0, nullptr, nullptr);
    }
}

TEST_F(SoftCursorTest, ACursorThatCouldNotBeDrawnLeavesThePictureAlone) {
    // Pixels no earlier draw saved, so writing back stale saved pixels would show.
    for (int i = 0; i < kSide * kSide; ++i) buffer_[i] = 0xFF5A0000u | uint32_t(i);
    original_ = buffer_;
    const std::vector<uint8_t> pixels = bytesOf({0xFF000001u});
    ASSERT_EQ(setShape(shapeOf(0, 1, 1, pixels)), QUIL_OK);
    struct Case {
        const char* name;
        bool registered;  // a buffer when the cursor is drawn
        int32_t originX;  // of the host display the cursor is on; only 0 is mapped then
    };
    for (const Case& c : {Case{"no buffer", false, 0}, Case{"unmapped host display", true, 50}}) {
        if (c.registered) registerBuffer();
        quil_vorna_client_soft_cursor_set_position(true, c.originX, 0, 3, 3);
        showAll();
        registerBuffer();
        const TopologyMappingEntry host[] = {{c.originX, 0, 0, kSide, kSide}};
        quil_vorna_client_create_topology_mapping_v2(1, host);
        quil_vorna_client_soft_cursor_hide(QUIL_SOFT_CURSOR_OVERLAY_ENABLED);
        EXPECT_EQ(buffer_, original_) << c.name;
        EXPECT_TRUE(redraws_.empty()) << c.name;

        quil_vorna_client_soft_cursor_hide(QUIL_SOFT_CURSOR_HOST_SHOWS);
        quil_vorna_client_soft_cursor_set_position(false, 0, 0, 0, 0);
        vorna_client_display_buffer_set(0, nullptr, 0, 0, 0, nullptr, nullptr);
        const TopologyMappingEntry first[] = {{0, 0, 0, kSide, kSide}};
        quil_vorna_client_create_topology_mapping_v2(1, first);
    }
}

// A new shape redraws the cursor only where it was drawn: one whose draw found no buffer
// stays out of the picture, also once a buffer is there.
TEST_F(SoftCursorTest, ANewShapeDrawsNoCursorThatCouldNotBeDrawn) {
    ASSERT_NO_FATAL_FAILURE(placeOnePixelCursor(3, 3));
    showAll();  // no buffer yet: nothing drawn
    registerBuffer();
    const std::vector<uint8_t> pixels = bytesOf({0xFF000002u});
    ASSERT_EQ(setShape(shapeOf(0, 1, 1, pixels)), QUIL_OK);
    EXPECT_EQ(buffer_, original_);
    EXPECT_TRUE(redraws_.empty());
}

// A shape the cursor cannot draw replaces the one drawn: the old shape leaves the picture and
// stays out of it, also where the pointer moves, until a shape it can draw comes.
TEST_F(SoftCursorTest, AShapeOfAnUnknownKindTakesTheOldShapeOutOfThePicture) {
    registerBuffer();
    ASSERT_NO_FATAL_FAILURE(placeOnePixelCursor(3, 3));
    showAll();
    ASSERT_EQ(at(3, 3), 0xFF000001u);
    const std::vector<uint8_t> unknown = bytesOf({0xFF000002u});
    EXPECT_EQ(setShape(shapeOf(2, 1, 1, unknown)), QUIL_ERR_NOT_SUPPORTED);
    EXPECT_EQ(buffer_, original_);
    quil_vorna_client_soft_cursor_set_position(true, 0, 0, 4, 4);
    EXPECT_EQ(buffer_, original_);

    const std::vector<uint8_t> drawable = bytesOf({0xFF000003u});
    ASSERT_EQ(setShape(shapeOf(0, 1, 1, drawable)), QUIL_OK);
    EXPECT_EQ(at(4, 4), 0xFF000003u);
    quil_vorna_client_soft_cursor_hide(QUIL_SOFT_CURSOR_OVERLAY_ENABLED);
    EXPECT_EQ(buffer_, original_);
}

// A provider's buffer of `stride` pixels a row, between guard pixels on both sides.
struct StridedProvider {
    static constexpr int kGuard = 4 * kSide * kSide;
    int32_t stride;
    std::vector<uint32_t> pixels = std::vector<uint32_t>(2 * kGuard + kSide * kSide, 0x5A5A5A5Au);
};
void* provideStrided(void* context, int32_t* w, int32_t* h, int32_t* stride, int32_t* rotation) {
    auto* provider = static_cast<StridedProvider*>(context);
    *w = *h = kSide;
    *stride = provider->stride;
    *rotation = 0;
    return provider->pixels.data() + StridedProvider::kGuard;
}

int changedPixels(const std::vector<uint32_t>& now, const std::vector<uint32_t>& before) {
    int changed = 0;
    for (size_t i = 0; i < now.size(); ++i) changed += now[i] != before[i];
    return changed;
}

// Rows shorter than the width the provider names hold fewer pixels than the display: the
// cursor's lower right corner would land past the buffer (or before it, for a negative stride).
TEST_F(SoftCursorTest, ABufferWhoseRowsAreNarrowerThanItsWidthIsNotDrawnInto) {
    const std::vector<uint8_t> pixels(2 * 2 * 4, 0xFF);
    ASSERT_EQ(setShape(shapeOf(0, 2, 2, pixels)), QUIL_OK);
    for (const int32_t stride : {kSide / 2, 0, -kSide}) {
        StridedProvider provider{stride};
        const std::vector<uint32_t> untouched = provider.pixels;
        (void)vorna_client_display_buffer_set_3(0, nullptr, 0, 0, 0, onCursorRedraw, nullptr,
                                                provideStrided, nullptr, &provider);
        quil_vorna_client_soft_cursor_set_position(true, 0, 0, kSide - 2, kSide - 2);
        showAll();
        EXPECT_EQ(changedPixels(provider.pixels, untouched), 0) << "stride " << stride;
        EXPECT_TRUE(redraws_.empty()) << "stride " << stride;
        quil_vorna_client_soft_cursor_hide(QUIL_SOFT_CURSOR_OVERLAY_ENABLED);
        EXPECT_EQ(changedPixels(provider.pixels, untouched), 0) << "stride " << stride;
        (void)vorna_client_display_buffer_clear_2(0);
        redraws_.clear();
    }
}

// A provider whose buffer rows are kSide pixels, reporting the width the test sets.
struct ResizingProvider {
    int32_t width = kSide;
    std::vector<uint32_t> pixels = std::vector<uint32_t>(kSide * kSide);
    ResizingProvider() {
        for (int i = 0; i < kSide * kSide; ++i) pixels[i] = 0x5A000000u | uint32_t(i);
    }
};
void* provideResizing(void* context, int32_t* w, int32_t* h, int32_t* stride, int32_t* rotation) {
    auto* provider = static_cast<ResizingProvider*>(context);
    *w = provider->width;
    *h = kSide;
    *stride = kSide;
    *rotation = 0;
    return provider->pixels.data();
}

// Drawn while the provider's buffer was 4 pixels wide, the cursor lost its right column to the
// clip; once the buffer is wider, erasing must not put a pixel saved by an earlier draw there.
TEST_F(SoftCursorTest, ABufferThatGrewSinceTheDrawGetsNoStalePixels) {
    ResizingProvider provider;
    const std::vector<uint32_t> original = provider.pixels;
    (void)vorna_client_display_buffer_set_3(0, nullptr, 0, 0, 0, onCursorRedraw, nullptr,
                                            provideResizing, nullptr, &provider);
    const std::vector<uint8_t> pixels = bytesOf({0xFF000001u, 0xFF000002u});
    ASSERT_EQ(setShape(shapeOf(0, 2, 1, pixels)), QUIL_OK);
    quil_vorna_client_soft_cursor_set_position(true, 0, 0, 0, 0);
    showAll();  // saves the pixels of columns 0 and 1
    quil_vorna_client_soft_cursor_hide(QUIL_SOFT_CURSOR_OVERLAY_ENABLED);
    ASSERT_EQ(provider.pixels, original);

    provider.width = 4;
    quil_vorna_client_soft_cursor_set_position(true, 0, 0, 3, 0);
    quil_vorna_client_soft_cursor_show(QUIL_SOFT_CURSOR_OVERLAY_ENABLED);
    ASSERT_EQ(provider.pixels[3], 0xFF000001u);
    ASSERT_EQ(provider.pixels[4], original[4]);  // clipped off

    provider.width = kSide;
    quil_vorna_client_soft_cursor_hide(QUIL_SOFT_CURSOR_OVERLAY_ENABLED);
    EXPECT_EQ(provider.pixels[4], original[4]);
    EXPECT_LE(changedPixels(provider.pixels, original), 1);
    (void)vorna_client_display_buffer_clear_2(0);
}

// A provider that hands back one of two buffers of the same size, with rows of the stride the
// test sets (the buffers have room for rows twice as wide).
struct SwappingProvider {
    std::vector<uint32_t> first = std::vector<uint32_t>(2 * kSide * kSide);
    std::vector<uint32_t> second = std::vector<uint32_t>(2 * kSide * kSide);
    std::vector<uint32_t>* current = &first;
    int32_t stride = kSide;
    int32_t rotation = 0;
    SwappingProvider() {
        for (size_t i = 0; i < first.size(); ++i) {
            first[i] = 0x11000000u | uint32_t(i);
            second[i] = 0x22000000u | uint32_t(i);
        }
    }
};
void* provideSwapping(void* context, int32_t* w, int32_t* h, int32_t* stride, int32_t* rotation) {
    auto* provider = static_cast<SwappingProvider*>(context);
    *w = kSide;
    *h = kSide;
    *stride = provider->stride;
    *rotation = provider->rotation;
    return provider->current->data();
}

// Between the draw and the erase the provider hands back other pixels of the same size: another
// buffer, rows of another stride, or another rotation. The pixels saved from the picture drawn
// into fit none of them.
TEST_F(SoftCursorTest, AProviderThatHandsBackOtherPixelsSinceTheDrawGetsNoStalePixels) {
    const struct {
        const char* name;
        std::function<void(SwappingProvider&)> change;
    } cases[] = {
        {"another buffer", [](SwappingProvider& p) { p.current = &p.second; }},
        {"another stride", [](SwappingProvider& p) { p.stride = kSide + 1; }},
        {"another rotation", [](SwappingProvider& p) { p.rotation = 2; }},
    };
    for (const auto& c : cases) {
        SwappingProvider provider;
        (void)vorna_client_display_buffer_set_3(0, nullptr, 0, 0, 0, onCursorRedraw, nullptr,
                                                provideSwapping, nullptr, &provider);
        placeOnePixelCursor(2, 3);
        showAll();
        ASSERT_EQ(provider.first[3 * kSide + 2], 0xFF000001u) << c.name;

        c.change(provider);
        const std::vector<uint32_t> before = *provider.current;
        quil_vorna_client_soft_cursor_hide(QUIL_SOFT_CURSOR_OVERLAY_ENABLED);
        EXPECT_EQ(changedPixels(*provider.current, before), 0) << c.name;
        quil_vorna_client_soft_cursor_hide(QUIL_SOFT_CURSOR_HOST_SHOWS);
        (void)vorna_client_display_buffer_clear_2(0);
    }
}

// Two imaging threads whose hand-overs overlap: the second runs inside the first one's update
// callback, after the first copied its frame and before it is done.
TEST_F(SoftCursorTest, TheCursorComesBackOnlyWhenTheLastOfOverlappingHandOversEnds) {
    ASSERT_NO_FATAL_FAILURE(placeOnePixelCursor(2, 2));
    const std::vector<uint32_t> outerFrame(kSide * kSide, 0xFF777777u);
    const std::vector<uint32_t> innerFrame(kSide * kSide, 0xFF888888u);
    const DecodedFrameView outer{
        reinterpret_cast<const uint8_t*>(outerFrame.data()), kSide, kSide, kSide, 5, {}};
    const DecodedFrameView inner{
        reinterpret_cast<const uint8_t*>(innerFrame.data()), kSide, kSide, kSide, 6, {}};
    uint32_t afterInner = 0;
    CallingBack overlapping{[&](int32_t frame) {
        if (frame != outer.frameNumber) return;
        EXPECT_EQ(quil_vorna_client_hand_over_frame(0, inner, nullptr), QUIL_OK);
        afterInner = at(2, 2);
    }};
    vorna_client_display_buffer_set_2(0, buffer_.data(), kSide, kSide, 0, onUpdateCallingBack,
                                      &overlapping);
    showAll();
    ASSERT_EQ(at(2, 2), 0xFF000001u);
    ASSERT_EQ(quil_vorna_client_hand_over_frame(0, outer, nullptr), QUIL_OK);
    EXPECT_EQ(afterInner, 0xFF888888u) << "drawn while the outer hand-over was still writing";
    EXPECT_EQ(at(2, 2), 0xFF000001u) << "drawn again once the outer one ended";
    quil_vorna_client_soft_cursor_hide(QUIL_SOFT_CURSOR_OVERLAY_ENABLED);
    EXPECT_EQ(at(2, 2), 0xFF888888u);
}

// The cursor draws with its own lock and the frame-buffer lock held, and asks the application's
// frame provider for the pixels inside both: an overlay change the provider calls for is
// refused, not left waiting for the lock its own thread holds.
TEST_F(SoftCursorTest, AnOverlayChangeFromTheFrameProviderIsRefused) {
    struct Provider {
        std::vector<uint32_t>* pixels;
        bool armed = false;
        int32_t result = 1;
    };
    Provider provider{&buffer_};
    auto provide = [](void* context, int32_t* w, int32_t* h, int32_t* stride,
                      int32_t* rotation) -> void* {
        auto* p = static_cast<Provider*>(context);
        if (std::exchange(p->armed, false)) p->result = vorna_client_cursor_overlay_enable(0);
        *w = kSide;
        *h = kSide;
        *stride = kSide;
        *rotation = 0;
        return p->pixels->data();
    };
    ASSERT_EQ(vorna_client_display_buffer_set_3(
                  0, buffer_.data(), kSide, kSide, 0, onCursorRedraw, nullptr, provide,
                  [](vorna_decoded_frame*, void*) {}, &provider),
              QUIL_OK);
    placeOnePixelCursor(2, 3);
    provider.armed = true;
    vorna::testing::returnsWithin(std::chrono::seconds(20), "the cursor's draw",
                                  [this] { showAll(); });
    EXPECT_EQ(provider.result, QUIL_ERR_BUSY);
    EXPECT_EQ(at(2, 3), 0xFF000001u) << "the overlay stays enabled and the cursor drawn";
}

TEST_F(SoftCursorTest, RecordsThatDoNotHoldTheirPlanesAreRefused) {
    const std::vector<uint8_t> few(7, 0);
    const std::vector<uint8_t> enough(4 * 4 * 4, 0);
    const std::vector<uint8_t> maskOnly(16, 0);
    const std::vector<uint8_t> bothPlanes(32, 0);
    const std::vector<uint8_t> largest(128 * 128 * 4, 0);
    const std::vector<uint8_t> tallColumn(129 * 4, 0);
    struct Case {
        vorna_client_pointer_shape shape;
        int32_t result;
    };
    vorna_client_pointer_shape nullData = shapeOf(0, 1, 1, enough);
    nullData.data = nullptr;
    const Case cases[] = {
        {shapeOf(0, 2, 1, few), QUIL_ERR_INVALID_ARG},
        {shapeOf(0, 0, 1, enough), QUIL_ERR_INVALID_ARG},
        {shapeOf(0, 129, 1, std::vector<uint8_t>(129 * 4)), QUIL_ERR_INVALID_ARG},
        {shapeOf(0, 1, 129, tallColumn), QUIL_ERR_INVALID_ARG},
        {shapeOf(0, 1, 0, enough), QUIL_ERR_INVALID_ARG},
        {shapeOf(0, 128, 128, largest), QUIL_OK},  // the largest shape the planes hold
        {shapeOf(1, 4, 4, few, 0, 0, 1, 32), QUIL_ERR_INVALID_ARG},
        // A 1-bit mask and a 1-bit colour plane of 4 rows, 4 bytes each: the mask alone is short.
        {shapeOf(1, 4, 4, maskOnly, 0, 0, 1, 1), QUIL_ERR_INVALID_ARG},
        {shapeOf(1, 4, 4, bothPlanes, 0, 0, 1, 1), QUIL_OK},
        {shapeOf(2, 1, 1, enough), QUIL_ERR_NOT_SUPPORTED},
        {nullData, QUIL_ERR_INVALID_ARG},
        {shapeOf(0, 4, 4, enough), QUIL_OK},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quil_vorna_client_soft_cursor_shape(&c.shape), c.result)
            << int(c.shape.width) << "x" << int(c.shape.height) << " kind " << c.shape.kind;
    }
    EXPECT_EQ(quil_vorna_client_soft_cursor_shape(nullptr), QUIL_ERR_NULL_PTR);
}

// Each way a draw, an erase or a shape ends early, and each erase, has its own line, with the
// category, level and code that log filters and readers go by.
TEST_F(SoftCursorTest, EachEarlyEndAndEachEraseIsLoggedWithItsCategoryLevelAndCode) {
    struct Case {
        const char* name;
        std::function<void()> run;
        const char* text;
        const char* category;
        int32_t level;
        int32_t code;
    };
    const std::vector<uint8_t> unsupported = bytesOf({0xFF000001u});
    const Case cases[] = {
        {"a draw off every display", [&] { showAll(); },
         "draw_mouse_cursor: mouse_cursor_on_display = 0, exiting", "MGMT_KMP", 2, QUIL_OK},
        {"a draw on a host display no client display shows",
         [&] {
             placeOnePixelCursor(3, 3);
             quil_vorna_client_soft_cursor_set_position(true, 50, 0, 3, 3);
             showAll();
         },
         "draw_mouse_cursor: client_display_id == QUIL_INVALID_CLIENT_DISPLAY_ID", "CLIENT", 1,
         QUIL_ERR_NOT_INIT},
        {"an erase of a cursor no draw put in",
         [&] {
             placeOnePixelCursor(3, 3);
             quil_vorna_client_soft_cursor_set_position(true, 50, 0, 3, 3);
             showAll();
             quil_vorna_client_soft_cursor_hide(QUIL_SOFT_CURSOR_OVERLAY_ENABLED);
         },
         "erase_mouse_cursor: mouse_cursor_on_display 1 mouse_cursor_state 1", "MGMT_KMP", 2,
         QUIL_OK},
        {"an erase",
         [&] {
             placeOnePixelCursor(3, 3);
             showAll();
             quil_vorna_client_soft_cursor_hide(QUIL_SOFT_CURSOR_OVERLAY_ENABLED);
         },
         "erase_mouse_cursor: update display", "CLIENT", 3, QUIL_OK},
        {"a shape of an unknown kind", [&] { (void)setShape(shapeOf(2, 1, 1, unsupported)); },
         "quil_vorna_client_soft_cursor_shape: unsupported bitmap", "MGMT_KMP", 1,
         QUIL_ERR_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        quil_vorna_client_reset_frame_buffers();
        registerBuffer();
        vorna::testing::EventLogCapture log(vorna::testing::EventLogCapture::FilterMode{3});
        c.run();
        log.close();
        const auto line = log.find(c.text);
        ASSERT_TRUE(line.has_value()) << log.allText();
        EXPECT_EQ(line->category, c.category);
        EXPECT_EQ(line->level, c.level);
        EXPECT_EQ(line->code, c.code);
    }
}

using SoftCursorDeathTest = SoftCursorTest;

TEST_F(SoftCursorDeathTest, AConditionAboveTwoStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(quil_vorna_client_soft_cursor_show(3), "");
    EXPECT_DEATH(quil_vorna_client_soft_cursor_hide(3), "");
}

}  // namespace
}  // namespace vorna::api
