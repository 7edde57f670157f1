#include "core/runtime/secret_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "testing/support/deadline.h"
#include "testing/support/temp_folder.h"

namespace {

using vorna::testing::TempFolder;

TEST(SecretFile, ReadsTheWholeFileUpToTheLimit) {
    TempFolder folder("secret_file");
    // Zero bytes inside, and more than one read's worth.
    std::string key = "-----BEGIN PRIVATE KEY-----\n";
    key += std::string("\0\x01\xff", 3);
    while (key.size() < 300000) key += "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC";
    const std::string path = folder.write("key.pem", key).string();

    std::string text = "what the caller held before";
    ASSERT_EQ(quil_read_secret_file(path.c_str(), key.size(), &text), QUIL_OK);
    EXPECT_EQ(text, key);
    ASSERT_EQ(quil_read_secret_file(folder.write("empty.pem", std::string()).c_str(), 0, &text),
              QUIL_OK);
    EXPECT_EQ(text, "");
}

TEST(SecretFile, RefusesWhatItCannotReadWhole) {
    TempFolder folder("secret_file");
    const std::string path = folder.write("key.pem", std::string(1000, 'k')).string();
    const std::string pipe = folder.file("pipe.pem").string();
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::string path;
        size_t max;
        int32_t expected;
    };
    const Case cases[] = {
        {"one byte over the limit", path, 999, QUIL_ERR_NO_ROOM},
        {"missing", folder.file("none.pem").string(), 4096, QUIL_ERR_FAILURE},
        {"a folder", folder.str(), 4096, QUIL_ERR_FAILURE},
        // Nobody writes into it: opening it must not wait for a writer.
        {"a named pipe", pipe, 4096, QUIL_ERR_FAILURE},
        // Files whose size does not say what they hold: longer (0 said) and shorter (4096 said).
        {"longer than its size", "/proc/self/status", 4096, QUIL_ERR_FAILURE},
        {"shorter than its size", "/sys/devices/system/cpu/online", 4096, QUIL_ERR_FAILURE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = "left from before";
        vorna::testing::returnsWithin(std::chrono::seconds(10), c.name, [&] {
            EXPECT_EQ(quil_read_secret_file(c.path.c_str(), c.max, &text), c.expected);
        });
        EXPECT_EQ(text, "");
    }
    // A null path is a failure like the others: what the caller held is wiped too.
    std::string text = "left from before";
    EXPECT_EQ(quil_read_secret_file(nullptr, 1, &text), QUIL_ERR_NULL_PTR);
    EXPECT_EQ(text, "");
    EXPECT_EQ(quil_read_secret_file(path.c_str(), 1, nullptr), QUIL_ERR_NULL_PTR);
}

}  // namespace
