/*
 * Works out the top and bottom order counts of H.264 pictures, choosing one of three methods by
 * pic_order_cnt_type. compute() starts from what the previous picture left behind and notes the
 * current picture's own high part or frame number offset. finish() then moves those notes into the
 * m_prev members, which the next compute() compares against to detect wraps. The two must
 * therefore run in pairs and in decoding order. Sums are made in 64 bits and narrowed through
 * clampInt().
 */
#include "gamelink/h264/h264_poc.h"

#include <algorithm>
#include <climits>

namespace cg::client::video::h264 {

namespace {

// Stream values are 32-bit but their sums may not be; counts are kept in
// range rather than overflowing.
int clampInt(long long v) { return static_cast<int>(std::clamp<long long>(v, INT_MIN / 2, INT_MAX / 2)); }

}  // namespace

bool hasMmco5(const SliceHeader& slice) {
    for (int i = 0; i < slice.mmco_count; ++i)
        if (slice.mmco[i].memory_management_control_operation == 5) return true;
    return false;
}

Poc PocState::compute(const Sps& sps, const NalHeader& nal, const SliceHeader& slice) {
    const bool idr = nal.nal_unit_type == 5;
    const bool field = slice.field_pic_flag != 0;
    Poc poc;
    if (sps.pic_order_cnt_type == 0) {
        if (idr) {
            m_prevPocMsb = 0;
            m_prevPocLsb = 0;
        }
        const int maxLsb = 1 << (sps.log2_max_pic_order_cnt_lsb_minus4 + 4);
        const int lsb = slice.pic_order_cnt_lsb;
        long long msb = m_prevPocMsb;
        // The low bits wrap, so a jump of half the range or more means the high part moved. With
        // maxLsb 16 and a previous lsb of 14, an lsb of 2 gives msb + 16, a count 4 later; from 2
        // to 14 gives msb - 16. A difference of exactly 8 counts as a wrap only when going down.
        if (lsb < m_prevPocLsb && (m_prevPocLsb - lsb) >= maxLsb / 2)
            msb = m_prevPocMsb + maxLsb;
        else if (lsb > m_prevPocLsb && (lsb - m_prevPocLsb) > maxLsb / 2)
            msb = m_prevPocMsb - maxLsb;
        // Kept apart from m_prevPocMsb, because only finish() knows whether this picture becomes
        // the reference for the next one.
        m_pocMsb = clampInt(msb);
        const int top = clampInt(msb + lsb);
        if (!field) {
            poc.top = top;
            poc.bottom = clampInt(static_cast<long long>(top) + slice.delta_pic_order_cnt_bottom);
        } else {
            // A single field fills both members, so frame() returns its count whatever its parity.
            poc.top = poc.bottom = top;
        }
        return poc;
    }

    // frame_num wraps at this value. With 4 bits it is 16: going from 15 to 0 raises the offset by
    // 16, so offset + frame_num continues at 16.
    const long long maxFrameNum = 1LL << (sps.log2_max_frame_num_minus4 + 4);
    if (idr)
        m_frameNumOffset = 0;
    else if (m_prevFrameNum > slice.frame_num)
        m_frameNumOffset = m_prevFrameNumOffset + maxFrameNum;
    else
        m_frameNumOffset = m_prevFrameNumOffset;
    // Keep the offset bounded on endless streams; only differences matter.
    m_frameNumOffset = std::min<long long>(m_frameNumOffset, INT_MAX / 4);

    if (sps.pic_order_cnt_type == 1) {
        const int cycle = sps.num_ref_frames_in_pic_order_cnt_cycle;
        // An empty cycle leaves this at 0, which also skips the division by cycle below.
        long long absFrameNum = cycle != 0 ? m_frameNumOffset + slice.frame_num : 0;
        if (nal.nal_ref_idc == 0 && absFrameNum > 0) --absFrameNum;
        long long expected = 0;
        if (absFrameNum > 0) {
            // Whole cycles are multiplied out and the started one is summed. With offsets {2, 4}
            // and absFrameNum 5, cycleCnt is 2 and inCycle 0, so expected is 2 * 6 + 2 = 14.
            long long deltaPerCycle = 0;
            for (int i = 0; i < cycle; ++i) deltaPerCycle += sps.offset_for_ref_frame[i];
            const long long cycleCnt = (absFrameNum - 1) / cycle;
            const long long inCycle = (absFrameNum - 1) % cycle;
            expected = cycleCnt * deltaPerCycle;
            for (long long i = 0; i <= inCycle; ++i) expected += sps.offset_for_ref_frame[i];
        }
        if (nal.nal_ref_idc == 0) expected += sps.offset_for_non_ref_pic;
        if (!field) {
            const long long top = expected + slice.delta_pic_order_cnt[0];
            poc.top = clampInt(top);
            poc.bottom = clampInt(top + sps.offset_for_top_to_bottom_field + slice.delta_pic_order_cnt[1]);
        } else if (!slice.bottom_field_flag) {
            poc.top = poc.bottom = clampInt(expected + slice.delta_pic_order_cnt[0]);
        } else {
            poc.top = poc.bottom =
                clampInt(expected + sps.offset_for_top_to_bottom_field + slice.delta_pic_order_cnt[0]);
        }
        return poc;
    }

    // Type 2: output order is decoding order.
    long long temp = 0;
    if (!idr) {
        // Doubling leaves an odd slot for non-reference pictures: at offset 0, frame_num 3 gives 6
        // for a reference and 5 otherwise.
        temp = 2 * (m_frameNumOffset + slice.frame_num);
        if (nal.nal_ref_idc == 0) --temp;
    }
    poc.top = poc.bottom = clampInt(temp);
    return poc;
}

Poc PocState::finish(const Sps& sps, const NalHeader& nal, const SliceHeader& slice, Poc poc) {
    const bool mmco5 = nal.nal_ref_idc != 0 && hasMmco5(slice);
    if (mmco5) {
        // Taken before either field changes, as both must shift by the same amount: 20 and 21
        // become 0 and 1.
        const int temp = poc.frame();
        poc.top -= temp;
        poc.bottom -= temp;
    }
    if (sps.pic_order_cnt_type == 0) {
        if (nal.nal_ref_idc != 0) {
            if (mmco5) {
                m_prevPocMsb = 0;
                m_prevPocLsb = (slice.field_pic_flag && slice.bottom_field_flag) ? 0 : poc.top;
            } else {
                m_prevPocMsb = m_pocMsb;
                m_prevPocLsb = slice.pic_order_cnt_lsb;
            }
        }
    } else {
        // Unlike type 0, non-reference pictures are recorded here too.
        m_prevFrameNum = mmco5 ? 0 : slice.frame_num;
        m_prevFrameNumOffset = mmco5 ? 0 : m_frameNumOffset;
    }
    return poc;
}

}  // namespace cg::client::video::h264
