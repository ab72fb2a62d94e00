/*
 * Drives a bounded queue that carries records, with or without a decoded picture, from a decoding
 * side to the main thread. The tests push through pushPicture or push, read from the result which
 * records were pushed out and whether a post is due, then take entries with takeNext and hand
 * pictures back with release. DecodedPicture supplies both the source planes and the expected
 * bytes, while records are told apart by their address in an array. The last test runs the two
 * sides on separate threads; the others interleave them on one.
 */
#include "morvacommon/game/render_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

// Records are compared by address only: the queue never reads them.
struct Records {
    frame_info_t r[32] = {};
    // The address serves as the record's identity, so an index has to stay within the 32 entries.
    frame_info_t* operator[](int i) { return &r[i]; }
};

// A decoded picture as a decoder lays it out: rows of `stride` bytes, of
// which the first `width` (width / 2 for U and V) are the picture, the rest
// padding. Each picture byte is mark + plane * 64 + row * 8 + column, each
// padding byte 0xee.
struct DecodedPicture {
    // Chroma sizes round down: a 7 by 3 picture has U and V planes of 3 by 1, and a luma stride of
    // 8 gives them a stride of 4.
    DecodedPicture(int width, int height, int stride, uint8_t mark) : w(width), h(height) {
        strides[0] = stride;
        strides[1] = strides[2] = stride / 2;
        for (int plane = 0; plane < 3; ++plane) {
            const int pw = plane == 0 ? w : w / 2, ph = plane == 0 ? h : h / 2;
            // A plane that rounds down to no rows still gets one row of padding, so its pointer
            // refers to real storage.
            bytes[plane].assign(static_cast<size_t>(strides[plane]) * (ph > 0 ? ph : 1), 0xee);
            // With the marks and sizes used below the sum stays under 256, so the cast loses
            // nothing. The largest is 239: mark 100, plane 2, row 1, column 3.
            for (int row = 0; row < ph; ++row)
                for (int col = 0; col < pw; ++col)
                    bytes[plane][static_cast<size_t>(row) * strides[plane] + col] =
                        static_cast<uint8_t>(mark + plane * 64 + row * 8 + col);
            // The pointers refer to this object's own vectors, so they are valid only as long as
            // it lives, and a copy would still point at the original's bytes.
            planes[plane] = bytes[plane].data();
        }
    }
    // The picture in `p` is this one, rows packed.
    void expectIn(const RenderQueue::Picture& p, const char* name) const {
        // The sizes are asserted first because the loops below index the picture's planes by w and
        // h.
        ASSERT_EQ(p.width, w) << name;
        ASSERT_EQ(p.height, h) << name;
        EXPECT_EQ(p.strides[0], w) << name;
        EXPECT_EQ(p.strides[1], w / 2) << name;
        EXPECT_EQ(p.strides[2], w / 2) << name;
        for (int plane = 0; plane < 3; ++plane) {
            const int pw = plane == 0 ? w : w / 2, ph = plane == 0 ? h : h / 2;
            for (int row = 0; row < ph; ++row)
                for (int col = 0; col < pw; ++col)
                    ASSERT_EQ(p.planes[plane][static_cast<size_t>(row) * pw + col],
                              bytes[plane][static_cast<size_t>(row) * strides[plane] + col])
                        << name << ": plane " << plane << " row " << row << " column " << col;
        }
    }
    int w, h;
    std::vector<uint8_t> bytes[3];
    uint8_t* planes[3] = {nullptr, nullptr, nullptr};
    int strides[4] = {0, 0, 0, 0};
};

TEST(RenderQueue, APictureIsCopiedWithTightRowsAndOutlivesTheDecodersPlanes) {
    struct Case {
        const char* name;
        int width, height, stride;
    } const cases[] = {
        {"packed rows", 8, 4, 8},
        {"padded rows", 6, 4, 16},
        {"odd size", 7, 3, 8},
    };
    for (const Case& c : cases) {
        Records rec;
        RenderQueue queue;
        RenderQueue::Pushed pushed;
        {
            // The inner scope destroys the decoder's planes before anything is taken, so the bytes
            // checked later can only come from the queue's own copy.
            DecodedPicture decoded(c.width, c.height, c.stride, 1);
            pushed = queue.pushPicture(rec[0], decoded.planes, decoded.strides, c.width, c.height);
        }
        EXPECT_TRUE(pushed.post) << c.name;
        EXPECT_TRUE(pushed.dropped.empty()) << c.name;
        RenderQueue::Entry entry;
        ASSERT_TRUE(queue.takeNext(entry)) << c.name;
        EXPECT_EQ(entry.info, rec[0]) << c.name;
        ASSERT_NE(entry.picture, nullptr) << c.name;
        // The same arguments rebuild the same bytes, which stand in for the source picture that is
        // gone by now.
        DecodedPicture(c.width, c.height, c.stride, 1).expectIn(*entry.picture, c.name);
        queue.release(entry);
        EXPECT_EQ(entry.picture, nullptr) << c.name;
    }
}

TEST(RenderQueue, PastThreeWaitingPicturesTheOldestLeavesAndOthersKeepTheirPlace) {
    static_assert(RenderQueue::kMaxWaitingPictures == 3, "the cases below");
    struct Case {
        const char* name;
        std::vector<bool> pushes;  // picture or not, records 0, 1, ...
        std::vector<int> dropped;  // by the pushes, in order
        std::vector<int> waiting;  // what takeNext gives, in order
    };
    // Two limits act here: three waiting pictures and eight waiting records. In the third case the
    // fourth picture, record 5, pushes out picture 1 but not the older record 0, which has no
    // picture. In the last case the ninth push drops record 0 and the tenth drops record 1.
    const Case cases[] = {
        {"a burst of three waits whole", {true, true, true}, {}, {0, 1, 2}},
        {"past three the oldest go", {true, true, true, true, true}, {0, 1}, {2, 3, 4}},
        {"records without a picture keep their place",
         {false, true, false, true, true, true},
         {1},
         {0, 2, 3, 4, 5}},
        {"past eight records the oldest goes",
         {false, false, false, false, false, false, false, false, false, true},
         {0, 1},
         {2, 3, 4, 5, 6, 7, 8, 9}},
    };
    DecodedPicture decoded(8, 4, 8, 0);
    for (const Case& c : cases) {
        Records rec;
        RenderQueue queue;
        std::vector<frame_info_t*> dropped;
        for (size_t i = 0; i < c.pushes.size(); ++i) {
            frame_info_t* info = rec[static_cast<int>(i)];
            const RenderQueue::Pushed p = c.pushes[i]
                                              ? queue.pushPicture(info, decoded.planes, decoded.strides, 8, 4)
                                              : queue.push(info);
            // Drops are gathered over all pushes, so the comparison covers their order as well as
            // their number.
            dropped.insert(dropped.end(), p.dropped.begin(), p.dropped.end());
        }
        std::vector<frame_info_t*> wantDropped, wantWaiting, waiting;
        for (int i : c.dropped) wantDropped.push_back(rec[i]);
        for (int i : c.waiting) wantWaiting.push_back(rec[i]);
        EXPECT_EQ(dropped, wantDropped) << c.name;
        // The size is read before the loop below drains the queue.
        EXPECT_EQ(queue.size(), wantWaiting.size()) << c.name;
        RenderQueue::Entry entry;
        while (queue.takeNext(entry)) {
            waiting.push_back(entry.info);
            // The distance from the first record gives the push number, which tells whether this
            // entry was pushed with a picture.
            EXPECT_EQ(entry.picture != nullptr, c.pushes[entry.info - rec[0]]) << c.name;
            queue.release(entry);
        }
        EXPECT_EQ(waiting, wantWaiting) << c.name;
    }
}

TEST(RenderQueue, APictureThatCannotBeCopiedLeavesAtOnce) {
    DecodedPicture decoded(8, 4, 8, 0);
    // Only the U plane is missing, so looking at the first pointer alone would not be enough to
    // refuse it.
    uint8_t* noChroma[3] = {decoded.planes[0], nullptr, decoded.planes[2]};
    // U has a stride of 2 where a width of 8 needs 4; the luma and V strides are wide enough.
    const int narrow[4] = {8, 2, 4, 0};
    struct Case {
        const char* name;
        uint8_t* const* planes;
        const int* strides;
        int width, height;
    } const cases[] = {
        {"no planes", nullptr, decoded.strides, 8, 4},
        {"a null plane", noChroma, decoded.strides, 8, 4},
        {"no strides", decoded.planes, nullptr, 8, 4},
        {"no width", decoded.planes, decoded.strides, 0, 4},
        {"a negative height", decoded.planes, decoded.strides, 8, -4},
        {"a luma stride under the width", decoded.planes, decoded.strides, 16, 4},
        {"a chroma stride under half the width", decoded.planes, narrow, 8, 4},
        {"wider than the bound", decoded.planes, decoded.strides, RenderQueue::kMaxPictureWidth + 1, 4},
        {"taller than the bound", decoded.planes, decoded.strides, 8, RenderQueue::kMaxPictureHeight + 1},
    };
    // The source buffers hold only an 8 by 4 picture, so the oversized cases must be refused
    // before any row is read.
    for (const Case& c : cases) {
        Records rec;
        RenderQueue queue;
        const RenderQueue::Pushed p = queue.pushPicture(rec[0], c.planes, c.strides, c.width, c.height);
        // The record comes back from the very push that brought it in, although it never waited in
        // the queue.
        EXPECT_EQ(p.dropped, std::vector<frame_info_t*>{rec[0]}) << c.name;
        EXPECT_FALSE(p.post) << c.name << ": nothing to post for";
        EXPECT_EQ(queue.size(), 0u) << c.name;
    }
}

TEST(RenderQueue, ATakenPictureStaysIntactWhileTheDecoderGoesOnAndItsBufferIsReusedAtANewSize) {
    Records rec;
    RenderQueue queue;
    DecodedPicture first(8, 4, 8, 1);
    queue.pushPicture(rec[0], first.planes, first.strides, 8, 4);
    RenderQueue::Entry shown;
    ASSERT_TRUE(queue.takeNext(shown));
    // The decoder goes on far past the bound while the main thread hands
    // the taken picture to the window.
    DecodedPicture later(8, 4, 8, 100);
    // Nineteen pushes against a limit of three waiting pictures make the queue recycle its buffers
    // while one is still held by the taken entry. That one must be left alone until release. Marks
    // 1 and 100 differ at every position, so an overwritten byte shows.
    for (int i = 1; i < 20; ++i) queue.pushPicture(rec[i], later.planes, later.strides, 8, 4);
    first.expectIn(*shown.picture, "the taken picture");
    queue.release(shown);

    // A size change: each buffer is reallocated as it is reused.
    DecodedPicture bigger(32, 16, 48, 7);
    // One round per buffer gives each of them a chance to be reused at the new size. The record
    // array has 32 entries, so starting at 20 leaves room for at most 12 buffers.
    for (int i = 20; i < 20 + static_cast<int>(RenderQueue::kPictureBuffers); ++i) {
        queue.pushPicture(rec[i], bigger.planes, bigger.strides, 32, 16);
        RenderQueue::Entry entry;
        while (queue.takeNext(entry)) {
            // The first round also takes pictures left from the loop above, which still have the
            // old size and are only released.
            if (entry.info == rec[i]) bigger.expectIn(*entry.picture, "after the size change");
            queue.release(entry);
        }
    }
}

TEST(RenderQueue, OnePostServesABatchUntilTheMainThreadFindsTheQueueEmpty) {
    Records rec;
    RenderQueue queue;
    DecodedPicture decoded(8, 4, 8, 0);
    EXPECT_TRUE(queue.pushPicture(rec[0], decoded.planes, decoded.strides, 8, 4).post);
    // The first push asked for a post and the queue has not been found empty since, so this record
    // travels with the same call.
    EXPECT_FALSE(queue.push(rec[1]).post) << "a call is pending already";
    RenderQueue::Entry entry;
    ASSERT_TRUE(queue.takeNext(entry));
    queue.release(entry);
    // Taking an entry does not rearm the post; only a takeNext that returns false does, even
    // though the queue held just one record here.
    EXPECT_FALSE(queue.pushPicture(rec[2], decoded.planes, decoded.strides, 8, 4).post)
        << "the main thread has not found the queue empty yet";
    ASSERT_TRUE(queue.takeNext(entry));
    ASSERT_TRUE(queue.takeNext(entry));
    // This failed take is the step that makes the next push ask for a post again.
    EXPECT_FALSE(queue.takeNext(entry));
    EXPECT_TRUE(queue.push(rec[3]).post) << "found empty: the next push posts";
    // takeAll (a session's close) empties it and lets the next push post.
    EXPECT_EQ(queue.takeAll(), std::vector<frame_info_t*>{rec[3]});
    EXPECT_TRUE(queue.push(rec[4]).post);
    EXPECT_FALSE(queue.push(nullptr).post) << "a null record is not queued";
    // Only record 4 is left, which shows that the null push added nothing.
    EXPECT_EQ(queue.size(), 1u);
}

TEST(RenderQueue, ADecodeThreadAndTheMainThreadTogetherNeverTearAPicture) {
    // Each picture holds its number in every byte; the main thread checks
    // every one it takes while the decode thread keeps pushing.
    constexpr int kPictures = 400;
    constexpr int kWidth = 64, kHeight = 32;
    std::vector<frame_info_t> records(kPictures);
    RenderQueue queue;
    std::atomic<bool> done{false};
    std::thread decoder([&] {
        // Y has 64 * 32 = 2048 bytes, U and V a quarter of that, 512 each.
        std::vector<uint8_t> y(kWidth * kHeight), u(kWidth * kHeight / 4), v(kWidth * kHeight / 4);
        const int strides[4] = {kWidth, kWidth / 2, kWidth / 2, 0};
        for (int i = 0; i < kPictures; ++i) {
            // The number wraps at 256, so picture 300 is filled with 44. Neighbouring pictures
            // still differ, which makes a mix of two of them visible.
            std::fill(y.begin(), y.end(), static_cast<uint8_t>(i));
            std::fill(u.begin(), u.end(), static_cast<uint8_t>(i));
            std::fill(v.begin(), v.end(), static_cast<uint8_t>(i));
            const uint8_t* planes[3] = {y.data(), u.data(), v.data()};
            // The index is set before the push, since the main thread may take the record as soon
            // as it is queued.
            records[i].index = i;
            queue.pushPicture(&records[i], planes, strides, kWidth, kHeight);
        }
        // Set after the last push, so a reader that sees true knows that nothing more will be
        // queued.
        done.store(true);
    });
    int taken = 0;
    // Starting below zero lets picture 0 pass the strict comparison.
    int64_t last = -1;
    RenderQueue::Entry entry;
    for (;;) {
        // The flag is read before the take. Read afterwards, it could turn true after a last
        // picture arrived behind a failed take, and the loop would end with that picture still
        // queued.
        const bool finished = done.load();
        if (!queue.takeNext(entry)) {
            if (finished) break;
            std::this_thread::yield();
            continue;
        }
        ++taken;
        // Drops may leave gaps, so the numbers must rise but need not be consecutive.
        ASSERT_GT(entry.info->index, last) << "in order";
        last = entry.info->index;
        const uint8_t want = static_cast<uint8_t>(entry.info->index);
        const RenderQueue::Picture& p = *entry.picture;
        for (int plane = 0; plane < 3; ++plane) {
            const size_t n = plane == 0 ? kWidth * kHeight : kWidth * kHeight / 4;
            for (size_t k = 0; k < n; ++k) ASSERT_EQ(p.planes[plane][k], want) << "picture " << last;
        }
        queue.release(entry);
    }
    decoder.join();
    // How many pictures get dropped depends on thread timing, so only a lower bound can be
    // checked.
    EXPECT_GT(taken, 0);
    EXPECT_EQ(last, kPictures - 1) << "the newest is never dropped";
}

}  // namespace
