// Local display access end to end: the XRandR implementation on a private Xvfb whose
// monitors are laid out with `xrandr --setmonitor`.
#include <gtest/gtest.h>

#include <array>
#include <optional>

#include "core/managers/ddc.h"
#include "core/managers/edid.h"
#include "core/managers/edid_test_support.h"
#include "platform/local_displays.h"
#include "testing/support/private_x_server.h"
#include "testing/support/temp_folder.h"

namespace {

using vorna::testing::PrivateXServer;

class DdcOnXvfb : public ::testing::Test {
protected:
    void SetUp() override {
        if (!PrivateXServer::available()) GTEST_SKIP() << "Xvfb (package xvfb) is not installed";
        ASSERT_TRUE(x_.start()) << "Xvfb did not start";
        display_ = x_.display();
        displays_ = vorna::platform::makeXRandrDisplays(display_, drm_.path());
        installed_.emplace(*displays_);
        quil_ddc_reset_overrides();
    }
    void TearDown() override { quil_ddc_reset_overrides(); }

    int xrandr(const std::string& arguments) { return x_.xrandr(arguments).status; }

    PrivateXServer x_;
    std::string display_;
    vorna::testing::TempFolder drm_{"drm"};
    std::unique_ptr<vorna::platform::ILocalDisplays> displays_;
    std::optional<vorna::platform::ScopedProvider<vorna::platform::ILocalDisplays>> installed_;
};

TEST_F(DdcOnXvfb, PositionsOfTheMonitorsSetWithXrandr) {
    ASSERT_EQ(xrandr("--setmonitor LEFT 960/254x1080/286+0+0 none"), 0);
    ASSERT_EQ(xrandr("--setmonitor RIGHT 960/254x1080/286+960+0 none"), 0);
    uint8_t present[4];
    int32_t x[4];
    int32_t y[4];
    quil_ddc_get_display_positions(present, x, y);
    // The server lists the monitors set by clients before its own "screen" monitor.
    EXPECT_EQ(std::vector<uint8_t>(present, present + 4), (std::vector<uint8_t>{1, 1, 1, 0}));
    EXPECT_EQ(std::vector<int32_t>(x, x + 4), (std::vector<int32_t>{0, 960, 0, 0}));
    EXPECT_EQ(std::vector<int32_t>(y, y + 4), (std::vector<int32_t>{0, 0, 0, 0}));
}

TEST_F(DdcOnXvfb, EdidOfTheOnlyOutputComesFromDrm) {
    std::array<uint8_t, QUIL_DDC_EDID_SIZE> out{};
    EXPECT_EQ(quil_ddc_get_edid(0, out.data()), QUIL_ERR_FAILURE);  // Xvfb's output has none
    std::filesystem::create_directories(drm_.file("card0-screen"));
    const auto dp = edid_testing::defaultDisplayPort();
    drm_.write("card0-screen/edid", std::vector<uint8_t>(dp.begin(), dp.begin() + 128));
    EXPECT_EQ(quil_ddc_get_edid(0, out.data()), QUIL_OK);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 128, dp.begin()));
    EXPECT_EQ(quil_ddc_get_edid(3, out.data()), QUIL_OK);  // the displays ran out
}

TEST_F(DdcOnXvfb, PrimaryResolution) {
    EXPECT_EQ(quil_ddc_set_primary_resolution(1280, 1024), QUIL_ERR_FAILURE);  // no primary
    ASSERT_EQ(xrandr("--newmode 1280x1024R 91.00 1280 1328 1360 1440 1024 1027 1034 1054 "
                     "+hsync -vsync"),
              0);
    ASSERT_EQ(xrandr("--addmode screen 1280x1024R"), 0);
    ASSERT_EQ(xrandr("--output screen --primary"), 0);
    EXPECT_EQ(quil_ddc_set_primary_resolution(1280, 1024), QUIL_OK);
    EXPECT_EQ(quil_ddc_set_primary_resolution(1024, 600), QUIL_ERR_FAILURE);
    EXPECT_NE(x_.xrandr("--query").output.find("1280x1024+0+0"), std::string::npos);
}

}  // namespace
