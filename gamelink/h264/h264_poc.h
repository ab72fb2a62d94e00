#pragma once

// Picture order count of H.264 frames and fields for every
// pic_order_cnt_type (0, 1 and 2), with the state carried from one picture
// to the next. compute() is called once per picture with its last slice;
// finish() then records that picture as the previous one.
//
// Threads: one decoder's thread.

#include "gamelink/h264/h264_parser.h"

namespace cg::client::video::h264 {

struct Poc {
    int top = 0;
    int bottom = 0;
    // The picture's order count (the smaller of the two fields for a frame).
    int frame() const { return top < bottom ? top : bottom; }
};

class PocState {
public:
    Poc compute(const Sps& sps, const NalHeader& nal, const SliceHeader& slice);
    // After compute() for the same picture: memory management operation 5
    // sets the picture's counts relative to itself (returned adjusted).
    Poc finish(const Sps& sps, const NalHeader& nal, const SliceHeader& slice, Poc poc);

private:
    // Type 0: of the previous reference picture.
    int m_prevPocMsb = 0;
    int m_prevPocLsb = 0;
    // Types 1 and 2: of the previous picture.
    int m_prevFrameNum = 0;
    long long m_prevFrameNumOffset = 0;
    // Of the picture being decoded.
    int m_pocMsb = 0;
    long long m_frameNumOffset = 0;
};

bool hasMmco5(const SliceHeader& slice);

}  // namespace cg::client::video::h264
