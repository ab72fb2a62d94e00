#include "player/ui/game/audio_input/audio_helper.h"

#include <QTimer>

AudioHelper::AudioHelper(QObject* gameWindow, AudioCaptureWindow* window, AudioCaptureOptions options)
    : QThread(gameWindow), m_window(window), m_options(std::move(options)) {}

AudioHelper::~AudioHelper() { finish(); }

void AudioHelper::run() {
    auto* audio = new Audio(m_window, m_options);
    auto* timer = new QTimer;
    audio->m_timer = timer;
    connect(timer, &QTimer::timeout, audio, &Audio::onTimer);
    timer->start(Audio::kWatchIntervalMs);
    m_audio.store(audio);
    exec();
    // finish() released the object before the loop ended; a loop that ends
    // otherwise (quit from elsewhere) still releases it here, on this thread.
    if (Audio* left = m_audio.exchange(nullptr)) {
        left->stop();
        delete left->m_timer;
        delete left;
    }
}

void AudioHelper::switchCapture(bool on) {
    Audio* audio = m_audio.load();
    if (!audio) return;
    QMetaObject::invokeMethod(
        audio,
        [audio, on] {
            if (on)
                audio->start();
            else
                audio->stop();
        },
        Qt::QueuedConnection);
}

void AudioHelper::finish() {
    if (!isRunning()) {
        wait();
        return;
    }
    Audio* audio = m_audio.load();
    if (audio) {
        // Queued behind the switch requests already made; runs on the
        // capture thread, which then leaves its loop.
        QMetaObject::invokeMethod(
            audio,
            [this, audio] {
                audio->stop();
                m_audio.store(nullptr);
                delete audio->m_timer;
                delete audio;
                quit();
            },
            Qt::QueuedConnection);
    } else {
        // Not yet published: the loop may not run yet. A quit before the
        // loop starts makes it return at once, and run releases whatever it
        // built on its way out; repeat until the thread has ended.
        do {
            quit();
        } while (!wait(10));
        return;
    }
    wait();
}
