/*
 * Turns captured PCM into packets, each a fixed header and one encoded frame, and hands them to
 * the game window. The constructor settles the format, the input, the encoder and one packet
 * buffer; a filled buffer marks success, and both ways of starting check it. A started device
 * leads through queued notices to onReadyRead, which cuts the pending bytes into whole frames,
 * converts them where needed and encodes them in place behind the header. m_wanted holds what the
 * caller asked for and m_running what the input does; onTimer acts on the difference.
 */
#include "player/ui/game/audio_input/audio_capture.h"

#include "gamelink/audio/aac_encoder.h"
#include "gamelink/report/report_log.h"

#include <QDir>
#include <QIODevice>
#include <QTime>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

morva::platform::audio::IAudioSystem& sound() { return morva::platform::audio::audioSystem(); }

// Writes the low byte first whatever the host's byte order: 44100 (0xAC44) becomes 44 AC 00 00.
void putU32(char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Rounds before it clamps, so a full-scale float of 1.0, scaled to 32768, ends at 32767 instead of
// wrapping to a negative sample.
int16_t clampS16(double v) { return static_cast<int16_t>(std::clamp(std::lround(v), -32768L, 32767L)); }

}  // namespace

Audio::Audio(AudioCaptureWindow* window, AudioCaptureOptions options)
    : m_window(window), m_options(std::move(options)) {
    if (!m_window) GAMELINK_LOG(REPORT_LOG_INFO, "Audio::Audio", "[Audio]_game_window is null");
    if (!AudioInputInit()) GAMELINK_LOG(REPORT_LOG_INFO, "Audio::Audio", "[Audio]AudioInit failed");
}

Audio::~Audio() {
    // The device goes with its input, so the connection and the pointer are dropped before the
    // input is stopped and freed.
    disconnectDevice();
    if (m_input) m_input->stop();
    m_input.reset();
    if (m_dumpFile.isOpen()) m_dumpFile.close();
}

bool Audio::AudioInputInit() {
    m_format.setCodec("audio/pcm");
    m_format.setByteOrder(QAudioFormat::LittleEndian);
    m_format.setChannelCount(2);
    m_format.setSampleRate(44100);
    m_format.setSampleSize(16);
    m_format.setSampleType(QAudioFormat::SignedInt);
    if (!sound().hasDefaultInput()) {
        GAMELINK_LOG(REPORT_LOG_ERROR, "Audio::AudioInputInit", "未找到录音设备");
        return false;
    }
    // The nearest format may differ in rate, width, type or channels, so everything below is read
    // back from m_format, not from the values requested above.
    if (!sound().isInputFormatSupported(m_format)) m_format = sound().nearestInputFormat(m_format);

    m_sampleRate = m_format.sampleRate();
    m_sampleSize = m_format.sampleSize();
    m_channelCount = m_format.channelCount();
    m_sampleType = static_cast<int>(m_format.sampleType());
    m_bitRate = static_cast<int>(m_sampleRate * 1.5);

    m_input = sound().createInput(m_format);
    if (!m_input) return false;

    int frameLength = 0;
    if (!aacInit(m_bitRate, m_sampleRate, m_channelCount, &frameLength)) return false;
    m_maxOutBytes = getMaxOutbufSize();
    // toPcm16 steps through samples in whole bytes, so a 12-bit format is refused here, and a
    // width of 0 can never become its divisor.
    if (m_maxOutBytes <= 0 || frameLength <= 0 || m_sampleSize < 8 || m_sampleSize % 8 != 0) return false;
    // Filled only after every check has passed, because a non-empty buffer is what ready() takes
    // as success. m_header and m_aac point into it, so it must not be resized afterwards. The zero
    // fill also supplies the header's padding bytes.
    m_packet.assign(static_cast<size_t>(kHeaderSize + m_maxOutBytes), 0);
    m_header = m_packet.data();
    m_aac = m_packet.data() + kHeaderSize;
    m_header[0] = static_cast<char>(m_channelCount);
    putU32(m_header + 4, static_cast<uint32_t>(m_sampleRate));
    m_header[8] = static_cast<char>(m_sampleType);
    // Counted in bytes of the capture format, not of the encoder's input: 2 channels * 2 bytes *
    // 1024 samples gives 4096.
    m_pcmFrameBytes = m_channelCount * (m_sampleSize / 8) * frameLength;
    return true;
}

QByteArray Audio::header() const {
    if (m_packet.empty()) return QByteArray();
    return QByteArray(m_header, kHeaderSize);
}

bool Audio::start() {
    // Recorded before anything can fail, so that onTimer tries again later when the input yields
    // no device now.
    m_wanted = true;
    if (!ready()) return false;
    openDumpFile();
    QIODevice* device = m_input->start();
    if (!device) {
        m_running = false;
        return false;
    }
    m_running = true;
    m_pending.clear();
    m_pendingSize = 0;
    connectDevice(device);
    return true;
}

bool Audio::stop() {
    // Cleared even when the call then returns false; otherwise the next timer tick could start the
    // input again.
    m_wanted = false;
    if (!m_input || !m_device) return false;
    // The device belongs to the input and may go with its stop.
    disconnectDevice();
    m_input->stop();
    m_pending.clear();
    m_pendingSize = 0;
    if (m_dumpFile.isOpen()) m_dumpFile.close();
    m_dumping = false;
    return true;
}

void Audio::connectDevice(QIODevice* device) {
    m_device = device;
    // Queued, so encoding always runs on this thread whatever thread the
    // device reports from.
    connect(device, &QIODevice::readyRead, this, &Audio::onReadyRead, Qt::QueuedConnection);
    // A device may have signalled between its start and this connection;
    // what it holds already is read as if it signalled now, else it waits
    // for a next signal that may never come.
    if (device->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, &Audio::onReadyRead, Qt::QueuedConnection);
}

void Audio::disconnectDevice() {
    // Notices already queued can still arrive after the disconnect; the null pointer set below
    // makes onReadyRead ignore them.
    if (m_device) disconnect(m_device, nullptr, this, nullptr);
    m_device = nullptr;
}

// The restart made by onTimer. Unlike start, it leaves m_wanted and the dump file alone, so a dump
// continues in the same file across a device change.
void Audio::innerInputStart() {
    if (!m_input) {
        GAMELINK_LOG(REPORT_LOG_ERROR, "Audio::innerInputStart", "timer find _audioInput is nullptr");
        return;
    }
    if (m_packet.empty()) return;
    // When devices vanish, onTimer only clears m_running, so the old device may still be attached
    // here and must be let go before a new start.
    if (m_device) {
        disconnectDevice();
        m_input->stop();
    }
    QIODevice* device = m_input->start();
    if (!device) {
        m_running = false;
        return;
    }
    m_running = true;
    m_pending.clear();
    m_pendingSize = 0;
    connectDevice(device);
}

void Audio::onTimer() {
    const int devices = sound().inputDeviceCount();
    if (!m_wanted) return;
    // A failed start also leaves m_running false, so it is retried on each tick for as long as a
    // device is present.
    if (!m_running && devices > 0) {
        innerInputStart();
    } else if (m_running && devices == 0) {
        m_running = false;
    }
}

void Audio::openDumpFile() {
    if (!m_options.dumpEnabled || !m_options.dumpEnabled()) return;
    if (m_dumpFile.isOpen()) m_dumpFile.close();
    const QString folder = m_options.programFolder + "/SavedAudioData";
    // A folder that can be neither found nor made: no dump, capture goes on.
    if (!QDir().mkpath(folder)) {
        m_dumping = false;
        return;
    }
    // Colons are not allowed in Windows file names: 09:05:07 becomes 09_05_07.aac. The name holds
    // only the time of day, so a dump from the same second of another day is overwritten.
    const QString name = QTime::currentTime().toString("hh:mm:ss").replace(':', '_');
    m_dumpFile.setFileName(folder + "/" + name + ".aac");
    m_dumping = m_dumpFile.open(QIODevice::WriteOnly | QIODevice::Truncate);
}

// On return, bytes holds the size of the 16-bit data: 1024 bytes of 8-bit samples become 2048. The
// result points either into the caller's frame or into m_converted, which the next conversion
// overwrites.
const char* Audio::toPcm16(const char* frame, int* bytes) {
    const bool s16 = m_sampleSize == 16 && m_format.sampleType() == QAudioFormat::SignedInt &&
                     m_format.byteOrder() == QAudioFormat::LittleEndian;
    if (s16) return frame;
    // The encoder reads 16-bit signed samples; other capture formats are
    // converted first, or it would read their bytes as noise.
    const int width = m_sampleSize / 8;
    const int samples = *bytes / width;
    m_converted.resize(static_cast<size_t>(samples));
    const auto* in = reinterpret_cast<const uint8_t*>(frame);
    const bool big = m_format.byteOrder() == QAudioFormat::BigEndian;
    for (int i = 0; i < samples; ++i) {
        const uint8_t* s = in + static_cast<size_t>(i) * width;
        // The sample as an unsigned little-endian integer of `width` bytes.
        uint32_t raw = 0;
        for (int b = 0; b < width; ++b) raw |= static_cast<uint32_t>(s[big ? width - 1 - b : b]) << (8 * b);
        int16_t v = 0;
        switch (m_format.sampleType()) {
            case QAudioFormat::Float:
                if (width == 4) {
                    float f;
                    std::memcpy(&f, &raw, 4);
                    v = clampS16(static_cast<double>(f) * 32768.0);
                } else if (width == 8) {
                    uint64_t raw64 = 0;
                    for (int b = 0; b < 8; ++b) raw64 |= static_cast<uint64_t>(s[big ? 7 - b : b]) << (8 * b);
                    double d;
                    std::memcpy(&d, &raw64, 8);
                    v = clampS16(d * 32768.0);
                }
                break;
            case QAudioFormat::UnSignedInt: {
                const int shift = 8 * width - 16;
                // Moves the midpoint to zero and then scales to 16 bits: 8-bit 128 gives 0, 255
                // gives 127 * 256 = 32512, and 0 gives -32768.
                const int64_t centred = static_cast<int64_t>(raw) - (int64_t{1} << (8 * width - 1));
                v = static_cast<int16_t>(shift >= 0 ? centred >> shift : centred * (1 << -shift));
                break;
            }
            default: {  // signed integers
                const int bits = 8 * width;
                int64_t value = raw;
                // Extends the sign by hand, since raw is unsigned: 24-bit 0x800000 is 8388608,
                // less 16777216 gives -8388608, and the shift by 8 makes it -32768.
                if (bits < 64 && (raw >> (bits - 1)) & 1u) value -= int64_t{1} << bits;
                const int shift = bits - 16;
                v = static_cast<int16_t>(shift >= 0 ? value >> shift : value * (1 << -shift));
                break;
            }
        }
        m_converted[static_cast<size_t>(i)] = v;
    }
    *bytes = samples * 2;
    return reinterpret_cast<const char*>(m_converted.data());
}

void Audio::onReadyRead() {
    if (!m_device) return;  // capture is off: a late notice
    m_pending.append(m_device->readAll());
    int offset = 0;
    // A notice may bring part of a frame or several. The test for a positive frame size keeps the
    // loop from running forever on a step of 0.
    while (m_pcmFrameBytes > 0 && m_pending.size() - offset >= m_pcmFrameBytes) {
        int pcmBytes = m_pcmFrameBytes;
        const char* pcm = toPcm16(m_pending.constData() + offset, &pcmBytes);
        // Passed by pointer, so it is set to the full room again for each frame.
        int capacity = m_maxOutBytes;
        int n = 0;
        if (aacEncoder(pcm, pcmBytes, m_aac, &capacity, &n)) {
            if (m_dumping && n > 0) {
                m_dumpFile.write(m_aac, n);
                m_dumpFile.flush();
            }
            // The encoder's start-up delay gives a frame without output:
            // there is no packet to send then.
            if (n > 0 && m_window) m_window->sendMicrophoneData(m_packet.data(), kHeaderSize + n);
        } else {
            // A frame that fails to encode is dropped and its output area cleared; the offset
            // still advances, so the same bytes are not tried again.
            std::memset(m_aac, 0, static_cast<size_t>(m_maxOutBytes));
        }
        offset += m_pcmFrameBytes;
    }
    m_pending.remove(0, offset);
    // An atomic copy of the size, because other threads may ask for it while m_pending itself
    // belongs to this one.
    m_pendingSize = m_pending.size();
}
