/*
 * Checks the capture object against a fake audio system and a window that records packets. The
 * earlier tests build Audio on the test thread and call its slots by hand, or pump Qt events, so
 * each step happens at a known moment. The last two go through AudioHelper, where capture runs on
 * its own thread and the test has to wait for every effect. Generated sine tones are pushed in as
 * PCM; the packets are decoded again and the tone is looked for, which shows that samples survive
 * conversion, framing and encoding.
 */
#include "player/ui/game/audio_input/audio_capture.h"

#include "platform/audio/fake_audio_system.h"
#include "platform/testing/temp_tree.h"
#include "player/ui/game/audio_input/audio_helper.h"
#include "tests/peers/media/aac_tone.h"
#include "tests/support/log_capture.h"

#include <QCoreApplication>
#include <QDir>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

namespace {

using morva::platform::audio::ScopedFakeAudioSystem;

// An upper limit only: the waits end as soon as their condition holds, so a passing run does not
// spend this time.
constexpr int kWaitMs = 10000;

// The capture thread runs a Qt event loop; Qt wants an application object.
class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // Static because QCoreApplication keeps references to argc and argv, which must stay valid
        // for as long as the application object lives.
        static int argc = 1;
        static char name[] = "player_audio_input_test";
        static char* argv[] = {name, nullptr};
        m_app = new QCoreApplication(argc, argv);
    }
    void TearDown() override { delete m_app; }

private:
    QCoreApplication* m_app = nullptr;
};
// The variable exists so that the registration runs during static initialisation, before the tests
// start. GoogleTest takes ownership of the environment and deletes it, hence the plain new.
const auto* const kQt = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// Polls every 5 ms and does not run Qt events itself; a condition that depends on events queued to
// this thread has to process them.
bool waitUntil(const std::function<bool()>& cond, int timeoutMs = kWaitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Packets may arrive on the capture thread while the test thread reads them, so everything is
// guarded by the mutex.
class RecordingWindow : public AudioCaptureWindow {
public:
    bool sendMicrophoneData(const void* data, int length) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_hasSink) return false;
        // Takes a deep copy, because the sender encodes the next frame into the same buffer.
        m_packets.emplace_back(static_cast<const char*>(data), length);
        m_changed.notify_all();
        return true;
    }
    void setHasSink(bool has) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hasSink = has;
    }
    std::vector<QByteArray> packets() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_packets;
    }
    // Counts all packets since the window was made, not just those that arrive after the call.
    bool waitForPackets(size_t n) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                                  [&] { return m_packets.size() >= n; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_hasSink = true;
    std::vector<QByteArray> m_packets;
};

QAudioFormat pcmFormat(int channels, int rate, int bits, QAudioFormat::SampleType type) {
    QAudioFormat f;
    f.setCodec("audio/pcm");
    f.setByteOrder(QAudioFormat::LittleEndian);
    f.setChannelCount(channels);
    f.setSampleRate(rate);
    f.setSampleSize(bits);
    f.setSampleType(type);
    return f;
}

// A sine of amplitude 0.5 at hz in the given capture format.
QByteArray sine(const QAudioFormat& f, double hz, int samplesPerChannel, int startSample = 0) {
    QByteArray out;
    const int width = f.sampleSize() / 8;
    for (int i = 0; i < samplesPerChannel; ++i) {
        // startSample carries the phase on from an earlier block, so two pushes join into one tone
        // without a click.
        const double v = 0.5 * std::sin(2.0 * M_PI * hz * (startSample + i) / f.sampleRate());
        for (int c = 0; c < f.channelCount(); ++c) {
            char s[8] = {};
            if (f.sampleType() == QAudioFormat::Float) {
                const float x = static_cast<float>(v);
                std::memcpy(s, &x, 4);
            } else {
                // For 8 bits full is 128: a value of 0.5 gives 0.5 * 127 = 63.5, rounded to 64,
                // and the unsigned form adds 128 to make 192.
                const double full = std::ldexp(1.0, 8 * width - 1);
                int64_t x = std::llround(v * (full - 1));
                if (f.sampleType() == QAudioFormat::UnSignedInt) x += static_cast<int64_t>(full);
                // Low byte first, as pcmFormat declares. Negative values come out in two's
                // complement, cut to the sample's width.
                for (int b = 0; b < width; ++b) s[b] = static_cast<char>((x >> (8 * b)) & 0xFF);
            }
            out.append(s, width);
        }
    }
    return out;
}

// Drops each packet's header and joins the rest into one continuous ADTS stream that the decoder
// can read.
media::Bytes adtsOf(const std::vector<QByteArray>& packets) {
    media::Bytes all;
    for (const auto& p : packets) all.insert(all.end(), p.begin() + Audio::kHeaderSize, p.end());
    return all;
}

// Takes ints so that values above 127, such as 0xAC, can stand in the braces without a narrowing
// error.
QByteArray bytes(std::initializer_list<int> list) {
    QByteArray b;
    for (int v : list) b.append(static_cast<char>(v));
    return b;
}

class AudioCaptureTest : public ::testing::Test {
protected:
    // Installed before a test body creates its Audio and removed after that object is gone, since
    // fixture members outlive the locals of the test.
    ScopedFakeAudioSystem m_system;
    RecordingWindow m_window;
};

TEST_F(AudioCaptureTest, RequestedFormatGivesTheHeaderAndFrameSize) {
    Audio audio(&m_window);
    // 44100 is 0xAC44, stored low byte first as 44 AC 00 00. The bit rate below is 44100 * 1.5,
    // and the frame 2 channels * 2 bytes * 1024 samples.
    EXPECT_EQ(audio.header(), bytes({0x02, 0, 0, 0, 0x44, 0xAC, 0, 0, 0x01, 0, 0, 0}));
    EXPECT_EQ(audio.bitRate(), 66150);
    EXPECT_EQ(audio.pcmFrameBytes(), 4096);
    EXPECT_EQ(m_system.lastInputFormat(), pcmFormat(2, 44100, 16, QAudioFormat::SignedInt));
}

// Pending PCM is encoded one frame at a time; the remainder waits. The
// first frame only fills the encoder's start-up delay.
TEST_F(AudioCaptureTest, PendingBytesAreEncodedFrameByFrame) {
    Audio audio(&m_window);
    const QAudioFormat f = pcmFormat(2, 44100, 16, QAudioFormat::SignedInt);
    ASSERT_TRUE(audio.start());
    // 1024 samples of 4 bytes make exactly one 4096-byte frame, so nothing may remain pending. No
    // event loop runs here, so the slot is called directly.
    ASSERT_TRUE(m_system.pushInput(sine(f, 1000.0, 1024)));
    audio.onReadyRead();
    const size_t primed = m_window.packets().size();
    EXPECT_LE(primed, 1u);
    EXPECT_EQ(audio.pendingBytes(), 0);

    ASSERT_TRUE(m_system.pushInput(sine(f, 1000.0, 2500, 1024)));  // 10000 bytes
    audio.onReadyRead();
    // 10000 bytes hold two frames of 4096; the other 1808 wait for more input.
    EXPECT_EQ(m_window.packets().size(), primed + 2);
    EXPECT_EQ(audio.pendingBytes(), 1808);
    for (const auto& p : m_window.packets()) {
        ASSERT_GT(p.size(), Audio::kHeaderSize + 7);
        EXPECT_EQ(p.left(Audio::kHeaderSize), audio.header());
        const auto* h = reinterpret_cast<const uint8_t*>(p.constData() + Audio::kHeaderSize);
        // The ADTS frame length is a 13-bit field spread over three bytes: the low 2 bits of byte
        // 3, all of byte 4 and the top 3 bits of byte 5. It counts the ADTS header too, so it must
        // equal the whole payload.
        EXPECT_EQ(((h[3] & 3) << 11) | (h[4] << 3) | (h[5] >> 5), p.size() - Audio::kHeaderSize)
            << "one ADTS frame per packet";
    }
    EXPECT_TRUE(audio.stop());
    EXPECT_EQ(audio.pendingBytes(), 0);
    EXPECT_FALSE(audio.stop()) << "no device any more";
}

// A device whose nearest format is not 16-bit: its samples are converted
// before encoding, so the tone survives; the header still describes the
// capture format.
TEST_F(AudioCaptureTest, NearestFormatThatIsNot16BitIsConvertedBeforeEncoding) {
    // Frame sizes are channels * bytes per sample * 1024, so mono 24-bit gives 3072. The rates
    // appear low byte first: 48000 is 0xBB80, 22050 is 0x5622 and 32000 is 0x7D00.
    const struct Case {
        QAudioFormat format;
        QByteArray header;
        int frameBytes;
    } cases[] = {
        {pcmFormat(2, 48000, 32, QAudioFormat::Float), bytes({2, 0, 0, 0, 0x80, 0xBB, 0, 0, 3, 0, 0, 0}),
         8192},
        {pcmFormat(1, 22050, 8, QAudioFormat::UnSignedInt), bytes({1, 0, 0, 0, 0x22, 0x56, 0, 0, 2, 0, 0, 0}),
         1024},
        {pcmFormat(2, 44100, 32, QAudioFormat::SignedInt), bytes({2, 0, 0, 0, 0x44, 0xAC, 0, 0, 1, 0, 0, 0}),
         8192},
        {pcmFormat(1, 32000, 24, QAudioFormat::SignedInt), bytes({1, 0, 0, 0, 0x00, 0x7D, 0, 0, 1, 0, 0, 0}),
         3072},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.format.sampleSize() << " bit, type " << c.format.sampleType());
        RecordingWindow window;
        // Must come before the Audio is built, because the constructor settles the format once and
        // start does not look at it again.
        m_system.setSupportedInputFormat(c.format);
        Audio audio(&window);
        EXPECT_EQ(m_system.lastInputFormat(), c.format);
        EXPECT_EQ(audio.header(), c.header);
        EXPECT_EQ(audio.pcmFrameBytes(), c.frameBytes);
        ASSERT_TRUE(audio.start());
        ASSERT_TRUE(m_system.pushInput(sine(c.format, 1000.0, 1024 * 30)));
        audio.onReadyRead();
        // Thirty frames go in; one fewer is enough, as the first may give no output.
        ASSERT_GE(window.packets().size(), 29u);
        const auto decoded = media::decodeAdts(adtsOf(window.packets()));
        ASSERT_TRUE(decoded.ok);
        EXPECT_EQ(decoded.sampleRate, c.format.sampleRate());
        ASSERT_EQ(decoded.channels, c.format.channelCount());
        const double on =
            media::tonePower(decoded.pcm, decoded.channels, 0, decoded.sampleRate, 1000.0, 2048);
        const double off =
            media::tonePower(decoded.pcm, decoded.channels, 0, decoded.sampleRate, 1370.0, 2048);
        EXPECT_GT(on, 0.03);
        // Nothing was played at 1370 Hz. Samples misread as noise would spread power there as
        // well, so the ratio fails even if some of the tone remains.
        EXPECT_LT(off, on / 100);
        audio.stop();
    }
}

TEST_F(AudioCaptureTest, SetUpFailuresLeaveAnObjectThatNeverCaptures) {
    test_support::LogCapture log;
    m_system.setHasDefaultInput(false);
    {
        Audio audio(&m_window);
        EXPECT_FALSE(audio.ready());
        EXPECT_TRUE(audio.header().isEmpty());
        EXPECT_FALSE(audio.start());
        // The wish is kept although start failed, so the timer call below does get past its
        // m_wanted test and reaches the check of the input.
        EXPECT_TRUE(audio.wanted());
        audio.onTimer();  // the watch cannot restart it either
        EXPECT_EQ(m_system.inputStarts(), 0);
    }
    EXPECT_EQ(log.countExactly(REPORT_LOG_ERROR, "未找到录音设备"), 1u);
    EXPECT_EQ(log.countExactly(REPORT_LOG_INFO, "[Audio]AudioInit failed"), 1u);

    // A format the encoder does not take (three channels).
    m_system.setHasDefaultInput(true);
    m_system.setSupportedInputFormat(pcmFormat(3, 44100, 16, QAudioFormat::SignedInt));
    {
        // Covers two cases at once: a null window, which is only logged, and a format that leaves
        // the object without a packet buffer.
        Audio audio(nullptr);
        EXPECT_FALSE(audio.start());
        audio.onTimer();
        EXPECT_EQ(m_system.inputStarts(), 0);
    }
    EXPECT_EQ(log.countExactly(REPORT_LOG_INFO, "[Audio]_game_window is null"), 1u);

    // An input that yields no device: not running, and start says so.
    m_system.setSupportedInputFormat(pcmFormat(2, 44100, 16, QAudioFormat::SignedInt));
    m_system.setInputStartFails(true);
    Audio audio(&m_window);
    EXPECT_FALSE(audio.start());
    EXPECT_FALSE(audio.running());
    m_system.setInputStartFails(false);
    audio.onTimer();  // wanted, a device exists: restarted
    EXPECT_TRUE(audio.running());
    // The refused start is not in this count; only the restart by the timer is.
    EXPECT_EQ(m_system.inputStarts(), 1);
}

// Bytes the device delivered before the capture connected to it are read
// without waiting for a next signal (which a silent microphone never gives).
TEST_F(AudioCaptureTest, InputDeliveredBeforeTheConnectionIsRead) {
    const QAudioFormat f = pcmFormat(2, 44100, 16, QAudioFormat::SignedInt);
    m_system.setInputAtStart(sine(f, 1000.0, 1024 * 10));
    Audio audio(&m_window);
    ASSERT_TRUE(audio.start());
    EXPECT_TRUE(waitUntil([&] {
        // The notice for bytes already held is queued to this thread, so it runs only when events
        // are processed here.
        QCoreApplication::processEvents();
        return m_window.packets().size() >= 9;
    }));
    EXPECT_TRUE(audio.stop());
}

// Through the capture thread: packets decode back to the 1 kHz tone, a
// missing sink drops packets but still dumps them, and ending the thread
// while capturing releases everything.
TEST_F(AudioCaptureTest, CaptureThreadSendsPacketsThatDecodeToTheTone) {
    // Declared before the helper, so the folder still exists when the helper's thread closes the
    // dump.
    const morva::platform::testing::TempTree tree;
    const QString folder = QString::fromStdString(tree.root());
    AudioHelper helper(nullptr, &m_window, {[] { return true; }, folder});
    helper.switchCapture(true);  // nothing published yet: ignored
    helper.start();
    ASSERT_TRUE(waitUntil([&] { return helper.audio() != nullptr; }));
    EXPECT_FALSE(helper.audio()->wanted());

    helper.switchCapture(true);
    ASSERT_TRUE(m_system.waitForStartedInput(kWaitMs));
    const QAudioFormat f = pcmFormat(2, 44100, 16, QAudioFormat::SignedInt);
    const QByteArray second = sine(f, 1000.0, 44100);
    // Chunks of 3000 bytes do not line up with 4096-byte frames, so frames have to be assembled
    // across pushes. The 176400 bytes hold 43 whole frames; less one for the start-up delay, 42
    // packets are sure to come.
    for (int off = 0; off < second.size(); off += 3000)
        ASSERT_TRUE(m_system.pushInput(second.mid(off, 3000)));
    ASSERT_TRUE(m_window.waitForPackets(42));

    const auto decoded = media::decodeAdts(adtsOf(m_window.packets()));
    ASSERT_TRUE(decoded.ok);
    EXPECT_EQ(decoded.sampleRate, 44100);
    EXPECT_EQ(decoded.channels, 2);
    for (int c = 0; c < 2; ++c) {
        const double on = media::tonePower(decoded.pcm, 2, c, 44100, 1000.0, 2048);
        EXPECT_GT(on, 0.03);
        EXPECT_LT(media::tonePower(decoded.pcm, 2, c, 44100, 1370.0, 2048), on / 100);
    }

    // Without a sink: encoded and dumped, not sent.
    m_window.setHasSink(false);
    // Read after the sink is off: from then on the window records nothing, so this number is
    // final.
    const size_t sent = m_window.packets().size();
    const QString dump = helper.audio()->dumpFileName();
    EXPECT_TRUE(dump.startsWith(folder + "/SavedAudioData/"));
    EXPECT_TRUE(dump.endsWith(".aac"));
    const qint64 dumpedBefore = QFileInfo(dump).size();
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(m_system.pushInput(sine(f, 1000.0, 1024)));
    // The file can be seen growing while capture runs because each frame is flushed as it is
    // written.
    ASSERT_TRUE(waitUntil([&] { return QFileInfo(dump).size() > dumpedBefore; }));
    EXPECT_EQ(m_window.packets().size(), sent);

    helper.finish();
    EXPECT_TRUE(helper.isFinished());
    EXPECT_EQ(helper.audio(), nullptr);
    EXPECT_EQ(m_system.startedInput(), nullptr) << "the input was stopped";
    // The dump holds the bare ADTS frames of every packet, sent or not.
    QFile file(dump);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray all = file.readAll();
    const auto fromFile = media::decodeAdts(media::Bytes(all.begin(), all.end()));
    EXPECT_TRUE(fromFile.ok);
    // Packets sent earlier plus at least nine of the ten frames encoded without a sink.
    EXPECT_GE(fromFile.frames, static_cast<int>(sent) + 9);
}

// The device watch: all recording devices gone clears the running flag;
// one back restarts the input, without a new dump file.
TEST_F(AudioCaptureTest, DeviceWatchFollowsDevicesGoingAndComing) {
    const morva::platform::testing::TempTree tree;
    const QString folder = QString::fromStdString(tree.root());
    AudioHelper helper(nullptr, &m_window, {[] { return true; }, folder});
    helper.start();
    ASSERT_TRUE(waitUntil([&] { return helper.audio() != nullptr; }));
    helper.switchCapture(true);
    // running() starts out true, so the start count is what shows that the input was really
    // started.
    ASSERT_TRUE(waitUntil([&] { return m_system.inputStarts() == 1 && helper.audio()->running(); }));
    const QString dump = helper.audio()->dumpFileName();

    m_system.setInputDeviceCount(0);
    ASSERT_TRUE(waitUntil([&] { return !helper.audio()->running(); }));
    EXPECT_EQ(m_system.inputStarts(), 1);
    EXPECT_TRUE(helper.audio()->wanted());

    m_system.setInputDeviceCount(1);
    // The input counts its start before the capture sets its flag, so both are awaited; checking
    // the count alone could see the flag still false.
    ASSERT_TRUE(waitUntil([&] { return m_system.inputStarts() == 2 && helper.audio()->running(); }));
    EXPECT_EQ(helper.audio()->dumpFileName(), dump);
    EXPECT_EQ(QDir(folder + "/SavedAudioData").entryList(QDir::Files).size(), 1);

    // Switched off, a lost device changes nothing.
    helper.switchCapture(false);
    // The switch is carried out later on the capture thread. Changing the device count before it
    // has taken effect could let the watch restart the input and spoil the final count.
    ASSERT_TRUE(waitUntil([&] { return m_system.startedInput() == nullptr; }));
    m_system.setInputDeviceCount(0);
    m_system.setInputDeviceCount(1);
    helper.finish();
    EXPECT_EQ(m_system.inputStarts(), 2);
}

}  // namespace
