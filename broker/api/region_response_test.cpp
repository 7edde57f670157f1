#include "broker/api/region_response.h"

#include <gtest/gtest.h>

#include <string>

namespace vorna::broker {
namespace {

TEST(RegionResponse, ContentLengthIsTheFirstNumberWordAfterTheName) {
    const struct {
        const char* text;
        bool found;
        std::optional<uint64_t> length;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 42\r\n\r\n{", true, 42},
        {"Content-Length 7\r\n", true, 7},
        {"Content-Length:\t  0013 \r\n", true, 13},
        {"Content-Length: x12 y 9", true, 9},  // words that are no number are skipped
        {"Content-Length:12", true, 12},       // HTTP allows no blank after the colon
        {"Content-Length:12\r\nAge: 5\r\n", true, 12},
        {"Content-Length::12", true, std::nullopt},
        {"Content-Length: 99999999999999999999999", true, std::nullopt},  // overflows
        {"Content-Length: 18446744073709551615", true, UINT64_MAX},       // the largest
        {"Content-Length: 18446744073709551616", true, std::nullopt},     // one past it
        {"Content-Length:  \t ", true, std::nullopt},  // blanks to the end hold no word
        {"Content-Length:\v8\f", true, 8},             // vertical tab and form feed are blanks too
        {"Content-Length: -5", true, std::nullopt},
        {"content-length: 5", true, 5},
        {"CONTENT-LENGTH: 6", true, 6},
        {"", false, std::nullopt},
    };
    for (const auto& c : cases) {
        bool found = false;
        EXPECT_EQ(find_content_length(c.text, found), c.length) << c.text;
        EXPECT_EQ(found, c.found) << c.text;
    }
}

TEST(RegionResponse, RemainingLengthNeverGoesBelowWhatArrived) {
    RegionResponseError error;
    const std::string arrived = "Content-Length: 10\r\n\r\n{\"a\": ";  // 6 body bytes so far
    const size_t start = arrived.find('{');
    EXPECT_EQ(remaining_body_length(arrived, start, error), 4u);
    const std::string tooMuch = "Content-Length: 3\r\n\r\n{\"a\": ";
    EXPECT_EQ(remaining_body_length(tooMuch, tooMuch.find('{'), error), std::nullopt);
    EXPECT_FALSE(error.message.empty());
    const std::string huge = "Content-Length: 1000000000\r\n\r\n{";
    EXPECT_EQ(remaining_body_length(huge, huge.find('{'), error), std::nullopt);
}

TEST(RegionResponse, TheBodyMayBeAsLongAsItsBound) {
    RegionResponseError error;
    const auto arrived = [](size_t length) {
        return "Content-Length: " + std::to_string(length) + "\r\n\r\n{";
    };
    const std::string longest = arrived(kRegionBodyLimit);
    EXPECT_EQ(remaining_body_length(longest, longest.find('{'), error), kRegionBodyLimit - 1);
    const std::string tooLong = arrived(kRegionBodyLimit + 1);
    EXPECT_EQ(remaining_body_length(tooLong, tooLong.find('{'), error), std::nullopt);
}

// The nesting count of the body: 64 levels are read, 65 are not; closed arrays give their
// level back, and brackets inside strings, after an escaped quote too, do not count.
TEST(RegionResponse, NestingIsCountedByLevel) {
    const auto nested = [](size_t levels) {
        return "{\"k\": " + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
    };
    std::string siblings = "{";
    for (int i = 0; i < 70; ++i) {
        siblings += "\"a" + std::to_string(i) + "\": [[]], ";
    }
    siblings += "\"z\": []}";
    const struct {
        const char* name;
        std::string body;
        bool read;
    } cases[] = {
        {"64 levels", nested(64), true},
        {"65 levels", nested(65), false},
        {"many closed arrays", siblings, true},
        {"brackets in a string", "{\"k\": \"a\\\"" + std::string(70, '[') + "\"}", true},
    };
    for (const auto& c : cases) {
        RegionResponseError error;
        const std::optional<RegionTree> table = parse_region_body(c.body, error);
        EXPECT_EQ(table.has_value(), c.read) << c.name << ": " << error.message;
        if (!c.read) {
            EXPECT_EQ(error.log_line, RegionFailureLine::BAD_JSON) << c.name;
        }
    }
}

// The service may write its table in any spelling JSON allows inside the braces: each reads
// as the plain one.
TEST(RegionResponse, EverySpellingOfTheSameTableReadsAlike) {
    const std::string tables[] = {
        "{\"wspdt\":\"https://a.example/\xC3\xA9\xF0\x9F\x98\x80\",\"Zone9\":\"https://"
        "b.example\"}",
        "{\r\n\t\"wspdt\" :\r\n\t\t\"https://a.example/\xC3\xA9\xF0\x9F\x98\x80\" ,\r\n"
        "\t\"Zone9\"\t:\t\"https://b.example\"\r\n}",
        R"({"Zone9":"https:\/\/b.example","\u0077spdt":"https:\/\/a.example\/\u00E9\ud83d\ude00"})",
    };
    for (const std::string& table : tables) {
        SCOPED_TRACE(table);
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(table.size() + 2) + "\r\n\r\n" +
            table + "\r\n";
        RegionResponseError error;
        const std::optional<RegionTree> read = read_region_response(answer, error);
        ASSERT_TRUE(read) << error.message;
        EXPECT_EQ(read->size(), 2u);
        EXPECT_EQ(read->get<std::string>("wspdt", ""),
                  "https://a.example/\xC3\xA9\xF0\x9F\x98\x80");
        EXPECT_EQ(read->get<std::string>("Zone9", ""), "https://b.example");
    }
}

TEST(RegionResponse, WholeAnswers) {
    // A quarter of a million open arrays fit in the body bound; the JSON reader would recurse
    // once per level.
    const std::string deepBody = "{\"k\": " + std::string(250000, '[') + "}";
    const std::string deep =
        "Content-Length: " + std::to_string(deepBody.size()) + "\r\n\r\n" + deepBody;
    // The "{" as the last byte the header may hold, and one byte later.
    const auto bodyAt = [](size_t offset) {
        std::string head = "Content-Length: 21\r\n\r\n";
        head += std::string(offset - head.size(), ' ');
        return head + "{\"k\": \"https://x.ex\"}";
    };
    const std::string lastHeaderByte = bodyAt(kRegionHeaderLimit - 1);
    const std::string pastHeader = bodyAt(kRegionHeaderLimit);
    const struct {
        const char* name;
        std::string response;
        size_t regions;  // 0: the reading fails
        RegionFailureLine line;
    } cases[] = {
        {"table", "Content-Length: 21\r\n\r\n{\"k\": \"https://x.ex\"}", 1,
         RegionFailureLine::NONE},
        {"text after the table", "Content-Length: 29\r\n\r\n{\"k\": \"v\", \"j\": \"w\"} trailing",
         2, RegionFailureLine::NONE},
        {"a brace in a header line",
         "Content-Length: 21\r\nNEL: {\"a\": \"b\", \"c\": \"d\"}\r\n\r\n{\"k\": \"https://x.ex\"}",
         1, RegionFailureLine::NONE},
        {"header lines ended by LF alone",
         "Content-Length: 21\nNEL: {\"a\": \"b\", \"c\": \"d\"}\n\n{\"k\": \"https://x.ex\"}", 1,
         RegionFailureLine::NONE},
        {"no empty line after the header lines", "Content-Length: 21\r\n{\"k\": \"https://x.ex\"}",
         0, RegionFailureLine::READ_HEADER},
        {"no brace", "Content-Length: 3\r\n\r\nabc", 0, RegionFailureLine::READ_HEADER},
        {"cut short", "Content-Length: 30\r\n\r\n{\"k\": \"v\"}", 0, RegionFailureLine::READ_BODY},
        {"one byte short", "Content-Length: 22\r\n\r\n{\"k\": \"https://x.ex\"}", 0,
         RegionFailureLine::READ_BODY},
        // The "{" that ends the header read is the body's first byte: a length of 0 is shorter
        // than what arrived, not an empty body without "}".
        {"a length of 0", "Content-Length: 0\r\n\r\n{\"k\": \"https://x.ex\"}", 0,
         RegionFailureLine::NONE},
        {"body at the header bound", lastHeaderByte, 1, RegionFailureLine::NONE},
        {"body past the header bound", pastHeader, 0, RegionFailureLine::READ_HEADER},
        {"no number", "Content-Length: none\r\n\r\n{\"k\": \"v\"}", 0,
         RegionFailureLine::NO_CONTENT},
        {"no closing brace", "Content-Length: 5\r\n\r\n{\"k\" ", 0,
         RegionFailureLine::NO_CLOSING_BRACE},
        {"not JSON", "Content-Length: 5\r\n\r\n{k v}", 0, RegionFailureLine::BAD_JSON},
        {"nested too deeply", deep, 0, RegionFailureLine::BAD_JSON},
        {"empty object", "Content-Length: 2\r\n\r\n{}", 0, RegionFailureLine::NONE},
        {"NUL in an endpoint", "Content-Length: 32\r\n\r\n{\"k\": \"https://x.ex\\u0000.evil\"}", 0,
         RegionFailureLine::BAD_JSON},
        {"NUL in a region", "Content-Length: 16\r\n\r\n{\"k\\u0000\": \"v\"}", 0,
         RegionFailureLine::BAD_JSON},
        {"NUL in a nested value", "Content-Length: 22\r\n\r\n{\"k\": [\"a\", \"\\u0000\"]}", 0,
         RegionFailureLine::BAD_JSON},
    };
    for (const auto& c : cases) {
        RegionResponseError error;
        const std::optional<RegionTree> table = read_region_response(c.response, error);
        EXPECT_EQ(table ? table->size() : 0u, c.regions) << c.name;
        if (c.regions == 0) {
            EXPECT_EQ(error.log_line, c.line) << c.name;
            EXPECT_FALSE(error.message.empty()) << c.name;
        }
    }
}

}  // namespace
}  // namespace vorna::broker
