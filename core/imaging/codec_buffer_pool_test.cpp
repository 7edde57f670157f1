#include "core/imaging/codec_buffer_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include <unistd.h>

#include "core/imaging/codec_pixel_container.h"
#include "core/imaging/test_logger.h"
#include "testing/support/eventually.h"

namespace vorna::imaging {
namespace {

using testing::LogLine;
using testing::LogRecord;
using testing::makeRecordingLogger;

using Clock = std::chrono::steady_clock;

const FourCC kTag = makeFourCC("kic2");

struct PoolFixture {
    std::shared_ptr<LogRecord> log = std::make_shared<LogRecord>();
    std::shared_ptr<CodecBufferPool> pool;

    explicit PoolFixture(uint64_t count, ReturnOrder order = ReturnOrder::Front) {
        pool = CodecBufferPool::create(makeRecordingLogger(log),
                                       std::make_unique<CodecPixelContainerFactory>(), count, kTag,
                                       order);
    }
};

uint32_t indexOf(const std::shared_ptr<IPixelContainerWritable>& c) {
    return c->getMetadata<MetadataKey::BufferPoolIndex>()->value();
}

TEST(CodecBufferPool, ConstructorRefusesMissingPieces) {
    try {
        CodecBufferPool::create(nullptr, std::make_unique<CodecPixelContainerFactory>(), 1, kTag,
                                ReturnOrder::Front);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Null logger provided");
    }
    try {
        CodecBufferPool::create(makeRecordingLogger(std::make_shared<LogRecord>()), nullptr, 1,
                                kTag, ReturnOrder::Front);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Invalid container factory provided");
    }
}

struct NullFactory final : IPixelContainerWritableFactory {
    int made = 0;
    std::unique_ptr<IPixelContainerWritable> create() override {
        if (made++ == 1) return nullptr;
        return CodecPixelContainerFactory().create();
    }
};

TEST(CodecBufferPool, FactoryFailureIsReported) {
    try {
        CodecBufferPool::create(makeRecordingLogger(std::make_shared<LogRecord>()),
                                std::make_unique<NullFactory>(), 3, kTag, ReturnOrder::Front);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to allocate pixel buffer for codec");
    }
}

// A container whose metadata map can be made to fail as if memory ran out.
struct FlakyMetadataContainer final : CodecPixelContainer {
    explicit FlakyMetadataContainer(const std::atomic<bool>& failing)
        : CodecPixelContainer({0, 0}, {0, 0}, PixelFormat::BGRA_8888, PixelOrder::TopDown, {},
                              MemoryLocality::System),
          failing_(failing) {}
    using CodecPixelContainer::metadata;
    MetadataMap& metadata() override {
        if (failing_.load()) throw std::bad_alloc();
        return CodecPixelContainer::metadata();
    }

private:
    const std::atomic<bool>& failing_;
};

struct FlakyMetadataFactory final : IPixelContainerWritableFactory {
    explicit FlakyMetadataFactory(const std::atomic<bool>& failing) : failing_(failing) {}
    std::unique_ptr<IPixelContainerWritable> create() override {
        return std::make_unique<FlakyMetadataContainer>(failing_);
    }

private:
    const std::atomic<bool>& failing_;
};

TEST(CodecBufferPool, ContainerStaysInThePoolWhenStampingItFails) {
    std::atomic<bool> failing{false};
    auto pool = CodecBufferPool::create(makeRecordingLogger(std::make_shared<LogRecord>()),
                                        std::make_unique<FlakyMetadataFactory>(failing), 1, kTag,
                                        ReturnOrder::Front);
    failing = true;
    EXPECT_THROW(pool->getFrameBuffer(), std::bad_alloc);
    failing = false;
    ASSERT_EQ(pool->availableCount(), 1u);  // else the next request would wait for ever
    auto container = pool->getFrameBuffer();
    ASSERT_NE(container, nullptr);
    EXPECT_EQ(indexOf(container), 0u);
}

TEST(CodecBufferPool, ConstructionLogs) {
    PoolFixture f(2);
    EXPECT_TRUE(f.log->contains(
        "vorna::imaging::CodecBufferPool::CodecBufferPool Initialized codec buffer pool"));
    EXPECT_TRUE(f.log->contains("Allocating pixel source buffer pool"));
    EXPECT_TRUE(f.log->contains(
        "vorna::imaging::CodecBufferPool::addBuffersToQueue Added buffers to pool 2"));
    EXPECT_EQ(f.log->find("Allocating pixel source buffer pool")->level, 3);
    EXPECT_EQ(f.pool->bufferCount(), 2u);
    EXPECT_EQ(f.pool->availableCount(), 2u);
}

// Each line of a pool's life, with its level and the logger's own code as its result code.
TEST(CodecBufferPool, EachLineHasItsLevelAndTheLoggersCode) {
    PoolFixture f(2);
    auto first = f.pool->getFrameBuffer();
    auto second = f.pool->getFrameBuffer();
    auto addressLine = [](const void* container) {
        std::ostringstream text;
        text << "Buffer allocated at: " << container;
        return text.str();
    };
    const std::string firstCreated = addressLine(second.get());  // index 0 is lent last
    const std::string secondCreated = addressLine(first.get());
    first.reset();
    f.pool->abort();
    f.pool->resetAbort();

    const std::vector<LogLine> expected = {
        {"vorna::imaging::CodecBufferPool::CodecBufferPool Initialized codec buffer pool", 4, 0},
        {"Allocating pixel source buffer pool", 3, 0},
        {firstCreated, 3, 0},
        {secondCreated, 3, 0},
        {"vorna::imaging::CodecBufferPool::addBuffersToQueue Added buffers to pool 2", 4, 0},
        {"vorna::imaging::CodecBufferPool::getFrameBuffer Getting next buffer from pool", 4, 0},
        {"vorna::imaging::CodecBufferPool::getFrameBuffer Getting next buffer from pool", 4, 0},
        {"vorna::imaging::CodecBufferPool::returnBufferToPool returning to pool", 4, 0},
        {"aborting codec buffer pool request now.", 3, 0},
        {"Reset buffer pool aborted status.", 3, 0},
    };
    EXPECT_EQ(f.log->snapshot(), expected);
}

TEST(CodecBufferPool, LoggerThresholdFiltersLevels) {
    auto log = std::make_shared<LogRecord>();
    auto logger = makeRecordingLogger(log);
    logger->setThreshold(2);
    auto pool =
        CodecBufferPool::create(std::move(logger), std::make_unique<CodecPixelContainerFactory>(),
                                2, kTag, ReturnOrder::Front);
    pool->getFrameBuffer();
    pool->abort();
    EXPECT_EQ(log->size(), 0u);  // every pool message is level 3 or 4
}

TEST(CodecBufferPool, LastInFirstOut) {
    PoolFixture f(3, ReturnOrder::Front);
    auto a = f.pool->getFrameBuffer();
    auto b = f.pool->getFrameBuffer();
    EXPECT_EQ(indexOf(a), 2u);
    EXPECT_EQ(indexOf(b), 1u);
    EXPECT_EQ(a->getMetadata<MetadataKey::CodecFourCC>()->value(), kTag);
    EXPECT_EQ(a->getMetadata<MetadataKey::CodecFourCC>()->flags(), kMetadataRecorded);
    EXPECT_GE(a->getMetadata<MetadataKey::BufferWaitTime>()->value().count(), 0);
    a.reset();
    b.reset();
    EXPECT_EQ(f.pool->availableCount(), 3u);
    EXPECT_EQ(indexOf(f.pool->getFrameBuffer()), 1u);
}

TEST(CodecBufferPool, InOrderReturn) {
    PoolFixture f(3, ReturnOrder::Back);
    auto a = f.pool->getFrameBuffer();
    auto b = f.pool->getFrameBuffer();
    a.reset();
    b.reset();
    auto c = f.pool->getFrameBuffer();
    auto d = f.pool->getFrameBuffer();
    auto e = f.pool->getFrameBuffer();
    EXPECT_EQ(indexOf(c), 0u);
    EXPECT_EQ(indexOf(d), 2u);
    EXPECT_EQ(indexOf(e), 1u);
}

TEST(CodecBufferPool, ReturnedContainerIsFreeAgain) {
    PoolFixture f(1);
    auto a = f.pool->getFrameBuffer();
    a->setAccessState(2);
    IPixelContainerWritable* raw = a.get();
    a.reset();
    EXPECT_TRUE(
        f.log->contains("vorna::imaging::CodecBufferPool::returnBufferToPool returning to pool"));
    auto again = f.pool->getFrameBuffer();
    EXPECT_EQ(again.get(), raw);
    EXPECT_EQ(again->accessState(), 0);
}

TEST(CodecBufferPool, AbortBeforeRequest) {
    PoolFixture f(2);
    f.pool->abort();
    EXPECT_TRUE(f.log->contains("aborting codec buffer pool request now."));
    EXPECT_EQ(f.pool->getFrameBuffer(), nullptr);
    f.pool->resetAbort();
    EXPECT_TRUE(f.log->contains("Reset buffer pool aborted status."));
    EXPECT_NE(f.pool->getFrameBuffer(), nullptr);
}

TEST(CodecBufferPool, ResetAbortOnRunningPoolLogsNothing) {
    PoolFixture f(1);
    const size_t lines = f.log->size();
    f.pool->resetAbort();
    EXPECT_EQ(f.log->size(), lines);
}

TEST(CodecBufferPool, EmptyPoolBlocksUntilAbort) {
    PoolFixture f(0);
    EXPECT_EQ(f.pool->availableCount(), 0u);
    auto request = std::async(std::launch::async, [&] { return f.pool->getFrameBuffer(); });
    EXPECT_EQ(request.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    f.pool->abort();
    EXPECT_EQ(request.get(), nullptr);
}

// True while the thread sleeps in the kernel (its state in /proc is 'S').
bool threadSleeps(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t name_end = text.rfind(')');
    return name_end != std::string::npos && text.compare(name_end, 4, ") S ") == 0;
}

TEST(CodecBufferPool, WaitingRequestGetsTheReturnedContainer) {
    PoolFixture f(1);
    auto held = f.pool->getFrameBuffer();
    std::atomic<pid_t> asker{0};
    Clock::time_point called{};
    auto request = std::async(std::launch::async, [&] {
        called = Clock::now();
        asker = gettid();
        auto got = f.pool->getFrameBuffer();
        return std::make_pair(std::move(got), Clock::now() - called);
    });
    // Nothing else puts the asking thread to sleep: once it sleeps, it waits for a container.
    ASSERT_TRUE(::vorna::testing::eventually([&] { return asker != 0 && threadSleeps(asker); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    held.reset();
    auto [got, took] = request.get();
    ASSERT_NE(got, nullptr);
    const auto waited = got->getMetadata<MetadataKey::BufferWaitTime>()->value();
    EXPECT_GE(waited, std::chrono::milliseconds(10));
    EXPECT_LE(waited, took);
}

TEST(CodecBufferPool, AbortEndsAWaitEvenWhenTheAbortIsResetRightAway) {
    PoolFixture f(0);
    std::atomic<pid_t> asker{0};
    auto request = std::async(std::launch::async, [&] {
        asker = gettid();
        return f.pool->getFrameBuffer();
    });
    ASSERT_TRUE(::vorna::testing::eventually([&] { return asker != 0 && threadSleeps(asker); }));
    // The waiting request may look again only after the reset: the abort still ends its wait.
    f.pool->abort();
    f.pool->resetAbort();
    const bool ended = request.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!ended) f.pool->abort();  // let the request go so the test can finish
    EXPECT_TRUE(ended);
    EXPECT_EQ(request.get(), nullptr);
}

TEST(CodecBufferPool, ContainersKeepThePoolAlive) {
    std::weak_ptr<CodecBufferPool> weak;
    std::shared_ptr<IPixelContainerWritable> held;
    {
        PoolFixture f(2);
        weak = f.pool;
        held = f.pool->getFrameBuffer();
    }
    ASSERT_FALSE(weak.expired());
    EXPECT_EQ(weak.lock()->availableCount(), 1u);
    std::weak_ptr<IPixelContainerWritable> watcher = held;  // keeps the control block only
    held.reset();
    EXPECT_TRUE(weak.expired());
}

TEST(CodecBufferPool, ContainerReturnedWhileAbortedIsLentAfterReset) {
    PoolFixture f(1);
    auto held = f.pool->getFrameBuffer();
    f.pool->abort();
    held.reset();
    EXPECT_EQ(f.pool->availableCount(), 1u);
    EXPECT_EQ(f.pool->getFrameBuffer(), nullptr);
    f.pool->resetAbort();
    EXPECT_NE(f.pool->getFrameBuffer(), nullptr);
}

TEST(CodecBufferPool, SetResolutionSizesFreeContainersOnly) {
    PoolFixture f(2);
    auto held = f.pool->getFrameBuffer();
    f.pool->setResolution({64, 32}, {64, 32});
    EXPECT_EQ(held->resolution(), (Dimensions{0, 0}));
    auto free = f.pool->getFrameBuffer();
    EXPECT_EQ(free->resolution(), (Dimensions{64, 32}));
    EXPECT_NE(free->data(), nullptr);
    EXPECT_EQ(free->pitch(), 256u);
}

TEST(CodecBufferPool, ManyThreadsShareFewContainers) {
    PoolFixture f(2);
    std::vector<std::thread> threads;
    std::atomic<int> served{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                auto c = f.pool->getFrameBuffer();
                ASSERT_NE(c, nullptr);
                c->setAccessState(2);
                ++served;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(served, 800);
    EXPECT_EQ(f.pool->availableCount(), 2u);
}

}  // namespace
}  // namespace vorna::imaging
