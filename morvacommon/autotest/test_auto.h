#pragma once

// The player's test agent, as far as the game window uses it: the number of
// frame comparisons of an automated run, the similarity from which a frame
// matches, and the comparison of a game frame with the game's reference
// picture.
//
// Threads: main thread only (the agent's message handling that sets the
// values runs there too).

#include <QImage>

class TestAuto {
public:
    static TestAuto& instance();

    // Frame comparisons the game window makes; 0 (the default) for none.
    int duration() const { return m_duration; }
    // Similarity from which a frame counts as a match; 0.99 by default.
    double threshold() const { return m_threshold; }

    // A run's values: a duration above 0 is kept, a threshold in (0, 1] is
    // kept; other values leave the stored ones unchanged.
    void setRunValues(int duration, double threshold);

    // Keeps the reference as 128 x 128 grayscale; false for a null picture
    // (the previous reference then stays).
    bool loadMatchingGraph(const QImage& reference);

    // Similarity of `frame` to the reference: about 1 for the same picture,
    // 0 for no likeness, for an all-black frame and without a reference.
    double matchGraph(const QImage& frame) const;

    static constexpr int kSide = 128;  // pixels of the compared pictures

private:
    int m_duration = 0;
    double m_threshold = 0.99;
    QImage m_reference;  // kSide x kSide Grayscale8, null until loaded
};
