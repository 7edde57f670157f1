#include <linux/futex.h>
#include <printf.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/runtime/event_log.h"
#include "core/runtime/event_log_test_fixture.h"
#include "core/runtime/event_log_testing.h"
#include "testing/support/eventually.h"

// The writer thread: a disk that stalls or fails, many producers, and stops that cross the
// writer's own work.
namespace {

using ::testing::HasSubstr;

// A suite of its own: the fixture is a different class in every file that includes it, and
// GoogleTest refuses one suite name over two fixture classes.
class EventLogWriterTest : public EventLogTest {};

// Holds a producer inside the formatting of its entry, after the log took the entry and
// before it is in the ring: the conversion %W, a printf extension of the C library, waits
// there until released.
struct HeldProducer {
    std::promise<void> inside;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
};
HeldProducer* gHeldProducer = nullptr;

int holdProducer(FILE*, const printf_info*, const void* const*) {
    gHeldProducer->inside.set_value();
    gHeldProducer->released.wait();
    return 0;
}

int takesNoArgument(const printf_info*, size_t, int*, int*) {
    return 0;
}

// A one-shot signal that orders nothing between the raising and the waiting thread as far as
// ThreadSanitizer can tell: a relaxed word and futex calls, which it does not see. Only what
// the code under test orders is then ordered.
class UnorderedSignal {
public:
    void reset() { word_.store(0, std::memory_order_relaxed); }
    void raise() {
        word_.store(1, std::memory_order_relaxed);
        syscall(SYS_futex, &word_, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    }
    void wait() {
        while (word_.load(std::memory_order_relaxed) == 0) {
            syscall(SYS_futex, &word_, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
        }
    }

private:
    std::atomic<int> word_{0};
};

int32_t logHeldEntry(const char* text) {
    static const std::string format = std::string("%W") + "%s";
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    return mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_CLIENT, 0, 0, format.c_str(), text);
#pragma GCC diagnostic pop
}

TEST_F(EventLogWriterTest, BurstIntoAStalledDiskLeavesOneDroppedLine) {
    auto* fake = &useFakeFile(true);
    openToFile();
    // Paced so the entry ring (1024 in flight) never overflows: the disk is what stalls.
    for (int i = 0; i < 6000; ++i) {
        mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_CLIENT, 0, 0, "burst %d", i);
        if (i % 500 == 499) {
            ASSERT_TRUE(quil_event_log_wait_ring_empty(10000));
        }
    }
    ASSERT_TRUE(quil_event_log_wait_ring_empty(10000));
    EXPECT_EQ(fake->contents(), "") << "nothing reached the stalled disk";
    EXPECT_EQ(fake->writesStarted(), 1);
    fake->release();
    quil_event_log_exit();

    auto lines = crlfLines(fake->contents());
    auto dropped = linesWith(lines, "Event logger dropped");
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(lines.back(), dropped[0]);
    // The stalled write took the first lines; 4998 more were kept apart and every later
    // line was merged into the notice.
    constexpr int kBanner = 4;
    const int total = kBanner + 6000;
    const int written = static_cast<int>(lines.size()) - 1;
    EXPECT_GE(written, 1 + 4998);
    EXPECT_LE(written, 256 + 4998);
    EXPECT_EQ(dropped[0],
              "Event logger dropped " + std::to_string(total - written) + " log messages.");
    for (int i = kBanner; i < written; ++i) {
        ASSERT_THAT(lines[i], ::testing::EndsWith(":burst " + std::to_string(i - kBanner))) << i;
    }
    EXPECT_EQ(quil_event_log_dropped_entries(), 0u);
}

TEST_F(EventLogWriterTest, LinesReachTheDiskOnceItCatchesUpWithoutNewEntries) {
    auto* fake = &useFakeFile(true);
    openToFile();
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_CLIENT, 0, 0, "waiting");
    ASSERT_TRUE(quil_event_log_wait_ring_empty(10000));
    fake->release();
    vorna::testing::eventually(
        [&] { return fake->contents().find(":waiting\r\n") != std::string::npos; });
    EXPECT_THAT(fake->contents(), HasSubstr(":waiting\r\n"));
}

TEST_F(EventLogWriterTest, FailedWriteLosesOnlyItsLines) {
    auto* fake = &useFakeFile(false);
    openToFile();
    ASSERT_TRUE(quil_event_log_wait_ring_empty(10000));
    const auto writesBefore = fake->writesStarted();
    fake->failNext(1);
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_CLIENT, 0, 0, "lost");
    // The writer batches what it finds pending, so "kept" must not arrive before the
    // failing write was issued, or both would share it.
    vorna::testing::eventually([&] { return fake->writesStarted() != writesBefore; });
    ASSERT_GT(fake->writesStarted(), writesBefore);
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_CLIENT, 0, 0, "kept");
    quil_event_log_exit();
    EXPECT_THAT(fake->contents(), ::testing::Not(HasSubstr(":lost")));
    EXPECT_THAT(fake->contents(), HasSubstr(":kept\r\n"));
}

// The system may refuse the writer thread (no room for another thread). The open then fails
// and leaves the log closed, not open with nobody to write it; nor do its banner entries turn
// up at the head of the next open's output.
TEST_F(EventLogWriterTest, WriterThreadTheSystemRefusesFailsTheOpenAndLeavesTheLogClosed) {
    quil_event_log_set_writer_start_hook(
        [] { throw std::system_error(EAGAIN, std::generic_category(), "refused"); });
    auto p = params("refused_app");
    EXPECT_EQ(quil_event_init(&p), QUIL_ERR_FAILURE);
    quil_event_log_set_writer_start_hook(nullptr);
    EXPECT_FALSE(quil_event_is_initialized());
    EXPECT_EQ(mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_CLIENT, 0, 0, "after the failed open"), 0);

    openToFile("next_app");
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_CLIENT, 0, 0, "next open");
    auto lines = closeAndReadLines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_THAT(lines[2], HasSubstr(":-- next_app begins."));
    EXPECT_TRUE(linesWith(lines, "refused_app").empty());
    EXPECT_TRUE(linesWith(lines, "after the failed open").empty());
    EXPECT_EQ(linesWith(lines, ":next open").size(), 1u);
}

TEST_F(EventLogWriterTest, ManyThreadsLoseNothingWhileTheRingHasRoom) {
    openToFile();
    constexpr int kThreads = 4;
    constexpr int kEach = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) {
                mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_CLIENT, 0, 0, "thread %d entry %d", t, i);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    auto lines = closeAndReadLines();
    EXPECT_EQ(linesWith(lines, ":thread ").size(), static_cast<size_t>(kThreads * kEach));
}

// A log callback may stop the log while another thread stops it too. That thread holds the
// log's lock and waits for the writer thread, the one the callback runs on, to end: the stop
// from the callback must not wait for that lock.
TEST_F(EventLogWriterTest, StopFromTheCallbackWhileAnotherThreadStopsTheLogDoesNotHang) {
    GTEST_FLAG_SET(death_test_style, "fast");
    auto p = params();
    p.callback = [](const quil_event_log_record* r, void*) {
        if (std::string_view(r->message) != "stop here") {
            return;
        }
        // The other stop has begun once the log refuses entries.
        vorna::testing::eventually([] {
            return mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_CLIENT, 0, 0, "probe") ==
                   QUIL_ERR_NOT_INIT;
        });
        quil_event_log_exit();
    };
    EXPECT_EXIT(
        {
            alarm(20);  // a hang ends the child with SIGALRM
            if (quil_event_init(&p) != QUIL_OK) _exit(2);
            mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_CLIENT, 0, 0, "stop here");
            quil_event_log_exit();
            _exit(quil_event_is_initialized() ? 3 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A log callback may re-open the log while another thread stops it. That thread holds the log's
// lock and waits for the writer thread, the one the callback runs on, to end: the open from the
// callback must not wait for that lock, and is refused, as the log is being stopped.
TEST_F(EventLogWriterTest, OpenFromTheCallbackWhileAnotherThreadStopsTheLogIsRefused) {
    GTEST_FLAG_SET(death_test_style, "fast");
    static quil_event_init_params reopen;
    reopen = params("reopened");
    auto p = params();
    p.callback = [](const quil_event_log_record* r, void*) {
        if (std::string_view(r->message) != "open here") {
            return;
        }
        // The other stop has begun once the log refuses entries.
        vorna::testing::eventually([] {
            return mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_CLIENT, 0, 0, "probe") ==
                   QUIL_ERR_NOT_INIT;
        });
        if (quil_event_init(&reopen) != QUIL_ERR_BUSY) _exit(4);
    };
    EXPECT_EXIT(
        {
            alarm(20);  // a hang ends the child with SIGALRM
            if (quil_event_init(&p) != QUIL_OK) _exit(2);
            mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_CLIENT, 0, 0, "open here");
            quil_event_log_exit();
            _exit(quil_event_is_initialized() ? 3 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A log stopped from inside its own callback leaves its writer thread to end on its own. Once
// a later open has started a writer thread of its own, the old one must take no more entries:
// two threads taking from the ring hand one entry to two callbacks and free its node twice.
TEST_F(EventLogWriterTest, WriterStoppedFromItsCallbackLeavesTheRingToTheNextOpen) {
    struct Stopper {
        std::atomic<int> deliveries{0};
        std::promise<void> stopped;
        std::promise<void> resume;
        std::shared_future<void> resumed = resume.get_future().share();
        std::promise<void> threadEnded;
        std::shared_ptr<Stopper> self;
    };
    struct EndOfThread {
        std::shared_ptr<Stopper> stopper;
        ~EndOfThread() { stopper->threadEnded.set_value(); }
    };
    auto stopper = std::make_shared<Stopper>();
    stopper->self = stopper;
    auto p = params();
    p.callback = [](const quil_event_log_record* r, void* context) {
        auto* s = static_cast<Stopper*>(context);
        if (std::string_view(r->message) != "stop here" || s->deliveries.fetch_add(1) > 0) {
            return;
        }
        thread_local EndOfThread end{std::move(s->self)};
        quil_event_log_exit();
        s->stopped.set_value();
        s->resumed.wait();
    };
    p.callback_context = stopper.get();
    ASSERT_EQ(quil_event_init(&p), 0);
    auto stopped = stopper->stopped.get_future();
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_CLIENT, 0, 0, "stop here");
    stopped.wait();
    EXPECT_FALSE(quil_event_is_initialized());

    openToCallback();  // its writer thread starts while the old one is still in the callback
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_CLIENT, 0, 0, "after the re-open");
    stopper->resume.set_value();

    EXPECT_EQ(stopper->threadEnded.get_future().wait_for(std::chrono::seconds(10)),
              std::future_status::ready)
        << "the old writer thread still runs beside the new one";
    auto captured = closeAndCapture();
    EXPECT_EQ(stopper->deliveries.load(), 1);
    int reopened = 0;
    for (const auto& c : captured) {
        EXPECT_NE(c.message, "stop here");
        reopened += c.message == "after the re-open";
    }
    EXPECT_EQ(reopened, 1);
}

// The writer thread left by a stop from its callback goes on to the end of its pass after the
// callback returns; the next open sets up the output (to a file this time) meanwhile. Nothing
// but the log orders the two: the test waits for the old thread's end without ordering
// anything itself, so an access of the old thread to the output that the log leaves
// unordered against the open's set-up is a data race ThreadSanitizer reports.
TEST_F(EventLogWriterTest, WriterStoppedFromItsCallbackLeavesTheOutputToTheNextOpen) {
    struct EndOfThread {
        UnorderedSignal* ended;
        ~EndOfThread() { ended->raise(); }
    };
    // Static: the old thread raises it on its way out, unordered against anything that would
    // reuse the memory of a local.
    static UnorderedSignal ended;
    ended.reset();
    auto p = params();
    p.callback = [](const quil_event_log_record* r, void* context) {
        if (std::string_view(r->message) == "stop here") {
            thread_local EndOfThread end{static_cast<UnorderedSignal*>(context)};
            quil_event_log_exit();
        }
    };
    p.callback_context = &ended;
    ASSERT_EQ(quil_event_init(&p), 0);
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_CLIENT, 0, 0, "stop here");
    ended.wait();
    EXPECT_FALSE(quil_event_is_initialized());

    openToFile();
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_CLIENT, 0, 0, "after the re-open");
    EXPECT_EQ(linesWith(closeAndReadLines(), "after the re-open").size(), 1u);
}

// An entry the log took just before a stop began is still being formatted while the stop
// runs. The writer's last pass must wait for it: an entry left in the ring past the stop is
// lost to this log and turns up ahead of the next open's banner.
TEST_F(EventLogWriterTest, EntryTakenJustBeforeTheStopReachesTheLogBeforeItCloses) {
    GTEST_FLAG_SET(death_test_style, "fast");
    struct Writer {
        std::mutex lock;
        std::vector<std::string> messages;
        std::promise<void> ended;
    };
    struct EndOfThread {
        Writer* writer;
        ~EndOfThread() { writer->ended.set_value(); }
    };
    auto p = params();
    p.callback = [](const quil_event_log_record* r, void* context) {
        auto* writer = static_cast<Writer*>(context);
        thread_local EndOfThread end{writer};
        std::lock_guard lock(writer->lock);
        writer->messages.emplace_back(r->message);
    };
    // In a child of its own: the printf extension stays with the process that installed it.
    EXPECT_EXIT(
        {
            alarm(20);  // a hang ends the child with SIGALRM
            HeldProducer held;
            gHeldProducer = &held;
            if (register_printf_specifier('W', holdProducer, takesNoArgument) != 0) _exit(2);
            Writer writer;
            p.callback_context = &writer;
            if (quil_event_init(&p) != QUIL_OK) _exit(2);
            auto ended = writer.ended.get_future();
            std::thread producer([] { logHeldEntry("taken before the stop"); });
            held.inside.get_future().wait();
            std::thread stopper([] { quil_event_log_exit(); });
            // The writer has nothing else to wait for: were it not waiting for the producer,
            // it would end at once.
            const bool writerWaited =
                ended.wait_for(std::chrono::milliseconds(200)) == std::future_status::timeout;
            held.release.set_value();
            producer.join();
            stopper.join();
            std::lock_guard lock(writer.lock);
            const bool delivered = std::count(writer.messages.begin(), writer.messages.end(),
                                              "taken before the stop") == 1;
            _exit(!delivered ? 4 : !writerWaited ? 3 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Console lines around the 512-byte limit, with the 93-byte prefix of a CLIENT line: one that
// fits keeps all its text, one that reaches 512 bytes with its line feed (or more) keeps 510
// characters and its line feed.
TEST_F(EventLogWriterTest, ConsoleLinesAtTheLimitKeep510CharactersAndTheirLineFeed) {
    struct Case {
        char letter;
        size_t length;  // of the message
        size_t kept;    // characters of the console line before its line feed
    };
    const Case cases[] = {{'a', 416, 509}, {'b', 417, 510}, {'c', 418, 510}, {'d', 600, 510}};
    auto p = params();
    p.console = true;
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(quil_event_init(&p), 0);
    for (const Case& c : cases) {
        mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_CLIENT, 0, 0, "%s",
                                std::string(c.length, c.letter).c_str());
    }
    quil_event_log_exit();
    const std::string out = ::testing::internal::GetCapturedStdout();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        const size_t run = out.find(std::string(100, c.letter));
        ASSERT_NE(run, std::string::npos);
        const size_t start = out.rfind('\n', run) + 1;
        const size_t end = out.find('\n', run);
        ASSERT_NE(end, std::string::npos);
        const std::string line = out.substr(start, end - start);
        EXPECT_EQ(line.size(), c.kept);
        EXPECT_EQ(line.find_first_not_of(c.letter, line.find(":" + std::string(1, c.letter)) + 1),
                  std::string::npos)
            << "the line holds its own text only";
    }
}

// Texts carry what peers, files and users put in them: a control character reaches neither the
// file nor the callback raw (an escape sequence would drive the terminal that shows the log),
// while tabs and UTF-8 text stay as they are.
TEST_F(EventLogWriterTest, ControlCharactersOfATextAreEscaped) {
    struct Case {
        std::string text;
        std::string shown;
    };
    const std::string euro = "\xe2\x82\xac";
    const Case cases[] = {
        {"title \x1b]0;owned\x07 set", "title \\x1b]0;owned\\x07 set"},
        {"clear \x1b[2J\x1b[H", "clear \\x1b[2J\\x1b[H"},
        {"back\x08\x08\x08\x08 over", "back\\x08\\x08\\x08\\x08 over"},
        {"\x01"
         "first and last\x1f",
         "\\x01first and last\\x1f"},
        {"rub out\x7f", "rub out\\x7f"},
        {"tab\tkept", "tab\tkept"},
        {"line\r\nbreak", "line  break"},
        {"h\xc3\xb4te " + euro + " \xe6\x97\xa5\xf0\x9f\x98\x80",
         "h\xc3\xb4te " + euro + " \xe6\x97\xa5\xf0\x9f\x98\x80"},
        // Escaped text that fills the entry to its last byte is kept whole.
        {"\x02" + std::string(507, 'b'), "\\x02" + std::string(507, 'b')},
        {std::string(507, 'a') + "\x1b", std::string(507, 'a') + "\\x1b"},
        // Escapes that no longer fit the entry are left out whole.
        {std::string(500, 'a') + std::string(10, '\x1b'), std::string(500, 'a') + "\\x1b\\x1b"},
        // And so is a character the cut would split.
        {"\x02" + std::string(505, 'b') + euro + "c", "\\x02" + std::string(505, 'b')},
    };
    openToCallback();
    for (const Case& c : cases) {
        mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_CLIENT, 0, 0, "%s", c.text.c_str());
    }
    std::vector<std::string> messages;
    for (const Captured& e : closeAndCapture()) {
        if (e.category == "CLIENT") messages.push_back(e.message);
    }
    std::vector<std::string> expected;
    for (const Case& c : cases) expected.push_back(c.shown);
    EXPECT_EQ(messages, expected);

    openToFile();
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_CLIENT, 0, 0, "%s", cases[0].text.c_str());
    const auto lines = closeAndReadLines();
    const auto hits = linesWith(lines, "CLIENT :");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_THAT(hits[0], ::testing::EndsWith("CLIENT :" + cases[0].shown));
}

// A log callback takes every line: none goes to the console as well.
TEST_F(EventLogWriterTest, CallbackTakesTheLinesInPlaceOfTheConsole) {
    auto p = params();
    p.console = true;
    p.callback = [](const quil_event_log_record*, void*) {};
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(quil_event_init(&p), 0);
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_CLIENT, 0, 0, "to the callback only");
    quil_event_log_exit();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
