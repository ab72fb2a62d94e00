/*
 * Binds the receiver to the window's title, then lets a socket notifier call onReadable whenever
 * datagrams wait on its descriptor. Each accepted one leaves as an eventData signal. When open
 * fails no notifier is made, so the window exists but stays silent.
 */
#include "morvacommon/autotest/test_event_receiver_window.h"

#include "gamelink/report/report_log.h"

#include <QSocketNotifier>

TestEventReceiverWindow::TestEventReceiverWindow(const std::string& title) : QWidget(nullptr) {
    setWindowTitle(QString::fromStdString(title));
    // winId() forces the native window into being, after the title is set.
    const WId id = winId();
    report_log(REPORT_LOG_INFO, __FILE__, "TestEventReceiverWindow::TestEventReceiverWindow", __LINE__,
               "TestEventReceiverWindow wndId: %p", reinterpret_cast<void*>(id));
    if (!m_receiver.open(title)) {
        report_log(REPORT_LOG_WARNING, __FILE__, "TestEventReceiverWindow::TestEventReceiverWindow", __LINE__,
                   "TestEventReceiverWindow cannot receive: %s", m_receiver.failure().c_str());
        return;
    }
    m_notifier = new QSocketNotifier(m_receiver.descriptor(), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] { onReadable(); });
}

TestEventReceiverWindow::~TestEventReceiverWindow() {
    // The notifier is a child and outlives m_receiver, so it must stop watching the descriptor
    // before close() gives it up.
    if (m_notifier) m_notifier->setEnabled(false);
    m_receiver.close();
}

void TestEventReceiverWindow::onReadable() {
    // Refused messages count too. With 40 waiting, 32 are read now and the notifier, still seeing
    // data, fires again for the other 8.
    for (int i = 0; i < kMaxMessagesPerTurn; ++i) {
        morva::platform::CopyDataMessage message;
        const auto result = m_receiver.receive(message);
        if (result == morva::platform::CopyDataReceiver::Result::kNone) return;
        if (result == morva::platform::CopyDataReceiver::Result::kRefused) {
            if (!m_refusalLogged) {
                report_log(REPORT_LOG_WARNING, __FILE__, "TestEventReceiverWindow::winEvent", __LINE__,
                           "TestEventReceiverWindow refused a message (another user, or malformed)");
                m_refusalLogged = true;
            }
            continue;
        }
        const QString text = QString::fromUtf8(message.bytes.data(), static_cast<int>(message.bytes.size()));
        report_log(REPORT_LOG_INFO, __FILE__, "TestEventReceiverWindow::winEvent", __LINE__,
                   "TestEventReceiverWindow::winEvent id: %s", text.toUtf8().constData());
        emit eventData(text);
    }
}
