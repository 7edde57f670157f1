#include "core/runtime/redacted_text.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <string>

#include "core/runtime/checksum.h"

namespace {

std::string redacted(const char* secret) {
    char out[QUIL_REDACTED_SIZE];
    quil_redact_text(secret, out);
    return out;
}

std::string hashDigits(const std::string& secret) {
    uint32_t hash[4];
    quil_murmur3_x86_128(secret.data(), secret.size(), 0, hash);
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08" PRIx32, hash[0]);
    return digits;
}

// A quarter of the text at most, never more than four characters, then the hash of the whole.
TEST(RedactedText, ShowsAQuarterOfTheTextAtMostFourCharactersAndTheHash) {
    const struct {
        std::string secret;
        size_t shown;
    } cases[] = {
        {"", 0},
        {"abc", 0},
        {"abcd", 1},
        {"abcdefg", 1},
        {"abcdefgh", 2},
        {"abcdefghijklmnop", 4},
        {"abcdefghijklmnopqrst", 4},
        {std::string(200, 'k'), 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.secret);
        EXPECT_EQ(redacted(c.secret.c_str()),
                  c.secret.substr(0, c.shown) + "...#" + hashDigits(c.secret));
    }
}

TEST(RedactedText, TextsThatShareAPrefixDiffer) {
    EXPECT_NE(redacted("tzk9-session"), redacted("tzk9-sessioN"));
    EXPECT_EQ(redacted("tzk9-session"), redacted("tzk9-session"));
}

TEST(RedactedText, NullTextIsNamed) {
    EXPECT_EQ(redacted(nullptr), "(null)");
}

}  // namespace
