#include "broker/runtime/secure_string.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "testing/support/allocation_failures.h"
#include "testing/support/freed_blocks.h"

namespace vorna::broker {
namespace {

using vorna::testing::watchFreedBlock;

bool allZero(const std::vector<unsigned char>& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](unsigned char b) { return b == 0; });
}

TEST(SecureString, DestructionWipesTheBuffer) {
    std::vector<unsigned char> seen;
    {
        SecureString secret("correct horse battery staple, correct horse battery staple");
        watchFreedBlock(secret.data(), secret.capacity() + 1, seen);
    }
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(allZero(seen));
}

TEST(SecureString, GrowthWipesTheOldBuffer) {
    std::vector<unsigned char> seen;
    SecureString secret("pin 1234");
    EXPECT_GE(secret.capacity(), SecureString::kMinCapacity);
    watchFreedBlock(secret.data(), secret.capacity() + 1, seen);
    secret.append(std::string(200, 'x'));
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(allZero(seen));
    EXPECT_EQ(secret.substr(0, 8), "pin 1234");
}

TEST(SecureString, ShortTextsLiveInWipedStorage) {
    // A short text must not sit in the string object's inline buffer.
    SecureString secret("pw");
    const auto* object = reinterpret_cast<const char*>(&secret);
    EXPECT_FALSE(secret.data() >= object && secret.data() < object + sizeof secret);

    SecureString copy(secret);
    SecureString moved(std::move(copy));
    SecureString assigned;
    assigned = moved;
    EXPECT_EQ(assigned, "pw");
    EXPECT_EQ(moved.toString(), "pw");
}

bool inInlineBuffer(const SecureString& text) {
    const auto* object = reinterpret_cast<const char*>(&text);
    return text.data() >= object && text.data() < object + sizeof text;
}

TEST(SecureString, AMovedFromStringStillKeepsItsTextOutOfTheObject) {
    // A text in the inline buffer would outlive the string: growth overwrites only part of
    // that buffer, and the destructor wipes the allocated block alone.
    SecureString source("first secret");
    SecureString taken(std::move(source));
    EXPECT_EQ(taken, "first secret");
    source.append("pin 12345");
    EXPECT_FALSE(inInlineBuffer(source));
    EXPECT_EQ(source, "pin 12345");

    SecureString assigned("other");
    assigned = std::move(taken);
    taken.append("pin 67890");
    EXPECT_FALSE(inInlineBuffer(taken));
}

TEST(SecureString, AMoveWipesTheInlineBufferItLeavesBehind) {
    // Shrinking puts a short text into the inline buffer; a move then copies it from there.
    SecureString source("abcdefgh-tail");
    source.shrink_to_fit();
    ASSERT_TRUE(inInlineBuffer(source));
    SecureString taken(std::move(source));
    EXPECT_EQ(taken, "abcdefgh-tail");
    const auto* object = reinterpret_cast<const char*>(&source);
    EXPECT_EQ(std::string_view(object, sizeof source).find("tail"), std::string_view::npos);
}

TEST(SecureString, ClearWipesAnOrdinaryString) {
    std::vector<unsigned char> seen;
    std::string password(100, 's');
    watchFreedBlock(password.data(), password.capacity() + 1, seen);
    secure_string_clear(password);
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(allZero(seen));
    EXPECT_TRUE(password.empty());

    std::string shortOne = "abc";
    secure_string_clear(shortOne);
    EXPECT_TRUE(shortOne.empty());
    EXPECT_EQ(shortOne.data()[0], '\0');
}

TEST(SecureString, ClearWipesASecureString) {
    std::vector<unsigned char> seen;
    SecureString secret(std::string(64, 'k'));
    watchFreedBlock(secret.data(), secret.capacity() + 1, seen);
    secure_string_clear(secret);
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(allZero(seen));
    EXPECT_TRUE(secret.empty());
}

// Clearing runs in destructors and on error paths, where nothing may be thrown: with no memory
// for the string's fresh storage it still wipes and empties the string, and the process goes
// on.
TEST(SecureString, ClearWithoutMemoryForFreshStorageStillWipesAndEmpties) {
    if (!vorna::testing::allocationFailuresCanBeMade()) {
        GTEST_SKIP() << "the sanitizers' allocator takes the place of the counted one";
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::vector<unsigned char> seen;
            SecureString secret(std::string(64, 'k'));
            watchFreedBlock(secret.data(), secret.capacity() + 1, seen);
            vorna::testing::failAllocationNumber(1);
            secure_string_clear(secret);
            const bool refused = vorna::testing::stopFailingAllocations();
            std::_Exit(refused && !seen.empty() && allZero(seen) && secret.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A move without memory for the source's fresh storage still moves: the text is taken whole,
// nothing is thrown, and the source is left empty and usable.
TEST(SecureString, AMoveWithoutMemoryForFreshStorageStillMoves) {
    if (!vorna::testing::allocationFailuresCanBeMade()) {
        GTEST_SKIP() << "the sanitizers' allocator takes the place of the counted one";
    }
    SecureString source("a secret long enough to own its block");
    vorna::testing::failAllocationNumber(1);
    SecureString taken(std::move(source));
    ASSERT_TRUE(vorna::testing::stopFailingAllocations());
    EXPECT_EQ(taken, "a secret long enough to own its block");
    EXPECT_TRUE(source.empty());  // NOLINT: moved-from on purpose
    source.append("later");
    EXPECT_EQ(source, "later");
}

TEST(SecureAllocator, DeallocateWipesTheBlock) {
    std::vector<unsigned char> seen;
    SecureAllocator<uint8_t> allocator;
    uint8_t* block = allocator.allocate(48);
    std::fill(block, block + 48, 0xA5);
    watchFreedBlock(block, 48, seen);
    allocator.deallocate(block, 48);
    ASSERT_EQ(seen.size(), 48u);
    EXPECT_TRUE(allZero(seen));
}

}  // namespace
}  // namespace vorna::broker
