#pragma once

// CWaitBox: the small modal box shown while the full dump is written, with
// the tool's message and an animation. The writer ends it through a
// WaitBoxCloser from its own thread; a limit ends it too, so a writer that
// hangs never holds the box (and the crashed process behind it) for good.
// The user cannot close it.
//
// Threads: CWaitBox on the Qt main thread; WaitBoxCloser::close from any.

#include "platform/threads/run_on.h"

#include <QDialog>
#include <QString>

#include <memory>
#include <mutex>

class QLabel;
class QMovie;

namespace crashpost {
class CCrashPostInfo;
}

namespace crashpost::ui {

class CWaitBox;

// Ends the box it is attached to; a close that comes before the box is
// attached, or after it ended, is kept or dropped, never lost or unsafe.
class WaitBoxCloser {
public:
    void close();
    bool closed() const;

private:
    friend class CWaitBox;
    mutable std::mutex m_lock;
    CWaitBox* m_box = nullptr;  // set and cleared by the box on the main thread
    bool m_closed = false;
};

class CWaitBox : public QDialog {
    Q_OBJECT
public:
    // The animation's placement in the box, in pixels of its client area.
    static constexpr int kAnimationX = 75;
    static constexpr int kIconPixels = 64;

    CWaitBox(const QString& message, std::shared_ptr<WaitBoxCloser> closer, QWidget* parent = nullptr);
    ~CWaitBox() override;

    // "\r\n" and PX_DMPING with the application call name filled in.
    static QString messageFor(const CCrashPostInfo& info);

    // Shows the box modally until it is closed or `limitMs` has passed;
    // true when the closer ended it.
    bool runModal(int limitMs);

    QLabel* messageLabel() const { return m_message; }
    QLabel* animationLabel() const { return m_animation; }
    // Null when the animation could not be loaded.
    QMovie* movie() const { return m_movie; }

public slots:
    // Escape and the window's close: ignored, only the work or the limit end the box.
    void reject() override;

private slots:
    void closedByWork();

private:
    morva::platform::ThreadChecker m_mainThread;  // the constructing one
    std::shared_ptr<WaitBoxCloser> m_closer;
    QLabel* m_icon = nullptr;
    QLabel* m_message = nullptr;
    QLabel* m_animation = nullptr;
    QMovie* m_movie = nullptr;
    bool m_closing = false;
    bool m_closedByWork = false;
};

}  // namespace crashpost::ui
