#include "broker/transport/compressed_text.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testing/support/child_process.h"
#include "testing/support/file_text.h"
#include "testing/support/temp_folder.h"

namespace broker_link {
namespace {

using vorna::testing::runCommand;
using vorna::testing::TempFolder;

const std::string kTexts[] = {
    std::string("a"),
    std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<wspdt>https://a.example</wspdt>\n"),
    std::string("nul\0inside\0", 11),
    std::string("\xc3\xa9t\xc3\xa9 \xff\xfe\x80 bytes"),
    std::string(100000, 'x'),
};

std::vector<uint8_t> bytes(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

using vorna::testing::fileText;

// Runs a Python snippet that reads `in` and writes `out` in the temporary folder.
void runPython(const TempFolder& folder, const std::string& snippet) {
    const std::string command =
        "cd '" + folder.str() + "' && python3 -c \"import zlib; " + snippet + "\" 2>&1";
    const auto result = runCommand(command);
    ASSERT_EQ(result.status, 0) << result.output;
}

TEST(CompressedText, EmptyInEmptyOut) {
    EXPECT_TRUE(compress_string("").empty());
    EXPECT_EQ(decompress_to_string({}), "");
}

TEST(CompressedText, RoundTripsEveryByte) {
    for (const std::string& text : kTexts) {
        const std::vector<uint8_t> compressed = compress_string(text);
        ASSERT_FALSE(compressed.empty());
        EXPECT_EQ(decompress_to_string(compressed), text);
    }
}

TEST(CompressedText, StreamHasZlibHeaderAndBigEndianAdler) {
    const std::string text = kTexts[1];
    const std::vector<uint8_t> compressed = compress_string(text);
    ASSERT_GE(compressed.size(), 6u);
    EXPECT_EQ(compressed[0], 0x78);
    const uint32_t adler =
        adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(text.data()),
                static_cast<uInt>(text.size()));
    const size_t n = compressed.size();
    const uint32_t stored = uint32_t{compressed[n - 4]} << 24 | uint32_t{compressed[n - 3]} << 16 |
                            uint32_t{compressed[n - 2]} << 8 | compressed[n - 1];
    EXPECT_EQ(stored, adler);
}

TEST(CompressedText, EveryCutShortStreamGivesEmptyText) {
    const std::vector<uint8_t> compressed = compress_string(kTexts[1]);
    for (size_t length = 1; length < compressed.size(); ++length) {
        const std::vector<uint8_t> cut(compressed.begin(), compressed.begin() + length);
        EXPECT_EQ(decompress_to_string(cut), "") << "cut at " << length;
    }
}

TEST(CompressedText, DamagedStreamsGiveEmptyText) {
    const std::vector<uint8_t> good = compress_string(kTexts[1]);
    std::vector<uint8_t> wrongCheck = good;
    wrongCheck.back() ^= 0x01;
    std::vector<uint8_t> wrongHeaderBits = good;
    wrongHeaderBits[1] ^= 0x01;  // the header no longer divides by 31
    std::vector<uint8_t> notDeflate = good;
    notDeflate[0] = 0x77;  // method 7
    // A header asking for a preset dictionary: 0x78 0xBB (FDICT set, check bits valid).
    std::vector<uint8_t> dictionary = {0x78, 0xBB, 0, 0, 0, 1, 0x4B, 0x04, 0x00};
    // The same text as a gzip stream.
    z_stream stream{};
    ASSERT_EQ(
        deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY),
        Z_OK);
    std::vector<uint8_t> gzip(1024);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(kTexts[1].data()));
    stream.avail_in = static_cast<uInt>(kTexts[1].size());
    stream.next_out = gzip.data();
    stream.avail_out = static_cast<uInt>(gzip.size());
    ASSERT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    gzip.resize(stream.total_out);
    deflateEnd(&stream);

    const struct {
        const char* name;
        std::vector<uint8_t> input;
    } cases[] = {{"wrong check value", wrongCheck},
                 {"wrong header check bits", wrongHeaderBits},
                 {"method not deflate", notDeflate},
                 {"preset dictionary", dictionary},
                 {"gzip stream", gzip},
                 {"no stream at all", bytes("plain text")}};
    for (const auto& c : cases) {
        EXPECT_EQ(decompress_to_string(c.input), "") << c.name;
    }
}

TEST(CompressedText, StreamOfEmptyTextGivesEmptyText) {
    // zlib.compress(b'') as Python writes it; our compressor never makes it.
    EXPECT_EQ(decompress_to_string({0x78, 0x9c, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}), "");
}

TEST(CompressedText, BytesAfterTheStreamAreIgnored) {
    std::vector<uint8_t> compressed = compress_string(kTexts[2]);
    const std::vector<uint8_t> tail = bytes("trailing garbage");
    compressed.insert(compressed.end(), tail.begin(), tail.end());
    EXPECT_EQ(decompress_to_string(compressed), kTexts[2]);
}

TEST(CompressedText, TextPastItsBoundIsRefused) {
    const struct {
        size_t textSize;
        size_t bound;
        bool inflates;
    } cases[] = {
        {1, 0, false},
        {1, 1, true},
        {16 * 1024, 16 * 1024, true},       // exactly one output step
        {16 * 1024 + 1, 16 * 1024, false},  // one byte past a whole step
        {100000, 99999, false},
        {100000, 100000, true},
        {100000, 100001, true},
    };
    for (const auto& c : cases) {
        const std::string text(c.textSize, 'q');
        const std::string inflated = decompress_to_string(compress_string(text), c.bound);
        EXPECT_EQ(inflated.size(), c.inflates ? text.size() : 0u)
            << c.textSize << " bytes, bound " << c.bound;
        EXPECT_TRUE(!c.inflates || inflated == text) << c.textSize << " bytes, bound " << c.bound;
    }
}

TEST(CompressedText, AStreamThatInflatesFarPastItsBoundStopsAtTheBound) {
    // About 16 KiB of stream for 16 MiB of text: inflating it all is what the bound prevents.
    const std::vector<uint8_t> bomb = compress_string(std::string(16 * 1024 * 1024, '\0'));
    ASSERT_LT(bomb.size(), 32u * 1024);
    EXPECT_EQ(decompress_to_string(bomb, 1024 * 1024).size(), 0u);
}

TEST(CompressedText, PythonReadsWhatWeWrite) {
    TempFolder folder("compressed_text");
    const size_t count = std::size(kTexts);
    for (size_t i = 0; i < count; ++i) {
        folder.write("in" + std::to_string(i), compress_string(kTexts[i]));
    }
    runPython(folder,
              "[open('out%d' % i,'wb').write(zlib.decompress(open('in%d' % i,'rb').read()))"
              " for i in range(" +
                  std::to_string(count) + ")]");
    for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(fileText(folder.file("out" + std::to_string(i))), kTexts[i]) << "text " << i;
    }
}

TEST(CompressedText, WeReadWhatPythonWrites) {
    TempFolder folder("compressed_text");
    const size_t count = std::size(kTexts);
    for (size_t i = 0; i < count; ++i) {
        folder.write("in" + std::to_string(i), kTexts[i]);
    }
    runPython(folder,
              "[open('out%d_%d' % (i, l),'wb').write(zlib.compress(open('in%d' % i,'rb')"
              ".read(), l)) for i in range(" +
                  std::to_string(count) + ") for l in (0, 1, 9)]");
    for (size_t i = 0; i < count; ++i) {
        for (const char* level : {"0", "1", "9"}) {
            const std::string name = "out" + std::to_string(i) + "_" + level;
            EXPECT_EQ(decompress_to_string(bytes(fileText(folder.file(name)))), kTexts[i]) << name;
        }
    }
}

}  // namespace
}  // namespace broker_link
