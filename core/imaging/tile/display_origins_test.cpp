#include "core/imaging/tile/display_origins.h"

#include <gtest/gtest.h>

#include <utility>

namespace vorna::imaging::tile {
namespace {

struct Origin {
    int32_t x;
    int32_t y;
    bool operator==(const Origin&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Origin& o) {
    return out << "(" << o.x << ", " << o.y << ")";
}

struct Layout {
    std::array<DisplayPlacement, 4> displays{};
    std::array<uint32_t, 4> order{0, 1, 2, 3};
    std::array<bool, 4> present{false, false, false, false};

    Layout& add(uint32_t index, uint16_t w, uint16_t h, uint32_t place, uint8_t rotation = 0) {
        displays[index] = {99, 99, w, h, rotation};
        order[index] = place;
        present[index] = true;
        return *this;
    }
    std::array<Origin, 4> place(uint32_t reference, uint32_t arrangement, uint32_t alignment) {
        populateDisplayOrigins(displays, order, present, reference, arrangement, alignment);
        std::array<Origin, 4> out;
        for (size_t i = 0; i < 4; ++i) out[i] = {displays[i].x, displays[i].y};
        return out;
    }
};

TEST(DisplayOriginsTest, SideBySideCentredExample) {
    Layout layout;
    layout.add(0, 1920, 1080, 0).add(1, 1280, 1024, 1);
    EXPECT_EQ(layout.place(0, 0, 1)[1], (Origin{1920, 28}));
    Layout turned;
    turned.add(0, 1920, 1080, 0).add(1, 1280, 1024, 1, 1);
    EXPECT_EQ(turned.place(0, 0, 1)[1], (Origin{1920, -100}));
    // A quarter turn either way exchanges width and height; a half turn does not.
    for (const auto& [rotation, origin] :
         {std::pair<uint8_t, Origin>{3, {1920, -100}}, std::pair<uint8_t, Origin>{2, {1920, 28}}}) {
        Layout other;
        other.add(0, 1920, 1080, 0).add(1, 1280, 1024, 1, rotation);
        EXPECT_EQ(other.place(0, 0, 1)[1], origin) << int{rotation};
    }
}

TEST(DisplayOriginsTest, SideBySideWalksBothWaysFromTheReference) {
    Layout layout;
    layout.add(0, 800, 600, 2).add(1, 1000, 700, 0).add(2, 500, 400, 3).add(3, 300, 200, 1);
    const auto top = Layout(layout).place(0, 0, 0);
    EXPECT_EQ(top[0], (Origin{0, 0}));
    EXPECT_EQ(top[3], (Origin{-300, 0}));
    EXPECT_EQ(top[1], (Origin{-1300, 0}));
    EXPECT_EQ(top[2], (Origin{800, 0}));
    const auto bottom = Layout(layout).place(0, 0, 2);
    EXPECT_EQ(bottom[3], (Origin{-300, 400}));    // 0 + 600 - 200
    EXPECT_EQ(bottom[1], (Origin{-1300, -100}));  // 400 + 200 - 700
    EXPECT_EQ(bottom[2], (Origin{800, 200}));
}

TEST(DisplayOriginsTest, StackedExchangesTheAxes) {
    Layout layout;
    layout.add(0, 1920, 1080, 1).add(1, 1280, 1024, 0).add(2, 1024, 768, 2);
    const auto o = layout.place(0, 1, 1);
    EXPECT_EQ(o[1], (Origin{320, -1024}));
    EXPECT_EQ(o[2], (Origin{448, 1080}));
    Layout right;
    right.add(0, 1920, 1080, 0).add(1, 1280, 1024, 1);
    EXPECT_EQ(right.place(0, 1, 2)[1], (Origin{640, 1080}));
}

TEST(DisplayOriginsTest, GridMeetsAtTheReferencesInnerCorner) {
    Layout layout;
    layout.add(0, 1000, 800, 0).add(1, 600, 500, 1).add(2, 700, 400, 2).add(3, 300, 200, 3);
    const auto o = Layout(layout).place(0, 2, 0);
    EXPECT_EQ(o[1], (Origin{1000, 300}));
    EXPECT_EQ(o[2], (Origin{300, 800}));
    EXPECT_EQ(o[3], (Origin{1000, 800}));
    const auto from_bottom_right = Layout(layout).place(3, 2, 0);
    EXPECT_EQ(from_bottom_right[3], (Origin{0, 0}));
    EXPECT_EQ(from_bottom_right[0], (Origin{-1000, -800}));
    EXPECT_EQ(from_bottom_right[1], (Origin{0, -500}));
    EXPECT_EQ(from_bottom_right[2], (Origin{-700, 0}));
    const auto from_bottom_left = Layout(layout).place(2, 2, 0);
    EXPECT_EQ(from_bottom_left[2], (Origin{0, 0}));
    EXPECT_EQ(from_bottom_left[0], (Origin{-300, -800}));  // 700 - 1000, 0 - 800
    EXPECT_EQ(from_bottom_left[1], (Origin{700, -500}));
    EXPECT_EQ(from_bottom_left[3], (Origin{700, 0}));
}

TEST(DisplayOriginsTest, AbsentDisplaysAreSkippedAndGetTheOrigin) {
    Layout layout;
    layout.add(0, 100, 100, 0).add(2, 50, 50, 2);
    layout.displays[1] = {7, 7, 80, 80, 0};
    layout.order[1] = 1;
    const auto o = layout.place(0, 0, 0);
    EXPECT_EQ(o[2], (Origin{100, 0}));
    EXPECT_EQ(o[1], (Origin{0, 0}));
    EXPECT_EQ(o[3], (Origin{0, 0}));
}

// A display whose place lies beyond the four is not laid out and moves no other display.
TEST(DisplayOriginsTest, ADisplayWithAPlaceBeyondTheFourIsLeftOut) {
    for (const uint32_t place : {4u, 7u, 0xFFFFFFFFu}) {
        Layout layout;
        layout.add(0, 100, 100, 0).add(1, 60, 40, 1).add(2, 50, 50, place).add(3, 30, 30, 2);
        const auto o = layout.place(0, 0, 0);
        EXPECT_EQ(o[1], (Origin{100, 0})) << place;
        EXPECT_EQ(o[3], (Origin{160, 0})) << place;
        EXPECT_EQ(o[2], (Origin{99, 99})) << place;
    }
}

}  // namespace
}  // namespace vorna::imaging::tile
