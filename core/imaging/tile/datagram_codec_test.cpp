#include "core/imaging/tile/datagram_codec.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/imaging/tile/band.h"
#include "testing/support/child_process.h"
#include "testing/support/event_log_capture.h"
#include "testing/support/temp_folder.h"

namespace vorna::imaging::tile {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes fromHex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::string toHex(const Bytes& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

Bytes datagram(uint32_t seed, size_t size) {
    Bytes out(size);
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>((i * seed) % 7 + (i / 50));
    return out;
}

// Python's zlib compresses a stream of datagrams, each ended by a sync flush whose marker is
// cut off, as the host sends them; our decompressor inflates each one. Debian's python3.
TEST(DatagramCodecTest, InflatesDatagramsDeflatedByZlib) {
    constexpr const char* kScript = R"(
import zlib
c = zlib.compressobj(6, zlib.DEFLATED, 15)
for seed, size in ((3, 900), (5, 1400), (7, 10), (3, 900)):
    plain = bytes(((i * seed) % 7 + i // 50) % 256 for i in range(size))
    out = c.compress(plain) + c.flush(zlib.Z_SYNC_FLUSH)
    assert out[-4:] == b'\x00\x00\xff\xff'
    print(out[:-4].hex())
)";
    vorna::testing::TempFolder folder("tile_datagram");
    const auto script = folder.write("deflate.py", std::string(kScript));
    const auto result = vorna::testing::runCommand("/usr/bin/python3 " + script.string());
    ASSERT_EQ(result.status, 0) << result.output;
    const auto lines = result.lines();
    ASSERT_EQ(lines.size(), 4u);
    DatagramDecompressor decompressor(1, "IMAGING_03", 6);
    const std::pair<uint32_t, size_t> sent[] = {{3, 900}, {5, 1400}, {7, 10}, {3, 900}};
    for (size_t i = 0; i < lines.size(); ++i) {
        const Bytes in = fromHex(lines[i]);
        Bytes out(2000);
        const size_t n = decompressor.decompress(in.data(), in.size(), out.data(), out.size());
        out.resize(n);
        EXPECT_EQ(out, datagram(sent[i].first, sent[i].second)) << "datagram " << i;
    }
}

// Our compressor's datagrams are byte for byte those of Python's zlib at the same level, each
// ended by a sync flush whose marker is cut off: the level is the one asked for, and each
// datagram leans on the history of the ones before it.
TEST(DatagramCodecTest, DeflatedDatagramsMatchZlibAtTheSameLevel) {
    constexpr const char* kScript = R"(
import zlib
for level in (1, 9):
    c = zlib.compressobj(level, zlib.DEFLATED, 15)
    for seed, size in ((3, 900), (3, 900), (5, 600)):
        plain = bytes(((i * seed) % 7 + i // 50) % 256 for i in range(size))
        out = c.compress(plain) + c.flush(zlib.Z_SYNC_FLUSH)
        print(out[:-4].hex())
)";
    vorna::testing::TempFolder folder("tile_datagram");
    const auto script = folder.write("levels.py", std::string(kScript));
    const auto result = vorna::testing::runCommand("/usr/bin/python3 " + script.string());
    ASSERT_EQ(result.status, 0) << result.output;
    const auto lines = result.lines();
    ASSERT_EQ(lines.size(), 6u);
    const std::pair<uint32_t, size_t> sent[] = {{3, 900}, {3, 900}, {5, 600}};
    for (int32_t level : {1, 9}) {
        DatagramCompressor compressor(1, "test", level);
        for (size_t i = 0; i < std::size(sent); ++i) {
            const Bytes plain = datagram(sent[i].first, sent[i].second);
            Bytes out(1200);
            out.resize(compressor.compress(plain.data(), plain.size(), out.data(), out.size()));
            EXPECT_EQ(toHex(out), lines[(level == 1 ? 0 : 3) + i])
                << "level " << level << " datagram " << i;
        }
    }
}

// Our compressor's datagrams, with the marker put back, inflate with Python's zlib.
TEST(DatagramCodecTest, DeflatedDatagramsInflateWithZlib) {
    DatagramCompressor compressor(1, "test", 6);
    vorna::testing::TempFolder folder("tile_datagram");
    std::ostringstream lines;
    for (uint32_t seed : {3u, 11u}) {
        const Bytes plain = datagram(seed, 1200);
        Bytes out(1600);
        const size_t n = compressor.compress(plain.data(), plain.size(), out.data(), out.size());
        ASSERT_GT(n, 0u);
        ASSERT_LT(n, plain.size());
        out.resize(n);
        lines << toHex(out) << "\n";
    }
    folder.write("datagrams.txt", lines.str());
    const std::string script = "import zlib\nd = zlib.decompressobj(15)\nfor line in open('" +
                               folder.file("datagrams.txt").string() +
                               "'):\n    print(d.decompress(bytes.fromhex(line.strip()) + "
                               "b'\\x00\\x00\\xff\\xff').hex())\n";
    const auto path = folder.write("inflate.py", script);
    const auto result = vorna::testing::runCommand("/usr/bin/python3 " + path.string());
    ASSERT_EQ(result.status, 0) << result.output;
    ASSERT_EQ(result.lines().size(), 2u);
    EXPECT_EQ(fromHex(result.lines()[0]), datagram(3, 1200));
    EXPECT_EQ(fromHex(result.lines()[1]), datagram(11, 1200));
}

TEST(DatagramCodecTest, RoundTripAcrossAResetOfBothSides) {
    DatagramCompressor compressor(1, "test", 9);
    DatagramDecompressor decompressor(1, "test", 9);
    for (int round = 0; round < 3; ++round) {
        for (uint32_t seed : {2u, 9u, 2u}) {
            const Bytes plain = datagram(seed, 700);
            Bytes packed(1000);
            packed.resize(
                compressor.compress(plain.data(), plain.size(), packed.data(), packed.size()));
            Bytes out(1000);
            out.resize(
                decompressor.decompress(packed.data(), packed.size(), out.data(), out.size()));
            EXPECT_EQ(out, plain);
        }
        compressor.reset();
        decompressor.reset();
    }
}

TEST(DatagramCodecTest, EmptyInputGivesNothing) {
    DatagramDecompressor decompressor(1, "test", 6);
    uint8_t out[4];
    EXPECT_EQ(decompressor.decompress(nullptr, 0, out, sizeof out), 0u);
}

// An empty datagram is nothing to report, in either direction and of either type.
TEST(DatagramCodecTest, EmptyInputIsNotLoggedAsAFailure) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_IMG_COMMON);
    uint8_t out[4];
    for (uint32_t type : {0u, 1u}) {
        DatagramCompressor compressor(type, "test", 6);
        DatagramDecompressor decompressor(type, "test", 6);
        EXPECT_EQ(compressor.compress(nullptr, 0, out, sizeof out), 0u) << type;
        EXPECT_EQ(decompressor.decompress(nullptr, 0, out, sizeof out), 0u) << type;
    }
    log.close();
    EXPECT_TRUE(log.texts("cVORNA_DATAGRAM_COMPRESSOR: quil_compress_datagram2 error").empty());
    EXPECT_TRUE(log.texts("cVORNA_DATAGRAM_DECOMPRESSOR: quil_decompress_datagram2 error").empty());
}

// A datagram that inflates to nothing (zlib's stream header and an empty sync flush, from
// Python's zlib) is reported with its log line, though inflate itself succeeds.
TEST(DatagramCodecTest, DatagramGivingNoOutputIsLogged) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_IMG_COMMON);
    DatagramDecompressor decompressor(1, "test", 6);
    const Bytes in = fromHex("789c00");
    Bytes out(16);
    EXPECT_EQ(decompressor.decompress(in.data(), in.size(), out.data(), out.size()), 0u);
    log.close();
    const auto lines = log.texts("cVORNA_DATAGRAM_DECOMPRESSOR: quil_decompress_datagram2 error");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("error 0, in_size = 3, out_size = 0"), std::string::npos) << lines[0];
}

// A level zlib refuses leaves the stream unstarted; the start's log line says so.
TEST(DatagramCodecTest, RefusedLevelIsLoggedAsAFailedStart) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_IMG_COMMON);
    DatagramCompressor compressor(1, "test", 42);
    const Bytes in{1, 2, 3};
    Bytes out(16);
    EXPECT_EQ(compressor.compress(in.data(), in.size(), out.data(), out.size()), 0u);
    log.close();
    EXPECT_TRUE(log.contains(
        "cVORNA_DATAGRAM_COMPRESSOR: quil_start_datagram_compression - result = -500"));
}

TEST(DatagramCodecTest, CorruptOrOversizedDatagramsFailWithALogLine) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_IMG_COMMON);
    DatagramCompressor compressor(1, "test", 6);
    const Bytes plain = datagram(5, 800);
    Bytes packed(1000);
    packed.resize(compressor.compress(plain.data(), plain.size(), packed.data(), packed.size()));
    DatagramDecompressor small(1, "test", 6);
    Bytes out(100);
    EXPECT_EQ(small.decompress(packed.data(), packed.size(), out.data(), out.size()), 100u)
        << "what fits is reported";
    EXPECT_EQ(out, Bytes(plain.begin(), plain.begin() + 100));
    DatagramDecompressor corrupt(1, "test", 6);
    const Bytes junk{0x12, 0x34, 0x56};
    EXPECT_EQ(corrupt.decompress(junk.data(), junk.size(), out.data(), out.size()), 0u);
    log.close();
    size_t failures = 0;
    for (const auto& line : log.lines()) {
        if (line.text.rfind("cVORNA_DATAGRAM_DECOMPRESSOR: quil_decompress_datagram2 error", 0) !=
            0)
            continue;
        ++failures;
        // An inflate that fails or leaves input behind is an inflate failure.
        EXPECT_EQ(line.code, -514) << line.text;
        EXPECT_NE(line.text.find("error -514"), std::string::npos) << line.text;
    }
    EXPECT_EQ(failures, 2u);
}

Bytes noise(size_t size) {
    Bytes out(size);
    uint32_t x = 12345;
    for (uint8_t& b : out) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 23);
    }
    return out;
}

// A deflate that cannot finish a datagram (here: noise into a buffer smaller than the
// datagram) ends the stream. Restarting it instead would open a new zlib stream that the
// peer's inflater, still inside the old one, cannot follow: everything compressed after the
// failure is refused until a reset, so whatever does go out still inflates on the other side.
TEST(DatagramCodecTest, FailedDeflateEndsTheStream) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_IMG_COMMON);
    DatagramCompressor compressor(1, "test", 6);
    DatagramDecompressor peer(1, "test", 6);
    struct Step {
        Bytes plain;
        size_t capacity;
        bool sent;
    };
    const Step steps[] = {
        {datagram(3, 900), 1200, true},
        {noise(1000), 500, false},  // cannot fit: the stream ends
        {datagram(5, 900), 1200, false},
        {datagram(3, 900), 1200, false},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        const Step& step = steps[i];
        Bytes packed(step.capacity);
        packed.resize(compressor.compress(step.plain.data(), step.plain.size(), packed.data(),
                                          packed.size()));
        EXPECT_EQ(!packed.empty(), step.sent) << "datagram " << i;
        if (packed.empty()) continue;
        Bytes out(2000);
        out.resize(peer.decompress(packed.data(), packed.size(), out.data(), out.size()));
        EXPECT_EQ(out, step.plain) << "datagram " << i;
    }
    log.close();
    const auto failures = log.texts("cVORNA_DATAGRAM_COMPRESSOR: quil_compress_datagram2 error");
    ASSERT_EQ(failures.size(), 3u);
    EXPECT_NE(failures[0].find("error -514"), std::string::npos) << failures[0];
    EXPECT_NE(failures[1].find("error -502"), std::string::npos) << failures[1];
}

// The host's compressor and the band's decompressor of one deflated stream.
struct DeflatedStream {
    DatagramCompressor host{1, "test", 6};
    DatagramDecompressor band{1, "test", 6};

    // What the datagram `plain` inflates to at the band, in room for `capacity` bytes.
    Bytes send(const Bytes& plain, size_t capacity) {
        Bytes packed(plain.size() + 64);
        packed.resize(host.compress(plain.data(), plain.size(), packed.data(), packed.size()));
        Bytes out(capacity);
        out.resize(band.decompress(packed.data(), packed.size(), out.data(), out.size()));
        return out;
    }
};

// An inflate cut short by the capacity leaves the rest of its datagram unread, so the stream
// no longer lines up with the peer's: it ends there, and the datagrams after it are refused
// (with their log line) instead of inflating into wrong bytes, until both sides reset.
TEST(DatagramCodecTest, InflateCutShortEndsTheStream) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_IMG_COMMON);
    DeflatedStream stream;
    const Bytes first = datagram(5, 3000);
    EXPECT_EQ(stream.send(first, 100), Bytes(first.begin(), first.begin() + 100)) << "what fits";
    EXPECT_EQ(stream.send(datagram(3, 3000), 4000), Bytes{}) << "the stream ended at the cut";
    EXPECT_EQ(stream.send(datagram(11, 3000), 4000), Bytes{});
    log.close();
    EXPECT_EQ(log.texts("cVORNA_DATAGRAM_DECOMPRESSOR: quil_decompress_datagram2 error").size(),
              3u);

    stream.host.reset();
    stream.band.reset();
    const Bytes after = datagram(3, 3000);
    EXPECT_EQ(stream.send(after, 4000), after);
}

// A datagram that fills the room to its last byte is whole: the stream goes on after it.
TEST(DatagramCodecTest, DatagramFillingTheRoomExactlyInflatesWhole) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_IMG_COMMON);
    DeflatedStream stream;
    for (const size_t size : {size_t{1}, size_t{100}, size_t{3000}}) {
        SCOPED_TRACE(size);
        const Bytes plain = datagram(static_cast<uint32_t>(size % 13 + 2), size);
        EXPECT_EQ(stream.send(plain, size), plain);
    }
    const Bytes next = datagram(3, 500);
    EXPECT_EQ(stream.send(next, 4000), next);
    log.close();
    EXPECT_TRUE(log.texts("cVORNA_DATAGRAM_DECOMPRESSOR: quil_decompress_datagram2 error").empty());
}

// A plain copy cut short by the capacity fails with its log line and reports the bytes it
// copied, in both directions.
TEST(DatagramCodecTest, PlainCopyCutShortReportsWhatFits) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_IMG_COMMON);
    const Bytes in{1, 2, 3, 4, 5};
    Bytes out(3);
    DatagramCompressor compressor(0, "test", 6);
    EXPECT_EQ(compressor.compress(in.data(), in.size(), out.data(), out.size()), 3u);
    EXPECT_EQ(out, (Bytes{1, 2, 3}));
    DatagramDecompressor decompressor(0, "test", 6);
    out.assign(3, 0);
    EXPECT_EQ(decompressor.decompress(in.data(), in.size(), out.data(), out.size()), 3u);
    EXPECT_EQ(out, (Bytes{1, 2, 3}));
    log.close();
    EXPECT_EQ(log.texts("cVORNA_DATAGRAM_COMPRESSOR: quil_compress_datagram2 error").size(), 1u);
    EXPECT_EQ(log.texts("cVORNA_DATAGRAM_DECOMPRESSOR: quil_decompress_datagram2 error").size(),
              1u);
}

// Only types 0 and 1 exist: the first type past them falls back to a plain copy as well, on
// both sides.
TEST(DatagramCodecTest, TypesPastOneFallBackToPlainOnBothSides) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_IMG_COMMON);
    const Bytes in{1, 2, 3};
    for (uint32_t type : {2u, 0xFFFFFFFFu}) {
        DatagramCompressor compressor(type, "test", 6);
        DatagramDecompressor decompressor(type, "test", 6);
        EXPECT_EQ(compressor.type(), 0u) << type;
        EXPECT_EQ(decompressor.type(), 0u) << type;
        Bytes out(3);
        EXPECT_EQ(compressor.compress(in.data(), in.size(), out.data(), out.size()), 3u);
        EXPECT_EQ(out, in);
        out.assign(3, 0);
        EXPECT_EQ(decompressor.decompress(in.data(), in.size(), out.data(), out.size()), 3u);
        EXPECT_EQ(out, in);
    }
}

TEST(DatagramCodecTest, InvalidTypeFallsBackToPlain) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_IMG_COMMON);
    DatagramDecompressor decompressor(5, "IMAGING_00", 6);
    EXPECT_EQ(decompressor.type(), 0u);
    const Bytes in{1, 2, 3};
    Bytes out(3);
    EXPECT_EQ(decompressor.decompress(in.data(), in.size(), out.data(), out.size()), 3u);
    EXPECT_EQ(out, in);
    log.close();
    const auto line = log.find(
        "cVORNA_DATAGRAM_DECOMPRESSOR: Creation. Invalid Type: 5 setting to default value");
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->code, -501);
    EXPECT_TRUE(
        log.contains("cVORNA_DATAGRAM_DECOMPRESSOR: Creation. Type: 0 Compression level: 6"));
}

// Creation and reset of either side leave their steps in the log, each with its result, at
// the debug level.
TEST(DatagramCodecTest, CreationAndResetAreLoggedStepByStep) {
    struct Case {
        const char* role;
        const char* start;
        const char* reset;
    };
    const Case cases[] = {
        {"cVORNA_DATAGRAM_COMPRESSOR", "quil_start_datagram_compression",
         "quil_reset_datagram_compression"},
        {"cVORNA_DATAGRAM_DECOMPRESSOR", "quil_start_datagram_decompression",
         "quil_reset_datagram_decompression"},
    };
    for (const Case& c : cases) {
        vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_IMG_COMMON);
        if (std::string(c.role) == "cVORNA_DATAGRAM_COMPRESSOR") {
            DatagramCompressor codec(1, "IMAGING_05", 6);
            codec.reset();
        } else {
            DatagramDecompressor codec(1, "IMAGING_05", 6);
            codec.reset();
        }
        log.close();
        const std::string role = c.role;
        const std::vector<std::string> expected{
            role + ": Creation. Type: 1 Compression level: 6",
            role + ": quil_allocate_datagram_compressor_internals - result = 0",
            role + ": " + c.start + " - result = 0",
            role + ": " + c.reset + " - result = 0",
        };
        EXPECT_EQ(log.texts(role + ":"), expected);
        for (const std::string& text : expected) {
            const auto line = log.find(text);
            ASSERT_TRUE(line.has_value()) << text;
            EXPECT_EQ(line->level, QUIL_EVENT_LEVEL_DEBUG) << text;
        }
    }
}

// Each band's raster decompressor is named after the band's number, two digits wide.
TEST(DatagramCodecTest, EachBandNamesItsRasterDecompressorAfterItsNumber) {
    const std::pair<uint32_t, const char*> cases[] = {
        {0, "IMAGING_00"}, {7, "IMAGING_07"}, {63, "IMAGING_63"}};
    for (const auto& [fsp, name] : cases) {
        const BandBuffers band(fsp, 2, 1, 6);
        EXPECT_EQ(band.raster_decompressor->name(), name);
        EXPECT_EQ(band.raster_decompressor->type(), 1u);
    }
}

}  // namespace
}  // namespace vorna::imaging::tile
