#include "core/runtime/desc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <numeric>
#include <thread>
#include <vector>

#include "core/runtime/perf_manager.h"
#include "core/runtime/quil_result.h"
#include "testing/support/event_log_capture.h"
#include "testing/support/sanitizer_build.h"
#include "testing/support/touched_pages.h"

namespace {

class Descriptors : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(quil_desc_init(&QUIL_DESC_SYSTEM_CONFIG), QUIL_OK); }
    void TearDown() override { quil_desc_exit(); }

    static uint32_t freeCount(uint32_t pool) {
        uint32_t count = 0;
        EXPECT_EQ(QUIL_OK, quil_desc_get_free_count(pool, &count));
        return count;
    }
    static std::vector<uint32_t> chainLengths(void* pointer) {
        quil_desc* d = nullptr;
        EXPECT_EQ(QUIL_OK, quil_desc_find(&d, pointer));
        std::vector<uint32_t> lengths;
        for (;; d = d->next) {
            lengths.push_back(static_cast<uint32_t>(d->data_end - d->data_start));
            if (d->flags & QUIL_DESC_FLAG_LAST) break;
        }
        return lengths;
    }
};

TEST_F(Descriptors, PoolsHaveTheSystemSizesAndRunDry) {
    struct Case {
        uint32_t pool, size, count;
    };
    for (Case c :
         {Case{QUIL_DESC_POOL_LARGE_ID, 1600, 8532}, Case{QUIL_DESC_POOL_NORMAL_ID, 60, 8302}}) {
        uint32_t size = 0;
        ASSERT_EQ(QUIL_OK, quil_desc_bufsize(c.pool, &size));
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(freeCount(c.pool), c.count);
        std::vector<quil_desc*> taken(c.count);
        for (quil_desc*& d : taken) {
            ASSERT_EQ(quil_desc_get(c.pool, &d), QUIL_OK);
            EXPECT_TRUE(d->flags & QUIL_DESC_FLAG_IN_USE);
            EXPECT_EQ(d->data_end - d->data_start, static_cast<ptrdiff_t>(c.size));
        }
        quil_desc* extra = nullptr;
        EXPECT_EQ(quil_desc_get(c.pool, &extra), QUIL_ERR_POOL_EMPTY);
        EXPECT_EQ(freeCount(c.pool), 0u);
        for (quil_desc* d : taken) ASSERT_EQ(QUIL_OK, quil_desc_put(d));
        EXPECT_EQ(freeCount(c.pool), c.count);
    }
}

TEST_F(Descriptors, LargeBuffersStartAtA32ByteBoundary) {
    quil_desc* d = nullptr;
    ASSERT_EQ(QUIL_OK, quil_desc_get(QUIL_DESC_POOL_LARGE_ID, &d));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(d->buffer) % 32, 0u);
    EXPECT_TRUE(d->pool_flags & QUIL_DESC_POOL_LARGE);
    ASSERT_EQ(QUIL_OK, quil_desc_put(d));
}

TEST_F(Descriptors, AllocationChainsLargeBuffers) {
    void* buffer = quil_desc_buffer_alloc(3500);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(chainLengths(buffer), (std::vector<uint32_t>{1600, 1600, 300}));
    quil_desc* first = nullptr;
    ASSERT_EQ(QUIL_OK, quil_desc_find(&first, buffer));
    EXPECT_EQ(first->alloc_len, 3500u);
    uint32_t size = 0;
    ASSERT_EQ(QUIL_OK, quil_desc_get_buffer_size(first, &size));
    EXPECT_EQ(size, 3500u);
    EXPECT_EQ(freeCount(QUIL_DESC_POOL_LARGE_ID), 8532u - 3);

    quil_desc_buffer_free(static_cast<uint8_t*>(buffer) + 700);  // a pointer into the first buffer
    EXPECT_EQ(freeCount(QUIL_DESC_POOL_LARGE_ID), 8532u);

    void* empty = quil_desc_buffer_alloc(0);
    EXPECT_EQ(chainLengths(empty), (std::vector<uint32_t>{0}));
    quil_desc_buffer_free(empty);

    // The allocated length keeps the low 16 bits of the size: 70000 - 65536.
    void* big = quil_desc_buffer_alloc(70000);
    ASSERT_NE(big, nullptr);
    ASSERT_EQ(QUIL_OK, quil_desc_find(&first, big));
    EXPECT_EQ(first->alloc_len, 4464u);
    ASSERT_EQ(QUIL_OK, quil_desc_get_buffer_size(first, &size));
    EXPECT_EQ(size, 70000u);
    quil_desc_buffer_free(big);

    // A size below 65536 keeps all its 16 bits, the top one too.
    void* wide = quil_desc_buffer_alloc(40000);
    ASSERT_NE(wide, nullptr);
    ASSERT_EQ(QUIL_OK, quil_desc_find(&first, wide));
    EXPECT_EQ(first->alloc_len, 40000u);
    quil_desc_buffer_free(wide);
}

// A last descriptor's next pointer means nothing: the chain ends there.
TEST_F(Descriptors, ChainsEndAtTheLastDescriptorWhateverItsNextPointer) {
    quil_desc* last = nullptr;
    quil_desc* stray = nullptr;
    ASSERT_EQ(QUIL_OK, quil_desc_get(QUIL_DESC_POOL_NORMAL_ID, &last));
    ASSERT_EQ(QUIL_OK, quil_desc_get(QUIL_DESC_POOL_NORMAL_ID, &stray));
    last->next = stray;
    uint32_t size = 0;
    ASSERT_EQ(QUIL_OK, quil_desc_get_buffer_size(last, &size));
    EXPECT_EQ(size, 60u);
    // Walks along the chain stop there too.
    EXPECT_EQ(quil_desc_ptr_offset(last->data_start, 61), nullptr);
    uint8_t copy[61] = {};
    EXPECT_EQ(quil_desc_memcpy(copy, last->data_start, sizeof copy), nullptr);
    ASSERT_EQ(QUIL_OK, quil_desc_put(last));
    EXPECT_TRUE(stray->flags & QUIL_DESC_FLAG_IN_USE);  // not returned with it
    ASSERT_EQ(QUIL_OK, quil_desc_put(stray));
}

// Only 1 names the large pool; any other number is the normal one.
TEST_F(Descriptors, PoolNumbersOtherThanOneMeanTheNormalPool) {
    const uint32_t normal = QUIL_DESC_SYSTEM_CONFIG.normal_count;
    EXPECT_EQ(freeCount(7), normal);
    quil_desc* d = nullptr;
    ASSERT_EQ(QUIL_OK, quil_desc_get(7, &d));
    EXPECT_FALSE(d->pool_flags & QUIL_DESC_POOL_LARGE);
    EXPECT_EQ(freeCount(QUIL_DESC_POOL_NORMAL_ID), normal - 1);
    EXPECT_EQ(freeCount(QUIL_DESC_POOL_LARGE_ID), QUIL_DESC_SYSTEM_CONFIG.large_count);
    ASSERT_EQ(QUIL_OK, quil_desc_put(d));
}

TEST_F(Descriptors, AllocationThatCannotBeMetReturnsWhatItTook) {
    std::vector<quil_desc*> taken(8530);
    for (quil_desc*& d : taken) ASSERT_EQ(QUIL_OK, quil_desc_get(QUIL_DESC_POOL_LARGE_ID, &d));
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_DESC);
    EXPECT_EQ(quil_desc_buffer_alloc(3500), nullptr);
    EXPECT_EQ(
        log.closeAndFind("Failed to get large descriptor (remaining request size=300)").size(), 1u);
    EXPECT_EQ(freeCount(QUIL_DESC_POOL_LARGE_ID), 2u);
    for (quil_desc* d : taken) ASSERT_EQ(QUIL_OK, quil_desc_put(d));
}

TEST_F(Descriptors, OffsetsWalkAlongTheChain) {
    auto* buffer = static_cast<uint8_t*>(quil_desc_buffer_alloc(3500));
    quil_desc* first = nullptr;
    ASSERT_EQ(QUIL_OK, quil_desc_find(&first, buffer));
    EXPECT_EQ(quil_desc_ptr_offset(buffer, 0), buffer);
    EXPECT_EQ(quil_desc_ptr_offset(buffer, 1600), first->next->data_start);
    EXPECT_EQ(quil_desc_ptr_offset(buffer + 100, 1600), first->next->data_start + 100);
    EXPECT_EQ(quil_desc_ptr_offset(buffer, 3499), first->next->next->data_start + 299);
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_VWDMA);
    EXPECT_EQ(quil_desc_ptr_offset(buffer, 3500), nullptr);  // exactly the end: no message
    EXPECT_EQ(quil_desc_ptr_offset(buffer, 5000), nullptr);  // past it
    EXPECT_EQ(log.closeAndFind("End of the buffer descriptor (miss ").size(), 1u);
    vorna::testing::EventLogCapture again(QUIL_EVENT_CAT_VWDMA);
    quil_desc_ptr_offset(buffer, 5000);
    EXPECT_EQ(again.closeAndFind("End of the buffer descriptor (miss 1500 bytes offset)!").size(),
              1u);
    quil_desc_buffer_free(buffer);
}

TEST_F(Descriptors, CopiesInAndOutAcrossBufferBoundaries) {
    auto* chain = static_cast<uint8_t*>(quil_desc_buffer_alloc(3500));
    std::vector<uint8_t> in(3500);
    std::iota(in.begin(), in.end(), 0);
    EXPECT_EQ(quil_desc_copy_to_buffer(chain, in.data(), 3500), nullptr);  // filled to the end

    std::vector<uint8_t> out(4000, 0xEE);
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_DESC);
    EXPECT_EQ(quil_desc_memcpy(out.data(), chain, 4000), nullptr);
    EXPECT_EQ(log.closeAndFind("No more data to copy (miss 500 bytes)!").size(), 1u);
    EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin()));
    EXPECT_EQ(out[3500], 0xEE);

    uint8_t* middle = static_cast<uint8_t*>(quil_desc_ptr_offset(chain, 1590));
    uint8_t* after = static_cast<uint8_t*>(quil_desc_memset(middle, 0x55, 20));
    EXPECT_EQ(after, static_cast<uint8_t*>(quil_desc_ptr_offset(chain, 1610)));
    std::vector<uint8_t> piece(30);
    quil_desc_memcpy(piece.data(), quil_desc_ptr_offset(chain, 1585), 30);
    for (int i = 0; i < 30; ++i) {
        uint8_t expected = (i >= 5 && i < 25) ? 0x55 : static_cast<uint8_t>(1585 + i);
        EXPECT_EQ(piece[i], expected) << i;
    }
    EXPECT_EQ(quil_desc_memcpy(nullptr, chain, 4), nullptr);
    EXPECT_EQ(quil_desc_copy_to_buffer(chain, nullptr, 4), nullptr);
    quil_desc_buffer_free(chain);
}

TEST_F(Descriptors, SecureEraseZeroesOnlyItsOwnBuffer) {
    auto* chain = static_cast<uint8_t*>(quil_desc_buffer_alloc(2000));
    quil_desc_memset(chain, 0xAA, 2000);
    quil_desc* first = nullptr;
    ASSERT_EQ(QUIL_OK, quil_desc_find(&first, chain));
    first->data_start += 16;  // headroom kept by a user: erased all the same
    quil_desc_secure_erase(chain + 20);
    for (int i = 0; i < 1600; ++i) ASSERT_EQ(first->buffer[i], 0) << i;
    for (int i = 0; i < 400; ++i) ASSERT_EQ(first->next->data_start[i], 0xAA) << i;
    quil_desc_buffer_free(chain);
}

// Each refusal and shortfall logs its line once, in its category, at level 1 with its code.
TEST_F(Descriptors, RefusalsAndShortfallsLogTheirLines) {
    auto* chain = static_cast<uint8_t*>(quil_desc_buffer_alloc(100));
    ASSERT_NE(chain, nullptr);
    uint8_t flat[200] = {};
    const auto low32 = [](const void* p) {
        return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
    };
    char memcpyText[128];
    std::snprintf(memcpyText, sizeof memcpyText,
                  "Invalid pointer in memcpy: src = 0x%08x, dest = 0x%08x, desc = 0x%08x!",
                  low32(chain), 0u, low32(chain));
    char copyText[128];
    std::snprintf(copyText, sizeof copyText,
                  "Invalid pointer in copy_to_buffer: src = 0x%08x, dest = 0x%08x, desc = 0x%08x!",
                  0u, low32(chain), low32(chain));
    char memcpyFromNothing[128];
    std::snprintf(memcpyFromNothing, sizeof memcpyFromNothing,
                  "Invalid pointer in memcpy: src = 0x%08x, dest = 0x%08x, desc = 0x%08x!", 0u,
                  low32(flat), 0u);
    char copyIntoNothing[128];
    std::snprintf(copyIntoNothing, sizeof copyIntoNothing,
                  "Invalid pointer in copy_to_buffer: src = 0x%08x, dest = 0x%08x, desc = 0x%08x!",
                  low32(flat), 0u, 0u);
    struct Case {
        const char* what;
        std::function<void()> call;
        int32_t category;
        int32_t code;
        std::string text;
    };
    const Case cases[] = {
        {"free null", [] { quil_desc_buffer_free(nullptr); }, QUIL_EVENT_CAT_DESC, QUIL_ERR_FAILURE,
         "Attempt to free NULL pointer buffer"},
        {"erase null", [] { quil_desc_secure_erase(nullptr); }, QUIL_EVENT_CAT_DESC,
         QUIL_ERR_FAILURE, "Attempt to securely erase a NULL pointer buffer"},
        {"memcpy into null", [&] { EXPECT_EQ(quil_desc_memcpy(nullptr, chain, 4), nullptr); },
         QUIL_EVENT_CAT_DESC, QUIL_ERR_NULL_PTR, memcpyText},
        {"copy from null", [&] { EXPECT_EQ(quil_desc_copy_to_buffer(chain, nullptr, 4), nullptr); },
         QUIL_EVENT_CAT_VWDMA, QUIL_ERR_NULL_PTR, copyText},
        {"memcpy out of no chain", [&] { EXPECT_EQ(quil_desc_memcpy(flat, nullptr, 4), nullptr); },
         QUIL_EVENT_CAT_DESC, QUIL_ERR_NULL_PTR, memcpyFromNothing},
        {"copy into no chain",
         [&] { EXPECT_EQ(quil_desc_copy_to_buffer(nullptr, flat, 4), nullptr); },
         QUIL_EVENT_CAT_VWDMA, QUIL_ERR_NULL_PTR, copyIntoNothing},
        {"copy past the end",
         [&] { EXPECT_EQ(quil_desc_copy_to_buffer(chain, flat, 130), nullptr); },
         QUIL_EVENT_CAT_VWDMA, QUIL_ERR_POOL_EMPTY, "No more space for copy (miss 30 bytes)!"},
        {"fill past the end", [&] { EXPECT_EQ(quil_desc_memset(chain, 7, 120), nullptr); },
         QUIL_EVENT_CAT_VWDMA, QUIL_ERR_POOL_EMPTY, "No more space for copy (miss 20 bytes)!"},
        {"offset past the end", [&] { EXPECT_EQ(quil_desc_ptr_offset(chain, 101), nullptr); },
         QUIL_EVENT_CAT_VWDMA, QUIL_ERR_INVALID_ARG,
         "End of the buffer descriptor (miss 1 bytes offset)!"},
    };
    for (const Case& c : cases) {
        vorna::testing::EventLogCapture log(c.category);
        c.call();
        log.close();
        ASSERT_EQ(log.count(c.text), 1u) << c.what << "\n" << log.allText();
        const auto line = log.find(c.text);
        EXPECT_EQ(line->level, QUIL_EVENT_LEVEL_ERROR) << c.what;
        EXPECT_EQ(line->code, c.code) << c.what;
    }
    quil_desc_buffer_free(chain);
}

TEST_F(Descriptors, FindMapsEveryBufferByteToItsOwner) {
    quil_desc* normal = nullptr;
    ASSERT_EQ(QUIL_OK, quil_desc_get(QUIL_DESC_POOL_NORMAL_ID, &normal));
    quil_desc* found = nullptr;
    ASSERT_EQ(QUIL_OK, quil_desc_find(&found, normal->buffer + 59));
    EXPECT_EQ(found, normal);
    ASSERT_EQ(QUIL_OK, quil_desc_find(&found, normal->buffer + 60));
    EXPECT_NE(found, normal);
    ASSERT_EQ(QUIL_OK, quil_desc_put(normal));
}

// The last byte of the last large buffer is the pools' last; the byte after it is no one's.
TEST_F(Descriptors, OwnershipEndsWithTheLastLargeBuffer) {
    quil_desc_config small{32, 4, 256, 2};
    ASSERT_EQ(quil_desc_init(&small), QUIL_OK);
    quil_desc* a = nullptr;
    quil_desc* b = nullptr;
    ASSERT_EQ(QUIL_OK, quil_desc_get(QUIL_DESC_POOL_LARGE_ID, &a));
    ASSERT_EQ(QUIL_OK, quil_desc_get(QUIL_DESC_POOL_LARGE_ID, &b));
    quil_desc* last = a->buffer > b->buffer ? a : b;
    EXPECT_TRUE(quil_desc_owns(last->buffer + 255));
    EXPECT_FALSE(quil_desc_owns(last->buffer + 256));
    quil_desc* found = nullptr;
    ASSERT_EQ(QUIL_OK, quil_desc_find(&found, last->buffer + 255));
    EXPECT_EQ(found, last);
    ASSERT_EQ(QUIL_OK, quil_desc_put(a));
    ASSERT_EQ(QUIL_OK, quil_desc_put(b));
}

TEST_F(Descriptors, ReturnedDescriptorsAreReset) {
    quil_desc* d = nullptr;
    ASSERT_EQ(QUIL_OK, quil_desc_get(QUIL_DESC_POOL_NORMAL_ID, &d));
    d->user_word = 77;
    d->flags |= 0x12000005u;
    d->data_start += 10;
    ASSERT_EQ(QUIL_OK, quil_desc_put(d));
    EXPECT_EQ(d->user_word, 0u);
    EXPECT_EQ(d->flags, QUIL_DESC_FLAG_LAST | 0x5u);
    EXPECT_EQ(d->data_start, d->buffer);
    EXPECT_EQ(d->data_end, d->buffer + 60);
}

// A new allocation reads as zero, also where no earlier init left one to reuse.
TEST_F(Descriptors, ANewAllocationReadsAsZero) {
    quil_desc_exit();
    quil_desc_release_memory();
    ASSERT_EQ(quil_desc_init(&QUIL_DESC_SYSTEM_CONFIG), QUIL_OK);
    for (uint32_t pool : {QUIL_DESC_POOL_NORMAL_ID, QUIL_DESC_POOL_LARGE_ID}) {
        SCOPED_TRACE(pool);
        std::vector<quil_desc*> taken(freeCount(pool));
        size_t nonZero = 0;
        for (quil_desc*& d : taken) {
            ASSERT_EQ(quil_desc_get(pool, &d), QUIL_OK);
            nonZero += static_cast<size_t>(
                std::count_if(d->data_start, d->data_end, [](uint8_t byte) { return byte != 0; }));
        }
        EXPECT_EQ(nonZero, 0u);
        for (quil_desc* d : taken) ASSERT_EQ(QUIL_OK, quil_desc_put(d));
    }
}

TEST_F(Descriptors, InitAgainRebuildsThePools) {
    quil_desc* d = nullptr;
    ASSERT_EQ(QUIL_OK, quil_desc_get(QUIL_DESC_POOL_LARGE_ID, &d));
    quil_desc_config small{32, 4, 256, 2};
    ASSERT_EQ(quil_desc_init(&small), QUIL_OK);
    EXPECT_EQ(freeCount(QUIL_DESC_POOL_LARGE_ID), 2u);
    EXPECT_EQ(freeCount(QUIL_DESC_POOL_NORMAL_ID), 4u);
}

// Get and put from four threads at once leave every descriptor back in its pool.
// Run under ThreadSanitizer too (see core/runtime/README.md).
TEST_F(Descriptors, ConcurrentGetAndPutLoseNothing) {
    std::vector<std::thread> threads;
    std::atomic<bool> failed{false};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            uint32_t pool = t % 2 ? QUIL_DESC_POOL_LARGE_ID : QUIL_DESC_POOL_NORMAL_ID;
            for (int i = 0; i < 20000; ++i) {
                quil_desc* d = nullptr;
                if (quil_desc_get(pool, &d) != QUIL_OK) continue;
                d->data_start[0] = static_cast<uint8_t>(i);
                if (d->data_start[0] != static_cast<uint8_t>(i)) failed = true;
                ASSERT_EQ(QUIL_OK, quil_desc_put(d));
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(failed.load());
    EXPECT_EQ(freeCount(QUIL_DESC_POOL_NORMAL_ID), 8302u);
    EXPECT_EQ(freeCount(QUIL_DESC_POOL_LARGE_ID), 8532u);
}

// What the performance monitor would have been told.
struct CounterReport {
    int32_t category, counter;
    uint32_t value;
    bool operator==(const CounterReport&) const = default;
};
std::vector<CounterReport> g_counterReports;

int32_t recordReport(int32_t category, int32_t counter, const void* value) {
    uint32_t v = 0;
    std::memcpy(&v, value, sizeof v);
    g_counterReports.push_back({category, counter, v});
    return QUIL_OK;
}

TEST_F(Descriptors, TakesReportEachPoolsFreeCountToThePerformanceMonitor) {
    g_counterReports.clear();
    quil_perf_counter_sink_set(recordReport);
    quil_desc* normal = nullptr;
    quil_desc* large = nullptr;
    ASSERT_EQ(quil_desc_get(QUIL_DESC_POOL_NORMAL_ID, &normal), QUIL_OK);
    ASSERT_EQ(quil_desc_get(QUIL_DESC_POOL_LARGE_ID, &large), QUIL_OK);
    void* chain = quil_desc_buffer_alloc(3500);  // three large ones
    ASSERT_NE(chain, nullptr);
    ASSERT_EQ(QUIL_OK, quil_desc_put(normal));  // returns are not reported
    ASSERT_EQ(QUIL_OK, quil_desc_put(large));
    quil_desc_buffer_free(chain);
    quil_perf_counter_sink_set(nullptr);
    ASSERT_EQ(QUIL_OK,
              quil_desc_get(QUIL_DESC_POOL_NORMAL_ID, &normal));  // no monitor: reported nowhere
    ASSERT_EQ(QUIL_OK, quil_desc_put(normal));

    const uint32_t n = QUIL_DESC_SYSTEM_CONFIG.normal_count;
    const uint32_t l = QUIL_DESC_SYSTEM_CONFIG.large_count;
    EXPECT_EQ(g_counterReports,
              (std::vector<CounterReport>{
                  {5, 1, n - 1}, {5, 0, l - 1}, {5, 0, l - 2}, {5, 0, l - 3}, {5, 0, l - 4}}));
}

using DescriptorsDeathTest = Descriptors;

void makeTheSystemPools() {
    if (quil_desc_init(&QUIL_DESC_SYSTEM_CONFIG) != QUIL_OK) std::_Exit(EXIT_FAILURE);
}

// The library's first start in a process makes some 14 MB of packet buffers that sessions fill
// as they need them: making them must not write every byte, which made the system hand over
// each of their pages at every start. The descriptors and their free lists are written (under
// the address checker, their shadow too): a few hundred pages, not the buffers' thousands. The
// thread checker's allocator writes zeros over all it hands out, whoever asks.
TEST(DescriptorsFirstStartDeathTest, TheBuffersOfTheFirstAllocationStayUntouched) {
    if (vorna::testing::kThreadSanitized) GTEST_SKIP() << "the checker's allocator writes them";
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, its allocator unused
    const quil_desc_config config = QUIL_DESC_SYSTEM_CONFIG;
    const long bufferPages =
        vorna::testing::pagesOf(size_t{config.normal_size} * config.normal_count +
                                size_t{config.large_size} * config.large_count);
    EXPECT_EXIT(vorna::testing::endWithPagesTouchedBy(bufferPages / 2, makeTheSystemPools),
                ::testing::ExitedWithCode(0), "");
}

TEST_F(DescriptorsDeathTest, CallerErrorsStop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    quil_desc* d = nullptr;
    ASSERT_EQ(QUIL_OK, quil_desc_get(QUIL_DESC_POOL_LARGE_ID, &d));
    d->pool_flags |= QUIL_DESC_POOL_HELD;
    // The call stops the process, so its result is never seen.
    EXPECT_DEATH((void)quil_desc_put(d), "");
    d->pool_flags &= ~QUIL_DESC_POOL_HELD;
    ASSERT_EQ(QUIL_OK, quil_desc_put(d));
    EXPECT_DEATH((void)quil_desc_put(d), "");  // not in use any more
    int outside = 0;
    quil_desc* found = nullptr;
    EXPECT_DEATH((void)quil_desc_find(&found, &outside), "");
    quil_desc_config small{32, 4, 256, 2};
    ASSERT_EQ(quil_desc_init(&small), QUIL_OK);
    ASSERT_EQ(QUIL_OK, quil_desc_get(QUIL_DESC_POOL_LARGE_ID, &d));
    quil_desc* other = nullptr;
    ASSERT_EQ(QUIL_OK, quil_desc_get(QUIL_DESC_POOL_LARGE_ID, &other));
    uint8_t* pastTheEnd = std::max(d->buffer, other->buffer) + 256;
    EXPECT_DEATH((void)quil_desc_find(&found, pastTheEnd), "");
    EXPECT_DEATH((void)quil_desc_bufsize(2, nullptr), "");
    quil_desc_config zero{60, 0, 1600, 10};
    EXPECT_DEATH((void)quil_desc_init(&zero), "");
}

}  // namespace
