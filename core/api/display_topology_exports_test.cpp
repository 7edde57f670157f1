// Topology requests to the desktop manager, the host topology reported back, EDID overrides,
// hot-plug and the per-display statistics.
#include "core/api/display_topology_exports.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/api/client_library.h"
#include "core/api/display_buffers.h"
#include "core/api/front_managers_fake.h"
#include "core/managers/ddc.h"
#include "core/managers/edid.h"
#include "core/runtime/event_log.h"
#include "core/runtime/quil_result.h"
#include "testing/support/event_log_capture.h"

namespace vorna::api {
namespace {

struct Reported {
    std::vector<vorna_client_host_display> displays;
    void* userData = nullptr;
    int calls = 0;
};
Reported* gReported = nullptr;

void onTopology(uint32_t count, const vorna_client_host_display* displays, void* userData) {
    gReported->displays.assign(displays, displays + count);
    gReported->userData = userData;
    ++gReported->calls;
}

vorna_client_requested_display requested(int32_t x, int32_t width, int32_t rotation,
                                         uint8_t edidByte) {
    vorna_client_requested_display d{};
    d.x = x;
    d.y = 10;
    d.width = width;
    d.height = 1080;
    d.rotation = rotation;
    std::fill(std::begin(d.edid), std::end(d.edid), edidByte);
    return d;
}

class DisplayTopologyTest : public ::testing::Test {
protected:
    void SetUp() override { gReported = &reported_; }
    void TearDown() override {
        clearDisplayTopology();
        quil_vorna_client_create_topology_mapping_v2(0, nullptr);
    }

    // The desktop manager reports a new host topology to every pair registered with it.
    void hostReports(const HostTopology& host) {
        managers_.desktop.host = host;
        ASSERT_FALSE(managers_.desktop.registered.empty());
        for (const auto& [callback, userData] : managers_.desktop.registered)
            callback(kDesktopEventHostTopology, userData);
    }

    FakeFrontManagers managers_;
    FakeGlobalClient client_;
    Reported reported_;
};

TEST_F(DisplayTopologyTest, ARequestBecomesTheDesktopManagersRecordWithDefaultEdids) {
    const vorna_client_requested_display displays[] = {requested(0, 1920, 0, 0),
                                                       requested(1920, 1280, 1, 0x42)};
    vorna_client_display_topology_request(2, displays, 1, 0);
    ASSERT_EQ(managers_.desktop.requests.size(), 1u);
    const quil_desktop_topology_request& r = managers_.desktop.requests[0];
    EXPECT_EQ(r.version, 1);
    EXPECT_EQ(r.primary, 1);
    EXPECT_EQ(r.mode, 1u);
    EXPECT_EQ(r.count, 2);
    EXPECT_EQ(r.displays[1].x, 1920);
    EXPECT_EQ(r.displays[1].y, 10);
    EXPECT_EQ(r.displays[1].rotation, 1);
    EXPECT_EQ(r.displays[1].width, 1280);
    EXPECT_EQ(r.displays[1].height, 1080);
    EXPECT_EQ(r.displays[1].refresh_rate, 60u);
    EXPECT_EQ(r.displays[2].width, 0);
    const EdidTable& edids = managers_.desktop.edids[0];
    EXPECT_EQ(edids[0][0], 0xD1) << "an all-zero EDID is announced as the default DVI one";
    EXPECT_EQ(edids[1][127], 0x42);
    EXPECT_EQ(edids[2][0], 0);
    const auto client = clientTopology();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->displays.size(), 2u);
    EXPECT_EQ(client->primary, 1);
}

TEST_F(DisplayTopologyTest, TheModeFlagMapsToTheManagersModes) {
    const vorna_client_requested_display one[] = {requested(0, 800, 0, 1)};
    for (auto [flag, mode] : {std::pair{0u, 1u}, {1u, 0u}, {2u, 2u}, {77u, 2u}}) {
        vorna_client_display_topology_request(1, one, 0, flag);
        EXPECT_EQ(managers_.desktop.requests.back().mode, mode) << flag;
    }
}

TEST_F(DisplayTopologyTest, MoreThanFourDisplaysAreCutForTheRequestButAllLogged) {
    std::vector<vorna_client_requested_display> six;
    for (int i = 0; i < 6; ++i) six.push_back(requested(i * 100, 100, 2, 1));
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_CLIENT);
    vorna_client_display_topology_request(6, six.data(), 0, 0);
    log.close();
    ASSERT_EQ(managers_.desktop.requests.size(), 1u);
    EXPECT_EQ(managers_.desktop.requests[0].count, 4);
    EXPECT_EQ(clientTopology()->displays.size(), 6u);
    EXPECT_TRUE(log.contains("vorna_client_display_topology_request()"));
    EXPECT_TRUE(log.contains("  Display #5    w: 100    h: 1080    x: 500    y: 10 rotation: 180"));
}

TEST_F(DisplayTopologyTest, BothTopologiesAndEveryRequestedDisplayAreLogged) {
    ensureLibraryLogger();
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_CLIENT);
    const vorna_client_requested_display one[] = {requested(0, 1920, 1, 0)};
    vorna_client_display_topology_request(1, one, 0, 0);
    ASSERT_EQ(vorna_client_display_topology_callback_register(onTopology, nullptr), 0);
    hostReports({HostPortTopology{0, 0, 0, 1280, 1024}, HostPortTopology{}, HostPortTopology{},
                 HostPortTopology{}});
    takeGlobalClient().reset();
    vorna_client_display_topology_request(1, one, 0, 0);
    log.close();
    destroyLibraryLogger();
    EXPECT_EQ(log.texts("Client side ").size(), 2u) << log.allText();
    EXPECT_EQ(log.texts("Server side ").size(), 1u) << log.allText();
    for (const char* text :
         {"vorna_client_display_topology_request()",
          "  Display #0    w: 1920    h: 1080    x: 0    y: 10 rotation: 90",
          "vorna_client_display_topology_request: call ignored - session is tearing down"}) {
        const auto line = log.find(text);
        ASSERT_TRUE(line.has_value()) << text;
        EXPECT_EQ(line->level, QUIL_EVENT_LEVEL_DEBUG) << text;
    }
}

// Rotations are not checked: the application's and the host's may be any 32-bit value, whose
// degrees do not fit an int.
TEST_F(DisplayTopologyTest, RotationsBeyondWhatTheirDegreesHoldAreLoggedWithoutOverflow) {
    const vorna_client_requested_display two[] = {requested(0, 100, INT32_MAX, 1),
                                                  requested(100, 100, INT32_MIN, 1)};
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_CLIENT);
    vorna_client_display_topology_request(2, two, 0, 0);
    log.close();
    EXPECT_TRUE(
        log.contains("  Display #0    w: 100    h: 1080    x: 0    y: 10 rotation: "
                     "2147483647"))
        << log.allText();
    EXPECT_TRUE(
        log.contains("  Display #1    w: 100    h: 1080    x: 100    y: 10 rotation: "
                     "-2147483648"))
        << log.allText();
    const DisplayTopology host{0, {TopologyDisplay{0, 0, 1920, 1080, INT32_MAX, 1.0}}};
    EXPECT_NE(host.text().find("rotation 193273528230 "), std::string::npos) << host.text();
}

TEST_F(DisplayTopologyTest, TheRequestTakesItsFourDisplaysFromTheFullCount) {
    std::vector<vorna_client_requested_display> many;
    for (int i = 0; i < 257; ++i) many.push_back(requested(i * 100, 100, 0, 1));
    for (uint32_t count : {256u, 257u}) {
        vorna_client_display_topology_request(count, many.data(), 0, 0);
        ASSERT_FALSE(managers_.desktop.requests.empty()) << count;
        const quil_desktop_topology_request& r = managers_.desktop.requests.back();
        EXPECT_EQ(r.count, 4) << count;
        EXPECT_EQ(r.displays[3].x, 300) << count;
        EXPECT_EQ(clientTopology()->displays.size(), count - 256) << "the low byte of the count";
    }
    EXPECT_EQ(managers_.desktop.requests.size(), 2u);
}

// The desktop manager stops the process on a primary port above 3.
TEST_F(DisplayTopologyTest, APrimaryBeyondTheFourPortsIsNotSent) {
    const vorna_client_requested_display two[] = {requested(0, 800, 0, 1),
                                                  requested(800, 800, 0, 1)};
    struct Case {
        uint32_t primary;
        bool sent;
    };
    for (const Case& c : {Case{3, true}, Case{4, false}, Case{255, false}, Case{0x103, true},
                          Case{0xFFFFFFFF, false}}) {
        const size_t before = managers_.desktop.requests.size();
        vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_CLIENT);
        vorna_client_display_topology_request(2, two, c.primary, 0);
        log.close();
        EXPECT_EQ(managers_.desktop.requests.size(), before + (c.sent ? 1 : 0)) << c.primary;
        if (c.sent) {
            EXPECT_EQ(managers_.desktop.requests.back().primary, 3) << c.primary;
        }
        EXPECT_EQ(log.texts("is not one of displays 0 to 3").empty(), c.sent) << log.allText();
        ASSERT_NE(clientTopology(), nullptr);
        EXPECT_EQ(clientTopology()->primary, static_cast<uint8_t>(c.primary));
    }
}

TEST_F(DisplayTopologyTest, CountZeroOrNoClientReplacesTheTopologyAndSendsNothing) {
    const vorna_client_requested_display one[] = {requested(0, 800, 0, 1)};
    vorna_client_display_topology_request(1, one, 0, 0);
    vorna_client_display_topology_request(0, nullptr, 0, 0);
    EXPECT_EQ(managers_.desktop.requests.size(), 1u);
    ASSERT_NE(clientTopology(), nullptr);
    EXPECT_TRUE(clientTopology()->displays.empty());

    takeGlobalClient().reset();
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_CLIENT);
    vorna_client_display_topology_request(1, one, 0, 0);
    log.close();
    EXPECT_EQ(managers_.desktop.requests.size(), 1u);
    EXPECT_EQ(clientTopology()->displays.size(), 1u);
    EXPECT_TRUE(log.contains(
        "vorna_client_display_topology_request: call ignored - session is tearing down"));
}

TEST_F(DisplayTopologyTest, HostPortsZeroAndTwoBecomeDisplaysZeroAndOne) {
    int userData = 0;
    ASSERT_EQ(vorna_client_display_topology_callback_register(onTopology, &userData), 0);
    hostReports({HostPortTopology{0, 0, 0, 1920, 1080}, HostPortTopology{},
                 HostPortTopology{1920, 0, 1, 1920, 1080}, HostPortTopology{}});
    ASSERT_EQ(reported_.displays.size(), 2u);
    EXPECT_EQ(reported_.userData, &userData);
    const vorna_client_host_display& second = reported_.displays[1];
    EXPECT_EQ(second.port, 2);
    EXPECT_EQ(second.width, 1080) << "rotation 1 swaps width and height";
    EXPECT_EQ(second.height, 1920);
    EXPECT_EQ(quil_vorna_client_get_display_id(255, 1920, 0), 1);
    EXPECT_EQ(hostDesktopSize().width, 1920 + 1080);
    EXPECT_EQ(hostDesktopSize().height, 1920);
    ASSERT_NE(serverTopology(), nullptr);
    EXPECT_EQ(serverTopology()->displays.size(), 2u);
}

// The pointer mapping turns a display's sides by its rotation in both topologies alike: the
// server topology holds a host port as the host reports it, as the client topology holds a
// requested display as the application gives it.
TEST_F(DisplayTopologyTest, TheServerTopologyKeepsTheHostsSizesBeforeRotation) {
    const vorna_client_requested_display one[] = {requested(0, 1920, 1, 0)};
    vorna_client_display_topology_request(1, one, 0, 0);
    ASSERT_EQ(vorna_client_display_topology_callback_register(onTopology, nullptr), 0);
    hostReports({HostPortTopology{0, 0, 1, 1920, 1080}, HostPortTopology{},
                 HostPortTopology{1080, 0, 3, 1280, 1024}, HostPortTopology{}});
    ASSERT_NE(clientTopology(), nullptr);
    ASSERT_NE(serverTopology(), nullptr);
    const TopologyDisplay& requestedDisplay = clientTopology()->displays.at(0);
    EXPECT_EQ(requestedDisplay.width, 1920);
    EXPECT_EQ(requestedDisplay.height, 1080);
    struct Expected {
        int32_t x, width, height, rotation;
    };
    const Expected expected[] = {{0, 1920, 1080, 1}, {1080, 1280, 1024, 3}};
    ASSERT_EQ(serverTopology()->displays.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const TopologyDisplay& d = serverTopology()->displays[i];
        EXPECT_EQ(d.x, expected[i].x) << i;
        EXPECT_EQ(d.width, expected[i].width) << i;
        EXPECT_EQ(d.height, expected[i].height) << i;
        EXPECT_EQ(d.rotation, expected[i].rotation) << i;
        EXPECT_EQ(d.scale, 1.0) << i;
    }
    EXPECT_EQ(reported_.displays.at(0).width, 1080) << "the application gets the rotated size";
}

// The absolute and relative pointer senders scale by the desktop size while the desktop
// manager's thread reports new host topologies: every size read is one the host reported.
TEST_F(DisplayTopologyTest, TheDesktopSizeIsReadAsOnePair) {
    constexpr int kReports = 200000;
    const HostTopology wide{HostPortTopology{0, 0, 0, 3840, 1080}, HostPortTopology{},
                            HostPortTopology{}, HostPortTopology{}};
    const HostTopology tall{HostPortTopology{0, 0, 0, 1920, 2160}, HostPortTopology{},
                            HostPortTopology{}, HostPortTopology{}};
    managers_.desktop.host = wide;
    onDesktopEvent(kDesktopEventHostTopology, nullptr);
    std::atomic<bool> done{false};
    std::thread desktopThread([&] {
        for (int i = 0; i < kReports; ++i) {
            managers_.desktop.host = i % 2 == 0 ? tall : wide;
            onDesktopEvent(kDesktopEventHostTopology, nullptr);
        }
        done = true;
    });
    int mixed = 0;
    while (!done) {
        const DesktopSize size = hostDesktopSize();
        const bool reported = (size.width == 3840 && size.height == 1080) ||
                              (size.width == 1920 && size.height == 2160);
        if (!reported) ++mixed;
    }
    desktopThread.join();
    EXPECT_EQ(mixed, 0);
}

TEST_F(DisplayTopologyTest, ARegistrationReplacesTheOneBefore) {
    // More registrations than the desktop manager holds pairs, each with user data of its own.
    int userData[13] = {};
    for (int& data : userData)
        ASSERT_EQ(vorna_client_display_topology_callback_register(onTopology, &data), 0);
    EXPECT_LE(managers_.desktop.registered.size(), 12u);
    hostReports({HostPortTopology{0, 0, 0, 1920, 1080}, HostPortTopology{}, HostPortTopology{},
                 HostPortTopology{}});
    EXPECT_EQ(reported_.calls, 1);
    EXPECT_EQ(reported_.userData, &userData[12]);
}

TEST_F(DisplayTopologyTest, EventsWithoutTheTopologyBitAreIgnored) {
    ASSERT_EQ(vorna_client_display_topology_callback_register(onTopology, nullptr), 0);
    managers_.desktop.host[0] = {0, 0, 0, 800, 600};
    managers_.desktop.desktopCallback(1u << 3, nullptr);
    EXPECT_TRUE(reported_.displays.empty());
    EXPECT_EQ(serverTopology(), nullptr);
}

TEST_F(DisplayTopologyTest, TheRegistrationAnswersWithTheDesktopManagersResult) {
    managers_.desktop.registerResult = QUIL_ERR_NOT_INIT;
    EXPECT_EQ(vorna_client_display_topology_callback_register(onTopology, nullptr),
              QUIL_ERR_NOT_INIT);
}

TEST_F(DisplayTopologyTest, ScreenInformationGoesToTheApplicationsCallback) {
    static int seenUserData = 0;
    vorna_client_display_screen_info_callback_register(
        [](vorna_client_screen_info_record* record, void* userData) {
            record->count = 2;
            record->x[1] = -1920;
            seenUserData = *static_cast<int*>(userData);
        },
        &seenUserData);
    ASSERT_NE(managers_.desktop.screenInfo, nullptr);
    seenUserData = 17;
    vorna_client_screen_info_record record{};
    managers_.desktop.screenInfo(&record);
    EXPECT_EQ(record.count, 2u);
    EXPECT_EQ(record.x[1], -1920);
    EXPECT_EQ(seenUserData, 17);
}

// The application re-registers while the video-head manager probes: every call pairs a callback
// with the user data registered with it.
std::atomic<int> gMismatches{0};
int gFirstScreenData = 0;
int gSecondScreenData = 0;
void onFirstScreenInfo(vorna_client_screen_info_record*, void* userData) {
    if (userData != &gFirstScreenData) gMismatches.fetch_add(1);
}
void onSecondScreenInfo(vorna_client_screen_info_record*, void* userData) {
    if (userData != &gSecondScreenData) gMismatches.fetch_add(1);
}

TEST_F(DisplayTopologyTest, ScreenInformationCallbacksGetTheirOwnUserData) {
    constexpr int kRounds = 100000;
    vorna_client_display_screen_info_callback_register(onFirstScreenInfo, &gFirstScreenData);
    const ScreenInfoCallback probe = managers_.desktop.screenInfo;
    ASSERT_NE(probe, nullptr);
    gMismatches = 0;
    std::atomic<bool> done{false};
    std::thread videoHead([&] {
        vorna_client_screen_info_record record{};
        while (!done) probe(&record);
    });
    for (int i = 0; i < kRounds; ++i) {
        if (i % 2 == 0) {
            vorna_client_display_screen_info_callback_register(onSecondScreenInfo,
                                                               &gSecondScreenData);
        } else {
            vorna_client_display_screen_info_callback_register(onFirstScreenInfo,
                                                               &gFirstScreenData);
        }
    }
    done = true;
    videoHead.join();
    EXPECT_EQ(gMismatches.load(), 0);
}

TEST_F(DisplayTopologyTest, AnEdidOverrideIsTheBlockAndAnEmptyExtension) {
    std::array<uint8_t, 128> edid{};
    edid.fill(0x5A);
    EXPECT_EQ(vorna_client_display_set_edid(2, edid.data()), 0);
    ASSERT_EQ(managers_.desktop.overrides.size(), 1u);
    EXPECT_EQ(managers_.desktop.overrides[0].first, 2u);
    const auto& block = managers_.desktop.overrides[0].second;
    EXPECT_EQ(block[127], 0x5A);
    EXPECT_EQ(block[128], 0);
    EXPECT_EQ(block[255], 0);
    EXPECT_EQ(vorna_client_display_set_edid(4, edid.data()), QUIL_ERR_INVALID_ARG);
    EXPECT_EQ(managers_.desktop.overrides.size(), 1u);
}

TEST_F(DisplayTopologyTest, HotplugPassesTheLowByteAndAnswersTheManagersResult) {
    managers_.desktop.hotplugResult = 7;
    EXPECT_EQ(vorna_client_display_set_hotplug(3, 0x101), 7);
    ASSERT_EQ(managers_.desktop.hotplugs.size(), 1u);
    EXPECT_EQ(managers_.desktop.hotplugs[0], (std::pair<uint32_t, uint8_t>{3, 1}));
    EXPECT_EQ(vorna_client_display_set_hotplug(4, 1), QUIL_ERR_INVALID_ARG);
}

TEST_F(DisplayTopologyTest, DisplayStatisticsByKind) {
    managers_.imaging.pixel = -2;
    managers_.imaging.planar = 6;
    managers_.imaging.codecValue = 0x1122334455667788ull;
    uint64_t value = 0;
    struct Case {
        uint32_t kind, display;
        int32_t result;
        uint64_t value;
    };
    for (const Case& c :
         {Case{3, 0, 0, ~uint64_t{1}}, Case{5, 1, 0, 6}, Case{2, 0x103, 0, 0x1122334455667788ull},
          Case{4, 0, -500, 0}, Case{2, 4, -500, 0}}) {
        value = 0;
        EXPECT_EQ(vorna_client_display_stats_ex_get(c.kind, c.display, &value), c.result) << c.kind;
        EXPECT_EQ(value, c.value) << c.kind;
    }
    EXPECT_EQ(vorna_client_display_stats_ex_get(3, 0, nullptr), 3);
}

// Rotations 1 and 3 both swap a port's sides; a port of no rotated width is absent, and only
// ports whose source is active widen the desktop.
TEST_F(DisplayTopologyTest, TheDesktopIsTheBoxOfActivePortsInTheirRotatedSizes) {
    ASSERT_EQ(vorna_client_display_topology_callback_register(onTopology, nullptr), 0);
    hostReports({HostPortTopology{0, 0, 0, 1920, 1080}, HostPortTopology{1920, 0, 3, 1920, 1080},
                 HostPortTopology{5000, 0, 0, 0, 1080}, HostPortTopology{0, 0, 1, 1920, 0}});
    ASSERT_EQ(reported_.displays.size(), 2u) << "port 3 has no width once rotated";
    EXPECT_EQ(reported_.displays[1].port, 1);
    EXPECT_EQ(reported_.displays[1].width, 1080) << "rotation 3 swaps width and height";
    EXPECT_EQ(reported_.displays[1].height, 1920);
    EXPECT_EQ(hostDesktopSize().width, 1920 + 1080) << "the inactive port at 5000 is left out";
    EXPECT_EQ(hostDesktopSize().height, 1920);
}

TEST_F(DisplayTopologyTest, AnEdidIsTheDisplaysOwnUnlessEveryByteIsZero) {
    vorna_client_requested_display display = requested(0, 1920, 0, 0x42);
    display.edid[0] = 0;
    vorna_client_display_topology_request(1, &display, 0, 0);
    ASSERT_EQ(managers_.desktop.edids.size(), 1u);
    EXPECT_EQ(managers_.desktop.edids[0][0][0], 0);
    EXPECT_EQ(managers_.desktop.edids[0][0][1], 0x42);
    EXPECT_EQ(managers_.desktop.edids[0][0][127], 0x42);
}

TEST_F(DisplayTopologyTest, TheClientTopologyTakesTheWholeLowByteOfTheCount) {
    std::vector<vorna_client_requested_display> displays(129, requested(0, 100, 0, 0));
    vorna_client_display_topology_request(129, displays.data(), 0, 0);
    ASSERT_NE(clientTopology(), nullptr);
    EXPECT_EQ(clientTopology()->displays.size(), 129u);
}

TEST_F(DisplayTopologyTest, EdidAndHotplugIndexesBelowZeroAreRefused) {
    std::array<uint8_t, 128> edid{};
    EXPECT_EQ(vorna_client_display_set_edid(-1, edid.data()), QUIL_ERR_INVALID_ARG);
    EXPECT_EQ(vorna_client_display_set_hotplug(-1, 1), QUIL_ERR_INVALID_ARG);
    EXPECT_TRUE(managers_.desktop.overrides.empty());
    EXPECT_TRUE(managers_.desktop.hotplugs.empty());
    EXPECT_EQ(vorna_client_display_set_hotplug(0, 1), 0);
    EXPECT_EQ(managers_.desktop.hotplugs.size(), 1u);
}

}  // namespace
}  // namespace vorna::api

namespace vorna::api {
namespace {

// Without a desktop manager of its own, the library keeps an application's EDID in the
// display-data channel's override table, which local display access reads first.
TEST(DisplayTopologyStandIn, AnEdidOverrideReachesTheDisplayDataChannel) {
    quil_ddc_reset_overrides();
    std::vector<uint8_t> edid(128);
    quil_edid_get_default_dp_edid(edid.data());
    ASSERT_EQ(vorna_client_display_set_edid(2, edid.data()), QUIL_OK);
    EXPECT_EQ(quil_ddc_get_override_mask(), 1u << 2);
    std::vector<uint8_t> read(QUIL_DDC_EDID_SIZE, 0xAA);
    EXPECT_EQ(quil_ddc_get_edid(2, read.data()), QUIL_OK);
    EXPECT_EQ(std::vector<uint8_t>(read.begin(), read.begin() + 128), edid);
    EXPECT_EQ(std::vector<uint8_t>(read.begin() + 128, read.end()), std::vector<uint8_t>(128, 0));
    quil_ddc_reset_overrides();
}

// Nothing answers for the host's desktop: a registration and a hotplug say so rather than
// report a success nothing will follow.
TEST(DisplayTopologyStandIn, RegistrationAndHotplugAnswerThatNoDesktopManagerRuns) {
    EXPECT_EQ(vorna_client_display_topology_callback_register(nullptr, nullptr), QUIL_ERR_NOT_INIT);
    for (const int32_t display : {0, 3}) {
        EXPECT_EQ(vorna_client_display_set_hotplug(display, 1), QUIL_ERR_NOT_INIT) << display;
    }
}

}  // namespace
}  // namespace vorna::api
