#include "testing/support/scanned_bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

using vorna::testing::bytesScannedBy;

class ScannedBytes : public ::testing::Test {
protected:
    void SetUp() override {
        if (!vorna::testing::scannedBytesCanBeCounted()) {
            GTEST_SKIP() << "the sanitizer's memchr stays";
        }
    }
};

TEST_F(ScannedBytes, SearchesCountUpToWhatTheyFind) {
    // Built in place: g++ 12 at -O1 warns falsely of bounds on the string sum it replaces.
    std::string text(100, 'a');
    text += '=';
    text.append(50, 'b');
    size_t found = 0;
    size_t missing = 0;
    EXPECT_EQ(bytesScannedBy([&] { found = text.find('='); }), 101u);
    EXPECT_EQ(found, 100u);
    EXPECT_EQ(bytesScannedBy([&] { missing = text.find('?', 10); }), text.size() - 10);
    EXPECT_EQ(missing, std::string::npos);
}

TEST_F(ScannedBytes, OtherThreadsAreNotCounted) {
    const std::string text(1000, 'a');
    EXPECT_EQ(bytesScannedBy([&] {
                  std::thread other([&] { static_cast<void>(text.find('b')); });
                  other.join();
              }),
              0u);
}

}  // namespace
