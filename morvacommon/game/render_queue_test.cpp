#include "morvacommon/game/render_queue.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Records are compared by address only: the queue never reads them.
struct Records {
    frame_info_t r[16] = {};
    frame_info_t* operator[](int i) { return &r[i]; }
};

TEST(RenderQueue, ANewerPictureReplacesTheOneWaitingAndOthersKeepTheirPlace) {
    struct Case {
        const char* name;
        std::vector<bool> pushes;  // picture or not, records 0, 1, ...
        std::vector<int> dropped;  // by the pushes, in order
        std::vector<int> waiting;  // what takeAll gives
    };
    const Case cases[] = {
        {"one picture", {true}, {}, {0}},
        {"the newest picture stays", {true, true, true}, {0, 1}, {2}},
        {"lost frames keep their place", {false, true, false, true}, {1}, {0, 2, 3}},
        {"no picture replaces none", {true, false, false}, {}, {0, 1, 2}},
    };
    for (const Case& c : cases) {
        Records rec;
        RenderQueue queue;
        std::vector<frame_info_t*> dropped;
        for (size_t i = 0; i < c.pushes.size(); ++i) {
            const RenderQueue::Pushed p = queue.push(rec[static_cast<int>(i)], c.pushes[i]);
            dropped.insert(dropped.end(), p.dropped.begin(), p.dropped.end());
        }
        std::vector<frame_info_t*> wantDropped, wantWaiting;
        for (int i : c.dropped) wantDropped.push_back(rec[i]);
        for (int i : c.waiting) wantWaiting.push_back(rec[i]);
        EXPECT_EQ(dropped, wantDropped) << c.name;
        EXPECT_EQ(queue.takeAll(), wantWaiting) << c.name;
        EXPECT_EQ(queue.size(), 0u) << c.name;
    }
}

TEST(RenderQueue, PastItsBoundTheOldestRecordLeaves) {
    Records rec;
    RenderQueue queue;
    const int n = static_cast<int>(RenderQueue::kMaxRecords) + 3;
    std::vector<frame_info_t*> dropped;
    for (int i = 0; i < n; ++i) {
        const RenderQueue::Pushed p = queue.push(rec[i], false);
        dropped.insert(dropped.end(), p.dropped.begin(), p.dropped.end());
    }
    EXPECT_EQ(dropped, (std::vector<frame_info_t*>{rec[0], rec[1], rec[2]}));
    const std::vector<frame_info_t*> waiting = queue.takeAll();
    ASSERT_EQ(waiting.size(), RenderQueue::kMaxRecords);
    EXPECT_EQ(waiting.front(), rec[3]);
    EXPECT_EQ(waiting.back(), rec[n - 1]);
}

TEST(RenderQueue, OneRenderCallServesWhatWaitsUntilItTakesIt) {
    Records rec;
    RenderQueue queue;
    EXPECT_TRUE(queue.push(rec[0], true).post);
    EXPECT_FALSE(queue.push(rec[1], false).post) << "a call is pending already";
    EXPECT_FALSE(queue.push(rec[2], true).post);
    EXPECT_EQ(queue.takeAll().size(), 2u);
    EXPECT_TRUE(queue.push(rec[3], true).post) << "the call took everything: the next push posts";
    // A call that finds the queue emptied by someone else takes nothing,
    // and the next push posts again.
    queue.takeAll();
    EXPECT_TRUE(queue.takeAll().empty());
    EXPECT_TRUE(queue.push(rec[4], true).post);
    EXPECT_FALSE(queue.push(nullptr, true).post) << "a null record is not queued";
    EXPECT_EQ(queue.size(), 1u);
}

}  // namespace
