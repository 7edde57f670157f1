#include "core/managers/ddc.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <thread>

#include "core/managers/display.h"
#include "core/managers/edid.h"
#include "core/managers/edid_test_support.h"
#include "platform/local_displays_fake.h"
#include "testing/support/event_log_capture.h"

namespace {

using vorna::platform::EdidReadStatus;
using vorna::platform::FakeLocalDisplays;
using vorna::platform::LocalMonitor;
using vorna::platform::ModeChangeStatus;

using Buffer = std::array<uint8_t, QUIL_DDC_EDID_SIZE>;

std::vector<uint8_t> edidWithSerial(uint32_t serial) {
    auto edid = edid_testing::defaultDisplayPort();
    quil_edid_set_serial_number(edid.data(), serial);
    return std::vector<uint8_t>(edid.begin(), edid.begin() + QUIL_EDID_BLOCK_SIZE);
}

uint32_t serialOf(const Buffer& edid) {
    return edid[12] | edid[13] << 8 | edid[14] << 16 | static_cast<uint32_t>(edid[15]) << 24;
}

class DdcTest : public ::testing::Test {
protected:
    void SetUp() override { quil_ddc_reset_overrides(); }
    void TearDown() override { quil_ddc_reset_overrides(); }

    // Two displays with one monitor each, serials 1 and 2.
    void twoMonitors() {
        fake.displayList = {FakeLocalDisplays::display("DP-1", 0, 0, 1920, 1080, true),
                            FakeLocalDisplays::display("DP-2", 1920, 0, 1280, 1024)};
        fake.edids["DP-1"] = edidWithSerial(1);
        fake.edids["DP-2"] = edidWithSerial(2);
    }

    FakeLocalDisplays fake;
    vorna::platform::ScopedProvider<vorna::platform::ILocalDisplays> installed{fake};
};

TEST_F(DdcTest, PortsCountTheAttachedMonitorsAndTheLastWinsWhenTheyRunOut) {
    twoMonitors();
    struct Case {
        uint8_t port;
        quil_result result;
        uint32_t serial;
    };
    for (const Case& c :
         {Case{0, QUIL_OK, 1}, Case{1, QUIL_OK, 2}, Case{2, QUIL_OK, 2}, Case{3, QUIL_OK, 2}}) {
        Buffer out{};
        EXPECT_EQ(quil_ddc_get_edid(c.port, out.data()), c.result) << int(c.port);
        EXPECT_EQ(serialOf(out), c.serial) << int(c.port);
    }
    fake.edids["DP-2"][127] ^= 1;  // port 2 runs out and gets the second monitor's result
    Buffer out{};
    EXPECT_EQ(quil_ddc_get_edid(2, out.data()), QUIL_ERR_EDID_CHECKSUM);
    EXPECT_EQ(serialOf(out), 2u);
}

TEST_F(DdcTest, AnOverrideWinsOnlyOnItsPort) {
    twoMonitors();
    Buffer supplied{};
    const auto dvi = edid_testing::defaultDvi();
    std::memcpy(supplied.data(), dvi.data(), QUIL_EDID_BLOCK_SIZE);
    quil_ddc_override_edid(1, supplied.data());
    EXPECT_EQ(quil_ddc_get_override_mask(), 0x2);
    Buffer out{};
    EXPECT_EQ(quil_ddc_get_edid(1, out.data()), QUIL_OK);
    EXPECT_EQ(out, supplied);
    EXPECT_EQ(quil_ddc_get_edid(0, out.data()), QUIL_OK);
    EXPECT_EQ(serialOf(out), 1u);
    fake.displayList.clear();  // no monitor at all: the override still answers
    EXPECT_EQ(quil_ddc_get_edid(1, out.data()), QUIL_OK);
    EXPECT_EQ(out, supplied);
    quil_ddc_override_edid(3, supplied.data());
    EXPECT_EQ(quil_ddc_get_override_mask(), 0xA);
}

TEST_F(DdcTest, MonitorsAndDisplaysThatDoNotCount) {
    twoMonitors();
    auto& first = fake.displayList[0];
    first.monitors.insert(first.monitors.begin(), LocalMonitor{"DP-9", true, false});  // dark
    first.monitors.insert(first.monitors.begin(), LocalMonitor{"DP-8", false, true});  // unplugged
    fake.edids["DP-8"] = edidWithSerial(9);
    first.monitors.insert(first.monitors.begin(), LocalMonitor{"X", true, true});  // short name
    auto mirror = FakeLocalDisplays::display("HDMI-1", 0, 0, 1920, 1080);
    mirror.mirroring = true;
    fake.edids["HDMI-1"] = edidWithSerial(7);
    fake.displayList.insert(fake.displayList.begin() + 1, mirror);
    auto detached = FakeLocalDisplays::display("HDMI-2", 0, 0, 800, 600);
    detached.attachedToDesktop = false;
    fake.edids["HDMI-2"] = edidWithSerial(8);
    fake.displayList.insert(fake.displayList.begin(), detached);
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_DDC);
    Buffer out{};
    EXPECT_EQ(quil_ddc_get_edid(0, out.data()), QUIL_OK);
    EXPECT_EQ(serialOf(out), 1u);
    EXPECT_EQ(quil_ddc_get_edid(1, out.data()), QUIL_OK);
    EXPECT_EQ(serialOf(out), 2u);
    log.close();
    EXPECT_TRUE(log.contains("(quil_ddc_get_edid_internal) Attached monitor found ............"));
    EXPECT_TRUE(log.contains("mon[0].StateFlags = 0x00000003"));
    EXPECT_TRUE(log.contains("mon[1].StateFlags = 0x00000001"));
    EXPECT_TRUE(log.contains("mon[2].StateFlags = 0x00000002"));
    EXPECT_TRUE(log.contains("Found a match for 'DP-1'"));

    // Of two lit monitors on one display the first counts; the second is no port of its own.
    for (auto& display : fake.displayList) {
        if (display.name == "DP-1") display.monitors.push_back(LocalMonitor{"DP-5", true, true});
    }
    fake.edids["DP-5"] = edidWithSerial(5);
    EXPECT_EQ(quil_ddc_get_edid(0, out.data()), QUIL_OK);
    EXPECT_EQ(serialOf(out), 1u);
    EXPECT_EQ(quil_ddc_get_edid(1, out.data()), QUIL_OK);
    EXPECT_EQ(serialOf(out), 2u);
}

// Each monitor's EDID is read into a cleared buffer: a shorter second EDID keeps nothing of
// the first one's bytes.
TEST_F(DdcTest, AShorterSecondEdidLeavesNothingOfTheFirst) {
    twoMonitors();
    fake.edids["DP-2"].resize(100);
    Buffer out{};
    EXPECT_EQ(quil_ddc_get_edid(1, out.data()), QUIL_ERR_EDID_CHECKSUM);
    EXPECT_EQ(std::memcmp(out.data(), fake.edids["DP-2"].data(), 100), 0);
    for (size_t i = 100; i < out.size(); ++i) EXPECT_EQ(out[i], 0) << i;
}

TEST_F(DdcTest, ReadFailuresGiveTheirResults) {
    twoMonitors();
    struct Case {
        const char* name;
        std::function<void(FakeLocalDisplays&)> arrange;
        quil_result result;
        const char* line;
        int32_t level = QUIL_EVENT_LEVEL_INFO;  // and the code of the line
        quil_result code = QUIL_OK;
    };
    const Case cases[] = {
        {"no EDID value", [](FakeLocalDisplays& f) { f.edids.erase("DP-1"); }, QUIL_ERR_FAILURE,
         "bad EDID entry:"},
        {"display system failed",
         [](FakeLocalDisplays& f) { f.edidFailures["DP-1"] = EdidReadStatus::Failed; },
         QUIL_ERR_FAILURE, "could not open registry", QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE},
        {"monitor gone",
         [](FakeLocalDisplays& f) { f.edidFailures["DP-1"] = EdidReadStatus::NoMonitor; },
         QUIL_ERR_FAILURE, "could not find monitor in registry", QUIL_EVENT_LEVEL_ERROR,
         QUIL_ERR_FAILURE},
        {"empty EDID value", [](FakeLocalDisplays& f) { f.edids["DP-1"].clear(); },
         QUIL_ERR_FAILURE, "bad EDID entry:"},
        {"byte 1 zero", [](FakeLocalDisplays& f) { f.edids["DP-1"][1] = 0; }, QUIL_ERR_FAILURE,
         "bad EDID entry:"},
        {"bad checksum", [](FakeLocalDisplays& f) { f.edids["DP-1"][127] ^= 0xFF; },
         QUIL_ERR_EDID_CHECKSUM, "EDID found"},
        // A base block's header has 0xFF in byte 1, whatever the sum.
        {"byte 1 not 0xFF",
         [](FakeLocalDisplays& f) {
             f.edids["DP-1"][1] = 0x12;
             quil_edid_update_checksum(f.edids["DP-1"].data());
         },
         QUIL_ERR_EDID_CHECKSUM, "EDID found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        twoMonitors();
        fake.edidFailures.clear();
        c.arrange(fake);
        vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_DDC);
        Buffer out{};
        EXPECT_EQ(quil_ddc_get_edid(0, out.data()), c.result);
        log.close();
        const auto line = log.find(c.line);
        ASSERT_TRUE(line.has_value()) << log.allText();
        EXPECT_EQ(line->level, c.level);
        EXPECT_EQ(line->code, c.code);
        const auto notFound = log.find("EDID not found");
        EXPECT_EQ(notFound.has_value(), c.result != QUIL_OK);
        if (notFound) {
            EXPECT_EQ(notFound->level, QUIL_EVENT_LEVEL_ERROR);
            EXPECT_EQ(notFound->code, QUIL_ERR_FAILURE);
        }
        EXPECT_EQ(log.contains("Found a match for 'DP-1'"),
                  c.line != std::string("could not find monitor in registry"))
            << "a matched monitor is announced before its EDID is read";
        if (c.result == QUIL_ERR_EDID_CHECKSUM) {
            EXPECT_EQ(serialOf(out), 1u);  // the EDID that was read stays
        }
    }
}

TEST_F(DdcTest, ExtensionBytesAreDroppedAndLongValuesCut) {
    fake.displayList = {FakeLocalDisplays::display("DP-1", 0, 0, 1920, 1080, true)};
    std::vector<uint8_t> withExtension = edidWithSerial(5);
    withExtension[126] = 1;
    quil_edid_update_checksum(withExtension.data());
    withExtension.resize(256, 0x77);
    fake.edids["DP-1"] = withExtension;
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_DDC);
    Buffer out;
    out.fill(0x55);
    EXPECT_EQ(quil_ddc_get_edid(0, out.data()), QUIL_OK);
    EXPECT_EQ(out[126], 1);
    for (size_t i = 128; i < 256; ++i) ASSERT_EQ(out[i], 0) << i;
    log.close();
    const auto longValue = log.find("EDID buffer requires 256 bytes");
    ASSERT_TRUE(longValue.has_value()) << log.allText();
    EXPECT_EQ(longValue->level, QUIL_EVENT_LEVEL_DEBUG);
    EXPECT_EQ(log.count("EDID buffer requires 256 bytes"), 1u);

    // Without an extension count the bytes past the base block are cut all the same.
    withExtension[126] = 0;
    quil_edid_update_checksum(withExtension.data());
    fake.edids["DP-1"] = withExtension;
    out.fill(0x55);
    EXPECT_EQ(quil_ddc_get_edid(0, out.data()), QUIL_OK);
    for (size_t i = 128; i < 256; ++i) ASSERT_EQ(out[i], 0) << i;

    std::array<uint8_t, 32> small;
    small.fill(0x55);
    EXPECT_EQ(quil_ddc_read_monitor_edid("DP-1", small.data(), 16), QUIL_OK);
    EXPECT_EQ(small[15], withExtension[15]);
    EXPECT_EQ(small[16], 0x55);

    // A value of exactly the 128 bytes asked for is no longer than the buffer.
    fake.edids["DP-1"].resize(QUIL_EDID_BLOCK_SIZE);
    vorna::testing::EventLogCapture exact(QUIL_EVENT_CAT_DDC);
    EXPECT_EQ(quil_ddc_get_edid(0, out.data()), QUIL_OK);
    exact.close();
    EXPECT_TRUE(exact.texts("EDID buffer requires").empty()) << exact.allText();
}

// Zeros are no EDID: a caller that is told so falls back to a default EDID.
TEST_F(DdcTest, NoMonitorToReadGivesZerosAndFailure) {
    struct Case {
        const char* name;
        std::function<void(FakeLocalDisplays&)> arrange;
        size_t notFound;  // "EDID not found" lines of one call: one per display without a monitor
    };
    const Case cases[] = {
        {"no displays", [](FakeLocalDisplays& f) { f.displayList.clear(); }, 0},
        {"only dark monitors",
         [](FakeLocalDisplays& f) {
             for (auto& display : f.displayList) display.monitors[0].active = false;
         },
         2},
        {"only displays off the desktop",
         [](FakeLocalDisplays& f) {
             for (auto& display : f.displayList) display.attachedToDesktop = false;
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        twoMonitors();
        c.arrange(fake);
        vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_DDC);
        for (uint8_t port = 0; port < QUIL_DDC_PORTS; ++port) {
            Buffer out;
            out.fill(0x55);
            EXPECT_EQ(quil_ddc_get_edid(port, out.data()), QUIL_ERR_FAILURE) << int(port);
            EXPECT_EQ(out, Buffer{}) << int(port);
        }
        log.close();
        EXPECT_EQ(log.count("EDID not found"), c.notFound * QUIL_DDC_PORTS);
    }
}

TEST_F(DdcTest, PositionsOfUpToFourAttachedDisplays) {
    twoMonitors();
    auto unreadable = FakeLocalDisplays::display("DP-3", 5, 5, 10, 10);
    unreadable.geometry.reset();
    fake.displayList.push_back(unreadable);
    for (int i = 0; i < 4; ++i) {
        fake.displayList.push_back(FakeLocalDisplays::display(
            "E-" + std::to_string(i), -1280 * (i + 1), 100 * i, 1280, 1024));
    }
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_DDC);
    uint8_t present[4];
    int32_t x[4];
    int32_t y[4];
    quil_ddc_get_display_positions(present, x, y);
    EXPECT_EQ(std::vector<uint8_t>(present, present + 4), (std::vector<uint8_t>{1, 1, 1, 1}));
    EXPECT_EQ(std::vector<int32_t>(x, x + 4), (std::vector<int32_t>{0, 1920, -1280, -2560}));
    EXPECT_EQ(std::vector<int32_t>(y, y + 4), (std::vector<int32_t>{0, 0, 0, 100}));
    log.close();
    EXPECT_EQ(log.count("Display setting not found"), 1u);
    const auto unread = log.find("Display setting not found");
    ASSERT_TRUE(unread.has_value());
    EXPECT_EQ(unread->level, QUIL_EVENT_LEVEL_ERROR);
    EXPECT_EQ(unread->code, QUIL_ERR_FAILURE);

    fake.displayList.resize(1);
    quil_ddc_get_display_positions(present, x, y);
    EXPECT_EQ(std::vector<uint8_t>(present, present + 4), (std::vector<uint8_t>{1, 0, 0, 0}));
    EXPECT_EQ(std::vector<int32_t>(x, x + 4), (std::vector<int32_t>{0, 0, 0, 0}));
    EXPECT_EQ(std::vector<int32_t>(y, y + 4), (std::vector<int32_t>{0, 0, 0, 0}));
}

TEST_F(DdcTest, PositionsSkipDisplaysOffTheDesktopAndStopAtFour) {
    twoMonitors();
    auto mirror = FakeLocalDisplays::display("HDMI-1", 7, 7, 1920, 1080);
    mirror.mirroring = true;
    auto detached = FakeLocalDisplays::display("HDMI-2", 9, 9, 800, 600);
    detached.attachedToDesktop = false;
    fake.displayList.insert(fake.displayList.begin(), {mirror, detached});
    for (int i = 0; i < 4; ++i) {
        fake.displayList.push_back(
            FakeLocalDisplays::display("E-" + std::to_string(i), 100 + i, 200 + i, 1280, 1024));
    }
    // Room for six: the last two entries stay as they were.
    std::array<uint8_t, 6> present;
    present.fill(9);
    std::array<int32_t, 6> x;
    x.fill(-9);
    std::array<int32_t, 6> y;
    y.fill(-9);
    quil_ddc_get_display_positions(present.data(), x.data(), y.data());
    EXPECT_EQ(present, (std::array<uint8_t, 6>{1, 1, 1, 1, 9, 9}));
    EXPECT_EQ(x, (std::array<int32_t, 6>{0, 1920, 100, 101, -9, -9}));
    EXPECT_EQ(y, (std::array<int32_t, 6>{0, 0, 200, 201, -9, -9}));
}

TEST_F(DdcTest, PrimaryResolutionOutcomes) {
    struct Case {
        ModeChangeStatus status;
        quil_result result;
        const char* line;
    };
    // The line feeds around the texts reach the log as blanks.
    const Case cases[] = {
        {ModeChangeStatus::Applied, QUIL_OK, nullptr},
        {ModeChangeStatus::ModeRefused, QUIL_ERR_FAILURE, " Illegal graphics mode: 8 "},
        {ModeChangeStatus::CurrentModeUnreadable, QUIL_ERR_FAILURE,
         "EnumDisplaySettings failed:8 "},
        {ModeChangeStatus::NoPrimary, QUIL_ERR_FAILURE, "EnumDisplaySettings failed:8 "},
        {ModeChangeStatus::ApplyFailed, QUIL_ERR_FAILURE, nullptr},
    };
    for (const Case& c : cases) {
        vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_DDC);
        fake.modeChange = {c.status, 8};
        EXPECT_EQ(quil_ddc_set_primary_resolution(1280, 1024), c.result);
        log.close();
        if (c.line != nullptr) {
            EXPECT_EQ(log.count(c.line), 1u) << log.allText();
            const auto line = log.find(c.line);
            ASSERT_TRUE(line.has_value()) << c.line;
            EXPECT_EQ(line->level, QUIL_EVENT_LEVEL_ERROR) << c.line;
            EXPECT_EQ(line->code, QUIL_ERR_FAILURE) << c.line;
        } else {
            for (const auto& line : log.lines()) EXPECT_NE(line.category, "DDC") << line.text;
        }
    }
    EXPECT_EQ(fake.requestedModes.back(), std::make_pair(1280u, 1024u));
}

// A reader overlapping an override sees either the old or the new 256 bytes.
TEST_F(DdcTest, OverridesAreReadWhole) {
    Buffer a;
    a.fill(0xAA);
    Buffer b;
    b.fill(0xBB);
    quil_ddc_override_edid(0, a.data());
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) quil_ddc_override_edid(0, (i % 2 ? a : b).data());
    });
    for (int i = 0; i < 2000; ++i) {
        Buffer out{};
        ASSERT_EQ(quil_ddc_get_edid(0, out.data()), QUIL_OK);
        ASSERT_TRUE(out == a || out == b);
    }
    writer.join();
}

TEST(DisplayPorts, FixedFacts) {
    EXPECT_EQ(quil_display_get_num_ports(), 4u);
    EXPECT_TRUE(quil_display_is_valid_port(3));
    EXPECT_FALSE(quil_display_is_valid_port(4));
    EXPECT_EQ(quil_display_get_max_width(), 4096u);
    EXPECT_EQ(quil_display_get_max_height(), 2560u);
    const uint32_t expectedModes[4] = {11, 11, 0, 11};
    for (uint32_t port = 0; port < 4; ++port) {
        uint32_t mode = 99;
        quil_display_vh_mode_get(port, &mode);
        EXPECT_EQ(mode, expectedModes[port]);
    }
    const char* names[] = {"DP", "DVI", "DL-DVI", "DL-DVI Slave", "VGA", "DVO", "PVI", "Disabled"};
    for (uint32_t i = 0; i < 8; ++i) EXPECT_STREQ(quil_display_vh_mode_name(i), names[i]);
    EXPECT_EQ(quil_display_get_duallink_master(1), 0u);
    EXPECT_EQ(quil_display_get_duallink_master(3), 2u);
    EXPECT_EQ(quil_display_get_duallink_slave(0), 1u);
    EXPECT_EQ(quil_display_get_duallink_slave(2), 3u);
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_DDC);
    quil_display_log_out_of_memory();
    log.close();
    const auto line = log.find("No more heap memory available!");
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->code, QUIL_ERR_NO_MEMORY);
    EXPECT_EQ(line->level, QUIL_EVENT_LEVEL_CRITICAL);
}

TEST(DisplayPortsDeath, BrokenPairingsAndPortsStopTheProcess) {
    EXPECT_DEATH(quil_display_get_duallink_master(2), "");
    EXPECT_DEATH(quil_display_get_duallink_slave(1), "");
    EXPECT_DEATH(quil_display_get_duallink_slave(4), "");
    EXPECT_DEATH(quil_display_get_duallink_master(5), "");
    EXPECT_DEATH(quil_display_vh_mode_name(8), "");
    uint32_t mode = 0;
    EXPECT_DEATH(quil_display_vh_mode_get(4, &mode), "");
    uint8_t out[QUIL_DDC_EDID_SIZE];
    EXPECT_DEATH((void)quil_ddc_get_edid(4, out), "");
    EXPECT_DEATH(quil_ddc_override_edid(4, out), "");
}

}  // namespace
