/*
 * Loads a dialog template, looks up its widgets by object name and drives them through setters
 * that tolerate a missing widget. The static functions wrap this into one blocking call: create
 * the box, fill it in, choose its buttons, run it modally, delete it and return the result. The
 * free function at the end converts plain C++ types and joins the same path.
 */
#include "launcher/uitoolkit/alert_box.h"

#include <cstring>

#include <QCheckBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>

namespace UiToolkit {

namespace {

constexpr int kAlertWidth = 348;
constexpr int kAlertBodyHeight = 200;

// The null test lets the setters work with a template that lacks the widget: the call then does
// nothing.
template <class W>
void setTextOf(W* widget, const QString& text) {
    if (widget) widget->setText(text);
}

void setVisibleOf(QWidget* widget, bool on) {
    if (widget) widget->setVisible(on);
}

}  // namespace

// initUi must come first, because it fills the widget pointers tested here; connecting earlier
// would find them all null.
AlertBox::AlertBox(QWidget* parent) : BaseDialog(parent, 0) {
    initUi();
    if (m_accept) connect(m_accept, &QPushButton::clicked, this, &AlertBox::accept);
    if (m_reject) connect(m_reject, &QPushButton::clicked, this, &AlertBox::reject);
    if (m_helper) connect(m_helper, &QLabel::linkActivated, this, &AlertBox::onHelperClicked);
}

void AlertBox::initUi() {
    // The body height comes on top of the title bar's, so a bar of 30 pixels would give a window
    // of 230.
    setFixedSize(kAlertWidth, titlebarHeigh() + kAlertBodyHeight);
    setHasMaxSysButton(false);
    setHasMinSysButton(false);
    setupUi(QStringLiteral("panekit/AlertBox.ui"));
    QWidget* root = centralWidget();
    // With no central widget all the pointers stay null, and the setters then have no effect.
    if (!root) return;
    m_title = root->findChild<QLabel*>(QStringLiteral("titlelbl"));
    m_message = root->findChild<QLabel*>(QStringLiteral("messagelbl"));
    m_accept = root->findChild<QPushButton*>(QStringLiteral("acceptbtn"));
    m_reject = root->findChild<QPushButton*>(QStringLiteral("rejectbtn"));
    m_checkbox = root->findChild<QCheckBox*>(QStringLiteral("checkbox"));
    m_helper = root->findChild<QLabel*>(QStringLiteral("helperlbl"));
    setVisibleOf(m_accept, false);
    setVisibleOf(m_reject, false);
    setVisibleOf(m_checkbox, false);
    setVisibleOf(m_helper, false);
}

void AlertBox::setTitleText(const QString& text) { setTextOf(m_title, text); }
void AlertBox::setMessageText(const QString& text) { setTextOf(m_message, text); }
void AlertBox::setMessageTextFormat(Qt::TextFormat format) {
    if (m_message) m_message->setTextFormat(format);
}
void AlertBox::setAcceptButtonText(const QString& text) { setTextOf(m_accept, text); }
void AlertBox::setRejectButtonText(const QString& text) { setTextOf(m_reject, text); }
void AlertBox::setCheckboxText(const QString& text) { setTextOf(m_checkbox, text); }
void AlertBox::setHelperButtonText(const QString& text) { setTextOf(m_helper, text); }
void AlertBox::setAcceptButtonVisible(bool on) { setVisibleOf(m_accept, on); }
void AlertBox::setRejectButtonVisible(bool on) { setVisibleOf(m_reject, on); }
void AlertBox::setCheckboxVisible(bool on) { setVisibleOf(m_checkbox, on); }
void AlertBox::setHelperButtonVisible(bool on) { setVisibleOf(m_helper, on); }

void AlertBox::setCheckboxChecked(bool on) {
    if (m_checkbox) m_checkbox->setChecked(on);
}

// Replaces the earlier handler; an empty function makes clicks on the link do nothing.
void AlertBox::setHelperButtonHandler(std::function<void()> handler) { m_helperHandler = std::move(handler); }

// The clicked link's target is ignored, so one handler serves whatever links the helper text
// holds.
void AlertBox::onHelperClicked(const QString&) {
    if (m_helperHandler) m_helperHandler();
}

int AlertBox::showModalAlert(const QString& title, const QString& message, QWidget* parent, int buttons) {
    return showModalAlert(title, message, parent, buttons, Qt::AutoText);
}

int AlertBox::showModalAlert(const QString& title, const QString& message, QWidget* parent, int buttons,
                             Qt::TextFormat messageFormat) {
    // On the heap and guarded: a parent destroyed while the box waits takes
    // the box with it, and doModal then returns 0.
    QPointer<AlertBox> box = new AlertBox(parent);
    box->setTitleText(title);
    box->setMessageTextFormat(messageFormat);
    box->setMessageText(message);
    // A value of 0 or 1 shows accept alone, 2 reject alone, and 3 both.
    box->setAcceptButtonVisible(buttons == 0 || (buttons & kAlertAccept));
    box->setRejectButtonVisible(buttons & kAlertReject);
    box->setHelperButtonVisible(false);
    box->setCheckboxVisible(false);
    const int result = box->doModal();
    // If the parent has already destroyed the box, the guarded pointer is null and this delete
    // does nothing; a raw pointer would be deleted twice.
    delete box.data();
    return result;
}

int showModalAlert(const std::string& title, const std::string& message, void* parent, int buttons) {
    // The length is measured up to the first NUL, so "ab\0cd" shows as "ab".
    auto utf8 = [](const std::string& text) {
        return QString::fromUtf8(text.c_str(), int(std::strlen(text.c_str())));
    };
    // The cast from void* adjusts nothing, so the caller must have converted a QWidget* to void*,
    // not a pointer to some other base of the widget.
    return AlertBox::showModalAlert(utf8(title), utf8(message), static_cast<QWidget*>(parent), buttons,
                                    Qt::PlainText);
}

}  // namespace UiToolkit
