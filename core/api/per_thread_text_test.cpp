#include "core/api/per_thread_text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using vorna::api::PerThreadText;

TEST(PerThreadText, EachThreadKeepsItsOwnTextUntilItsNextCall) {
    PerThreadText texts;
    const char* mine = texts.set("first");
    std::string theirs;
    std::thread([&] {
        EXPECT_STREQ(texts.set("another thread's"), "another thread's");
        theirs = texts.set("its last");
    }).join();
    EXPECT_STREQ(mine, "first") << "another thread's calls left it alone";
    EXPECT_EQ(theirs, "its last");
    EXPECT_STREQ(texts.set("second"), "second");
}

// The object goes (the library's unload) while a thread that called still runs: the thread's
// text goes with it, and the thread's end then has nothing of it to free. The leak check of
// the sanitizer builds sees a text left over; a crash or a double free shows a call at the end.
TEST(PerThreadText, AThreadThatOutlivesTheObjectEndsWithoutIt) {
    std::optional<PerThreadText> texts(std::in_place);
    std::promise<std::string> got;
    std::promise<void> gone;
    std::thread worker([&] {
        got.set_value(texts->set("a folder"));
        gone.get_future().wait();
    });
    EXPECT_EQ(got.get_future().get(), "a folder");
    texts.reset();
    gone.set_value();
    worker.join();
}

// Many threads, each calling and ending while others call: each reads back its own text.
TEST(PerThreadText, ThreadsThatComeAndGoEachReadTheirOwn) {
    PerThreadText texts;
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int i = 0; i < 16; ++i) {
        threads.emplace_back([&texts, &wrong, i] {
            for (int call = 0; call < 100; ++call) {
                const std::string value = std::to_string(i) + "/" + std::to_string(call);
                if (texts.set(value) != value) ++wrong;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
