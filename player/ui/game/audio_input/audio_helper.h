#pragma once

// The capture thread of a game window: it builds the capture object (Audio)
// on itself, runs its 500 ms device watch and its data notices, and carries
// out the window's switch requests in the order they were made.
//
// Threads: the constructor, switchCapture and finish on the window's
// threads; switchCapture may come from a session thread. The capture
// object is published only once it is fully built, and a switch request
// before that has no effect.

#include "player/ui/game/audio_input/audio_capture.h"

#include <QThread>

#include <atomic>

class AudioHelper : public QThread {
    Q_OBJECT

public:
    // The game window is the Qt parent (and owner) of the thread and the
    // window the capture sends to.
    explicit AudioHelper(QObject* gameWindow, AudioCaptureWindow* window, AudioCaptureOptions options = {});
    ~AudioHelper() override;

    // The capture object, null before run has published it and after
    // finish.
    Audio* audio() const { return m_audio.load(); }

    // Switches capture on or off on the capture thread; ignored while no
    // capture object is published.
    void switchCapture(bool on);

    // Ends the thread: capture off, the capture object (input, timer,
    // buffer, dump file) released on the capture thread, the loop ended;
    // returns once the thread has finished.
    void finish();

protected:
    void run() override;

private:
    std::atomic<Audio*> m_audio{nullptr};
    AudioCaptureWindow* m_window;
    AudioCaptureOptions m_options;
};
