/*
 * Exercises the ring queue and its waiting variant. The single-threaded tests pin order, growth in
 * steps of 50 and the release of elements. The threaded ones keep to one producer and one
 * consumer, as the queue demands, and join the second thread before the final checks. Tests that
 * measure a wait use wide upper limits, so that a busy machine does not fail them.
 */
#include "brisel-sdk/common/safe_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Rounds down to whole milliseconds; the steady clock keeps changes of the wall clock out of the
// result.
long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(SafeQueue, NewQueueIsEmptyAndYieldsEmptyValue) {
    SQueue::SafeQueue<std::shared_ptr<int>> q;
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.size(), 0);
    EXPECT_EQ(q.pop(), nullptr);
    EXPECT_EQ(q.front(), nullptr);
    SQueue::SafeQueue<int64_t> numbers;
    // For a plain number the empty value is 0, so a caller cannot tell it from a queued 0 without
    // asking empty() first.
    EXPECT_EQ(numbers.pop(), 0);
}

TEST(SafeQueue, RingGrowsByFiftyWhenOneFreeNodeIsLeftAndKeepsOrder) {
    SQueue::SafeQueue<int> q;
    EXPECT_EQ(q.nodeCount(), 50);
    for (int i = 0; i < 49; ++i) q.push(i);
    EXPECT_EQ(q.nodeCount(), 50);
    // 49 elements left one of the 50 nodes free. This push finds the head right after the tail, so
    // it splices in 50 more nodes before storing.
    q.push(49);
    EXPECT_EQ(q.nodeCount(), 100);
    EXPECT_EQ(q.size(), 50);
    EXPECT_EQ(q.front(), 0);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(q.pop(), i);
    EXPECT_TRUE(q.empty());
}

TEST(SafeQueue, GrowsInTheMiddleOfAWrappedRingWithoutLosingOrder) {
    SQueue::SafeQueue<int> q;
    int next = 0, expect = 0;
    // Move head and tail around the ring first, so the growth splices nodes
    // in between a wrapped tail and head.
    for (int round = 0; round < 3; ++round) {
        // Each round moves head and tail on by 30 without growing. After 90 steps both stand 40
        // nodes past the start of the 50-node ring.
        for (int i = 0; i < 30; ++i) q.push(next++);
        for (int i = 0; i < 30; ++i) ASSERT_EQ(q.pop(), expect++);
    }
    // The 50th of these pushes grows the ring to 100 and the 100th to 150; 130 elements then fit
    // without another step.
    for (int i = 0; i < 130; ++i) q.push(next++);
    EXPECT_EQ(q.nodeCount(), 150);
    while (!q.empty()) ASSERT_EQ(q.pop(), expect++);
    EXPECT_EQ(expect, next);
}

TEST(SafeQueue, PopAndClearAndDestructionReleaseElements) {
    auto a = std::make_shared<int>(1);
    auto b = std::make_shared<int>(2);
    std::weak_ptr<int> inDestroyed;
    {
        SQueue::SafeQueue<std::shared_ptr<int>> q;
        q.push(a);
        q.push(b);
        EXPECT_EQ(q.pop(), a);
        // The pointer that pop returned was a temporary and is gone by now, so only a itself may
        // still count.
        EXPECT_EQ(a.use_count(), 1) << "a popped element must not stay referenced by its node";
        q.clear();
        EXPECT_EQ(b.use_count(), 1);
        auto c = std::make_shared<int>(3);
        inDestroyed = c;
        // Moved in, so the node holds the only reference and the queue's destructor must release
        // it.
        q.push(std::move(c));
    }
    EXPECT_TRUE(inDestroyed.expired());
}

TEST(SafeQueue, OneProducerOneConsumerMoveEveryElementInOrder) {
    // The consumer spins on pop; the producer pushes in bursts so the ring
    // both wraps and grows while the consumer reads.
    constexpr int64_t kCount = 300000;
    SQueue::SafeQueue<std::shared_ptr<int64_t>> q;
    std::atomic<bool> failed{false};
    std::thread consumer([&] {
        int64_t expect = 1;
        while (expect <= kCount) {
            std::shared_ptr<int64_t> v = q.pop();
            // Null can only mean empty here, since the producer never pushes a null pointer.
            if (!v) {
                std::this_thread::yield();
                continue;
            }
            // Values run from 1 without gaps, so a lost, repeated or reordered element shows as a
            // mismatch.
            if (*v != expect) failed = true;
            ++expect;
        }
    });
    for (int64_t i = 1; i <= kCount; ++i) {
        q.push(std::make_shared<int64_t>(i));
        if (i % 1000 == 0) std::this_thread::yield();
    }
    consumer.join();
    EXPECT_FALSE(failed);
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.size(), 0);
}

TEST(BlockingSafeQueue, BlockingPopReceivesEveryElementOfAProducer) {
    constexpr int64_t kCount = 200000;
    SQueue::BlockingSafeQueue<int64_t> q;
    // Plain integers are enough: only the consumer touches them until join, which orders its
    // writes before the final read.
    int64_t sum = 0;
    int64_t received = 0;
    std::thread consumer([&] {
        // The count ends this loop, not a halt. It pops exactly as often as the producer pushes,
        // so no pop is left waiting at the end.
        while (received < kCount) {
            int64_t v = q.pop();
            sum += v;
            ++received;
        }
    });
    for (int64_t i = 1; i <= kCount; ++i) q.push(i);
    consumer.join();
    EXPECT_EQ(sum, kCount * (kCount + 1) / 2);
}

TEST(BlockingSafeQueue, HaltWakesABlockedPopAndDropsLaterPushesUntilReset) {
    SQueue::BlockingSafeQueue<std::shared_ptr<int>> q;
    std::atomic<bool> returned{false};
    // Starts non-null, so the null check after the join proves that pop returned the empty value.
    std::shared_ptr<int> got = std::make_shared<int>(7);
    std::thread consumer([&] {
        got = q.pop();
        returned = true;
    });
    // Gives the consumer time to begin waiting. Should it start later than halt, its pop still
    // returns, because the halted flag stays set.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned);
    q.halt();
    consumer.join();
    EXPECT_EQ(got, nullptr);

    q.push(std::make_shared<int>(1));
    EXPECT_TRUE(q.empty()) << "push after halt must be dropped";
    auto start = Clock::now();
    EXPECT_EQ(q.popFor(5000), nullptr);
    EXPECT_LT(msSince(start), 2000) << "popFor on a halted queue returns at once";

    q.reset();
    q.push(std::make_shared<int>(2));
    ASSERT_EQ(q.size(), 1);
    EXPECT_EQ(*q.pop(), 2);
}

TEST(BlockingSafeQueue, ResetEmptiesTheQueue) {
    SQueue::BlockingSafeQueue<int> q;
    for (int i = 1; i <= 5; ++i) q.push(i);
    // halt leaves the five elements queued; it is reset that pops them.
    q.halt();
    q.reset();
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.size(), 0);
}

TEST(BlockingSafeQueue, PopForWaitsAboutItsTimeOnlyWhenAskedTo) {
    SQueue::BlockingSafeQueue<int> q;
    struct Case {
        int timeoutMs;
        long long minMs;
        long long maxMs;
    } cases[] = {{0, 0, 1000}, {-5, 0, 1000}, {100, 95, 3000}};
    // 0 and -5 skip the wait altogether. 100 must really wait, with 5 ms of slack allowed below
    // it.
    for (const Case& c : cases) {
        auto start = Clock::now();
        EXPECT_EQ(q.popFor(c.timeoutMs), 0);
        long long took = msSince(start);
        EXPECT_GE(took, c.minMs) << "timeout " << c.timeoutMs;
        EXPECT_LE(took, c.maxMs) << "timeout " << c.timeoutMs;
    }
}

TEST(BlockingSafeQueue, PopForReturnsAnElementPushedWhileWaiting) {
    SQueue::BlockingSafeQueue<int> q;
    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        q.push(42);
    });
    auto start = Clock::now();
    EXPECT_EQ(q.popFor(10000), 42);
    // The value alone would not reveal a missed wake-up, since popFor also pops after its deadline
    // of 10000 ms. The elapsed time does.
    EXPECT_LT(msSince(start), 5000);
    producer.join();
}

TEST(BlockingSafeQueue, TryPopNeverWaitsAndLeavesOutUntouchedWhenEmpty) {
    SQueue::BlockingSafeQueue<int> q;
    int out = 99;
    EXPECT_FALSE(q.tryPop(out));
    // An untouched out means that the returned bool is the only sign of an empty queue.
    EXPECT_EQ(out, 99);
    q.push(5);
    EXPECT_TRUE(q.tryPop(out));
    EXPECT_EQ(out, 5);
}

}  // namespace
