#include "testing/support/allocation_failures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>

namespace vorna::testing {
namespace {

class AllocationFailures : public ::testing::Test {
protected:
    void SetUp() override {
        if (!allocationFailuresCanBeMade()) GTEST_SKIP() << "the sanitizer's allocator stays";
    }
    void TearDown() override { stopFailingAllocations(); }
};

TEST_F(AllocationFailures, OnlyTheChosenAllocationFails) {
    failAllocationNumber(3);
    void* first = std::malloc(8);
    void* second = std::calloc(2, 8);
    void* third = std::malloc(8);
    void* fourth = std::calloc(2, 8);
    EXPECT_TRUE(stopFailingAllocations());
    EXPECT_NE(first, nullptr);
    EXPECT_NE(second, nullptr);
    EXPECT_EQ(third, nullptr);
    EXPECT_NE(fourth, nullptr);
    std::free(first);
    std::free(second);
    std::free(fourth);
}

TEST_F(AllocationFailures, CountsTheAllocationsOfAPieceOfWorkAndFailingTheCountFailsTheLast) {
    auto work = [](void*& last) {
        void* first = std::malloc(8);
        void* second = std::calloc(2, 8);
        last = std::malloc(8);
        std::free(first);
        std::free(second);
    };
    void* last = nullptr;
    const long made = allocationsMadeBy([&] { work(last); });
    EXPECT_EQ(made, 3);
    EXPECT_NE(last, nullptr);
    std::free(last);
    failAllocationNumber(made);
    work(last);
    EXPECT_TRUE(stopFailingAllocations());
    EXPECT_EQ(last, nullptr);
}

TEST_F(AllocationFailures, OnlyCallocsCountedWhenAskedSo) {
    failAllocationNumber(2, CountedAllocations::CallocOnly);
    void* first = std::calloc(1, 8);
    void* plain = std::malloc(8);
    void* second = std::calloc(1, 8);
    EXPECT_TRUE(stopFailingAllocations());
    EXPECT_NE(first, nullptr);
    EXPECT_NE(plain, nullptr);
    EXPECT_EQ(second, nullptr);
    std::free(first);
    std::free(plain);
}

TEST_F(AllocationFailures, BlocksKeptAreCounted) {
    void* kept = nullptr;
    EXPECT_EQ(blocksKeptBy([&] {
                  std::free(std::malloc(8));
                  delete new std::string(64, 'x');
                  kept = std::calloc(1, 8);
              }),
              1);
    EXPECT_EQ(blocksKeptBy([&] { std::free(kept); }), -1);
}

TEST_F(AllocationFailures, BytesAskedForAreCountedFreedOrNot) {
    void* kept = nullptr;
    EXPECT_EQ(bytesAllocatedBy([&] {
                  std::free(std::malloc(100));
                  kept = std::calloc(3, 10);
              }),
              130u);
    EXPECT_EQ(bytesAllocatedBy([&] { std::free(kept); }), 0u);
}

TEST_F(AllocationFailures, OperatorNewThrows) {
    std::unique_ptr<std::string> made;
    failAllocationNumber(1);
    EXPECT_THROW(made = std::make_unique<std::string>(64, 'x'), std::bad_alloc);
    EXPECT_TRUE(stopFailingAllocations());
    EXPECT_NO_THROW(made = std::make_unique<std::string>(64, 'x'));
    EXPECT_EQ(made->size(), 64u);
}

TEST_F(AllocationFailures, AnAllocationNotReachedIsSaidSo) {
    failAllocationNumber(2);
    std::free(std::malloc(8));
    EXPECT_FALSE(stopFailingAllocations());
    void* after = std::malloc(8);
    EXPECT_NE(after, nullptr);
    std::free(after);
}

TEST_F(AllocationFailures, OtherThreadsAreNotCounted) {
    std::atomic<bool> go{false};
    std::atomic<bool> done{false};
    void* fromOther = nullptr;
    std::thread other([&] {
        while (!go.load()) std::this_thread::yield();
        fromOther = std::malloc(8);
        done.store(true);
    });
    failAllocationNumber(1);
    go.store(true);
    while (!done.load()) std::this_thread::yield();
    void* fromThis = std::malloc(8);
    EXPECT_TRUE(stopFailingAllocations());
    other.join();
    EXPECT_NE(fromOther, nullptr);
    EXPECT_EQ(fromThis, nullptr);
    std::free(fromOther);
}

}  // namespace
}  // namespace vorna::testing
