#include "platform/local_displays.h"

// GoogleTest before X11: Xlib's macros (None, Status) would otherwise rename GoogleTest's own
// types.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <optional>
#include <string>

#include "platform/local_displays_testing.h"
#include "testing/support/child_process.h"
#include "testing/support/failing_folder_reads.h"
#include "testing/support/inheritable_while_read.h"
#include "testing/support/private_x_server.h"
#include "testing/support/temp_folder.h"

namespace {

using vorna::platform::drmConnectorMatches;
using vorna::platform::edidFromProperty;
using vorna::platform::EdidReadStatus;
using vorna::platform::LocalDisplay;
using vorna::platform::ModeChangeStatus;
using vorna::platform::readDrmEdid;
using vorna::testing::PrivateXServer;
using vorna::testing::TempFolder;

std::vector<uint8_t> sampleEdid(uint8_t marker) {
    std::vector<uint8_t> edid = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    edid.resize(128, marker);
    return edid;
}

TEST(DrmEdid, ConnectorFoldersMatchTheirOutputs) {
    struct Case {
        const char* folder;
        const char* output;
        bool matches;
    };
    const Case cases[] = {
        {"card0-DP-1", "DP-1", true},       {"card12-eDP-1", "eDP-1", true},
        {"card0-HDMI-A-1", "HDMI-1", true}, {"card0-HDMI-A-1", "HDMI-A-1", true},
        {"card0-DP-1", "DP-2", false},      {"card0-DP-10", "DP-1", false},
        {"card-DP-1", "DP-1", false},       {"card0", "DP-1", false},
        {"renderD128", "DP-1", false},      {"card0-", "", false},
        {"version", "version", false},      {"card0DP-1", "DP-1", false},
        {"card9-DP-1", "DP-1", true},       {"card1:0-DP-1", "DP-1", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(drmConnectorMatches(c.folder, c.output), c.matches)
            << c.folder << " " << c.output;
    }
}

TEST(DrmEdid, ReadsTheConnectorsEdidFile) {
    TempFolder root("drm");
    std::filesystem::create_directories(root.file("card0-DP-1"));
    std::filesystem::create_directories(root.file("card0-HDMI-A-2"));
    std::filesystem::create_directories(root.file("card1-DP-3"));
    root.write("card0-DP-1/edid", sampleEdid(1));
    root.write("card0-HDMI-A-2/edid", sampleEdid(2));
    root.write("card1-DP-3/edid", std::string());  // nothing connected
    EXPECT_EQ(readDrmEdid(root.path(), "DP-1"), sampleEdid(1));
    EXPECT_EQ(readDrmEdid(root.path(), "HDMI-2"), sampleEdid(2));
    EXPECT_EQ(readDrmEdid(root.path(), "DP-3"), std::nullopt);
    EXPECT_EQ(readDrmEdid(root.path(), "DP-4"), std::nullopt);
    EXPECT_EQ(readDrmEdid(root.file("missing"), "DP-1"), std::nullopt);
    std::vector<uint8_t> huge(vorna::platform::kMaxEdidBytes + 100, 7);
    root.write("card0-DP-1/edid", huge);
    EXPECT_EQ(readDrmEdid(root.path(), "DP-1")->size(), vorna::platform::kMaxEdidBytes);
}

// The EDID file is read close-on-exec: a program started meanwhile does not get it.
TEST(DrmEdid, AProgramStartedWhileTheEdidIsReadDoesNotInheritIt) {
    TempFolder root("drm_inherited");
    std::filesystem::create_directories(root.file("card0-DP-1"));
    const std::filesystem::path edid = std::filesystem::canonical(root.path()) / "card0-DP-1/edid";
    const std::vector<uint8_t> bytes = sampleEdid(1);
    vorna::testing::InheritableWhileRead probe(edid, std::string(bytes.begin(), bytes.end()));
    (void)readDrmEdid(root.path(), "DP-1");
    EXPECT_EQ(probe.inheritableOnceRead(), 0);
}

// A folder read that fails part-way ends the search where it failed, as a folder that cannot
// be opened does, and throws nothing: of two connectors, the one read before the failure is
// found and the other is not.
TEST(DrmEdid, AFolderReadThatFailsPartWayEndsTheSearch) {
    TempFolder root("drm_failing");
    std::filesystem::create_directories(root.file("card0-DP-1"));
    std::filesystem::create_directories(root.file("card0-DP-2"));
    root.write("card0-DP-1/edid", sampleEdid(1));
    root.write("card0-DP-2/edid", sampleEdid(2));
    int found = 0;
    for (const char* output : {"DP-1", "DP-2"}) {
        SCOPED_TRACE(output);
        const vorna::testing::FailingFolderRead failing(root.path(), 1);
        std::optional<std::vector<uint8_t>> edid;
        ASSERT_NO_THROW(edid = readDrmEdid(root.path(), output));
        if (edid) ++found;
    }
    EXPECT_EQ(found, 1);
}

TEST(DrmEdid, PropertyShapes) {
    const std::vector<uint8_t> edid = sampleEdid(3);
    EXPECT_EQ(edidFromProperty(8, true, edid.data(), edid.size()), edid);
    EXPECT_EQ(edidFromProperty(32, true, edid.data(), edid.size()), std::nullopt);
    EXPECT_EQ(edidFromProperty(8, false, edid.data(), edid.size()), std::nullopt);
    EXPECT_EQ(edidFromProperty(8, true, edid.data(), 0), std::nullopt);
    EXPECT_EQ(edidFromProperty(8, true, nullptr, 128), std::nullopt);
    EXPECT_EQ(edidFromProperty(8, true, edid.data(), vorna::platform::kMaxEdidBytes + 1),
              std::nullopt);
}

// A CRTC that drives cloned outputs keeps them all with its new mode: one left out would go
// dark. The primary output comes first.
TEST(PrimaryModeChange, TheCrtcKeepsEveryOutputItShowedOn) {
    struct Case {
        std::vector<RROutput> shown;
        std::vector<RROutput> given;
    };
    const RROutput primary = 0x40;
    const Case cases[] = {
        {{primary}, {primary}},
        {{primary, 0x41}, {primary, 0x41}},
        {{0x41, primary}, {primary, 0x41}},
        {{0x42, primary, 0x41}, {primary, 0x42, 0x41}},
    };
    for (const Case& c : cases) {
        std::vector<RROutput> shown = c.shown;
        XRRCrtcInfo info{};
        info.noutput = static_cast<int>(shown.size());
        info.outputs = shown.data();
        EXPECT_EQ(vorna::platform::crtcOutputsForMode(primary, info), c.given)
            << "first shown " << c.shown[0] << ", " << c.shown.size() << " outputs";
    }
}

// A private X server with RandR, on a display number it chooses itself.
class XvfbDisplays : public ::testing::Test {
protected:
    void SetUp() override {
        if (!PrivateXServer::available()) GTEST_SKIP() << "Xvfb (package xvfb) is not installed";
        ASSERT_TRUE(x_.start()) << "Xvfb did not start";
        display_ = x_.display();
        drm_.emplace("drm");
        displays_ = vorna::platform::makeXRandrDisplays(display_, drm_->path());
    }

    vorna::testing::CommandResult xrandr(const std::string& arguments) {
        return x_.xrandr(arguments);
    }

    // Adds mode `name` with its modeline `timings` (clock, horizontal and vertical timings,
    // sync polarities) to output "screen".
    void addScreenMode(const std::string& name, const std::string& timings) {
        ASSERT_EQ(xrandr("--newmode " + name + " " + timings).status, 0);
        ASSERT_EQ(xrandr("--addmode screen " + name).status, 0);
    }

    // Makes output "screen" the primary display and gives it a 1280x1024 mode besides its own.
    void makeScreenAPrimaryThatCanShow1280x1024() {
        ASSERT_NO_FATAL_FAILURE(addScreenMode(
            "1280x1024R", "91.00 1280 1328 1360 1440 1024 1027 1034 1054 +hsync -vsync"));
        ASSERT_EQ(xrandr("--output screen --primary").status, 0);
    }

    const LocalDisplay* find(const std::vector<LocalDisplay>& displays, const std::string& name) {
        for (const LocalDisplay& d : displays) {
            if (d.name == name) return &d;
        }
        return nullptr;
    }

    // Shows mode `modeName` on output "screen" at (x, y) in a screen just large enough: xrandr
    // itself moves a lone output back to the origin.
    void showScreenAt(int x, int y, const std::string& modeName) {
        Display* d = XOpenDisplay(display_.c_str());
        ASSERT_NE(d, nullptr);
        XRRScreenResources* resources = XRRGetScreenResourcesCurrent(d, DefaultRootWindow(d));
        ASSERT_NE(resources, nullptr);
        RROutput output = resources->outputs[0];
        XRROutputInfo* info = XRRGetOutputInfo(d, resources, output);
        ASSERT_NE(info, nullptr);
        const RRCrtc crtc = info->crtc;
        XRRFreeOutputInfo(info);
        const XRRModeInfo* mode = nullptr;
        for (int i = 0; i < resources->nmode; ++i)
            if (modeName == resources->modes[i].name) mode = &resources->modes[i];
        ASSERT_NE(mode, nullptr) << modeName;
        const int screen = DefaultScreen(d);
        const int width = x + static_cast<int>(mode->width);
        const int height = y + static_cast<int>(mode->height);
        // Grown to hold the display before and after, then cut to the display.
        XRRSetScreenSize(d, DefaultRootWindow(d), std::max(width, DisplayWidth(d, screen)),
                         std::max(height, DisplayHeight(d, screen)), DisplayWidthMM(d, screen),
                         DisplayHeightMM(d, screen));
        EXPECT_EQ(XRRSetCrtcConfig(d, resources, crtc, CurrentTime, x, y, mode->id, RR_Rotate_0,
                                   &output, 1),
                  RRSetConfigSuccess);
        XRRSetScreenSize(d, DefaultRootWindow(d), width, height, DisplayWidthMM(d, screen),
                         DisplayHeightMM(d, screen));
        XSync(d, False);
        XRRFreeScreenResources(resources);
        XCloseDisplay(d);
    }

    // Turns output "screen" off: its CRTC shows nothing. xrandr --off would also try an empty
    // screen, which the server refuses.
    void turnScreenOff() {
        Display* d = XOpenDisplay(display_.c_str());
        ASSERT_NE(d, nullptr);
        XRRScreenResources* resources = XRRGetScreenResourcesCurrent(d, DefaultRootWindow(d));
        ASSERT_NE(resources, nullptr);
        ASSERT_GE(resources->ncrtc, 1);
        EXPECT_EQ(XRRSetCrtcConfig(d, resources, resources->crtcs[0], CurrentTime, 0, 0, 0,
                                   RR_Rotate_0, nullptr, 0),
                  RRSetConfigSuccess);
        XSync(d, False);
        XRRFreeScreenResources(resources);
        XCloseDisplay(d);
    }

    // Gives output "screen" an EDID property, as a driver would.
    void setEdidProperty(const std::vector<uint8_t>& edid, Atom type = XA_INTEGER) {
        Display* x = XOpenDisplay(display_.c_str());
        ASSERT_NE(x, nullptr);
        XRRScreenResources* resources = XRRGetScreenResourcesCurrent(x, DefaultRootWindow(x));
        ASSERT_NE(resources, nullptr);
        ASSERT_GE(resources->noutput, 1);
        XRRChangeOutputProperty(x, resources->outputs[0], XInternAtom(x, "EDID", False), type, 8,
                                PropModeReplace, edid.data(), static_cast<int>(edid.size()));
        XSync(x, False);
        XRRFreeScreenResources(resources);
        XCloseDisplay(x);
    }

    PrivateXServer x_;
    std::string display_;
    std::optional<TempFolder> drm_;
    std::unique_ptr<vorna::platform::ILocalDisplays> displays_;
};

TEST_F(XvfbDisplays, MonitorsSetWithXrandrAppearWithTheirPositions) {
    ASSERT_EQ(xrandr("--setmonitor LEFT 960/254x1080/286+0+0 none").status, 0);
    ASSERT_EQ(xrandr("--setmonitor RIGHT 960/254x1080/286+960+0 none").status, 0);
    ASSERT_EQ(xrandr("--setmonitor LOWER 640/169x480/127+300+1080 none").status, 0);
    const std::vector<LocalDisplay> displays = displays_->displays();
    ASSERT_EQ(displays.size(), 4u) << xrandr("--listmonitors").output;
    const LocalDisplay* left = find(displays, "LEFT");
    const LocalDisplay* right = find(displays, "RIGHT");
    const LocalDisplay* lower = find(displays, "LOWER");
    const LocalDisplay* screen = find(displays, "screen");
    ASSERT_TRUE(left && right && lower && screen);
    EXPECT_EQ(right->geometry->x, 960);
    EXPECT_EQ(right->geometry->y, 0);
    EXPECT_EQ(right->geometry->width, 960u);
    EXPECT_EQ(right->geometry->height, 1080u);
    EXPECT_EQ(lower->geometry->x, 300);
    EXPECT_EQ(lower->geometry->y, 1080);
    EXPECT_EQ(lower->geometry->width, 640u);
    EXPECT_EQ(lower->geometry->height, 480u);
    EXPECT_TRUE(left->monitors.empty());
    ASSERT_EQ(screen->monitors.size(), 1u);
    EXPECT_EQ(screen->monitors[0].name, "screen");
    EXPECT_TRUE(screen->monitors[0].attached);
    EXPECT_TRUE(screen->monitors[0].active);
    EXPECT_FALSE(screen->mirroring);
    EXPECT_TRUE(screen->attachedToDesktop);
}

// Cloned outputs share one CRTC, and the server puts them all in that CRTC's one monitor: the
// display shows its own picture on both, it mirrors no earlier display.
TEST_F(XvfbDisplays, OutputsThatShareTheirDisplaysCrtcDoNotMakeItAMirror) {
    ASSERT_EQ(xrandr("--setmonitor CLONED auto screen,screen").status, 0);
    const std::vector<LocalDisplay> displays = displays_->displays();
    ASSERT_EQ(displays.size(), 1u) << xrandr("--listmonitors").output;
    EXPECT_EQ(displays[0].name, "CLONED");
    EXPECT_EQ(displays[0].monitors.size(), 2u);
    EXPECT_FALSE(displays[0].mirroring);
}

TEST_F(XvfbDisplays, EdidComesFromThePropertyElseFromDrm) {
    std::vector<uint8_t> bytes;
    EXPECT_EQ(displays_->readEdid("screen", bytes), EdidReadStatus::NoEdid);
    EXPECT_EQ(displays_->readEdid("DP-7", bytes), EdidReadStatus::NoMonitor);
    std::filesystem::create_directories(drm_->file("card0-screen"));
    drm_->write("card0-screen/edid", sampleEdid(5));
    EXPECT_EQ(displays_->readEdid("screen", bytes), EdidReadStatus::Read);
    EXPECT_EQ(bytes, sampleEdid(5));
    std::vector<uint8_t> withExtension = sampleEdid(6);
    withExtension.resize(256, 9);
    setEdidProperty(withExtension);
    EXPECT_EQ(displays_->readEdid("screen", bytes), EdidReadStatus::Read);
    EXPECT_EQ(bytes, withExtension);
    // A monitor that is not there leaves no bytes of an earlier read.
    EXPECT_EQ(displays_->readEdid("DP-7", bytes), EdidReadStatus::NoMonitor);
    EXPECT_TRUE(bytes.empty());
}

TEST_F(XvfbDisplays, PrimaryModeChanges) {
    EXPECT_EQ(displays_->setPrimaryMode(1280, 1024).status, ModeChangeStatus::NoPrimary);
    ASSERT_NO_FATAL_FAILURE(makeScreenAPrimaryThatCanShow1280x1024());
    EXPECT_EQ(displays_->setPrimaryMode(1000, 1000).status, ModeChangeStatus::ModeRefused);
    EXPECT_EQ(displays_->setPrimaryMode(1280, 1024).status, ModeChangeStatus::Applied);
    EXPECT_NE(xrandr("--query").output.find("screen connected primary 1280x1024+0+0"),
              std::string::npos)
        << xrandr("--query").output;
    const std::vector<LocalDisplay> displays = displays_->displays();
    const LocalDisplay* screen = find(displays, "screen");
    ASSERT_NE(screen, nullptr);
    EXPECT_TRUE(screen->primary);
    EXPECT_EQ(screen->geometry->width, 1280u);
    EXPECT_EQ(displays_->setPrimaryMode(1920, 1080).status, ModeChangeStatus::Applied);
}

// A screen larger than its displays would let the pointer and windows leave every display.
TEST_F(XvfbDisplays, TheScreenFollowsThePrimaryDisplaysSize) {
    ASSERT_NO_FATAL_FAILURE(makeScreenAPrimaryThatCanShow1280x1024());
    ASSERT_EQ(displays_->setPrimaryMode(1280, 1024).status, ModeChangeStatus::Applied);
    EXPECT_NE(xrandr("--query").output.find("current 1280 x 1024,"), std::string::npos)
        << xrandr("--query").output;
    ASSERT_EQ(displays_->setPrimaryMode(1920, 1080).status, ModeChangeStatus::Applied);
    EXPECT_NE(xrandr("--query").output.find("current 1920 x 1080,"), std::string::npos)
        << xrandr("--query").output;
}

// A mode is found by both of its sides, and of two modes of one size the one shown stays.
TEST_F(XvfbDisplays, TheModeMatchesBothSidesAndKeepsTheCurrentRefresh) {
    ASSERT_NO_FATAL_FAILURE(makeScreenAPrimaryThatCanShow1280x1024());
    ASSERT_NO_FATAL_FAILURE(addScreenMode(
        "1280x1024S", "109.00 1280 1368 1496 1712 1024 1027 1034 1063 -hsync +vsync"));
    EXPECT_EQ(displays_->setPrimaryMode(1280, 1080).status, ModeChangeStatus::ModeRefused);
    ASSERT_EQ(xrandr("--output screen --mode 1280x1024S").status, 0);
    ASSERT_EQ(displays_->setPrimaryMode(1280, 1024).status, ModeChangeStatus::Applied);
    EXPECT_NE(xrandr("--query").output.find("1280x1024S    59.89*"), std::string::npos)
        << xrandr("--query").output;
}

// The screen holds a display away from the origin in its new size, and shrinks on one side
// alone when the display does.
TEST_F(XvfbDisplays, TheScreenHoldsTheDisplayAtItsPositionAndShrinksOnEitherSide) {
    ASSERT_NO_FATAL_FAILURE(makeScreenAPrimaryThatCanShow1280x1024());
    ASSERT_NO_FATAL_FAILURE(
        addScreenMode("1600x900R", "97.50 1600 1648 1680 1760 900 903 908 926 +hsync -vsync"));
    ASSERT_NO_FATAL_FAILURE(
        addScreenMode("1920x900R", "109.00 1920 1968 2000 2080 900 903 909 926 +hsync -vsync"));
    ASSERT_EQ(displays_->setPrimaryMode(1920, 900).status, ModeChangeStatus::Applied);
    EXPECT_NE(xrandr("--query").output.find("current 1920 x 900,"), std::string::npos)
        << xrandr("--query").output;
    ASSERT_NO_FATAL_FAILURE(showScreenAt(200, 0, "1280x1024R"));
    ASSERT_NE(xrandr("--query").output.find("primary 1280x1024+200+0"), std::string::npos)
        << xrandr("--query").output;
    ASSERT_EQ(displays_->setPrimaryMode(1600, 900).status, ModeChangeStatus::Applied);
    EXPECT_NE(xrandr("--query").output.find("primary 1600x900+200+0"), std::string::npos)
        << xrandr("--query").output;
    EXPECT_NE(xrandr("--query").output.find("current 1800 x 900,"), std::string::npos)
        << xrandr("--query").output;
}

// A monitor set on an output that is off lists it, attached but not lit.
TEST_F(XvfbDisplays, AnOutputThatIsOffIsAnInactiveMonitor) {
    ASSERT_EQ(xrandr("--setmonitor UNLIT 960/254x1080/286+0+0 screen").status, 0);
    ASSERT_NO_FATAL_FAILURE(turnScreenOff());
    const std::vector<LocalDisplay> displays = displays_->displays();
    ASSERT_EQ(displays.size(), 1u) << xrandr("--listmonitors").output;
    EXPECT_EQ(displays[0].name, "UNLIT");
    ASSERT_EQ(displays[0].monitors.size(), 1u);
    EXPECT_EQ(displays[0].monitors[0].name, "screen");
    EXPECT_TRUE(displays[0].monitors[0].attached);
    EXPECT_FALSE(displays[0].monitors[0].active);
    EXPECT_FALSE(displays[0].mirroring);
}

// With every output off the server has no active monitor, and no output drives a CRTC: there
// is no display at all. The output is still there to ask for its EDID (it has none here).
TEST_F(XvfbDisplays, AScreenWhoseOutputsAreAllOffHasNoDisplay) {
    ASSERT_NO_FATAL_FAILURE(turnScreenOff());
    EXPECT_TRUE(displays_->displays().empty()) << xrandr("--listmonitors").output;
    std::vector<uint8_t> edid{1};
    EXPECT_EQ(displays_->readEdid("screen", edid), EdidReadStatus::NoEdid);
    EXPECT_TRUE(edid.empty());
}

// The primary output being off, it has no mode to start from.
TEST_F(XvfbDisplays, APrimaryOutputThatIsOffHasNoCurrentMode) {
    ASSERT_NO_FATAL_FAILURE(makeScreenAPrimaryThatCanShow1280x1024());
    ASSERT_NO_FATAL_FAILURE(turnScreenOff());
    EXPECT_EQ(displays_->setPrimaryMode(1280, 1024).status,
              ModeChangeStatus::CurrentModeUnreadable);
}

// Without a primary output, the first output of the primary monitor is the primary display.
TEST_F(XvfbDisplays, ThePrimaryMonitorsOutputStandsInForAPrimaryOutput) {
    ASSERT_NO_FATAL_FAILURE(
        addScreenMode("1280x1024R", "91.00 1280 1328 1360 1440 1024 1027 1034 1054 +hsync -vsync"));
    ASSERT_EQ(xrandr("--setmonitor *MAIN auto screen").status, 0);
    ASSERT_EQ(displays_->setPrimaryMode(1280, 1024).status, ModeChangeStatus::Applied);
    EXPECT_NE(xrandr("--query").output.find("screen connected 1280x1024+0+0"), std::string::npos)
        << xrandr("--query").output;
}

// A screen that cannot grow to hold the display in its new size fails the change, with the
// server's reason, and the display keeps its mode.
TEST_F(XvfbDisplays, AModeTheScreenCannotHoldFails) {
    ASSERT_NO_FATAL_FAILURE(makeScreenAPrimaryThatCanShow1280x1024());
    ASSERT_NO_FATAL_FAILURE(showScreenAt(200, 0, "1280x1024R"));
    // 200 + 1920 is wider than the largest screen, 1920.
    const vorna::platform::ModeChangeResult result = displays_->setPrimaryMode(1920, 1080);
    EXPECT_EQ(result.status, ModeChangeStatus::ApplyFailed);
    EXPECT_EQ(result.systemError, BadValue);
    EXPECT_NE(xrandr("--query").output.find("primary 1280x1024+200+0"), std::string::npos)
        << xrandr("--query").output;
    // The failure is not carried into the next change.
    EXPECT_EQ(displays_->setPrimaryMode(1280, 1024).status, ModeChangeStatus::Applied);
}

// A CRTC change that fails after the screen grew for it gives the screen back its size: a
// screen larger than its displays would let the pointer and windows leave them all. Another
// client takes the new mode off the output in between: the server refuses it to the CRTC.
TEST_F(XvfbDisplays, AFailedChangeGivesTheScreenBackItsSize) {
    ASSERT_NO_FATAL_FAILURE(makeScreenAPrimaryThatCanShow1280x1024());
    ASSERT_NO_FATAL_FAILURE(
        addScreenMode("1600x900R", "97.50 1600 1648 1680 1760 900 903 908 926 +hsync -vsync"));
    ASSERT_NO_FATAL_FAILURE(showScreenAt(0, 0, "1280x1024R"));
    ASSERT_NE(xrandr("--query").output.find("current 1280 x 1024,"), std::string::npos)
        << xrandr("--query").output;
    int hookRuns = 0;
    vorna::platform::setModeChangeHookForTesting([&] {
        ++hookRuns;
        EXPECT_NE(xrandr("--query").output.find("current 1600 x 1024,"), std::string::npos)
            << xrandr("--query").output;
        EXPECT_EQ(xrandr("--delmode screen 1600x900R").status, 0);
    });
    const vorna::platform::ModeChangeResult result = displays_->setPrimaryMode(1600, 900);
    vorna::platform::setModeChangeHookForTesting({});
    EXPECT_EQ(hookRuns, 1);
    EXPECT_EQ(result.status, ModeChangeStatus::ApplyFailed);
    EXPECT_EQ(result.systemError, BadMatch);
    EXPECT_NE(xrandr("--query").output.find("current 1280 x 1024,"), std::string::npos)
        << xrandr("--query").output;
    EXPECT_NE(xrandr("--query").output.find("primary 1280x1024+0+0"), std::string::npos)
        << xrandr("--query").output;
}

// An error of another connection of this process (the application's own) that arrives while a
// mode change runs is that connection's: it reaches the handler the process had, and the change
// that the server applied is reported applied.
struct OtherConnectionErrors {
    int count = 0;
    int lastCode = 0;
};
OtherConnectionErrors* gOtherErrors = nullptr;
int onOtherConnectionError(Display*, XErrorEvent* event) {
    ++gOtherErrors->count;
    gOtherErrors->lastCode = event->error_code;
    return 0;
}

TEST_F(XvfbDisplays, AnotherConnectionsErrorDuringAChangeStaysWithThatConnection) {
    ASSERT_NO_FATAL_FAILURE(makeScreenAPrimaryThatCanShow1280x1024());
    ASSERT_NO_FATAL_FAILURE(showScreenAt(0, 0, "1280x1024R"));
    Display* other = XOpenDisplay(display_.c_str());
    ASSERT_NE(other, nullptr);
    OtherConnectionErrors errors;
    gOtherErrors = &errors;
    const XErrorHandler processHandler = XSetErrorHandler(onOtherConnectionError);
    vorna::platform::setModeChangeHookForTesting([&] {
        XMapWindow(other, 0x7FFFFFFF);  // no such window
        XSync(other, False);
    });
    const vorna::platform::ModeChangeResult result = displays_->setPrimaryMode(1920, 1080);
    vorna::platform::setModeChangeHookForTesting({});
    XSetErrorHandler(processHandler);
    XCloseDisplay(other);
    gOtherErrors = nullptr;
    EXPECT_EQ(result.status, ModeChangeStatus::Applied) << "system error " << result.systemError;
    EXPECT_EQ(errors.count, 1);
    EXPECT_EQ(errors.lastCode, BadWindow);
    EXPECT_NE(xrandr("--query").output.find("primary 1920x1080+0+0"), std::string::npos)
        << xrandr("--query").output;
}

// Only 8-bit INTEGER items are an EDID: a property of another type is not, and the kernel's
// copy answers instead.
TEST_F(XvfbDisplays, AnEdidPropertyOfAnotherTypeIsPassedOver) {
    ASSERT_NO_FATAL_FAILURE(setEdidProperty(sampleEdid(7), XA_CARDINAL));
    std::vector<uint8_t> bytes;
    EXPECT_EQ(displays_->readEdid("screen", bytes), EdidReadStatus::NoEdid);
    std::filesystem::create_directories(drm_->file("card0-screen"));
    drm_->write("card0-screen/edid", sampleEdid(8));
    EXPECT_EQ(displays_->readEdid("screen", bytes), EdidReadStatus::Read);
    EXPECT_EQ(bytes, sampleEdid(8));
}

// The screen grows downwards too, to hold a display below the top in its new size.
TEST_F(XvfbDisplays, TheScreenHoldsADisplayBelowTheTopInItsNewSize) {
    ASSERT_NO_FATAL_FAILURE(
        addScreenMode("1280x720R", "64.00 1280 1328 1360 1440 720 723 728 741 +hsync -vsync"));
    ASSERT_NO_FATAL_FAILURE(
        addScreenMode("1600x900R", "97.50 1600 1648 1680 1760 900 903 908 926 +hsync -vsync"));
    ASSERT_EQ(xrandr("--output screen --primary").status, 0);
    ASSERT_NO_FATAL_FAILURE(showScreenAt(0, 100, "1280x720R"));
    ASSERT_NE(xrandr("--query").output.find("primary 1280x720+0+100"), std::string::npos)
        << xrandr("--query").output;
    ASSERT_EQ(displays_->setPrimaryMode(1600, 900).status, ModeChangeStatus::Applied);
    EXPECT_NE(xrandr("--query").output.find("primary 1600x900+0+100"), std::string::npos)
        << xrandr("--query").output;
    EXPECT_NE(xrandr("--query").output.find("current 1600 x 1000,"), std::string::npos)
        << xrandr("--query").output;
    // Back to the smaller mode, the screen shrinks to the display's bottom, below the top.
    ASSERT_EQ(displays_->setPrimaryMode(1280, 720).status, ModeChangeStatus::Applied);
    EXPECT_NE(xrandr("--query").output.find("primary 1280x720+0+100"), std::string::npos)
        << xrandr("--query").output;
    EXPECT_NE(xrandr("--query").output.find("current 1280 x 820,"), std::string::npos)
        << xrandr("--query").output;
}

// An EDID of the largest size read is read whole from the property.
TEST_F(XvfbDisplays, AnEdidOfTheLargestSizeIsReadWhole) {
    std::vector<uint8_t> largest(vorna::platform::kMaxEdidBytes);
    for (size_t i = 0; i < largest.size(); ++i) largest[i] = static_cast<uint8_t>(i * 7 + 1);
    ASSERT_NO_FATAL_FAILURE(setEdidProperty(largest));
    std::vector<uint8_t> bytes;
    EXPECT_EQ(displays_->readEdid("screen", bytes), EdidReadStatus::Read);
    EXPECT_EQ(bytes, largest);
}

// libX11 releases the display's lock once more than it took it when a lost connection is not
// the end of the process (harmless with glibc's mutexes); ThreadSanitizer reports that.
// GCC announces the sanitizer with a macro, clang through __has_feature.
#if defined(__SANITIZE_THREAD__)
#define VORNA_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VORNA_THREAD_SANITIZER 1
#endif
#endif

// A server that goes away in the middle of a mode change fails that change; the process
// carries on, and later questions find no server (nor another test's on the same number).
TEST_F(XvfbDisplays, AServerGoneMidChangeFailsItAndThisProcessGoesOn) {
#ifdef VORNA_THREAD_SANITIZER
    GTEST_SKIP() << "libX11's extra unlock after a lost connection is reported by the sanitizer";
#endif
    ASSERT_NO_FATAL_FAILURE(makeScreenAPrimaryThatCanShow1280x1024());
    ASSERT_NO_FATAL_FAILURE(showScreenAt(0, 0, "1280x1024R"));
    vorna::platform::setModeChangeHookForTesting(
        [&] { ASSERT_TRUE(x_.stopHoldingItsNumber()) << "another server took " << display_; });
    const vorna::platform::ModeChangeResult result = displays_->setPrimaryMode(1920, 1080);
    vorna::platform::setModeChangeHookForTesting({});
    EXPECT_EQ(result.status, ModeChangeStatus::ApplyFailed);
    EXPECT_TRUE(displays_->displays().empty());
    std::vector<uint8_t> bytes;
    EXPECT_EQ(displays_->readEdid("screen", bytes), EdidReadStatus::Failed);
}

// Another connection of this process (the application's own) that is lost while a mode change
// runs is that connection's: the handler the process had hears of it, and the change goes on.
Display* gLostConnection = nullptr;
int onOtherConnectionLost(Display* display) {
    gLostConnection = display;
    return 0;
}
void keepTheTestRunning(Display*, void*) {}

TEST_F(XvfbDisplays, AnotherConnectionLostDuringAChangeReachesTheProcesssHandler) {
#ifdef VORNA_THREAD_SANITIZER
    GTEST_SKIP() << "libX11's extra unlock after a lost connection is reported by the sanitizer";
#endif
    ASSERT_NO_FATAL_FAILURE(makeScreenAPrimaryThatCanShow1280x1024());
    ASSERT_NO_FATAL_FAILURE(showScreenAt(0, 0, "1280x1024R"));
    PrivateXServer otherServer;
    ASSERT_TRUE(otherServer.start()) << "the second Xvfb did not start";
    Display* other = XOpenDisplay(otherServer.display().c_str());
    ASSERT_NE(other, nullptr);
    XSetIOErrorExitHandler(other, keepTheTestRunning, nullptr);
    gLostConnection = nullptr;
    const XIOErrorHandler processHandler = XSetIOErrorHandler(onOtherConnectionLost);
    vorna::platform::setModeChangeHookForTesting([&] {
        otherServer.stop();
        XSync(other, False);
    });
    const vorna::platform::ModeChangeResult result = displays_->setPrimaryMode(1920, 1080);
    vorna::platform::setModeChangeHookForTesting({});
    XSetIOErrorHandler(processHandler);
    EXPECT_EQ(gLostConnection, other);
    XCloseDisplay(other);
    gLostConnection = nullptr;
    EXPECT_EQ(result.status, ModeChangeStatus::Applied) << "system error " << result.systemError;
    EXPECT_NE(xrandr("--query").output.find("primary 1920x1080+0+0"), std::string::npos)
        << xrandr("--query").output;
}

TEST(LocalDisplaysWithoutServer, NothingAnswersOnAMissingDisplay) {
    auto displays = vorna::platform::makeXRandrDisplays(":4095", "/nonexistent");
    EXPECT_TRUE(displays->displays().empty());
    std::vector<uint8_t> bytes;
    EXPECT_EQ(displays->readEdid("screen", bytes), EdidReadStatus::Failed);
    EXPECT_EQ(displays->setPrimaryMode(800, 600).status, ModeChangeStatus::NoPrimary);
}

}  // namespace
