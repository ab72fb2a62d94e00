/*
 * Pins how the pool hands out objects: spares first, with their old capacity and length, and new
 * ones only when no spare is left. The last test has four threads share the process-wide pool,
 * which outlives the test, so it drops the spares at the end.
 */
#include "brisel-sdk/common/memory_pool.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(MemoryPool, SpareBuffersComeBackWithTheirOwnCapacity) {
    brisel::MemoryPool<brisel::DataWrapper> pool;
    pool.reserve(2, 1500);
    auto a = pool.get(3000);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->capacity(), 1500) << "the size sizes only newly made buffers";
    auto b = pool.get(3000);
    EXPECT_EQ(b->capacity(), 1500);
    auto c = pool.get(3000);
    EXPECT_EQ(c->capacity(), 3000) << "an empty pool makes a new buffer of the asked size";

    brisel::DataWrapper* raw = a.get();
    a->setLength(10);
    pool.put(std::move(a));
    auto again = pool.get(64);
    EXPECT_EQ(again.get(), raw);
    EXPECT_EQ(again->length(), 10) << "nothing is reset on put";
    pool.reserve(0, 1500);
    // Zero and negative counts add nothing, because the loop in reserve starts at 0 and runs while
    // i < count. The pool is still empty, so get(7) has to make a buffer.
    pool.reserve(-3, 1500);
    EXPECT_EQ(pool.get(7)->capacity(), 7);
}

TEST(MemoryPool, ClearReleasesSpares) {
    brisel::MemoryPool<brisel::DataWrapper> pool;
    auto buf = std::make_shared<brisel::DataWrapper>(10);
    std::weak_ptr<brisel::DataWrapper> watch = buf;
    // Moving buf in leaves the pool as the only owner, so expiry proves that clear let go of it.
    pool.put(std::move(buf));
    pool.clear();
    EXPECT_TRUE(watch.expired());
}

TEST(MemoryPool, ManyThreadsShareOnePool) {
    brisel::DataWrapperMemoryPool& pool = brisel::getDataWrapperMemoryPool();
    EXPECT_EQ(&pool, &brisel::getDataWrapperMemoryPool());
    pool.reserve(30, 1500);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&pool] {
            for (int i = 0; i < 5000; ++i) {
                auto b = pool.get(1500);
                b->setLength(1);
                pool.put(std::move(b));
            }
        });
    }
    for (auto& t : threads) t.join();
    pool.clear();
}

}  // namespace
