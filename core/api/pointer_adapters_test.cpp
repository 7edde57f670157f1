#include "core/api/pointer_adapters.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/api/display_buffers.h"
#include "core/api/sdk_client.h"
#include "core/api/session_control_fake.h"
#include "core/api/soft_cursor.h"
#include "core/api/vorna_client.h"

namespace {
bool gRelativeMouse = false;
}  // namespace

// The keyboard/mouse manager's answer, as this test sets it.
bool isRelativeMouseEnabled() {
    return gRelativeMouse;
}

namespace vorna::api {
namespace {

struct CursorCall {
    uint32_t kind;
    uint64_t data;
    int32_t x = 0, y = 0;
};

class PointerAdaptersTest : public ::testing::Test {
protected:
    void SetUp() override {
        gSelf = this;
        setMgmtSysFactoryForTesting(
            [this](const ClientStartup& startup) -> std::unique_ptr<MgmtSys> {
                MgmtSysWiring wiring{{}, [this](const ClientStartup&) {
                                         return std::make_unique<FakeSession>(session_);
                                     }};
                return std::make_unique<MgmtSysImpl>(startup, std::move(wiring));
            });
        vorna_client_init_params params{};
        params.app_name = "pointer_adapters_test";
        ASSERT_EQ(vorna_client_init(&params), 0);
        vorna_client_cursor_callback_register(onCursor, this);
    }
    void TearDown() override {
        vorna_client_cursor_overlay_enable(0);
        vorna_client_display_buffer_clear(0);
        quil_vorna_client_create_topology_mapping_v2(0, nullptr);
        vorna_client_exit();
        setMgmtSysFactoryForTesting({});
        gRelativeMouse = false;
        clearPointerState();
        gSelf = nullptr;
    }

    static void onCursor(uint32_t kind, uint64_t data, void*) {
        CursorCall call{kind, data};
        if (kind == VORNA_CLIENT_CURSOR_LOCATION) {
            const auto* xy = reinterpret_cast<const int32_t*>(data);
            call.x = xy[0];
            call.y = xy[1];
        }
        gSelf->calls_.push_back(call);
    }

    static int32_t adapter(uint32_t kind, const void* data) {
        for (const auto& [k, callback] : pointerAdapters())
            if (k == kind) return callback(kind, nullptr, data);
        ADD_FAILURE() << "no adapter of kind " << kind;
        return -1;
    }

    // A one-pixel colour shape (kind 0): the pixel as the host sends it, alpha in the top byte.
    static vorna_client_pointer_shape onePixel(const uint8_t (&bgra)[4]) {
        vorna_client_pointer_shape shape{};
        shape.width = shape.height = 1;
        shape.data = bgra;
        shape.length = sizeof bgra;
        return shape;
    }

    static inline PointerAdaptersTest* gSelf = nullptr;
    FakeSession::Shared session_;
    std::vector<CursorCall> calls_;
    std::vector<uint32_t> screen_ = std::vector<uint32_t>(8 * 8, 0x00101010);
};

TEST_F(PointerAdaptersTest, ShapeHandsTheRecordOnAndShowsThePointer) {
    const uint8_t pixel[4] = {1, 2, 3, 0xFF};
    const vorna_client_pointer_shape shape = onePixel(pixel);
    EXPECT_EQ(adapter(QUIL_MGMT_KMP_CB_POINTER_SHAPE, &shape), 0);
    ASSERT_EQ(calls_.size(), 2u);
    EXPECT_EQ(calls_[0].kind, VORNA_CLIENT_CURSOR_SHAPE);
    EXPECT_EQ(calls_[0].data, reinterpret_cast<uint64_t>(&shape));
    EXPECT_EQ(calls_[1].kind, VORNA_CLIENT_CURSOR_VISIBILITY);
    EXPECT_EQ(calls_[1].data, 1u);
}

TEST_F(PointerAdaptersTest, ShowingAHiddenPointerInRelativeModePutsItBack) {
    gRelativeMouse = true;
    const int32_t location[2] = {120, 45};
    EXPECT_EQ(adapter(QUIL_MGMT_KMP_CB_POINTER_LOCATION, location), 0);
    saveHiddenPointer({120, 45, 1});
    calls_.clear();
    const uint8_t visible = 1;
    EXPECT_EQ(adapter(QUIL_MGMT_KMP_CB_POINTER_VISIBILITY, &visible), 0);
    ASSERT_EQ(calls_.size(), 2u);
    EXPECT_EQ(calls_[0].kind, VORNA_CLIENT_CURSOR_VISIBILITY);
    EXPECT_EQ(calls_[0].data, 1u);
    EXPECT_EQ(calls_[1].kind, VORNA_CLIENT_CURSOR_LOCATION);
    EXPECT_EQ(calls_[1].x, 120);
    EXPECT_EQ(calls_[1].y, 45);
    EXPECT_FALSE(hasHiddenPointer());
    EXPECT_EQ(savedPointerLocation().x, 0);  // reported once, then cleared
}

TEST_F(PointerAdaptersTest, WithoutRelativeModeOrHiddenRecordOnlyTheVisibilityIsReported) {
    saveHiddenPointer({1, 2, 0});
    const uint8_t hidden = 0;
    EXPECT_EQ(adapter(QUIL_MGMT_KMP_CB_POINTER_VISIBILITY, &hidden), 0);
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].data, 0u);
    EXPECT_FALSE(hasHiddenPointer());
    EXPECT_EQ(adapter(QUIL_MGMT_KMP_CB_POINTER_VISIBILITY, nullptr), QUIL_ERR_NULL_PTR);
}

// A manager report of a location or of floor control that carries no data is refused, and
// reaches neither the application nor the location kept for a hidden pointer.
TEST_F(PointerAdaptersTest, LocationAndFloorControlReportsWithoutDataAreRefused) {
    const int32_t location[2] = {31, 32};
    ASSERT_EQ(adapter(QUIL_MGMT_KMP_CB_POINTER_LOCATION, location), 0);
    calls_.clear();
    for (const uint32_t kind :
         {QUIL_MGMT_KMP_CB_POINTER_LOCATION, QUIL_MGMT_KMP_CB_PEN_POINTER_LOCATION,
          QUIL_MGMT_KMP_CB_FLOOR_CONTROL}) {
        EXPECT_EQ(adapter(kind, nullptr), QUIL_ERR_NULL_PTR) << kind;
    }
    EXPECT_TRUE(calls_.empty());
    EXPECT_EQ(savedPointerLocation().x, 31);
    EXPECT_EQ(savedPointerLocation().y, 32);
}

TEST_F(PointerAdaptersTest, ShapeAfterAHiddenPointerRestoresTheLocationInRelativeMode) {
    gRelativeMouse = true;
    const int32_t location[2] = {9, 8};
    adapter(QUIL_MGMT_KMP_CB_POINTER_LOCATION, location);
    saveHiddenPointer({9, 8, 0});
    calls_.clear();
    const uint8_t pixel[4] = {};
    const vorna_client_pointer_shape shape = onePixel(pixel);
    adapter(QUIL_MGMT_KMP_CB_POINTER_SHAPE, &shape);
    ASSERT_EQ(calls_.size(), 3u);
    EXPECT_EQ(calls_[2].kind, VORNA_CLIENT_CURSOR_LOCATION);
    EXPECT_EQ(calls_[2].x, 9);
    EXPECT_FALSE(hasHiddenPointer());
}

TEST_F(PointerAdaptersTest, TheCoresCursorFollowsTheHostsShapeAndVisibility) {
    const TopologyMappingEntry host[] = {{0, 0, 0, 8, 8}};
    quil_vorna_client_create_topology_mapping_v2(1, host);
    vorna_client_display_buffer_set(0, screen_.data(), 8, 8, 0, nullptr, nullptr);
    quil_vorna_client_soft_cursor_set_position(true, 0, 0, 2, 3);
    ASSERT_EQ(vorna_client_cursor_overlay_enable(1), 0);
    uint32_t& under = screen_[3 * 8 + 2];
    ASSERT_EQ(under, 0x00101010u) << "no shape from the host yet";

    const uint8_t pixel[4] = {1, 2, 3, 0xFF};
    const vorna_client_pointer_shape shape = onePixel(pixel);
    adapter(QUIL_MGMT_KMP_CB_POINTER_SHAPE, &shape);
    EXPECT_EQ(under, 0xFF030201u) << "a new shape is a shown pointer";
    const uint8_t hidden = 0;
    adapter(QUIL_MGMT_KMP_CB_POINTER_VISIBILITY, &hidden);
    EXPECT_EQ(under, 0x00101010u) << "hiding erases the drawn cursor";
    const uint8_t shown = 1;
    adapter(QUIL_MGMT_KMP_CB_POINTER_VISIBILITY, &shown);
    EXPECT_EQ(under, 0xFF030201u);
}

// The saved location goes back only when a pointer the host hid in relative mode shows again.
TEST_F(PointerAdaptersTest, TheSavedLocationIsReportedOnlyWhenAHiddenPointerShows) {
    gRelativeMouse = true;
    const int32_t location[2] = {7, 6};
    adapter(QUIL_MGMT_KMP_CB_POINTER_LOCATION, location);
    calls_.clear();
    const uint8_t pixel[4] = {};
    const vorna_client_pointer_shape shape = onePixel(pixel);
    adapter(QUIL_MGMT_KMP_CB_POINTER_SHAPE, &shape);
    ASSERT_EQ(calls_.size(), 2u) << "no hidden pointer: shape and visibility only";
    EXPECT_EQ(calls_[1].kind, VORNA_CLIENT_CURSOR_VISIBILITY);

    saveHiddenPointer({7, 6, 0});
    calls_.clear();
    const uint8_t hidden = 0;
    adapter(QUIL_MGMT_KMP_CB_POINTER_VISIBILITY, &hidden);
    ASSERT_EQ(calls_.size(), 1u) << "hiding again reports no location";
    EXPECT_EQ(calls_[0].kind, VORNA_CLIENT_CURSOR_VISIBILITY);
    EXPECT_EQ(calls_[0].data, 0u);
    EXPECT_EQ(savedPointerLocation().x, 7) << "kept for the next show";
}

TEST_F(PointerAdaptersTest, HostAndPenLocationsAndFloorControlReachTheCursorCallback) {
    const int32_t location[3] = {11, 12, 13};
    struct Case {
        uint32_t adapterKind;
        const void* data;
        uint32_t cursorKind;
        uint64_t cursorData;
    };
    const uint8_t off = 0, on = 1;
    for (const Case& c :
         {Case{QUIL_MGMT_KMP_CB_POINTER_LOCATION, location, VORNA_CLIENT_CURSOR_LOCATION,
               reinterpret_cast<uint64_t>(location)},
          Case{QUIL_MGMT_KMP_CB_PEN_POINTER_LOCATION, location, VORNA_CLIENT_CURSOR_PEN_LOCATION,
               reinterpret_cast<uint64_t>(location)},
          Case{QUIL_MGMT_KMP_CB_FLOOR_CONTROL, &off, VORNA_CLIENT_CURSOR_FLOOR_CONTROL, 0},
          Case{QUIL_MGMT_KMP_CB_FLOOR_CONTROL, &on, VORNA_CLIENT_CURSOR_FLOOR_CONTROL, 1}}) {
        calls_.clear();
        EXPECT_EQ(adapter(c.adapterKind, c.data), 0) << c.adapterKind;
        ASSERT_EQ(calls_.size(), 1u) << c.adapterKind;
        EXPECT_EQ(calls_[0].kind, c.cursorKind) << c.adapterKind;
        EXPECT_EQ(calls_[0].data, c.cursorData) << c.adapterKind;
    }
    EXPECT_EQ(savedPointerLocation().x, 11);
    EXPECT_EQ(savedPointerLocation().y, 12);
}

TEST_F(PointerAdaptersTest, ALocationWithoutACursorCallbackIsStillSaved) {
    vorna_client_cursor_callback_register(nullptr, nullptr);
    const int32_t location[2] = {21, 22};
    EXPECT_EQ(adapter(QUIL_MGMT_KMP_CB_POINTER_LOCATION, location), 0);
    EXPECT_TRUE(calls_.empty());
    EXPECT_EQ(savedPointerLocation().x, 21);
    EXPECT_EQ(savedPointerLocation().y, 22);
}

// A shape the host sends before the application registered a cursor callback still reaches the
// core's own cursor, and ends the hidden pointer as any shape does.
TEST_F(PointerAdaptersTest, AShapeWithoutACursorCallbackIsStillDrawnByTheCore) {
    vorna_client_cursor_callback_register(nullptr, nullptr);
    const TopologyMappingEntry host[] = {{0, 0, 0, 8, 8}};
    quil_vorna_client_create_topology_mapping_v2(1, host);
    vorna_client_display_buffer_set(0, screen_.data(), 8, 8, 0, nullptr, nullptr);
    quil_vorna_client_soft_cursor_set_position(true, 0, 0, 2, 3);
    ASSERT_EQ(vorna_client_cursor_overlay_enable(1), 0);
    saveHiddenPointer({2, 3, 0});
    const uint8_t pixel[4] = {4, 5, 6, 0xFF};
    const vorna_client_pointer_shape shape = onePixel(pixel);
    EXPECT_EQ(adapter(QUIL_MGMT_KMP_CB_POINTER_SHAPE, &shape), 0);
    EXPECT_TRUE(calls_.empty());
    EXPECT_EQ(screen_[3 * 8 + 2], 0xFF060504u);
    EXPECT_FALSE(hasHiddenPointer());
}

TEST_F(PointerAdaptersTest, ClearingThePointerStateDropsTheHiddenPointer) {
    const int32_t location[2] = {3, 4};
    adapter(QUIL_MGMT_KMP_CB_POINTER_LOCATION, location);
    saveHiddenPointer({3, 4, 1});
    clearPointerState();
    EXPECT_FALSE(hasHiddenPointer());
    EXPECT_EQ(savedPointerLocation().x, 0);
    EXPECT_EQ(savedPointerLocation().y, 0);
}

}  // namespace
}  // namespace vorna::api
