#pragma once

// Microphone capture of a running game: the default recording device is
// read as PCM, encoded frame by frame with the client core's AAC encoder,
// and each ADTS frame goes, behind a 12-byte header that describes the
// capture format, to the game window's input sink.
//
// Packet (little-endian): u8 channel count, 3 zero bytes, s32 sample rate
// in Hz, u8 sample type of the capture format (0 unknown, 1 signed integer,
// 2 unsigned integer, 3 floating point), 3 zero bytes, then one ADTS frame.
//
// Threads: the object, its timer and every slot belong to the capture
// thread (AudioHelper); start and stop are called there only.

#include "platform/audio/audio_system.h"

#include <QAudioFormat>
#include <QByteArray>
#include <QFile>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

class QIODevice;
class QTimer;

// What the capture needs of the game window: its input sink.
class AudioCaptureWindow {
public:
    // Hands one packet to the window's input sink, which consumes it before
    // it returns; false when the window has no sink (yet), and the packet
    // is dropped.
    virtual bool sendMicrophoneData(const void* data, int length) = 0;

protected:
    ~AudioCaptureWindow() = default;
};

struct AudioCaptureOptions {
    // The debug setting that writes the encoded stream to a file as well;
    // read at each start. Off when empty.
    std::function<bool()> dumpEnabled;
    // The program's folder; the dump goes to "<folder>/SavedAudioData".
    QString programFolder;
};

class Audio : public QObject {
    Q_OBJECT

public:
    static constexpr int kHeaderSize = 12;
    static constexpr int kWatchIntervalMs = 500;

    // Sets up the capture format, the input, the encoder and the packet
    // buffer; the object stays when that fails, but capture never runs.
    explicit Audio(AudioCaptureWindow* window, AudioCaptureOptions options = {});
    ~Audio() override;

    // Switches capture on; false without input, encoder or packet buffer,
    // or when the input yields no device.
    bool start();
    // Switches capture off; false when there is no input or no device.
    bool stop();

    // The capture format in use and the encoder's figures (0 until set up).
    int sampleRate() const { return m_sampleRate; }
    int sampleSize() const { return m_sampleSize; }
    int sampleType() const { return m_sampleType; }
    int channelCount() const { return m_channelCount; }
    int bitRate() const { return m_bitRate; }
    int pcmFrameBytes() const { return m_pcmFrameBytes; }
    // The header bytes of every packet; empty when set-up failed.
    QByteArray header() const;
    bool ready() const { return m_input && !m_packet.empty(); }

    // Read from any thread (tests, the window).
    bool running() const { return m_running.load(); }
    bool wanted() const { return m_wanted.load(); }
    int pendingBytes() const { return m_pendingSize.load(); }
    bool dumping() const { return m_dumping; }
    QString dumpFileName() const { return m_dumpFile.fileName(); }

public slots:
    void onReadyRead();
    void onTimer();

private:
    bool AudioInputInit();
    void innerInputStart();
    void connectDevice(QIODevice* device);
    void disconnectDevice();
    void openDumpFile();
    // The next PCM frame as the 16-bit signed samples the encoder reads.
    const char* toPcm16(const char* frame, int* bytes);

    QFile m_dumpFile;
    bool m_dumping = false;
    int m_sampleRate = 0;
    int m_sampleSize = 0;
    int m_sampleType = 0;
    int m_channelCount = 0;
    int m_bitRate = 0;
    std::unique_ptr<morva::platform::audio::IAudioInput> m_input;
    QIODevice* m_device = nullptr;  // owned by m_input; null while off
    QAudioFormat m_format;
    std::vector<char> m_packet;  // header, then room for the largest frame
    char* m_header = nullptr;
    char* m_aac = nullptr;
    int m_maxOutBytes = 0;
    int m_pcmFrameBytes = 0;
    QByteArray m_pending;
    std::vector<int16_t> m_converted;  // for capture formats other than s16
    QTimer* m_timer = nullptr;         // made by the capture thread
    std::atomic<bool> m_running{true};
    std::atomic<bool> m_wanted{false};
    std::atomic<int> m_pendingSize{0};
    AudioCaptureWindow* m_window;
    AudioCaptureOptions m_options;

    friend class AudioHelper;
};
