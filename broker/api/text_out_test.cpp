#include "broker/api/text_out.h"

#include <gtest/gtest.h>

#include <cstring>

#include "broker/api/export_support.h"

namespace vorna::broker {
namespace {

TEST(TextOut, FollowsTheSizeQueryAndTruncationRule) {
    const struct {
        const char* what;
        std::string text;
        bool withBuffer;
        uint32_t length;
        int32_t result;
        uint32_t lengthAfter;
        bool written;
    } cases[] = {
        {"size query", "broker", false, 0, 0, 7, false},
        {"size query ignores the length given", "broker", false, 99, 0, 7, false},
        {"buffer too small", "broker", true, 3, 3, 7, false},
        {"buffer exactly the text's length", "broker", true, 6, 3, 7, false},
        {"buffer of text length plus one", "broker", true, 7, 0, 7, true},
        {"larger buffer", "broker", true, 32, 0, 7, true},
        {"empty text, one byte", "", true, 1, 0, 1, true},
        {"empty text, no room", "", true, 0, 3, 1, false},
        {"empty text, size query", "", false, 0, 0, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        char buffer[32];
        std::memset(buffer, '#', sizeof buffer);
        uint32_t length = c.length;
        EXPECT_EQ(broker_text_out(c.text, c.withBuffer ? buffer : nullptr, &length), c.result);
        EXPECT_EQ(length, c.lengthAfter);
        if (c.written) {
            EXPECT_STREQ(buffer, c.text.c_str());
            EXPECT_EQ(buffer[c.text.size() + 1], '#');
        } else {
            EXPECT_EQ(buffer[0], '#');
        }
    }
}

TEST(TextOut, NullLengthIsAnInvalidParameter) {
    char buffer[8];
    EXPECT_EQ(broker_text_out("x", buffer, nullptr), VORNA_BROKER_ERROR_INVALID_PARAMS);
    EXPECT_EQ(broker_text_out("x", nullptr, nullptr), VORNA_BROKER_ERROR_INVALID_PARAMS);
}

// A buffer that overlaps the text it is to receive is refused, its length left as given.
TEST(TextOut, ABufferOverlappingTheTextIsRefused) {
    char buffer[32] = "broker";
    uint32_t length = sizeof buffer;
    EXPECT_EQ(broker_text_out(std::string_view(buffer + 1, 5), buffer, &length),
              VORNA_BROKER_ERROR_INVALID_PARAMS);
    EXPECT_EQ(length, sizeof buffer);
}

// Texts handed out together go in order and stop at the first that fails: the ones before it
// are written, the ones after it untouched.
TEST(TextOut, TextsInARowStopAtTheFirstThatFails) {
    const struct {
        const char* what;
        uint32_t lengths[3];
        bool nullLength[3];
        int32_t result;
        bool written[3];
        uint32_t lengthsAfter[3];
    } cases[] = {
        {"all fit", {8, 8, 8}, {false, false, false}, 0, {true, true, true}, {4, 4, 6}},
        {"the second is too long",
         {8, 3, 8},
         {false, false, false},
         3,
         {true, false, false},
         {4, 4, 8}},
        {"the last length is missing",
         {8, 8, 0},
         {false, false, true},
         2,
         {true, true, false},
         {4, 4, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        char buffers[3][8];
        std::memset(buffers, '#', sizeof buffers);
        uint32_t lengths[3] = {c.lengths[0], c.lengths[1], c.lengths[2]};
        auto lengthOf = [&](int i) { return c.nullLength[i] ? nullptr : &lengths[i]; };
        EXPECT_EQ(broker_texts_out({{"one", buffers[0], lengthOf(0)},
                                    {"two", buffers[1], lengthOf(1)},
                                    {"three", buffers[2], lengthOf(2)}}),
                  c.result);
        const char* texts[3] = {"one", "two", "three"};
        for (int i = 0; i < 3; ++i) {
            if (c.written[i]) {
                EXPECT_STREQ(buffers[i], texts[i]) << i;
            } else {
                EXPECT_EQ(buffers[i][0], '#') << i;
            }
            EXPECT_EQ(lengths[i], c.lengthsAfter[i]) << i;
        }
    }
}

TEST(TextOut, KeepsEmbeddedBytesAsTheyAre) {
    const std::string text("a\0b", 3);
    char buffer[8] = {};
    uint32_t length = sizeof buffer;
    EXPECT_EQ(broker_text_out(text, buffer, &length), VORNA_BROKER_ERROR_NONE);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(std::string(buffer, 4), std::string("a\0b\0", 4));
}

}  // namespace
}  // namespace vorna::broker
