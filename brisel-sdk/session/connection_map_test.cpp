#include "brisel-sdk/session/connection_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "brisel-sdk/session/session_test_support.h"

namespace brisel {
namespace {

using test::FakeConnection;

TEST(ConnectionMapTest, AnIdAlreadyPresentKeepsItsEntry) {
    ConnectionMap map;
    auto first = std::make_shared<FakeConnection>();
    auto second = std::make_shared<FakeConnection>();
    EXPECT_TRUE(map.insert(7, first));
    EXPECT_FALSE(map.insert(7, second));
    EXPECT_EQ(first, map.find(7));
    EXPECT_EQ(1u, map.size());
    // The refused connection was not taken.
    EXPECT_EQ(1, second.use_count());
}

TEST(ConnectionMapTest, LookUpsAndRemovals) {
    ConnectionMap map;
    auto a = std::make_shared<FakeConnection>();
    auto b = std::make_shared<FakeConnection>();
    auto stranger = std::make_shared<FakeConnection>();
    ASSERT_TRUE(map.insert(1, a));
    ASSERT_TRUE(map.insert(2, b));

    EXPECT_EQ(nullptr, map.find(3));
    EXPECT_EQ(b, map.findByObject(b.get()));
    EXPECT_EQ(nullptr, map.findByObject(stranger.get()));
    EXPECT_EQ(nullptr, map.findByObject(nullptr));

    auto snapshot = map.snapshot();
    EXPECT_EQ(2u, snapshot.size());
    EXPECT_EQ(a, map.erase(1));
    EXPECT_EQ(nullptr, map.erase(1));
    // A snapshot taken before keeps its connections alive.
    EXPECT_EQ(2u, snapshot.size());
    EXPECT_EQ(nullptr, map.findByObject(a.get()));

    ConnectionMap::Entries all = map.takeAll();
    ASSERT_EQ(1u, all.size());
    EXPECT_EQ(b, all.at(2));
    EXPECT_EQ(0u, map.size());
    EXPECT_TRUE(map.snapshot().empty());
}

// A connection's destruction may re-enter its session and so the map (its
// last events, a session released with it). Removed connections are handed
// back, so their last reference drops outside the map's lock; released
// under it, these cases would deadlock.
TEST(ConnectionMapTest, RemovedConnectionsAreReleasedOutsideTheLock) {
    struct Case {
        const char* name;
        void (*remove)(ConnectionMap& map, int id);
    };
    const Case cases[] = {
        {"erase", [](ConnectionMap& map, int id) { (void)map.erase(id); }},
        {"takeAll", [](ConnectionMap& map, int) { (void)map.takeAll(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionMap map;
        std::atomic<bool> destroyed{false};
        {
            auto connection = std::make_shared<FakeConnection>();
            connection->onDestroy = [&map, &destroyed] {
                map.snapshot();
                map.find(5);
                map.insert(6, std::make_shared<FakeConnection>());
                destroyed = true;
            };
            ASSERT_TRUE(map.insert(5, std::move(connection)));
        }
        c.remove(map, 5);
        EXPECT_TRUE(destroyed.load());
        EXPECT_EQ(nullptr, map.find(5));
        EXPECT_NE(nullptr, map.find(6));
    }
}

// Opens on one thread, clears and walks on others, as a session's caller and
// input/output thread do: every entry entered and not removed is there at the
// end (and a ThreadSanitizer run finds no race).
TEST(ConnectionMapTest, InsertsRemovalsAndWalksAcrossThreads) {
    ConnectionMap map;
    constexpr int kCount = 2000;
    std::atomic<bool> done{false};
    std::thread inserter([&] {
        for (int i = 0; i < kCount; ++i) map.insert(i, std::make_shared<FakeConnection>());
        done = true;
    });
    std::thread remover([&] {
        // The odd ids, each once it has arrived.
        for (int i = 1; i < kCount; i += 2) {
            while (!map.erase(i)) {
                if (done.load() && !map.find(i)) {
                    ADD_FAILURE() << "id " << i << " never arrived";
                    return;
                }
                std::this_thread::yield();
            }
        }
    });
    size_t walks = 0;
    do {
        for (const auto& c : map.snapshot()) EXPECT_NE(nullptr, c);
        ++walks;
    } while (!done.load());
    inserter.join();
    remover.join();
    EXPECT_EQ(static_cast<size_t>(kCount / 2), map.size());
    for (int i = 0; i < kCount; i += 2) EXPECT_NE(nullptr, map.find(i)) << i;
    EXPECT_GT(walks, 0u);
}

}  // namespace
}  // namespace brisel
