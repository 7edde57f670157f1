// Mouse and touch senders: what they queue for the keyboard/mouse manager.
#include "core/api/input_senders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <thread>
#include <vector>

#include "core/api/display_buffers.h"
#include "core/api/display_topology_exports.h"
#include "core/api/front_managers_fake.h"
#include "core/api/pointer_adapters.h"
#include "core/api/soft_cursor.h"
#include "core/api/vorna_client.h"
#include "core/runtime/event_log.h"
#include "core/runtime/quil_result.h"
#include "testing/support/event_log_capture.h"

namespace vorna::api {
namespace {

class InputSendersTest : public ::testing::Test {
protected:
    void SetUp() override { quil_vorna_client_reset_frame_buffers(); }
    void TearDown() override {
        clearInputState();
        clearPointerState();
        clearDisplayTopology();
        quil_vorna_client_reset_frame_buffers();
        quil_vorna_client_create_topology_mapping_v2(0, nullptr);
    }

    // The host reports two 1920 x 1080 displays side by side.
    void hostHasTwoDisplays() {
        ASSERT_EQ(vorna_client_display_topology_callback_register(nullptr, nullptr), 0);
        managers_.desktop.host = {HostPortTopology{0, 0, 0, 1920, 1080},
                                  HostPortTopology{1920, 0, 0, 1920, 1080}, HostPortTopology{},
                                  HostPortTopology{}};
        managers_.desktop.desktopCallback(kDesktopEventHostTopology, nullptr);
    }

    // A one-pixel cursor, drawn as 0xFF030201 into the display buffers it passes over.
    static void showAOnePixelCursor() {
        const uint8_t pixel[4] = {1, 2, 3, 0xFF};
        vorna_client_pointer_shape shape{};
        shape.width = shape.height = 1;
        shape.data = pixel;
        shape.length = 4;
        ASSERT_EQ(quil_vorna_client_soft_cursor_shape(&shape), QUIL_OK);
        quil_vorna_client_soft_cursor_show(QUIL_SOFT_CURSOR_HOST_SHOWS);
        quil_vorna_client_soft_cursor_show(QUIL_SOFT_CURSOR_OVERLAY_ENABLED);
    }

    void clientAsksForOneDisplay() {
        vorna_client_requested_display display{};
        display.width = 1920;
        display.height = 1080;
        vorna_client_display_topology_request(1, &display, 0, 0);
    }

    quil_kmp_mouse_event lastMouse() {
        EXPECT_FALSE(managers_.kmp.mice.empty());
        return managers_.kmp.mice.empty() ? quil_kmp_mouse_event{} : managers_.kmp.mice.back();
    }

    FakeFrontManagers managers_;
    FakeGlobalClient client_;
};

TEST_F(InputSendersTest, AbsolutePositionsScaleOverTheHostDesktopAndMoveTheCursor) {
    hostHasTwoDisplays();
    ASSERT_EQ(hostDesktopSize().width, 3840);
    // A one-pixel cursor drawn into display 0's buffer shows where the cursor went.
    std::vector<uint32_t> screen(1920 * 1080, 0);
    vorna_client_display_buffer_set(0, screen.data(), 1920, 1080, 0, nullptr, nullptr);
    ASSERT_NO_FATAL_FAILURE(showAOnePixelCursor());

    vorna_client_mouse_send_absolute(32767, 32767, 0, 0);
    const quil_kmp_mouse_event event = lastMouse();
    EXPECT_EQ(event.x, 32767);
    EXPECT_EQ(event.y, 32767);
    EXPECT_EQ(event.dx, 1919);
    EXPECT_EQ(event.dy, 539);
    EXPECT_EQ(event.kind, QUIL_KMP_MOUSE_ABSOLUTE);
    EXPECT_EQ(screen[539 * 1920 + 1919], 0xFF030201u);
    EXPECT_EQ(lastPointerPosition().x, 1919);

    vorna_client_mouse_send_absolute(49151, 0, 3, 1);
    EXPECT_EQ(lastMouse().dx, 2879 - 1919);
    EXPECT_EQ(lastMouse().wheel, 3);
    EXPECT_EQ(lastMouse().buttons, 1);
    EXPECT_EQ(screen[539 * 1920 + 1919], 0u) << "moved to the second display: erased here";
    vorna_client_display_buffer_clear(0);
}

TEST_F(InputSendersTest, WithoutAHostTopologyAbsoluteSendsTheMovementOnTheScale) {
    vorna_client_mouse_send_absolute(1000, 2000, 0, 0);
    vorna_client_mouse_send_absolute(1500, 1000, 0, 0);
    const quil_kmp_mouse_event event = lastMouse();
    EXPECT_EQ(event.x, 0);
    EXPECT_EQ(event.y, 0);
    EXPECT_EQ(event.dx, 500);
    EXPECT_EQ(event.dy, -1000);
    EXPECT_EQ(event.kind, QUIL_KMP_MOUSE_NO_TOPOLOGY);
}

TEST_F(InputSendersTest, RelativeMovesAreScaledAndClampedToTheScale) {
    hostHasTwoDisplays();
    struct Case {
        int32_t dx, dy;
        int32_t x, y;
    };
    // 3840 x 1080: one pixel is 65535 / 3840 = 17 across and 65535 / 1080 = 60 down.
    for (const Case& c : {Case{1, 1, 17, 60}, Case{10, 0, 17 + 170, 60},
                          Case{100000, -100000, 65535, 0}, Case{-3, 2, 65535 - 51, 121}}) {
        vorna_client_mouse_send_relative(c.dx, c.dy, 0, 0);
        const quil_kmp_mouse_event event = lastMouse();
        EXPECT_EQ(event.x, c.x) << c.dx;
        EXPECT_EQ(event.y, c.y) << c.dy;
        EXPECT_EQ(event.dx, c.dx);
        EXPECT_EQ(event.kind, QUIL_KMP_MOUSE_RELATIVE);
    }
}

// A host desktop without width or without height is no topology to scale over.
TEST_F(InputSendersTest, ADesktopWithoutWidthOrHeightSendsTheMovementWithoutTopology) {
    ASSERT_EQ(vorna_client_display_topology_callback_register(nullptr, nullptr), 0);
    for (const HostPortTopology& port :
         {HostPortTopology{0, 0, 0, 1920, 0}, HostPortTopology{0, 0, 0, 0, 1080}}) {
        SCOPED_TRACE(::testing::Message() << port.width << "x" << port.height);
        managers_.desktop.host = {port, HostPortTopology{}, HostPortTopology{}, HostPortTopology{}};
        managers_.desktop.desktopCallback(kDesktopEventHostTopology, nullptr);
        ASSERT_EQ(hostDesktopSize().width, port.width);
        ASSERT_EQ(hostDesktopSize().height, port.height);
        clearInputState();
        vorna_client_mouse_send_absolute(1000, 2000, 0, 0);
        EXPECT_EQ(lastMouse().kind, QUIL_KMP_MOUSE_NO_TOPOLOGY);
        EXPECT_EQ(lastMouse().dx, 1000);
        EXPECT_EQ(lastMouse().dy, 2000);
        vorna_client_mouse_send_relative(5, -6, 0, 0);
        EXPECT_EQ(lastMouse().kind, QUIL_KMP_MOUSE_NO_TOPOLOGY);
        EXPECT_EQ(lastMouse().dx, 5);
        EXPECT_EQ(lastMouse().x, 0);
    }
}

TEST_F(InputSendersTest, WithoutAHostTopologyRelativeSendsTheMovementOnly) {
    vorna_client_mouse_send_relative(5, -6, 1, 2);
    const quil_kmp_mouse_event event = lastMouse();
    EXPECT_EQ(event.x, 0);
    EXPECT_EQ(event.dx, 5);
    EXPECT_EQ(event.dy, -6);
    EXPECT_EQ(event.kind, QUIL_KMP_MOUSE_NO_TOPOLOGY);
}

TEST_F(InputSendersTest, InputWithoutAClientIsDropped) {
    takeGlobalClient().reset();
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_CLIENT);
    vorna_client_mouse_send_absolute(1, 1, 0, 0);
    vorna_client_mouse_send_relative(1, 1, 0, 0);
    const vorna_client_touch_point point{};
    vorna_client_touch_send(1, &point);
    log.close();
    EXPECT_TRUE(managers_.kmp.mice.empty());
    EXPECT_TRUE(managers_.kmp.touches.empty());
    for (const char* name : {"vorna_client_mouse_send_absolute", "vorna_client_mouse_send_relative",
                             "vorna_client_touch_send"}) {
        EXPECT_TRUE(log.contains(std::string(name) + ": call ignored - session is tearing down"));
    }
}

TEST_F(InputSendersTest, MouseSendWithoutAClientTopologyPassesThePositionOn) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_COMMON);
    const vorna_client_mouse_event sent{300, 400, -1, 4, 0};
    const vorna_client_mouse_event returned = vorna_client_mouse_send(sent);
    log.close();
    EXPECT_EQ(returned.x, 300);
    const quil_kmp_mouse_event event = lastMouse();
    EXPECT_EQ(event.x, 300);
    EXPECT_EQ(event.y, 400);
    EXPECT_EQ(event.wheel, uint16_t(-1));
    EXPECT_EQ(event.kind, QUIL_KMP_MOUSE_POSITION);
    EXPECT_TRUE(
        log.contains("A topology required to convert Vorna coordinates to desktop coordinates"));
}

TEST_F(InputSendersTest, MouseSendConvertsThroughTheTopologies) {
    clientAsksForOneDisplay();
    const vorna_client_mouse_event returned = vorna_client_mouse_send({70000, 20, 0, 1, 0});
    EXPECT_EQ(returned.x, 70000);
    const quil_kmp_mouse_event event = lastMouse();
    EXPECT_EQ(event.x, int16_t(70000) * 2) << "the low 16 bits, through the manager's mapping";
    EXPECT_EQ(event.y, 40);
    EXPECT_EQ(event.dx, 0);
    EXPECT_EQ(event.kind, QUIL_KMP_MOUSE_POSITION);
    EXPECT_EQ(lastAbsoluteEvent().x, 70000);
}

TEST_F(InputSendersTest, AHiddenPointerInRelativeModeHoldsTheApplicationsCursorStill) {
    clientAsksForOneDisplay();
    managers_.kmp.relativeActive = true;
    saveHiddenPointer({100, 200, 0});
    vorna_client_mouse_event moved = vorna_client_mouse_send({110, 190, 0, 1, 0});
    EXPECT_EQ(moved.x, 100);
    EXPECT_EQ(moved.y, 200);
    quil_kmp_mouse_event event = lastMouse();
    EXPECT_EQ(event.dx, 10);
    EXPECT_EQ(event.dy, -10);
    EXPECT_EQ(event.kind, QUIL_KMP_MOUSE_RELATIVE);

    // The saved position with the same buttons and no wheel: nothing to send.
    const size_t queued = managers_.kmp.mice.size();
    moved = vorna_client_mouse_send(moved);
    EXPECT_EQ(moved.x, 100);
    EXPECT_EQ(managers_.kmp.mice.size(), queued);

    managers_.kmp.relativeActive = false;
    moved = vorna_client_mouse_send({120, 200, 0, 1, 0});
    EXPECT_EQ(moved.x, 120) << "without relative mode the application's position stands";
    EXPECT_EQ(lastMouse().kind, QUIL_KMP_MOUSE_POSITION);
    EXPECT_EQ(lastMouse().dx, 20);
}

// The keyboard/mouse manager's pointer events, as it delivers them.
void hostSetsPointerVisibility(uint8_t visible) {
    for (const auto& [kind, adapter] : pointerAdapters())
        if (kind == QUIL_MGMT_KMP_CB_POINTER_VISIBILITY) adapter(kind, nullptr, &visible);
}

std::vector<std::array<int32_t, 2>>* gRestored = nullptr;
void onCursor(uint32_t kind, uint64_t data, void*) {
    const auto* xy = reinterpret_cast<const int32_t*>(data);
    if (kind == VORNA_CLIENT_CURSOR_LOCATION) gRestored->push_back({xy[0], xy[1]});
}

TEST_F(InputSendersTest, TheHostHidingThePointerInRelativeModeHoldsItWhereTheApplicationHadIt) {
    std::vector<std::array<int32_t, 2>> restored;
    gRestored = &restored;
    vorna_client_cursor_callback_register(onCursor, nullptr);
    managers_.kmp.relativeEnabled = true;
    managers_.kmp.relativeActive = true;
    hostSetsPointerVisibility(0);
    EXPECT_FALSE(hasHiddenPointer()) << "no client topology to place the pointer in";

    clientAsksForOneDisplay();
    vorna_client_mouse_send({300, 400, 0, 1, 0});
    hostSetsPointerVisibility(0);
    HiddenPointerRecord hidden{};
    ASSERT_TRUE(readHiddenPointer(&hidden));
    EXPECT_EQ(hidden.x, 300);
    EXPECT_EQ(hidden.y, 400);
    EXPECT_EQ(hidden.flags, 1);
    EXPECT_EQ(savedPointerLocation().x, 600) << "mapped to the host through the manager";
    EXPECT_EQ(savedPointerLocation().y, 800);

    const vorna_client_mouse_event held = vorna_client_mouse_send({310, 390, 0, 1, 0});
    EXPECT_EQ(held.x, 300);
    EXPECT_EQ(held.y, 400);
    EXPECT_EQ(lastMouse().kind, QUIL_KMP_MOUSE_RELATIVE);
    EXPECT_EQ(lastMouse().dx, 10);
    EXPECT_EQ(lastMouse().dy, -10);

    hostSetsPointerVisibility(1);
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_EQ(restored[0], (std::array<int32_t, 2>{600, 800}));
    EXPECT_FALSE(hasHiddenPointer());
    EXPECT_EQ(vorna_client_mouse_send({310, 390, 0, 1, 0}).x, 310);
    EXPECT_EQ(lastMouse().kind, QUIL_KMP_MOUSE_POSITION);

    managers_.kmp.relativeEnabled = false;
    hostSetsPointerVisibility(0);
    EXPECT_FALSE(hasHiddenPointer()) << "outside relative mode the pointer is not held";
}

// The manager maps onto the host's 0..65535 scale: a position in the right or bottom half of
// the host desktop is kept and put back as it is, not as a negative number.
TEST_F(InputSendersTest, AHiddenPointerInTheUpperHalfOfTheScaleIsPutBackWhereItWas) {
    std::vector<std::array<int32_t, 2>> restored;
    gRestored = &restored;
    vorna_client_cursor_callback_register(onCursor, nullptr);
    managers_.kmp.relativeEnabled = true;
    clientAsksForOneDisplay();
    vorna_client_mouse_send({20000, 16500, 0, 0, 0});  // mapped to (40000, 33000)
    hostSetsPointerVisibility(0);
    EXPECT_EQ(savedPointerLocation().x, 40000);
    EXPECT_EQ(savedPointerLocation().y, 33000);
    hostSetsPointerVisibility(1);
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_EQ(restored[0], (std::array<int32_t, 2>{40000, 33000}));
}

// The host hides and shows the pointer on the keyboard/mouse thread while the application sends
// mouse events on its own: the record they share is never read while it is replaced, and a
// record the host dropped is not brought back by a sender that had read it before.
TEST_F(InputSendersTest, TheHostsPointerEventsAndTheMouseSenderShareTheHiddenPointerSafely) {
    clientAsksForOneDisplay();
    managers_.kmp.relativeEnabled = true;
    managers_.kmp.relativeActive = true;
    constexpr int kRounds = 2000;
    std::thread host([] {
        for (int i = 0; i < kRounds; ++i) hostSetsPointerVisibility(i % 2 == 0 ? 0 : 1);
    });
    for (int i = 0; i < kRounds; ++i)
        vorna_client_mouse_send({i, i, 0, static_cast<uint8_t>(i & 1), 0});
    host.join();
    EXPECT_FALSE(hasHiddenPointer()) << "the host showed the pointer last";
}

TEST_F(InputSendersTest, TwelveTouchPointsAreSentAndThirteenRefused) {
    std::vector<vorna_client_touch_point> points(13);
    for (int i = 0; i < 13; ++i) {
        points[i].id = i;
        points[i].x = uint16_t(i * 10);
        points[i].y = 5;
        points[i].state = i % 4;
    }
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_CLIENT);
    vorna_client_touch_send(13, points.data());
    log.close();
    EXPECT_TRUE(managers_.kmp.touches.empty());
    EXPECT_TRUE(log.contains("vorna_client_touch_send: number of touch points exceed limit"));

    vorna_client_touch_send(12, points.data());
    ASSERT_EQ(managers_.kmp.touches.size(), 1u);
    const quil_kmp_touch_event& event = managers_.kmp.touches[0];
    EXPECT_EQ(event.count, 12u);
    EXPECT_EQ(event.points[11].id, 11);
    EXPECT_EQ(event.points[11].x, 110);
    const uint16_t states[] = {0, 9, 10, 4};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(event.points[i].state, states[i]) << i;
}

TEST_F(InputSendersTest, TouchOptionsOfUnknownKindsAndBeyondTenAreLeftOut) {
    const vorna_client_touch_option mixed[] = {{0, 11}, {7, 12}};
    std::vector<vorna_client_touch_option> many;
    for (int i = 0; i < 14; ++i) many.push_back({i % 4, i});
    vorna_client_touch_point points[2]{};
    points[0].option_count = 2;
    points[0].options = mixed;
    points[0].id = 5;
    points[1].option_count = 14;
    points[1].options = many.data();
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_CLIENT);
    vorna_client_touch_send(2, points);
    log.close();
    ASSERT_EQ(managers_.kmp.touches.size(), 1u);
    const quil_kmp_touch_event& event = managers_.kmp.touches[0];
    EXPECT_EQ(event.points[0].option_count, 1);
    EXPECT_EQ(event.points[0].options[0].value, 11);
    EXPECT_EQ(event.points[1].option_count, 10);
    EXPECT_EQ(event.points[1].options[9].value, 9);
    EXPECT_TRUE(
        log.contains("vorna_client_touch_send: Invalid touch option (7) found for touch id 5"));
}

// A caller's list of points, or a point's list of options, given as a count without the list:
// points are refused with an error, options read as none; no points at all is an event of none.
TEST_F(InputSendersTest, TouchCountsWithoutTheirListsAreRefusedOrReadAsNone) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_CLIENT);
    vorna_client_touch_send(2, nullptr);
    vorna_client_touch_send(0, nullptr);
    vorna_client_touch_point point{};
    point.id = 4;
    point.option_count = 3;
    point.options = nullptr;
    vorna_client_touch_send(1, &point);
    log.close();
    ASSERT_EQ(managers_.kmp.touches.size(), 2u);
    EXPECT_EQ(managers_.kmp.touches[0].count, 0u);
    EXPECT_EQ(managers_.kmp.touches[1].count, 1u);
    EXPECT_EQ(managers_.kmp.touches[1].points[0].id, 4);
    EXPECT_EQ(managers_.kmp.touches[1].points[0].option_count, 0);
    const std::vector<vorna::testing::LogLine> lines = log.lines();
    const auto refused = std::find_if(lines.begin(), lines.end(), [](const auto& line) {
        return line.text == "vorna_client_touch_send: no touch points given";
    });
    ASSERT_NE(refused, lines.end());
    EXPECT_EQ(refused->level, QUIL_EVENT_LEVEL_ERROR);
    EXPECT_EQ(refused->code, QUIL_ERR_INVALID_ARG);
}

TEST_F(InputSendersTest, TouchStateFollowsTheNegotiatedCapabilities) {
    struct Case {
        int32_t result;
        uint32_t caps;
        int32_t state;
    };
    for (const Case& c : {Case{QUIL_ERR_NOT_INIT, 4, 0}, Case{0, 4, 2}, Case{0, 3, 1}}) {
        managers_.kmp.capsResult = c.result;
        managers_.kmp.caps = c.caps;
        EXPECT_EQ(vorna_client_touch_input_state_get(), c.state) << c.caps;
    }
}

// A host position on the shared edge of two displays belongs to the right one: a display's
// left and top edges are its own, its right edge is the next display's.
TEST_F(InputSendersTest, TheLeftAndTopEdgesOfAHostDisplayAreItsOwn) {
    hostHasTwoDisplays();
    std::vector<uint32_t> left(1920 * 1080, 0), right(1920 * 1080, 0);
    vorna_client_display_buffer_set(0, left.data(), 1920, 1080, 0, nullptr, nullptr);
    vorna_client_display_buffer_set(1, right.data(), 1920, 1080, 0, nullptr, nullptr);
    ASSERT_NO_FATAL_FAILURE(showAOnePixelCursor());

    // 3840 * 32768 / 65535 = 1920: the first column of the second display, on its top row.
    vorna_client_mouse_send_absolute(32768, 0, 0, 0);
    EXPECT_EQ(lastMouse().dx, 1920);
    EXPECT_EQ(right[0], 0xFF030201u) << "drawn at the second display's origin";
    EXPECT_EQ(std::count(left.begin(), left.end(), 0u), ptrdiff_t{1920 * 1080});
    vorna_client_display_buffer_clear(0);
    vorna_client_display_buffer_clear(1);
}

// A position in the host desktop that no host display covers (beside a shorter display) takes
// the cursor off every display; the movement is still sent.
TEST_F(InputSendersTest, APositionOnNoHostDisplayTakesTheCursorAwayAndStillMoves) {
    ASSERT_EQ(vorna_client_display_topology_callback_register(nullptr, nullptr), 0);
    managers_.desktop.host = {HostPortTopology{0, 0, 0, 1920, 1080},
                              HostPortTopology{1920, 0, 0, 1920, 540}, HostPortTopology{},
                              HostPortTopology{}};
    managers_.desktop.desktopCallback(kDesktopEventHostTopology, nullptr);
    std::vector<uint32_t> left(1920 * 1080, 0), right(1920 * 540, 0);
    vorna_client_display_buffer_set(0, left.data(), 1920, 1080, 0, nullptr, nullptr);
    vorna_client_display_buffer_set(1, right.data(), 1920, 540, 0, nullptr, nullptr);
    ASSERT_NO_FATAL_FAILURE(showAOnePixelCursor());
    vorna_client_mouse_send_absolute(32767, 32767, 0, 0);
    ASSERT_EQ(left[539 * 1920 + 1919], 0xFF030201u);

    // 3840 * 49151 / 65535 = 2879 and 1080 * 49151 / 65535 = 809: below the second display.
    vorna_client_mouse_send_absolute(49151, 49151, 0, 0);
    EXPECT_EQ(lastMouse().dx, 2879 - 1919);
    EXPECT_EQ(lastMouse().dy, 809 - 539);
    EXPECT_EQ(lastMouse().kind, QUIL_KMP_MOUSE_ABSOLUTE);
    EXPECT_EQ(std::count(left.begin(), left.end(), 0u), ptrdiff_t{1920 * 1080});
    EXPECT_EQ(std::count(right.begin(), right.end(), 0u), ptrdiff_t{1920 * 540});
    vorna_client_display_buffer_clear(0);
    vorna_client_display_buffer_clear(1);
}

TEST_F(InputSendersTest, OnlyAnUnchangedEventAtTheHeldPositionIsDropped) {
    clientAsksForOneDisplay();
    managers_.kmp.relativeActive = true;
    struct Case {
        int16_t wheel;
        uint8_t buttons;
        bool queued;
    };
    for (const Case& c : {Case{0, 0, false}, Case{1, 0, true}, Case{0, 2, true}}) {
        saveHiddenPointer({100, 200, 0});
        const size_t before = managers_.kmp.mice.size();
        vorna_client_mouse_send({100, 200, c.wheel, c.buttons, 0});
        EXPECT_EQ(managers_.kmp.mice.size(), before + (c.queued ? 1 : 0))
            << "wheel " << c.wheel << " buttons " << int(c.buttons);
        if (c.queued) {
            EXPECT_EQ(lastMouse().wheel, uint16_t(c.wheel));
        }
    }
}

TEST_F(InputSendersTest, TouchOptionKindsZeroToThreeAreKeptAndOthersLeftOut) {
    const vorna_client_touch_option options[] = {{-1, 1}, {0, 2}, {3, 3}, {4, 4}};
    vorna_client_touch_point point{};
    point.option_count = 4;
    point.options = options;
    vorna_client_touch_send(1, &point);
    ASSERT_EQ(managers_.kmp.touches.size(), 1u);
    const quil_kmp_touch_point& sent = managers_.kmp.touches[0].points[0];
    ASSERT_EQ(sent.option_count, 2);
    EXPECT_EQ(sent.options[0].kind, 0);
    EXPECT_EQ(sent.options[0].value, 2);
    EXPECT_EQ(sent.options[1].kind, 3);
    EXPECT_EQ(sent.options[1].value, 3);
}

}  // namespace
}  // namespace vorna::api
