/*
 * Tests aacFrameFitsStream on frames assembled bit by bit. Real mono, stereo and 5.1 frames supply
 * valid headers and data blocks; FrameBuilder alters header fields or puts elements ahead of the
 * block, and build packs the bits into bytes with a matching length field. A table then gives each
 * whole frame its expected verdict, and the last checks pass fewer bytes than the frame's length
 * to see what a partial frame already decides.
 */
#include "gamelink/audio/aac_frame_check.h"

#include "tests/peers/media/aac_tone.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cg::client::game {
namespace {

// A frame put together bit by bit: a header taken from a real frame, the
// elements a case puts in front, then the real frame's raw data block.
class FrameBuilder {
public:
    // Cuts at byte 7, so the real frame must have no CRC. The rest is kept as bits because the
    // elements put in front need not fill whole bytes.
    explicit FrameBuilder(const media::Bytes& real) : m_header(real.begin(), real.begin() + 7) {
        for (size_t i = 7; i < real.size(); ++i) put(real[i], 8, &m_tail);
    }
    // The three bits straddle two bytes: 6 is 110, so byte 2 ends in 1 and byte 3 begins with 10.
    FrameBuilder& config(int channelConfig) {
        m_header[2] = static_cast<uint8_t>((m_header[2] & 0xFE) | ((channelConfig >> 2) & 1));
        m_header[3] = static_cast<uint8_t>((m_header[3] & 0x3F) | ((channelConfig & 3) << 6));
        return *this;
    }
    // The field holds the count less one, so 2 blocks store 1, and the check refuses whatever is
    // not 0.
    FrameBuilder& blocks(int rawDataBlocks) {
        m_header[6] = static_cast<uint8_t>((m_header[6] & 0xFC) | ((rawDataBlocks - 1) & 3));
        return *this;
    }
    FrameBuilder& bits(unsigned value, int count) {
        put(value, count, &m_front);
        return *this;
    }
    // A program configuration element naming `front` front elements (pairs
    // when cpe) and `lfe` LFE channels.
    FrameBuilder& pce(int front, bool cpe, int lfe) {
        // The order and widths must match what pceFits reads, or the counts land in the wrong
        // fields.
        bits(5, 3).bits(0, 4).bits(1, 2).bits(4, 4);                   // id, tag, profile, rate
        bits(front, 4).bits(0, 4).bits(0, 4).bits(lfe, 2).bits(0, 3);  // front, side, back, lfe, assoc
        bits(0, 4).bits(0, 1).bits(0, 1).bits(0, 1);                   // cc, no mixdowns
        // The fixed fields take 37 bits and each front element 5. One pair makes 42, which with
        // the 56 header bits is 98, so 6 zeros pad it to 104.
        for (int i = 0; i < front; ++i) bits(cpe ? 1 : 0, 1).bits(i, 4);
        for (int i = 0; i < lfe; ++i) bits(i, 4);
        while ((m_header.size() * 8 + m_front.size()) % 8 != 0) bits(0, 1);  // byte alignment
        return bits(0, 8);                                                   // no comment
    }
    media::Bytes build() const {
        std::vector<bool> all = m_front;
        all.insert(all.end(), m_tail.begin(), m_tail.end());
        media::Bytes out = m_header;
        for (size_t i = 0; i < all.size(); i += 8) {
            uint8_t byte = 0;
            // Bits past the end read as 0: with 3 bits put in front, the last byte has 3 real bits
            // and 5 zeros.
            for (size_t b = 0; b < 8; ++b)
                byte = static_cast<uint8_t>(byte << 1 | (i + b < all.size() && all[i + b]));
            out.push_back(byte);
        }
        // Taken after packing, so the elements in front are counted. The check gets its length as
        // an argument and does not read this field.
        const size_t length = out.size();
        out[3] = static_cast<uint8_t>((out[3] & 0xFC) | ((length >> 11) & 3));
        out[4] = static_cast<uint8_t>(length >> 3);
        out[5] = static_cast<uint8_t>(((length & 7) << 5) | (out[5] & 0x1F));
        return out;
    }

private:
    static void put(unsigned value, int count, std::vector<bool>* to) {
        // Highest bit first, the order in which BitReader takes them: 5 in 3 bits is 1, 0, 1.
        for (int i = count - 1; i >= 0; --i) to->push_back((value >> i) & 1);
    }
    media::Bytes m_header;
    std::vector<bool> m_front, m_tail;
};

// What may reach the decoder, and what is not this stream's frame whatever
// its header says: each case a frame and the channels of the stream.
TEST(AacFrameCheck, AFrameConfiguresNoMoreThanTheStreamsChannels) {
    const media::Bytes stereo = media::aacToneFrames(44100, 2, 1000.0, 3)[2];
    const media::Bytes mono = media::aacToneFrames(44100, 1, 1000.0, 3)[2];
    const media::Bytes surround = media::aacToneFrames(44100, 6, 1000.0, 3)[2];
    ASSERT_FALSE(stereo.empty() || mono.empty() || surround.empty());
    // The elements in front must be skipped exactly for the real channel element to be found. A
    // fill count of 2 means 16 bits, 4 of type and 12 of payload: type 0 is passed over, type 0xD
    // refuses the frame.
    const struct Case {
        const char* name;
        media::Bytes frame;
        int maxChannels;
        bool fits;
    } cases[] = {
        {"stereo", stereo, 2, true},
        {"mono", mono, 2, true},
        {"mono in a mono stream", mono, 1, true},
        {"stereo in a mono stream", stereo, 1, false},
        {"5.1 in a stereo stream", surround, 2, false},
        {"5.1 in a 5.1 stream", surround, 6, true},
        {"two raw data blocks", FrameBuilder(stereo).blocks(2).build(), 2, false},
        {"stereo header, single channel first", FrameBuilder(mono).config(2).build(), 2, false},
        {"mono header, channel pair first", FrameBuilder(stereo).config(1).build(), 2, false},
        {"an end element first", FrameBuilder(stereo).bits(7, 3).build(), 2, false},
        {"an LFE element first", FrameBuilder(stereo).bits(3, 3).bits(0, 4).build(), 2, false},
        {"a data stream element first",
         FrameBuilder(stereo).bits(4, 3).bits(0, 4).bits(0, 1).bits(2, 8).bits(0xABCD, 16).build(), 2, true},
        {"a plain fill element first",
         FrameBuilder(stereo).bits(6, 3).bits(2, 4).bits(0, 4).bits(0xA5A, 12).build(), 2, true},
        {"SBR data before any channel",
         FrameBuilder(stereo).bits(6, 3).bits(2, 4).bits(0xD, 4).bits(0xA5A, 12).build(), 2, false},
        {"a program configuration of one pair", FrameBuilder(stereo).config(0).pce(1, true, 0).build(), 2,
         true},
        {"a program configuration of 5.1", FrameBuilder(stereo).config(0).pce(3, true, 1).build(), 2, false},
        {"a program configuration of 15 front pairs", FrameBuilder(stereo).pce(15, true, 0).build(), 2,
         false},
        {"two program configurations", FrameBuilder(stereo).config(0).pce(1, true, 0).pce(1, true, 0).build(),
         2, false},
        {"configuration 0 without a program configuration", FrameBuilder(stereo).config(0).build(), 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Available equals length, so the frame counts as whole and running out of bits would
        // refuse it.
        EXPECT_EQ(aacFrameFitsStream(c.frame.data(), c.frame.size(), c.frame.size(), c.maxChannels), c.fits);
    }

    // While the frame is coming, what is there decides only what it can.
    const media::Bytes wide = FrameBuilder(stereo).config(0).pce(15, true, 0).build();
    // No bits follow the header yet, so reading the first element id runs out, which leaves a
    // partial frame acceptable.
    EXPECT_TRUE(aacFrameFitsStream(wide.data(), 7, wide.size(), 2)) << "the header alone";
    // Two bytes give 16 bits, which end inside the front element count.
    EXPECT_TRUE(aacFrameFitsStream(wide.data(), 9, wide.size(), 2))
        << "the start of the program configuration";
    // The missing byte lies in the stereo block behind the program configuration, so all 15 pairs
    // are counted: 30 channels against 2.
    EXPECT_FALSE(aacFrameFitsStream(wide.data(), wide.size() - 1, wide.size(), 2))
        << "its channels are there";
    // The header's channel configuration is judged before any element is read, so 7 bytes are
    // enough to refuse.
    const media::Bytes six = FrameBuilder(stereo).config(6).build();
    EXPECT_FALSE(aacFrameFitsStream(six.data(), 7, six.size(), 2)) << "a header of 5.1 in a stereo stream";
}

}  // namespace
}  // namespace cg::client::game
