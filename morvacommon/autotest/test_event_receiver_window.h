#pragma once

// The test agent's hidden event window: a local tool finds it by its title
// and hands it a text, the test task id. The message travels as copy data
// (platform/copydata: a datagram to the name of the window's title, kept to
// the user's own processes); its bytes are UTF-8 text, its code is not
// looked at. Every accepted message emits eventData once, with bytes that do
// not decode replaced by U+FFFD; an empty message emits an empty text.
//
// Made without a parent and never shown; it creates its native window at
// once so the title names a real window.
//
// Threads: the main thread (the socket notifier runs in its event loop).

#include "platform/copydata/copy_data.h"

#include <QString>
#include <string>
#include <QWidget>

class QSocketNotifier;

class TestEventReceiverWindow : public QWidget {
    Q_OBJECT

public:
    static constexpr const char* kTitle = "MORVA-098FC2BC-1DEE-449D-B1F5-8109E1DF6A03";
    // Messages read per turn of the event loop, so a flood cannot hold it.
    static constexpr int kMaxMessagesPerTurn = 32;

    // `title`: the product's kTitle; tests that run beside others give their
    // own, since a title names one window of the user on the whole machine.
    explicit TestEventReceiverWindow(const std::string& title = kTitle);
    ~TestEventReceiverWindow() override;

    // False when the title's name could not be bound (another agent of this
    // user holds it); the window then receives nothing.
    bool isReceiving() const { return m_receiver.isOpen(); }

signals:
    void eventData(QString data);

private:
    void onReadable();

    morva::platform::CopyDataReceiver m_receiver;
    QSocketNotifier* m_notifier = nullptr;  // child of this window
    bool m_refusalLogged = false;
};
