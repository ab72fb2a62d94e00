#include "gamelink/audio/aac_frame_check.h"

namespace cg::client::game {
namespace {

// Syntactic elements of a raw data block (id_syn_ele).
enum Element { kSce = 0, kCpe = 1, kCce = 2, kLfe = 3, kDse = 4, kPce = 5, kFil = 6, kEnd = 7 };
// Extension payloads of a fill element that are more than fill.
constexpr unsigned kExtDynamicRange = 0xB;
constexpr unsigned kExtSbrData = 0xD;
constexpr unsigned kExtSbrDataCrc = 0xE;
constexpr size_t kHeaderLength = 7;
constexpr size_t kCrcLength = 2;
// Channels of the header's channel configurations 0..7.
constexpr int kConfigChannels[8] = {0, 1, 2, 3, 4, 5, 6, 8};

// Reads bits most significant first; reading past the end sets `over` and
// gives zeros.
class BitReader {
public:
    BitReader(const uint8_t* data, size_t bytes) : m_data(data), m_bits(bytes * 8) {}

    unsigned get(int count) {
        unsigned v = 0;
        for (int i = 0; i < count; ++i) {
            if (m_pos >= m_bits) {
                m_over = true;
                return 0;
            }
            v = (v << 1) | ((m_data[m_pos >> 3] >> (7 - (m_pos & 7))) & 1u);
            ++m_pos;
        }
        return v;
    }
    void skip(size_t bits) {
        if (bits > m_bits - m_pos) {
            m_over = true;
            m_pos = m_bits;
            return;
        }
        m_pos += bits;
    }
    // To the next byte boundary of the data (the header is whole bytes, so
    // the block's and the frame's boundaries are the same).
    void align() { skip((8 - (m_pos & 7)) & 7); }
    size_t left() const { return m_bits - m_pos; }
    bool over() const { return m_over; }

private:
    const uint8_t* m_data;
    size_t m_bits;
    size_t m_pos = 0;
    bool m_over = false;
};

// A program configuration element after its id: false when it names more
// than maxChannels channels or elements (the reader tells whether it was
// all there).
bool pceFits(BitReader& bits, int maxChannels) {
    bits.get(4);  // element_instance_tag
    bits.get(2);  // object_type
    bits.get(4);  // sampling_frequency_index
    const int front = static_cast<int>(bits.get(4));
    const int side = static_cast<int>(bits.get(4));
    const int back = static_cast<int>(bits.get(4));
    const int lfe = static_cast<int>(bits.get(2));
    const int assoc = static_cast<int>(bits.get(3));
    const int cc = static_cast<int>(bits.get(4));
    if (bits.get(1)) bits.get(4);  // mono mixdown
    if (bits.get(1)) bits.get(4);  // stereo mixdown
    if (bits.get(1)) bits.get(3);  // matrix mixdown
    int channels = lfe;
    for (int i = 0; i < front + side + back; ++i) {
        channels += 1 + static_cast<int>(bits.get(1));  // is_cpe
        bits.get(4);
    }
    bits.skip(4 * static_cast<size_t>(lfe + assoc) + 5 * static_cast<size_t>(cc));
    bits.align();
    bits.skip(8 * static_cast<size_t>(bits.get(8)));  // comment
    return channels <= maxChannels && front + side + back + lfe + cc <= maxChannels;
}

}  // namespace

bool aacFrameFitsStream(const uint8_t* frame, size_t available, size_t length, int maxChannels) {
    if (frame == nullptr || available < kHeaderLength || available > length) return false;
    const int config = ((frame[2] & 1) << 2) | (frame[3] >> 6);
    if (kConfigChannels[config] > maxChannels) return false;
    if ((frame[6] & 3) != 0) return false;  // more than one raw data block
    const size_t header = (frame[1] & 1) ? kHeaderLength : kHeaderLength + kCrcLength;
    if (length < header) return false;
    if (available < header) return true;
    // Running out of the bytes there decides nothing while the rest of the
    // frame is to come.
    const bool whole = available == length;
    BitReader bits(frame + header, available - header);
    bool pce = false;
    for (;;) {
        const unsigned id = bits.get(3);
        if (bits.over()) return !whole;
        switch (id) {
            case kSce:
            case kCpe:
                if (pce || config == 0) return true;
                return id == (config == 2 ? kCpe : kSce);
            case kCce:
            case kLfe:
            case kEnd:  // no channel at all
                return false;
            case kDse: {
                bits.get(4);
                const bool byteAlign = bits.get(1) != 0;
                size_t count = bits.get(8);
                if (count == 255) count += bits.get(8);
                if (byteAlign) bits.align();
                bits.skip(8 * count);
                break;
            }
            case kPce: {
                if (pce) return false;
                const bool fits = pceFits(bits, maxChannels);
                if (bits.over()) return !whole;
                if (!fits) return false;
                pce = true;
                break;
            }
            case kFil: {
                size_t count = bits.get(4);
                if (count == 15) count += bits.get(8) - 1;
                if (count > 0) {
                    const unsigned type = bits.get(4);
                    if (bits.over()) return !whole;
                    if (type == kExtDynamicRange || type == kExtSbrData || type == kExtSbrDataCrc)
                        return false;
                    bits.skip(8 * count - 4);
                }
                break;
            }
        }
        if (bits.over()) return !whole;
        // The decoder wants at least an element id after each element.
        if (bits.left() < 3) return !whole;
    }
}

}  // namespace cg::client::game
