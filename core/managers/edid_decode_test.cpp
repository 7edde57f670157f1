// Every kind of EDID the library writes, read back by edid-decode: a valid checksum and the
// detailed, standard and established timings the library meant to write.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/managers/edid.h"
#include "core/managers/edid_description.h"
#include "core/managers/edid_test_support.h"
#include "testing/support/child_process.h"
#include "testing/support/temp_folder.h"

namespace {

using namespace edid_testing;
using vorna::display::Edid;

struct Decoded {
    int status = -1;
    std::string text;
    std::vector<std::string> established, standard, detailed;  // "WxH" in listed order
};

Decoded decode(const EdidBuffer& edid, const vorna::testing::TempFolder& folder) {
    const auto file =
        folder.write("edid.bin", std::vector<uint8_t>(edid.begin(), edid.begin() + 128));
    const auto result = vorna::testing::runCommand("edid-decode " + file.string() + " 2>&1");
    Decoded d;
    d.status = result.status;
    d.text = result.output;
    std::vector<std::string>* section = nullptr;
    const std::regex timing(R"(^\s+(DMT 0x[0-9a-f]+|DTD \d+):\s+(\d+x\d+))");
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("Established Timings I & II:") != std::string::npos) section = &d.established;
        if (line.find("Standard Timings:") != std::string::npos) section = &d.standard;
        if (line.find("Detailed Timing Descriptors:") != std::string::npos) section = &d.detailed;
        std::smatch match;
        if (section != nullptr && std::regex_search(line, match, timing)) {
            section->push_back(match[2]);
        }
    }
    return d;
}

bool edidDecodePresent() {
    return vorna::testing::runCommand("command -v edid-decode >/dev/null 2>&1").status == 0;
}

EdidBuffer fromEdid(const Edid& edid) {
    EdidBuffer out{};
    std::copy(edid.bytes().begin(), edid.bytes().end(), out.begin());
    return out;
}

// The EDID that the uhdMonitor test of the chain builds, passed through the chain.
EdidBuffer uhdThroughChain() {
    EdidBuffer edid = defaultDvi();
    putDescriptor(edid, QUIL_EDID_DESCRIPTOR_1, uhd60());
    edid[35] = 0x00;
    edid[36] = 0x08;
    edid[37] = 0x00;
    clearStandard(edid);
    setStandard(edid, 0, 0xD1, 0xC0);
    setStandard(edid, 1, 0xA9, 0x40);
    setStandard(edid, 2, 0xD1, 0xC1);
    quil_edid_update_checksum(edid.data());
    quil_edid_remove_duallink(edid.data(), 0, 0);
    return edid;
}

TEST(EdidDecode, EveryWrittenEdidReadsBackAsIntended) {
    if (!edidDecodePresent()) GTEST_SKIP() << "edid-decode (package edid-decode) is not installed";
    const std::vector<std::string> dviEstablished = {"640x480", "800x600", "1024x768"};
    const std::vector<std::string> dviStandard = {"1280x800",  "1280x960",  "1280x1024",
                                                  "1440x900",  "1680x1050", "1600x900",
                                                  "1920x1080", "1920x1200"};
    struct Case {
        const char* name;
        std::function<EdidBuffer()> make;
        std::vector<std::string> established, standard, detailed;
        const char* alsoShows;
    };
    const Case cases[] = {
        {"default DVI",
         defaultDvi,
         dviEstablished,
         dviStandard,
         {"3840x2160", "2560x1600"},
         "Display Product Name: 'QUIL DEFAULT'"},
        {"default DisplayPort",
         defaultDisplayPort,
         dviEstablished,
         {"1280x1024"},
         {"1024x768"},
         "Display Product Serial Number: '000000000000'"},
        {"DVI through the chain",
         [] {
             EdidBuffer e = defaultDvi();
             quil_edid_remove_duallink(e.data(), 0, 0);
             return e;
         },
         dviEstablished,
         dviStandard,
         {"1920x1200"},
         "154.000000 MHz"},
        {"UHD through the chain",
         uhdThroughChain,
         {"1024x768"},
         {"1920x1080", "1600x1200"},
         {"1920x1080"},
         "148.500000 MHz"},
        {"native set by CVT",
         [] {
             EdidBuffer e = defaultDisplayPort();
             quil_dmt_mode mode{1920, 1080, 0};
             quil_edid_set_native_resolution(e.data(), &mode);
             return e;
         },
         dviEstablished,
         {"1280x1024"},
         {"1920x1080"},
         "138.500000 MHz"},
        {"native from the table, refresh halved",
         [] {
             EdidBuffer e = defaultDisplayPort();
             quil_edid_set_native_timing_from_key(e.data(), 81);
             quil_edid_filter(e.data());
             return e;
         },
         dviEstablished,
         {"1280x1024"},
         {"2560x1600"},
         "134.310000 MHz"},
        {"serial bumped and unique",
         [] {
             EdidBuffer e = defaultDisplayPort();
             quil_edid_bump_serial(e.data());
             quil_edid_set_unique_serial_number(e.data());
             return e;
         },
         dviEstablished,
         {"1280x1024"},
         {"1024x768"},
         "Display Product Serial Number: '000000000001'"},
        {"limited to 1600x1000",
         [] {
             EdidBuffer e = defaultDvi();
             quil_edid_limit_resolution(e.data(), 1600, 1000);
             return e;
         },
         dviEstablished,
         {"1280x800", "1280x960", "1440x900", "1600x900"},
         {"3840x2160"},
         "Display Product Name: 'QUIL DEFAULT'"},
        {"native with wide porches and borders",
         [] {
             EdidBuffer e = defaultDisplayPort();
             const quil_dmt_timing wide = widePorchTiming();
             quil_edid_set_native_timing_from_dmt(e.data(), &wide);
             return e;
         },
         dviEstablished,
         {"1280x1024"},
         {"1024x768"},
         // edid-decode counts the borders inside the blank: 700 - 300 - 260 - 2 x 4.
         "Hfront  300 Hsync 260 Hback  132 Hpol N Hborder 4\n"
         "                 Vfront   40 Vsync  33 Vback   23 Vpol N Vborder 2"},
        {"timings added by the class",
         [] {
             Edid e(defaultDisplayPort().data(), QUIL_EDID_BLOCK_SIZE);
             EXPECT_TRUE(e.addEstablishedTiming(Edid::makeTiming(1280, 1024, 75)));
             EXPECT_TRUE(e.addEstablishedTiming(Edid::makeTiming(1024, 768, 70)));
             EXPECT_TRUE(e.addEstablishedTiming(Edid::makeTiming(1024, 768, 75)));
             EXPECT_TRUE(e.addStandardTiming(Edid::makeTiming(1920, 1080, 60)));
             return fromEdid(e);
         },
         {"640x480", "800x600", "1024x768", "1024x768", "1024x768", "1280x1024"},
         {"1280x1024", "1920x1080"},
         {"1024x768"},
         "Display Range Limits"},
    };
    vorna::testing::TempFolder folder("edid_decode");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const EdidBuffer edid = c.make();
        const Decoded d = decode(edid, folder);
        EXPECT_EQ(d.status, 0) << d.text;
        char checksum[32];
        std::snprintf(checksum, sizeof checksum, "Checksum: 0x%02x\n", edid[127]);
        EXPECT_NE(d.text.find(checksum), std::string::npos) << d.text;
        EXPECT_EQ(d.text.find("should be"), std::string::npos) << d.text;
        EXPECT_EQ(d.established, c.established) << d.text;
        EXPECT_EQ(d.standard, c.standard) << d.text;
        EXPECT_EQ(d.detailed, c.detailed) << d.text;
        EXPECT_NE(d.text.find(c.alsoShows), std::string::npos) << d.text;
    }
}

}  // namespace
