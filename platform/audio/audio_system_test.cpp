#include "platform/audio/qt_audio_system.h"

#include <QAudioDeviceInfo>
#include <QCoreApplication>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

namespace morva::platform::audio {
namespace {

// The Qt output either opens the default device and hands every buffer back
// once it has gone to the device, or, on a machine without an output
// device, refuses to open, so the player can report it.
TEST(QtAudioSystemTest, OutputOpensTheDefaultDeviceOrReportsThatThereIsNone) {
    int argc = 1;
    char name[] = "platform_audio_test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);

    QtAudioSystem system;
    auto output = system.createOutput();
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<int> done;
    const bool opened = output->open(PcmFormat{2, 44100, 16}, [&](int index) {
        std::lock_guard<std::mutex> lock(mutex);
        done.push_back(index);
        cv.notify_all();
    });
    const bool hasDevice = !QAudioDeviceInfo::defaultOutputDevice().isNull();
    if (!hasDevice) {
        EXPECT_FALSE(opened);
        EXPECT_FALSE(output->write(0, reinterpret_cast<const uint8_t*>("0123456789abcdef"), 16));
        output->close();
        return;
    }
    ASSERT_TRUE(opened);
    std::vector<uint8_t> silence(4096, 0);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(output->write(i, silence.data(), silence.size()));
    {
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !done.empty(); }));
        EXPECT_EQ(done.front(), 0) << "buffers come back in the order they were queued";
    }
    output->reset();
    output->close();
}

TEST(QtAudioSystemTest, PcmFormatAsQtDescribesIt) {
    const QAudioFormat f = toQtFormat(PcmFormat{1, 48000, 16});
    EXPECT_EQ(f.codec(), "audio/pcm");
    EXPECT_EQ(f.byteOrder(), QAudioFormat::LittleEndian);
    EXPECT_EQ(f.channelCount(), 1);
    EXPECT_EQ(f.sampleRate(), 48000);
    EXPECT_EQ(f.sampleSize(), 16);
    EXPECT_EQ(f.sampleType(), QAudioFormat::SignedInt);
}

}  // namespace
}  // namespace morva::platform::audio
