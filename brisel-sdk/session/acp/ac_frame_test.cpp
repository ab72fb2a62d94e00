/*
 * Pins the wire format by comparing whole frames with literal bytes. Some frames come straight
 * from a builder through take; others come from the sending functions and are read back from the
 * bytes the Core recorded for a channel, which also covers the choice of frame and the return
 * value. The last tests cover arguments the builders must refuse and a user id too long for its
 * field.
 */
#include "brisel-sdk/session/acp/ac_frame.h"

#include "brisel-sdk/session/acp/ac_test_support.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using actest::Bytes;
using actest::Core;
using actest::onIo;

// The frame a builder made, copied out and given back.
Bytes take(Core& c, const std::function<int(uint8_t**)>& build) {
    // EXPECT does not end the function, so a failed build still reaches the copy. The guarded
    // length makes that an empty range, and the caller's size check then fails as well.
    uint8_t* frame = nullptr;
    const int len = build(&frame);
    EXPECT_GT(len, 0);
    Bytes b(frame, frame + (len > 0 ? len : 0));
    c.release(frame);
    return b;
}

// Makes the core's upstream groups tiny/large frames (peer version 4).
void enableUpstream(Core& c) {
    // ASSERT leaves only this helper when it fails; the calling case would carry on without the
    // upstream being enabled.
    ASSERT_EQ(c.input(1, actest::peerHandshake(0)), 15);
    ASSERT_TRUE(c.acp.multi_channel_upstream);
}

// length is the size of the whole frame, while leading may stop early. A long payload is thus
// covered by its size and first byte without being listed.
struct GoldenCase {
    const char* name;
    std::function<Bytes(Core&)> make;
    size_t length;
    Bytes leading;
};

TEST(AcFrame, GoldenFrames) {
    onIo([&] {
        const Bytes userId(20, 'u');
        const Bytes payload{0xFC, 0xCF, 0x02, 0x00, 0x00, 0x00, 0x00, 0x07};
        const GoldenCase cases[] = {
            {"bare handshake: only option 2, mode 1",
             [](Core& c) {
                 c.acp.init_gid = 0x1234;
                 return take(c,
                             [&](uint8_t** f) { return form_ac_handshake_header(&c.acp, 7, nullptr, 0, f); });
             },
             15,
             {0x01, 0x04, 0x00, 0x07, 0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 0x02, 0x00, 0x02, 0x12, 0x34}},
            {"handshake with every option: L = 23 + 7 + 4 + 5 = 39, mode 3",
             [&](Core& c) {
                 c.acp.init_gid = 0x0102;
                 ac_set_user_id(&c.acp, userId.data(), 20);
                 ac_set_session_time(&c.acp, 7, 0xA0B0C0D0);
                 ac_set_session_type(&c.acp, 7, 4);
                 return take(c, [&](uint8_t** f) {
                     return form_ac_handshake_header(&c.acp, 7, payload.data(), 8, f);
                 });
             },
             14 + 39 + 8,
             [&] {
                 // The options appear in the order 1, 3, 4, 2, and the payload's 4-byte length
                 // comes after all of them, outside the 39.
                 Bytes b{0x01, 0x04, 0x00, 0x07, 0x00, 0x03, 0x00, 0x00, 0x00, 39, 0x01, 0x00, 20};
                 actest::append(b, userId);
                 actest::append(b, {0x03, 0x00, 0x04, 0xA0, 0xB0, 0xC0, 0xD0, 0x04, 0x00, 0x01,
                                    0x04, 0x02, 0x00, 0x02, 0x01, 0x02, 0x00, 0x00, 0x00, 0x08});
                 actest::append(b, payload);
                 return b;
             }()},
            {"16383 payload bytes go out as a tiny frame",
             [](Core& c) {
                 enableUpstream(c);
                 c.acp.next_up_gid = 0x0A0B;
                 const uint16_t ch = 1;
                 Bytes data(16383, 0x5A);
                 // 16383 is kAcTinyMax. The call returns the payload length, while the recorded
                 // frame is 6 bytes longer.
                 EXPECT_EQ(ac_send_upstream_data(&c.acp, &ch, 1, data.data(), 16383), 16383);
                 return c.written[1];
             },
             16389,
             {0x83, 0x00, 0x0A, 0x0B, 0x3F, 0xFF, 0x5A}},
            {"16384 payload bytes go out as a large frame",
             [](Core& c) {
                 enableUpstream(c);
                 c.acp.next_up_gid = 0x0A0B;
                 const uint16_t ch = 1;
                 Bytes data(16384, 0x5A);
                 // One byte more than a tiny frame may hold, so the header grows to 12 bytes and
                 // the length field to eight.
                 EXPECT_EQ(ac_send_upstream_data(&c.acp, &ch, 1, data.data(), 16384), 16384);
                 return c.written[1];
             },
             16396,
             {0x82, 0x00, 0x0A, 0x0B, 0, 0, 0, 0, 0, 0, 0x40, 0x00, 0x5A}},
            {"a pong answers ping 5 with the arrival channel's id",
             [](Core& c) {
                 // The ping names channel 0x0999 but arrives on channel 1, and the reply must
                 // carry 1. The id and timestamp are echoed.
                 EXPECT_EQ(c.input(1, actest::pingFrame(5, 0x0999, 0x01020304)), 8);
                 return c.written[1];
             },
             8,
             {0x02, 0x85, 0x00, 0x01, 0x01, 0x02, 0x03, 0x04}},
            {"a selective acknowledgement without blocks",
             [](Core& c) {
                 ac_ack_info info{};
                 info.ack_gid = 0x2345;
                 info.ack_sid = 3;
                 return take(c, [&](uint8_t** f) { return form_ac_segment_sack(&c.acp, &info, f); });
             },
             5,
             {0x05, 0x03, 0x23, 0x45, 0x00}},
            {"a selective acknowledgement with two blocks",
             [](Core& c) {
                 ac_ack_info info{};
                 info.ack_gid = 9;
                 info.block_count = 2;
                 // The blocks are written in the order given; each value becomes two bytes.
                 info.blocks[0] = {11, 0, 12, 3};
                 info.blocks[1] = {14, 1, 14, 2};
                 return take(c, [&](uint8_t** f) { return form_ac_segment_sack(&c.acp, &info, f); });
             },
             21,
             {0x05, 0x00, 0x00, 0x09, 0x02, 0, 11, 0, 0, 0, 12, 0, 3, 0, 14, 0, 1, 0, 14, 0, 2}},
            {"a plain acknowledgement",
             [](Core& c) {
                 ac_ack_info info{};
                 info.ack_gid = 0xFFFE;
                 info.ack_sid = 1;
                 // This call returns the frame length, unlike the data senders above, which return
                 // the payload length.
                 EXPECT_EQ(ac_send_ack_frame(&c.acp, 1, &info), 4);
                 return c.written[1];
             },
             4,
             {0x04, 0x01, 0xFF, 0xFE}},
            {"stream data: 24-bit length header, then the data",
             [](Core& c) {
                 // A length above 0xFFFF makes the top byte of the 24-bit field nonzero, so all
                 // three bytes are tested.
                 Bytes data(0x01012C, 0x11);
                 EXPECT_EQ(ac_send_stream_data(&c.acp, 1, data.data(), 0x01012C), 0x01012C);
                 EXPECT_EQ(c.writes.size(), 2u);  // header and data are two writes
                 return c.written[1];
             },
             4 + 0x01012C,
             {0x84, 0x01, 0x01, 0x2C, 0x11}},
            {"frame process information",
             [](Core& c) {
                 enableUpstream(c);
                 const uint16_t ch = 1;
                 const Bytes rec{1, 2, 3};
                 EXPECT_EQ(ac_send_frame_process_info(&c.acp, &ch, 1, rec.data(), 3, 101), 3);
                 EXPECT_EQ(ac_send_frame_process_info(&c.acp, &ch, 1, rec.data(), 3, 101), 3);
                 // Both frames lie end to end in the record. The first takes 11 + 3 = 14 bytes, so
                 // the second starts at offset 14.
                 return Bytes(c.written[1].begin() + 14, c.written[1].end());  // the second one: sequence 1
             },
             14,
             {0x06, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x00, 0x03, 1, 2, 3}},
        };
        for (const GoldenCase& tc : cases) {
            SCOPED_TRACE(tc.name);
            // A new Core for each case keeps counters and recorded writes from carrying over; the
            // control sequence, for instance, starts at 0 again.
            Core c;
            c.addChannels({1, 7});
            const Bytes f = tc.make(c);
            ASSERT_EQ(f.size(), tc.length);
            // Must hold before the next line, which would otherwise step past the end of a frame
            // that is too short.
            ASSERT_GE(f.size(), tc.leading.size());
            EXPECT_EQ(Bytes(f.begin(), f.begin() + static_cast<long>(tc.leading.size())), tc.leading);
        }
    });
}

TEST(AcFrame, BuilderRefusals) {
    onIo([&] {
        Core c;
        c.addChannels({1});
        // Any address that is not null will do. It lets the later null check show that refusals
        // clear the pointer and do not merely leave it alone.
        uint8_t* f = reinterpret_cast<uint8_t*>(&c);
        const uint8_t b = 0;
        EXPECT_EQ(form_ac_handshake_header(nullptr, 1, nullptr, 0, &f), AC_ERR_PARAM);
        EXPECT_EQ(form_ac_handshake_header(&c.acp, 0, nullptr, 0, &f), AC_ERR_PARAM);
        EXPECT_EQ(form_ac_handshake_header(&c.acp, 1, nullptr, 5, &f), AC_ERR_PARAM);
        // Only one byte stands behind b, so the length has to be refused before any of the payload
        // is read.
        EXPECT_EQ(form_ac_handshake_header(&c.acp, 1, &b, kAcMaxHandshakePayload + 1, &f), AC_ERR_PARAM);
        EXPECT_EQ(form_ac_handshake_header(&c.acp, 2, nullptr, 0, &f), AC_ERR_NO_SESSION);
        EXPECT_EQ(f, nullptr);
        // The sender passes the builder's error on, and the last check of the test confirms that
        // nothing was written.
        EXPECT_EQ(ac_send_handshake(&c.acp, 2, nullptr, 0), AC_ERR_NO_SESSION);
        // One past the largest 24-bit length; the limit itself is still allowed.
        EXPECT_EQ(form_ac_stream_data_header(&c.acp, kAcStreamDataMax + 1, &f), AC_ERR_PARAM);
        EXPECT_EQ(form_ac_any_control_data(&c.acp, &b, 0x10000, 101, &f), AC_ERR_PARAM);
        EXPECT_TRUE(c.writes.empty());
    });
}

TEST(AcFrame, LocalUserIdLongerThanItsFieldIsCut) {
    onIo([&] {
        Core c;
        c.addChannels({1});
        const Bytes id(40, 'x');
        ac_set_user_id(&c.acp, id.data(), 40);
        EXPECT_EQ(c.acp.userId_len, kAcUserIdMax);
        const Bytes hs =
            take(c, [&](uint8_t** f) { return form_ac_handshake_header(&c.acp, 1, nullptr, 0, f); });
        // The id is cut from 40 to 32 bytes, and the option carries the cut length: 10 fixed, 35
        // for the user id and 5 for the group id make 50.
        EXPECT_EQ(hs.size(), 10u + (3 + 32) + (3 + 2));
    });
}

}  // namespace
