#include "core/managers/edid_description.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "core/managers/edid_test_support.h"
#include "core/runtime/event_log.h"
#include "testing/support/event_log_capture.h"

namespace {

using vorna::display::Edid;
using vorna::display::logEdid;

Edid dviEdid() {
    const auto bytes = edid_testing::defaultDvi();
    return Edid(bytes.data(), QUIL_EDID_BLOCK_SIZE);
}

std::vector<std::string> modes(const std::vector<Edid::Timing>& timings) {
    std::vector<std::string> out;
    for (const Edid::Timing& t : timings) {
        out.push_back(std::to_string(t.hActive) + "x" + std::to_string(t.vActive) + "@" +
                      std::to_string(t.refreshRate()));
    }
    return out;
}

TEST(EdidDescription, SizeMustBeANonZeroMultipleOf128) {
    const std::vector<uint8_t> bytes(300, 0);
    for (size_t size : {0u, 64u, 127u, 129u, 192u, 255u}) {
        try {
            Edid edid(bytes.data(), size);
            ADD_FAILURE() << size;
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(),
                         "Provided EDID was either empty or not the appropriate size");
        }
    }
    EXPECT_THROW(Edid(nullptr, 128), std::runtime_error);
    EXPECT_NO_THROW(Edid(bytes.data(), 128));
    EXPECT_NO_THROW(Edid(std::vector<uint8_t>(256, 0)));
    // The check alone, without an object.
    EXPECT_THROW(Edid::validateSize({}), std::runtime_error);
    EXPECT_THROW(Edid::validateSize(std::vector<uint8_t>(129)), std::runtime_error);
    EXPECT_NO_THROW(Edid::validateSize(std::vector<uint8_t>(384)));
}

TEST(EdidDescription, ListsTheTimingsOfTheDefaultEdid) {
    const Edid edid = dviEdid();
    EXPECT_TRUE(edid.isValid());
    EXPECT_EQ(
        edid.establishedTimings(),
        (std::vector<Edid::Timing>{Edid::makeTiming(800, 600, 60), Edid::makeTiming(640, 480, 60),
                                   Edid::makeTiming(1024, 768, 60)}));
    EXPECT_EQ(
        modes(edid.standardTimings()),
        (std::vector<std::string>{"1280x800@60", "1280x960@60", "1280x1024@60", "1440x900@60",
                                  "1680x1050@60", "1600x900@60", "1920x1080@60", "1920x1200@60"}));
    const auto detailed = edid.detailedTimings();
    ASSERT_EQ(detailed.size(), 2u);
    EXPECT_EQ(detailed[0].pixelClock, 297000000u);
    EXPECT_EQ(detailed[0].hTotal, 4400u);  // borders are not added
    EXPECT_EQ(detailed[0].hSyncStart, 3840u + 176);
    EXPECT_EQ(detailed[0].hSyncEnd, 3840u + 176 + 88);
    EXPECT_EQ(detailed[0].vSyncEnd, 2160u + 8 + 10);
    EXPECT_EQ(detailed[0].imageWidthMm, 621u);
    EXPECT_EQ(detailed[0].imageHeightMm, 341u);
    EXPECT_EQ(detailed[1].imageWidthMm, 641u);
    EXPECT_EQ(edid.allTimings().size(), 3u + 8u + 2u);
    EXPECT_FALSE(edid.isSingleLink());
}

TEST(EdidDescription, AddStandardTimingUsesTheFirstEmptySlot) {
    auto bytes = edid_testing::defaultDisplayPort();
    Edid edid(bytes.data(), QUIL_EDID_BLOCK_SIZE);
    const Edid::Timing fullHd = Edid::makeTiming(1920, 1080, 60);
    EXPECT_EQ(fullHd.standardTimingCode(), 0xD1C0);
    EXPECT_TRUE(edid.addStandardTiming(fullHd));
    EXPECT_EQ(edid.bytes()[40], 0xD1);
    EXPECT_EQ(edid.bytes()[41], 0xC0);
    EXPECT_TRUE(edid.checksumOk());
    const std::vector<uint8_t> once = edid.bytes();
    EXPECT_TRUE(edid.addStandardTiming(fullHd));
    EXPECT_EQ(edid.bytes(), once);

    Edid full = dviEdid();  // eight slots in use
    const std::vector<uint8_t> before = full.bytes();
    EXPECT_FALSE(full.addStandardTiming(Edid::makeTiming(1024, 768, 60)));
    EXPECT_TRUE(full.addStandardTiming(Edid::makeTiming(1920, 1080, 60)));  // already listed
    EXPECT_EQ(full.bytes(), before);
}

TEST(EdidDescription, AStandardTimingWhoseCodeReadsAsAnEmptySlotIsRefused) {
    auto bytes = edid_testing::defaultDisplayPort();
    Edid edid(bytes.data(), QUIL_EDID_BLOCK_SIZE);
    const std::vector<uint8_t> before = edid.bytes();
    Edid::Timing narrow = Edid::makeTiming(256, 160, 61);    // 16:10
    narrow.pixelClock = 61 * narrow.hTotal * narrow.vTotal;  // 61 Hz exactly
    ASSERT_EQ(narrow.standardTimingCode(), 0x0101);
    EXPECT_FALSE(edid.addStandardTiming(narrow));
    EXPECT_EQ(edid.bytes(), before);
    EXPECT_EQ(edid.standardTimings().size(), 1u);
    // The next width's code is written (at a refresh whose code reads back as that refresh).
    const Edid::Timing wider = Edid::makeTiming(264, 160, 64);
    ASSERT_EQ(wider.standardTimingCode() >> 8, 0x02);
    EXPECT_TRUE(edid.addStandardTiming(wider));
    EXPECT_EQ(edid.bytes()[40] << 8 | edid.bytes()[41], wider.standardTimingCode());
}

TEST(EdidDescription, AStandardTimingItsCodeCannotCarryIsRefused) {
    // A code holds widths in steps of 8 and the heights of four aspect ratios only: writing
    // one of these would list another mode.
    auto bytes = edid_testing::defaultDisplayPort();
    for (const auto& [w, h] : {std::pair{1366u, 768u}, std::pair{1280u, 768u},
                               std::pair{1024u, 600u}, std::pair{1288u, 1028u}}) {
        Edid edid(bytes.data(), QUIL_EDID_BLOCK_SIZE);
        const std::vector<uint8_t> before = edid.bytes();
        EXPECT_FALSE(edid.addStandardTiming(Edid::makeTiming(w, h, 60))) << w << "x" << h;
        EXPECT_EQ(edid.bytes(), before) << w << "x" << h;
        EXPECT_EQ(modes(edid.standardTimings()), std::vector<std::string>{"1280x1024@60"});
    }
}

TEST(EdidDescription, AStandardTimingWhoseCodeReadsBackAtAnotherRefreshIsRefused) {
    // The CVT clock step puts these a hertz below their request, and the code of that refresh
    // reads back as a timing another hertz lower: writing it would list a third mode.
    auto bytes = edid_testing::defaultDisplayPort();
    struct Case {
        uint32_t w, h, r, rate, readBack;
    };
    for (const Case& c :
         {Case{256, 192, 80, 79, 76}, Case{640, 480, 108, 107, 106}, Case{640, 360, 66, 65, 64}}) {
        const std::string name =
            std::to_string(c.w) + "x" + std::to_string(c.h) + "@" + std::to_string(c.r);
        const Edid::Timing timing = Edid::makeTiming(c.w, c.h, c.r);
        ASSERT_EQ(timing.refreshRate(), c.rate) << name;
        ASSERT_EQ(Edid::decodeStandardTiming(timing.standardTimingCode()).refreshRate(), c.readBack)
            << name;
        Edid edid(bytes.data(), QUIL_EDID_BLOCK_SIZE);
        const std::vector<uint8_t> before = edid.bytes();
        EXPECT_FALSE(edid.addStandardTiming(timing)) << name;
        EXPECT_EQ(edid.bytes(), before) << name;
        EXPECT_EQ(modes(edid.standardTimings()), std::vector<std::string>{"1280x1024@60"}) << name;
    }
}

TEST(EdidDescription, AddEstablishedTimingSetsTheBitOfItsTableEntry) {
    Edid edid = dviEdid();
    EXPECT_TRUE(edid.addEstablishedTiming(Edid::makeTiming(1024, 768, 70)));
    EXPECT_EQ(edid.bytes()[36], 0x08 | 0x04);
    EXPECT_TRUE(edid.addEstablishedTiming(Edid::makeTiming(1152, 870, 75)));
    EXPECT_EQ(edid.bytes()[37], 0x80);
    EXPECT_TRUE(edid.addEstablishedTiming(Edid::makeTiming(720, 400, 70)));
    EXPECT_EQ(edid.bytes()[35], 0x21 | 0x80);
    EXPECT_TRUE(edid.isValid());
    const std::vector<uint8_t> before = edid.bytes();
    EXPECT_FALSE(edid.addEstablishedTiming(Edid::makeTiming(1920, 1080, 60)));
    EXPECT_EQ(edid.bytes(), before);
    // What the desktop manager adds when display scaling is on.
    for (const auto& [w, h, r] : {std::tuple{1280u, 1024u, 75u}, std::tuple{1024u, 768u, 60u},
                                  std::tuple{1024u, 768u, 75u}}) {
        EXPECT_TRUE(edid.addEstablishedTiming(Edid::makeTiming(w, h, r)));
    }
    EXPECT_EQ(modes(edid.establishedTimings()).size(), 8u);  // 1024x768 at 60 was set
}

// The seventeen established timings and their bits: byte 35 bit 7 first, byte 37 bit 7 last.
TEST(EdidDescription, EveryEstablishedTimingHasItsOwnBit) {
    struct Entry {
        uint32_t w, h, r;
        size_t byte;
        uint8_t mask;
    };
    const Entry table[] = {
        {720, 400, 70, 35, 0x80},   {720, 400, 88, 35, 0x40},  {640, 480, 60, 35, 0x20},
        {640, 480, 67, 35, 0x10},   {640, 480, 72, 35, 0x08},  {640, 480, 75, 35, 0x04},
        {800, 600, 56, 35, 0x02},   {800, 600, 60, 35, 0x01},  {800, 600, 72, 36, 0x80},
        {800, 600, 75, 36, 0x40},   {832, 624, 75, 36, 0x20},  {1024, 768, 87, 36, 0x10},
        {1024, 768, 60, 36, 0x08},  {1024, 768, 70, 36, 0x04}, {1024, 768, 75, 36, 0x02},
        {1280, 1024, 75, 36, 0x01}, {1152, 870, 75, 37, 0x80},
    };
    auto cleared = edid_testing::defaultDvi();
    cleared[35] = cleared[36] = cleared[37] = 0;
    quil_edid_update_checksum(cleared.data());
    for (const Entry& e : table) {
        const std::string name =
            std::to_string(e.w) + "x" + std::to_string(e.h) + "@" + std::to_string(e.r);
        const Edid::Timing timing = Edid::makeTiming(e.w, e.h, e.r);
        EXPECT_NEAR(timing.refreshRate(), e.r, 1) << name;  // a real timing of that rate
        Edid edid(cleared.data(), QUIL_EDID_BLOCK_SIZE);
        ASSERT_TRUE(edid.addEstablishedTiming(timing)) << name;
        for (size_t byte = 35; byte <= 37; ++byte) {
            EXPECT_EQ(edid.bytes()[byte], byte == e.byte ? e.mask : 0) << name << " byte " << byte;
        }
        EXPECT_TRUE(edid.isValid()) << name;
        EXPECT_EQ(edid.establishedTimings(),
                  std::vector<Edid::Timing>{Edid::makeTiming(e.w, e.h, e.r)})
            << name;
    }

    // All bits set: increasing bit number within bytes 35 and 36, then byte 37 bit 7; the
    // manufacturer's bits 0 to 6 of byte 37 list nothing.
    auto all = cleared;
    all[35] = all[36] = all[37] = 0xFF;
    quil_edid_update_checksum(all.data());
    std::vector<Edid::Timing> expected;
    for (size_t byte = 35; byte <= 36; ++byte) {
        for (uint8_t mask = 0x01; mask != 0; mask = static_cast<uint8_t>(mask << 1)) {
            for (const Entry& e : table) {
                if (e.byte == byte && e.mask == mask) {
                    expected.push_back(Edid::makeTiming(e.w, e.h, e.r));
                }
            }
        }
    }
    expected.push_back(Edid::makeTiming(1152, 870, 75));
    EXPECT_EQ(Edid(all.data(), QUIL_EDID_BLOCK_SIZE).establishedTimings(), expected);
    all[37] = 0x7F;
    quil_edid_update_checksum(all.data());
    EXPECT_EQ(Edid(all.data(), QUIL_EDID_BLOCK_SIZE).establishedTimings().size(), 16u);
}

TEST(EdidDescription, SameMonitorIgnoresSerialAndChecksum) {
    auto bytes = edid_testing::defaultDvi();
    const Edid first(bytes.data(), QUIL_EDID_BLOCK_SIZE);
    quil_edid_set_serial_number(bytes.data(), 77);
    const Edid second(bytes.data(), QUIL_EDID_BLOCK_SIZE);
    EXPECT_TRUE(first.sameMonitor(second));
    EXPECT_TRUE(first.sameMonitor(first));
    quil_edid_set_serial_number(bytes.data(), 0xFF000000u);  // only the serial's high byte
    EXPECT_TRUE(first.sameMonitor(Edid(bytes.data(), QUIL_EDID_BLOCK_SIZE)));
    bytes[20] = 0xA5;
    EXPECT_FALSE(first.sameMonitor(Edid(bytes.data(), QUIL_EDID_BLOCK_SIZE)));
    const Edid wide(bytes.data(), QUIL_EDID_BUFFER_SIZE);
    EXPECT_FALSE(first.sameMonitor(wide));
    EXPECT_TRUE(wide.sameMonitor(wide));
    EXPECT_FALSE(wide.sameMonitor(Edid(bytes.data(), QUIL_EDID_BUFFER_SIZE)));  // an equal copy
}

TEST(EdidDescription, CopyDetailedTimingsNeedsTwoValidEdids) {
    Edid target(edid_testing::defaultDisplayPort().data(), QUIL_EDID_BLOCK_SIZE);
    const Edid source = dviEdid();
    EXPECT_TRUE(target.copyDetailedTimings(source));
    EXPECT_EQ(target.detailedTimings().front().pixelClock, 297000000u);
    EXPECT_TRUE(target.isValid());
    EXPECT_EQ(std::vector<uint8_t>(target.bytes().begin() + 54, target.bytes().begin() + 90),
              std::vector<uint8_t>(source.bytes().begin() + 54, source.bytes().begin() + 90));
    auto broken = edid_testing::defaultDvi();
    broken[127] ^= 1;
    EXPECT_FALSE(target.copyDetailedTimings(Edid(broken.data(), QUIL_EDID_BLOCK_SIZE)));
    Edid invalid(broken.data(), QUIL_EDID_BLOCK_SIZE);
    EXPECT_FALSE(invalid.copyDetailedTimings(source));

    // Descriptor 2 of the DisplayPort default holds a serial text, not a timing: nothing moves.
    Edid kept = dviEdid();
    EXPECT_TRUE(kept.copyDetailedTimings(
        Edid(edid_testing::defaultDisplayPort().data(), QUIL_EDID_BLOCK_SIZE)));
    EXPECT_EQ(kept.bytes(), dviEdid().bytes());

    // Nor does anything move when descriptor 1 holds no timing and descriptor 2 does.
    auto noNative = edid_testing::defaultDvi();
    noNative[54] = noNative[55] = 0;
    quil_edid_update_checksum(noNative.data());
    Edid alsoKept(edid_testing::defaultDisplayPort().data(), QUIL_EDID_BLOCK_SIZE);
    const std::vector<uint8_t> dpBytes = alsoKept.bytes();
    EXPECT_TRUE(alsoKept.copyDetailedTimings(Edid(noNative.data(), QUIL_EDID_BLOCK_SIZE)));
    EXPECT_EQ(alsoKept.bytes(), dpBytes);
}

// A pixel clock is two bytes: one whose low byte is zero is still a timing, and is copied.
TEST(EdidDescription, CopyDetailedTimingsCountsClocksWithAZeroLowByte) {
    auto source = edid_testing::defaultDvi();
    source[54] = 0;
    source[55] = 0x10;
    source[72] = 0;
    source[73] = 0x10;
    quil_edid_update_checksum(source.data());
    Edid target(edid_testing::defaultDisplayPort().data(), QUIL_EDID_BLOCK_SIZE);
    EXPECT_TRUE(target.copyDetailedTimings(Edid(source.data(), QUIL_EDID_BLOCK_SIZE)));
    EXPECT_EQ(std::vector<uint8_t>(target.bytes().begin() + 54, target.bytes().begin() + 90),
              std::vector<uint8_t>(source.begin() + 54, source.begin() + 90));
    EXPECT_EQ(target.detailedTimings().front().pixelClock, 0x1000u * 10000u);
    EXPECT_TRUE(target.isValid());
}

// The detailed timing of table entry 72, as `edid-decode --dmt 0x44` prints it: 154 MHz, front
// porch 48, sync 32, 2080 pixels; 3 lines, sync 6, 1235 lines.
TEST(EdidDescription, MakeTimingOf1920x1200IsTheTableTiming) {
    const Edid::Timing t = Edid::makeTiming(1920, 1200, 60);
    EXPECT_EQ(t.pixelClock, 154000000u);
    EXPECT_EQ(t.hSyncStart, 1968u);
    EXPECT_EQ(t.hSyncEnd, 2000u);
    EXPECT_EQ(t.hTotal, 2080u);
    EXPECT_EQ(t.vSyncStart, 1203u);
    EXPECT_EQ(t.vSyncEnd, 1209u);
    EXPECT_EQ(t.vTotal, 1235u);
}

TEST(EdidDescription, DetailedTimingsDecodeWidePorchesBordersAndAnyClock) {
    auto bytes = edid_testing::defaultDisplayPort();
    edid_testing::putDescriptor(bytes, QUIL_EDID_DESCRIPTOR_1, edid_testing::widePorchTiming());
    quil_dmt_timing low_byte_zero{};
    quil_dmt_lookup_dmt(72, &low_byte_zero);
    low_byte_zero.pixel_clock = 153600000;  // 0x3C00 in 10 kHz
    edid_testing::putDescriptor(bytes, QUIL_EDID_DESCRIPTOR_3, low_byte_zero);
    const auto detailed = Edid(bytes.data(), QUIL_EDID_BLOCK_SIZE).detailedTimings();
    ASSERT_EQ(detailed.size(), 2u);
    const Edid::Timing& t = detailed[0];
    EXPECT_EQ(t.hSyncStart, 1024u + 300);
    EXPECT_EQ(t.hSyncEnd, 1024u + 300 + 260);
    EXPECT_EQ(t.hTotal, 1024u + 700);
    EXPECT_EQ(t.vSyncStart, 768u + 40);
    EXPECT_EQ(t.vSyncEnd, 768u + 40 + 33);
    EXPECT_EQ(t.vTotal, 768u + 100);
    EXPECT_EQ(t.hBorder, 4u);
    EXPECT_EQ(t.vBorder, 2u);
    EXPECT_EQ(detailed[1].pixelClock, 153600000u);
}

// Fields at the largest values their bits hold, the image size included.
TEST(EdidDescription, DetailedTimingsDecodeEveryTopBit) {
    auto bytes = edid_testing::defaultDisplayPort();
    edid_testing::putDescriptor(bytes, QUIL_EDID_DESCRIPTOR_1,
                                edid_testing::timing(655350000, 4095, 4095, 4095 + 4095, 1023, 1023,
                                                     4095 + 4095, 63, 63, true, false));
    bytes[QUIL_EDID_DESCRIPTOR_1 + 12] = 0xFF;
    bytes[QUIL_EDID_DESCRIPTOR_1 + 13] = 0xFF;
    bytes[QUIL_EDID_DESCRIPTOR_1 + 14] = 0xFF;
    const auto detailed = Edid(bytes.data(), QUIL_EDID_BLOCK_SIZE).detailedTimings();
    ASSERT_FALSE(detailed.empty());
    const Edid::Timing& t = detailed[0];
    EXPECT_EQ(t.pixelClock, 655350000u);
    EXPECT_EQ(t.hTotal, 4095u + 4095);
    EXPECT_EQ(t.hSyncStart, 4095u + 1023);
    EXPECT_EQ(t.hSyncEnd, 4095u + 1023 + 1023);
    EXPECT_EQ(t.vTotal, 4095u + 4095);
    EXPECT_EQ(t.vSyncStart, 4095u + 63);
    EXPECT_EQ(t.vSyncEnd, 4095u + 63 + 63);
    EXPECT_EQ(t.imageWidthMm, 4095u);
    EXPECT_EQ(t.imageHeightMm, 4095u);
}

TEST(EdidDescription, SingleLinkUpToAndIncluding165MHz) {
    for (const auto& [clock, single] :
         {std::pair{uint32_t{QUIL_DMT_SINGLE_LINK_MAX_CLOCK}, true},
          std::pair{QUIL_DMT_SINGLE_LINK_MAX_CLOCK + 10000u, false}}) {
        auto bytes = edid_testing::defaultDisplayPort();
        quil_dmt_timing native{};
        quil_dmt_lookup_dmt(72, &native);
        native.pixel_clock = clock;
        edid_testing::putDescriptor(bytes, QUIL_EDID_DESCRIPTOR_1, native);
        EXPECT_EQ(Edid(bytes.data(), QUIL_EDID_BLOCK_SIZE).isSingleLink(), single) << clock;
    }
    // Only the first detailed timing counts: a faster second one does not matter.
    auto bytes = edid_testing::defaultDisplayPort();  // 1024x768 at 65 MHz
    quil_dmt_timing fast{};
    quil_dmt_lookup_dmt(81, &fast);  // 268.5 MHz
    edid_testing::putDescriptor(bytes, QUIL_EDID_DESCRIPTOR_2, fast);
    EXPECT_TRUE(Edid(bytes.data(), QUIL_EDID_BLOCK_SIZE).isSingleLink());
}

// An EDID that lists no detailed timing at all (every descriptor a text) is single-link.
TEST(EdidDescription, NoDetailedTimingIsSingleLink) {
    auto bytes = edid_testing::defaultDisplayPort();
    std::memcpy(bytes.data() + QUIL_EDID_DESCRIPTOR_1, bytes.data() + QUIL_EDID_DESCRIPTOR_4,
                QUIL_EDID_DESCRIPTOR_SIZE);
    quil_edid_update_checksum(bytes.data());
    const Edid edid(bytes.data(), QUIL_EDID_BLOCK_SIZE);
    ASSERT_TRUE(edid.isValid());
    EXPECT_TRUE(edid.detailedTimings().empty());
    EXPECT_TRUE(edid.isSingleLink());
}

TEST(EdidDescription, StandardCodesReachTheirOuterWidthsAndRates) {
    struct Case {
        uint32_t w, h, r;
        uint16_t code;
    };
    for (const Case& c :
         {Case{2288, 1430, 60, 0xFF00}, Case{256, 192, 62, 0x0142}, Case{640, 480, 123, 0x317F}}) {
        Edid edid(edid_testing::defaultDisplayPort().data(), QUIL_EDID_BLOCK_SIZE);
        EXPECT_TRUE(edid.addStandardTiming(Edid::makeTiming(c.w, c.h, c.r))) << c.w;
        EXPECT_EQ(edid.bytes()[40] << 8 | edid.bytes()[41], c.code) << c.w;
    }
}

// Widths and rates one step past what a code can hold; the rate is the timing's own (the CVT
// clock step can put it a hertz below the request).
TEST(EdidDescription, StandardTimingsJustPastTheOuterWidthsAndRatesAreRefused) {
    struct Case {
        uint32_t w, h, r, rate;
    };
    for (const Case& c : {Case{2296, 1435, 60, 60}, Case{248, 155, 62, 61}, Case{640, 480, 59, 59},
                          Case{640, 480, 124, 124}}) {
        const std::string name =
            std::to_string(c.w) + "x" + std::to_string(c.h) + "@" + std::to_string(c.r);
        const Edid::Timing timing = Edid::makeTiming(c.w, c.h, c.r);
        ASSERT_EQ(timing.refreshRate(), c.rate) << name;
        Edid edid(edid_testing::defaultDisplayPort().data(), QUIL_EDID_BLOCK_SIZE);
        const std::vector<uint8_t> before = edid.bytes();
        EXPECT_FALSE(edid.addStandardTiming(timing)) << name;
        EXPECT_EQ(edid.bytes(), before) << name;
    }
}

TEST(EdidDescription, IdentityOfVersions13And14) {
    auto logger = vorna::logging::makeNopLogger();
    Edid::Identity identity;
    const Edid dp(edid_testing::defaultDisplayPort().data(), QUIL_EDID_BLOCK_SIZE);
    ASSERT_TRUE(dp.parseIdentity(*logger, identity));
    EXPECT_EQ(identity.version, 104u);
    EXPECT_STREQ(identity.manufacturer.data(), "XXX");
    EXPECT_EQ(identity.productCode, "5858");
    EXPECT_EQ(identity.serial, "000000000000");
    EXPECT_EQ(identity.name, "QUIL DEFAULT");

    auto bytes = edid_testing::defaultDvi();
    bytes[QUIL_EDID_DESCRIPTOR_4 + 3] = 0xFE;  // no monitor name any more
    bytes[10] = 0x05;
    quil_edid_set_serial_number(bytes.data(), 4000000000u);
    EXPECT_FALSE(Edid(bytes.data(), QUIL_EDID_BLOCK_SIZE).parseIdentity(*logger, identity));
    bytes[19] = 3;
    quil_edid_update_checksum(bytes.data());
    const Edid v13(bytes.data(), QUIL_EDID_BLOCK_SIZE);
    ASSERT_TRUE(v13.parseIdentity(*logger, identity));
    EXPECT_EQ(identity.name, "");
    EXPECT_EQ(identity.serial, "4000000000");
    EXPECT_EQ(identity.productCode, "58 5");

    // Version 1.4 needs a range limits descriptor besides the name.
    auto noLimits = edid_testing::defaultDisplayPort();
    noLimits[QUIL_EDID_DESCRIPTOR_3 + 3] = 0xFE;
    quil_edid_update_checksum(noLimits.data());
    EXPECT_FALSE(Edid(noLimits.data(), QUIL_EDID_BLOCK_SIZE).parseIdentity(*logger, identity));

    // A name of all 13 characters needs no end mark.
    auto longName = edid_testing::defaultDisplayPort();
    std::memcpy(longName.data() + QUIL_EDID_DESCRIPTOR_4 + 5, "ABCDEFGHIJKLM", 13);
    quil_edid_update_checksum(longName.data());
    ASSERT_TRUE(Edid(longName.data(), QUIL_EDID_BLOCK_SIZE).parseIdentity(*logger, identity));
    EXPECT_EQ(identity.name, "ABCDEFGHIJKLM");

    // A detailed timing whose fourth byte reads 0xFF holds no serial text.
    auto timingNotSerial = edid_testing::defaultDvi();
    edid_testing::putDescriptor(
        timingNotSerial, QUIL_EDID_DESCRIPTOR_2,
        edid_testing::timing(90000000, 1024, 800, 1024 + 255, 24, 136, 838, 3, 6, false, false));
    ASSERT_EQ(timingNotSerial[QUIL_EDID_DESCRIPTOR_2 + 3], 0xFF);
    quil_edid_update_checksum(timingNotSerial.data());
    ASSERT_TRUE(
        Edid(timingNotSerial.data(), QUIL_EDID_BLOCK_SIZE).parseIdentity(*logger, identity));
    EXPECT_EQ(identity.serial, "0");

    // A name ends at 0x00 as well as at 0x0A.
    auto shortName = edid_testing::defaultDisplayPort();
    shortName[QUIL_EDID_DESCRIPTOR_4 + 5 + 4] = 0x00;
    quil_edid_update_checksum(shortName.data());
    ASSERT_TRUE(Edid(shortName.data(), QUIL_EDID_BLOCK_SIZE).parseIdentity(*logger, identity));
    EXPECT_EQ(identity.name, "QUIL");

    // Only a descriptor whose first three bytes are zero holds a text: with a clock (of low
    // byte zero) or a third byte set, the name tag in byte 3 names nothing.
    for (const size_t set : {size_t{1}, size_t{2}}) {
        SCOPED_TRACE(set);
        auto notText = edid_testing::defaultDisplayPort();
        notText[19] = 3;  // version 1.3: no name needed
        quil_edid_update_checksum(notText.data());
        ASSERT_TRUE(Edid(notText.data(), QUIL_EDID_BLOCK_SIZE).parseIdentity(*logger, identity));
        ASSERT_EQ(identity.name, "QUIL DEFAULT");
        notText[QUIL_EDID_DESCRIPTOR_4 + set] = 0x10;
        quil_edid_update_checksum(notText.data());
        ASSERT_TRUE(Edid(notText.data(), QUIL_EDID_BLOCK_SIZE).parseIdentity(*logger, identity));
        EXPECT_EQ(identity.name, "");
    }
}

// Both refusals are told through the caller's logger, at debug level.
TEST(EdidDescription, IdentityRefusalsAreLoggedAtDebugLevel) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_MGMT_DESKTOP);
    auto logger = vorna::logging::makeCoreLogger(QUIL_EVENT_CAT_MGMT_DESKTOP);
    Edid::Identity identity;
    auto broken = edid_testing::defaultDisplayPort();
    broken[127] ^= 1;
    EXPECT_FALSE(Edid(broken.data(), QUIL_EDID_BLOCK_SIZE).parseIdentity(*logger, identity));
    auto unnamed = edid_testing::defaultDisplayPort();  // version 1.4
    unnamed[QUIL_EDID_DESCRIPTOR_4 + 3] = 0xFE;
    quil_edid_update_checksum(unnamed.data());
    EXPECT_FALSE(Edid(unnamed.data(), QUIL_EDID_BLOCK_SIZE).parseIdentity(*logger, identity));
    log.close();
    for (const char* text :
         {"failed to parse empty or superficially invalid EDID",
          "failed to parse EDID due the name being empty or there being no display range limit "
          "block"}) {
        const auto line = log.find(text);
        ASSERT_TRUE(line.has_value()) << text << "\n" << log.allText();
        EXPECT_EQ(line->level, QUIL_EVENT_LEVEL_DEBUG) << text;
        EXPECT_EQ(line->category, "MGMT_DESKTOP") << text;
    }
}

TEST(EdidDescription, LogEdidWritesTheIdentityAndTheBytes) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_MGMT_DESKTOP);
    const Edid dp(edid_testing::defaultDisplayPort().data(), QUIL_EDID_BLOCK_SIZE);
    logEdid(dp, vorna::logging::makeCoreLogger(QUIL_EVENT_CAT_MGMT_DESKTOP), 50);
    auto broken = edid_testing::defaultDisplayPort();
    broken[0] = 1;
    logEdid(Edid(broken.data(), QUIL_EDID_BLOCK_SIZE),
            vorna::logging::makeCoreLogger(QUIL_EVENT_CAT_MGMT_DESKTOP), 128);
    logEdid(dp, nullptr, 16);
    auto quiet = vorna::logging::makeCoreLogger(QUIL_EVENT_CAT_MGMT_DESKTOP);
    quiet->setThreshold(QUIL_EVENT_LEVEL_INFO);
    logEdid(dp, std::move(quiet), 16);
    auto debug = vorna::logging::makeCoreLogger(QUIL_EVENT_CAT_MGMT_DESKTOP);
    debug->setThreshold(QUIL_EVENT_LEVEL_DEBUG);  // debug is admitted
    logEdid(dp, std::move(debug), 128);
    const auto lines = log.closeAndFind("EDID");
    ASSERT_EQ(lines.size(), 1u + 3u + 1u + 1u + 1u + 1u + 1u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0],
              "Logging single-link EDID | Length: 128 Name: QUIL DEFAULT Serial Number: "
              "000000000000");
    EXPECT_EQ(lines[1].rfind("EDID raw data: 00 ff ff ff ff ff ff 00 63 18 58 58 ", 0), 0u);
    EXPECT_EQ(lines[3],
              "EDID raw data: 00 0a 20 20 20 20 20 0a 00 00 00 fc 00 51 55 49 4c 20 44 "
              "45 46 41 55 4c 54 0a 00 30 ");  // bytes 100 to 127
    EXPECT_EQ(lines[5], "Logging invalid EDID | Length: 128");
}

// No line length is taken as one byte a line, not as a division by zero.
TEST(EdidDescription, LogEdidWithNoLineLengthWritesOneByteALine) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_MGMT_DESKTOP);
    const Edid dp(edid_testing::defaultDisplayPort().data(), QUIL_EDID_BLOCK_SIZE);
    logEdid(dp, vorna::logging::makeCoreLogger(QUIL_EVENT_CAT_MGMT_DESKTOP), 0);
    const auto lines = log.closeAndFind("EDID raw data: ");
    ASSERT_EQ(lines.size(), size_t{QUIL_EDID_BLOCK_SIZE});
    EXPECT_EQ(lines.front(), "EDID raw data: 00 ");
    EXPECT_EQ(lines[1], "EDID raw data: ff ");
    EXPECT_EQ(lines.back(), "EDID raw data: 30 ");
}

// An EDID whose first detailed timing passes the single-link clock is logged as dual-link.
TEST(EdidDescription, LogEdidNamesADualLinkEdid) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_MGMT_DESKTOP);
    const Edid dvi = dviEdid();  // 297 MHz
    ASSERT_FALSE(dvi.isSingleLink());
    logEdid(dvi, vorna::logging::makeCoreLogger(QUIL_EVENT_CAT_MGMT_DESKTOP), 128);
    const auto lines = log.closeAndFind("Logging");
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0].rfind("Logging dual-link EDID | Length: 128 Name: ", 0), 0u) << lines[0];
}

// Heights are whole multiples of the aspect's own step: (W / 5) x 4 and (W / 16) x 9.
TEST(EdidDescription, StandardHeightsRoundTheWidthDownFirst) {
    EXPECT_EQ(Edid::decodeStandardTiming(0x8280).vActive, 1028u);  // 1288 wide, 5:4
    EXPECT_EQ(Edid::decodeStandardTiming(0x8CC0).vActive, 765u);   // 1368 wide, 16:9
    EXPECT_EQ(Edid::decodeStandardTiming(0x8200).vActive, 800u);   // 1288 wide, 16:10
}

// A slot is empty only when both its bytes are 01.
TEST(EdidDescription, AStandardSlotWithOneByteOf01IsInUse) {
    auto bytes = edid_testing::defaultDisplayPort();
    bytes[40] = 0x81;  // 1280x800 at 61 Hz
    bytes[41] = 0x01;
    bytes[42] = 0x01;  // 256x192 at 60 Hz
    bytes[43] = 0x40;
    Edid edid(bytes.data(), QUIL_EDID_BLOCK_SIZE);
    // 256x192 at 60 Hz is a CVT timing of 59.x Hz.
    EXPECT_EQ(modes(edid.standardTimings()),
              (std::vector<std::string>{"1280x1024@60", "1280x800@61", "256x192@59"}));
    EXPECT_TRUE(edid.addStandardTiming(Edid::makeTiming(1920, 1080, 60)));
    EXPECT_EQ(edid.bytes()[42], 0x01);
    EXPECT_EQ(edid.bytes()[43], 0x40);
    EXPECT_EQ(edid.bytes()[44], 0xD1);
    EXPECT_EQ(edid.bytes()[45], 0xC0);
}

TEST(EdidDescription, AllTimingsListStandardBeforeDetailed) {
    const Edid edid = dviEdid();
    const auto all = edid.allTimings();
    const auto standard = edid.standardTimings();
    const auto detailed = edid.detailedTimings();
    ASSERT_EQ(all.size(), 3u + standard.size() + detailed.size());
    EXPECT_EQ(all[3], standard.front());
    EXPECT_EQ(all[3 + standard.size()], detailed.front());
    EXPECT_EQ(all.back(), detailed.back());
}

// The header needs all eight bytes, and the checksum counts the extension count byte too.
TEST(EdidDescription, ValidityReadsTheWholeHeaderAndTheChecksumEveryByte) {
    auto bytes = edid_testing::defaultDisplayPort();
    bytes[7] = 0x01;
    quil_edid_update_checksum(bytes.data());
    const Edid badHeader(bytes.data(), QUIL_EDID_BLOCK_SIZE);
    EXPECT_TRUE(badHeader.checksumOk());
    EXPECT_FALSE(badHeader.isValid());

    auto extended = edid_testing::defaultDisplayPort();
    extended[126] = 1;
    Edid edid(extended.data(), QUIL_EDID_BLOCK_SIZE);
    ASSERT_TRUE(edid.addEstablishedTiming(Edid::makeTiming(1024, 768, 70)));
    EXPECT_TRUE(edid.checksumOk());
}

TEST(EdidDescription, StandardCodesDecodeWithTheirAspect) {
    struct Case {
        uint16_t code;
        uint32_t w, h, r;
    };
    for (const Case& c :
         {Case{0x8180, 1280, 1024, 60}, Case{0xD1C0, 1920, 1080, 60}, Case{0x8100, 1280, 800, 60},
          Case{0x6140, 1024, 768, 60}, Case{0x814F, 1280, 960, 75}}) {
        const Edid::Timing t = Edid::decodeStandardTiming(c.code);
        EXPECT_EQ(t.hActive, c.w);
        EXPECT_EQ(t.vActive, c.h);
        EXPECT_EQ(t.refreshRate(), c.r);
        EXPECT_EQ(t.standardTimingCode(), c.code);
    }
}

}  // namespace
