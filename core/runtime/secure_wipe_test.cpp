#include "core/runtime/secure_wipe.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace {

TEST(SecureWipe, ZeroesExactlyTheBytesGiven) {
    std::array<uint8_t, 8> bytes{1, 2, 3, 4, 5, 6, 7, 8};
    quil_secure_wipe(bytes.data() + 2, 4);
    EXPECT_EQ(bytes, (std::array<uint8_t, 8>{1, 2, 0, 0, 0, 0, 7, 8}));
}

TEST(SecureWipe, NothingToWipeIsNoFault) {
    std::array<uint8_t, 2> bytes{9, 9};
    quil_secure_wipe(nullptr, 16);
    quil_secure_wipe(bytes.data(), 0);
    EXPECT_EQ(bytes, (std::array<uint8_t, 2>{9, 9}));
}

}  // namespace
