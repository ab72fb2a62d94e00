#pragma once

// The system's sound devices through Qt Multimedia: QAudioOutput in push
// mode on a thread of its own per output, QAudioInput in pull mode on the
// caller's thread, QAudioDeviceInfo for the default devices. A
// QCoreApplication must exist (Qt loads its audio plugins through it).

#include "platform/audio/audio_system.h"

namespace morva::platform::audio {

class QtAudioSystem : public IAudioSystem {
public:
    std::unique_ptr<IAudioOutput> createOutput() override;
    bool hasDefaultInput() override;
    bool isInputFormatSupported(const QAudioFormat& format) override;
    QAudioFormat nearestInputFormat(const QAudioFormat& format) override;
    int inputDeviceCount() override;
    std::unique_ptr<IAudioInput> createInput(const QAudioFormat& format) override;
};

// PCM as Qt describes it: "audio/pcm", little-endian, signed integers.
QAudioFormat toQtFormat(const PcmFormat& format);

}  // namespace morva::platform::audio
