/*
 * Shows a modal box with a message and an optional animation, which ends when another thread calls
 * close on a shared closer or when a time limit fires. The closer and the box meet under the
 * closer's mutex: the constructor registers the box and the destructor clears it, so close finds
 * either a live box or null. The close travels as a queued call, so the box's own state changes on
 * the thread of its event loop. runModal then tells which of the two ended it.
 */
#include "crashpost/ui/wait_box.h"

#include "crashpost/base/tool_logger.h"
#include "crashpost/info/crash_post_info.h"
#include "crashpost/strings/text_formatter.h"
#include "crashpost/strings/ui_strings.h"
#include "crashpost/ui/ui_images.h"

#include <QLabel>
#include <QMovie>
#include <QPushButton>
#include <QTimer>

// Outside any namespace, as the resource initialiser's declaration wants.
static void initWaitResources() { Q_INIT_RESOURCE(crashpost_ui); }

namespace crashpost::ui {
namespace {

constexpr char kTag[] = "crashpost";
constexpr int kMessageWidth = 300;
constexpr int kMargin = 10;

QString uiText(const char* key) { return QString::fromStdString(UiStrings::instance().Lookup(key)); }

}  // namespace

void WaitBoxCloser::close() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_closed = true;
    // A call posted to a box that goes before it runs is dropped by Qt.
    if (m_box != nullptr) QMetaObject::invokeMethod(m_box, "closedByWork", Qt::QueuedConnection);
}

bool WaitBoxCloser::closed() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_closed;
}

QString CWaitBox::messageFor(const CCrashPostInfo& info) {
    CTextFormatter formatter;
    formatter.setVariable("AppCallName", info.appCallName().c_str());
    return QString::fromStdString("\r\n" + formatter.format(UiStrings::instance().Lookup("PX_DMPING")));
}

CWaitBox::CWaitBox(const QString& message, std::shared_ptr<WaitBoxCloser> closer, QWidget* parent)
    : QDialog(parent), m_closer(std::move(closer)) {
    // Must come before the ":/crashpost/wait.gif" path below is opened, since that path is looked
    // up among the registered resources.
    initWaitResources();
    setWindowIcon(windowIcon());
    setWindowTitle(uiText("PX_APP_TITLE"));
    setWindowFlags((windowFlags() | Qt::CustomizeWindowHint | Qt::WindowTitleHint) &
                   ~(Qt::WindowCloseButtonHint | Qt::WindowContextHelpButtonHint));

    // The template's two buttons are named but never shown.
    auto* yes = new QPushButton(uiText("PX_YES"), this);
    auto* no = new QPushButton(uiText("PX_NO"), this);
    yes->setObjectName("yes");
    no->setObjectName("no");
    yes->hide();
    no->hide();

    m_icon = new QLabel(this);
    m_icon->setObjectName("icon");
    m_icon->setGeometry(kMargin, kMargin, kIconPixels, kIconPixels);
    m_icon->setAlignment(Qt::AlignCenter);
    m_icon->setPixmap(waitIcon(48));

    m_message = new QLabel(this);
    m_message->setObjectName("message");
    m_message->setWordWrap(true);
    m_message->setTextFormat(Qt::PlainText);
    QString shown = message;
    shown.replace("\r\n", "\n");
    m_message->setText(shown);
    // Measured after the text is set and for the width the label gets, because the animation and
    // the box's height are placed from it.
    const int messageHeight = m_message->heightForWidth(kMessageWidth);
    m_message->setGeometry(kAnimationX, kMargin, kMessageWidth, messageHeight);

    m_animation = new QLabel(this);
    m_animation->setObjectName("animation");
    m_movie = new QMovie(":/crashpost/wait.gif", QByteArray(), this);
    int bottom = messageHeight + kMargin;
    if (!m_movie->isValid()) {
        Log(kTag, "GIF not initialized");
        delete m_movie;
        m_movie = nullptr;
    } else {
        // Loads the first frame so that there is an image to measure. The height stays natural and
        // the width is set to 300 - 5 = 295.
        m_movie->jumpToFrame(0);
        const QSize natural = m_movie->currentImage().size();
        const QSize placed(kMessageWidth - 5, natural.height());
        m_movie->setScaledSize(placed);
        m_animation->setMovie(m_movie);
        m_animation->setGeometry(kAnimationX, messageHeight + kMargin, placed.width(), placed.height());
        bottom += placed.height();
        // One frame is a picture, not an animation.
        if (m_movie->frameCount() >= 2) m_movie->start();
    }
    // The box is never shorter than the icon needs. A 30 pixel message without animation gives
    // max(40, 74) + 10 = 84.
    setFixedSize(kAnimationX + kMessageWidth + kMargin, std::max(bottom, kMargin + kIconPixels) + kMargin);

    if (m_closer) {
        // Attaching and reading the flag under one lock leaves no gap: a close from before is
        // replayed here, a later one finds m_box. The queued call runs only in the event loop,
        // after the lock is gone.
        std::lock_guard<std::mutex> hold(m_closer->m_lock);
        m_closer->m_box = this;
        if (m_closer->m_closed) QMetaObject::invokeMethod(this, "closedByWork", Qt::QueuedConnection);
    }
}

CWaitBox::~CWaitBox() {
    MORVA_DCHECK_RUN_ON(m_mainThread);
    if (m_closer) {
        std::lock_guard<std::mutex> hold(m_closer->m_lock);
        m_closer->m_box = nullptr;
    }
}

bool CWaitBox::runModal(int limitMs) {
    MORVA_DCHECK_RUN_ON(m_mainThread);
    QTimer limit;
    limit.setSingleShot(true);
    connect(&limit, &QTimer::timeout, this, [this, limitMs] {
        Log(kTag, "the wait box ends at its limit of %d ms", limitMs);
        m_closing = true;
        done(QDialog::Rejected);
    });
    limit.start(limitMs);
    // The work may have ended before the box ran.
    if (!m_closedByWork) exec();
    if (m_movie) m_movie->stop();
    // The flag decides, not the dialog's result code, so a skipped exec still gives true and the
    // limit gives false.
    return m_closedByWork;
}

void CWaitBox::reject() {
    // Escape and the window's close ask the box to go; only the work or the
    // limit end it.
    if (m_closing) QDialog::reject();
}

void CWaitBox::closedByWork() {
    MORVA_DCHECK_RUN_ON(m_mainThread);
    m_closedByWork = true;
    m_closing = true;
    done(QDialog::Accepted);
}

}  // namespace crashpost::ui
