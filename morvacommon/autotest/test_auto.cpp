#include "morvacommon/autotest/test_auto.h"

#include "gamelink/report/report_log.h"

#include <chrono>
#include <cmath>
#include <cstdint>

namespace {

// Smooth scaling hands 8-bit grey back as 32-bit pixels: converted again so
// that each pixel is one byte.
QImage grayScaled(const QImage& image) {
    return image.convertToFormat(QImage::Format_Grayscale8)
        .scaled(TestAuto::kSide, TestAuto::kSide, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
        .convertToFormat(QImage::Format_Grayscale8);
}

// The norm's running sum is kept as a 32-bit integer and each step is added
// in single precision, as the harness's reference figures were computed.
double norm(const QImage& img) {
    int32_t sum = 0;
    for (int y = 0; y < img.height(); ++y) {
        const uchar* row = img.constScanLine(y);
        for (int x = 0; x < img.width(); ++x) {
            const float v = row[x];
            sum = static_cast<int32_t>(static_cast<float>(sum) + v * v);
        }
    }
    return std::sqrt(static_cast<double>(sum));
}

}  // namespace

TestAuto& TestAuto::instance() {
    static TestAuto agent;
    return agent;
}

void TestAuto::setRunValues(int duration, double threshold) {
    if (duration > 0) m_duration = duration;
    if (threshold > 0 && threshold <= 1) m_threshold = threshold;
}

bool TestAuto::loadMatchingGraph(const QImage& reference) {
    if (reference.isNull()) return false;
    m_reference = grayScaled(reference);
    return true;
}

double TestAuto::matchGraph(const QImage& frame) const {
    if (m_reference.isNull()) {
        GAMELINK_LOG(REPORT_LOG_WARNING, "TestAuto::matchGraph",
                     "matchGraph failed when matching_graph_gray_scaled is null");
        return 0;
    }
    const auto begin = std::chrono::steady_clock::now();
    const QImage b = grayScaled(frame);
    GAMELINK_LOG(REPORT_LOG_INFO, "TestAuto::matchGraph", "matchGraph left: %p right %p",
                 static_cast<const void*>(m_reference.constBits()), static_cast<const void*>(b.constBits()));
    double similarity = 0;
    if (!b.isNull()) {
        double dot = 0;
        for (int y = 0; y < kSide; ++y) {
            const uchar* ra = m_reference.constScanLine(y);
            const uchar* rb = b.constScanLine(y);
            for (int x = 0; x < kSide; ++x) dot += static_cast<float>(ra[x]) * static_cast<float>(rb[x]);
        }
        const double norms = norm(m_reference) * norm(b);
        similarity = norms == 0 ? 0 : dot / norms;
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    GAMELINK_LOG(REPORT_LOG_INFO, "TestAuto::matchGraph", "matchGraph time_cost: %lf similarity %.5lf", ms,
                 similarity);
    return similarity;
}
