/*
 * Drives a window of stacked pages through a network test, a queue and a failed start. Callers use
 * the show methods, which fill the labels and go through showPage, so one page replaces another;
 * button clicks only leave as signals or open the feedback page. The two frame animations are
 * created on first use and then kept, while the progress timer exists only between a start and the
 * next stop. Thresholds are stored beforehand and read when the failure text is built.
 */
#include "player/ui/net_test/net_test_dialog.h"

#include "player/ui/net_test/radius_progress_bar.h"

#include "gamelink/report/report_log.h"
#include "morvacommon/feedback/ovisk_feedback_helper.h"
#include "morvacommon/widgets/custom/custom_dynamic_widget.h"
#include "morvacommon/widgets/custom/ui_resources.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <new>

// A static library's resources are registered by hand before first use.
static void initNetTestDialogResources() { Q_INIT_RESOURCE(net_test_dialog); }

namespace {

constexpr qint64 kBytesPerMbps = 1048576;

// The figure in Mbps as the screen shows it: narrowed to single precision,
// then divided twice by 1024.
float mbps(qint64 bandwidth) {
    // 1/1024 is a power of two and exact in a float, so multiplying by it gives the same result as
    // dividing. For example, 10485760 becomes 10240 and then 10.
    const float kInverse = 1.0f / 1024.0f;
    return static_cast<float>(static_cast<double>(bandwidth)) * kInverse * kInverse;
}

}  // namespace

NetTestDialog::NetTestDialog(QWidget* parent) : MorvaMoveableWindow(parent) {
    initNetTestDialogResources();
    cg::ui::custom::ensureUiResources();
    ui.setupUi(this);
    // The existing flags are kept and extended. Qt hides a visible window when its flags change,
    // so this comes before the first show.
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint | Qt::WindowSystemMenuHint);
    setWindowOpacity(1.0);
    // Lets the transparent parts of the background picture show what lies behind the window.
    setAttribute(Qt::WA_TranslucentBackground);
    setWindowTitle(QGuiApplication::applicationDisplayName());

    connect(ui.closeBtn, &QPushButton::clicked, this, &NetTestDialog::onCloseClicked);
    connect(ui.quitBtn, &QPushButton::clicked, this, &NetTestDialog::onCloseClicked);
    connect(ui.quit2Btn, &QPushButton::clicked, this, &NetTestDialog::onCloseClicked);
    connect(ui.restartBtn, &QPushButton::clicked, this, &NetTestDialog::onRestartClicked);
    connect(ui.feedbackBtn, &QPushButton::clicked, this, &NetTestDialog::onFeedbackBtnClicked);
    connect(ui.queue_cancel_btn, &QPushButton::clicked, this, &NetTestDialog::onCancelQueue);
    connect(this, &NetTestDialog::toShowTestingAnimation, this, &NetTestDialog::onShowTestingAnimation);

    // showPage works from this map alone, so a new page must be entered here or it is neither
    // shown nor hidden.
    pages = {{kPageQueue, ui.content_schedule_queue},
             {kPageTesting, ui.content_testing},
             {kPageSucceeded, ui.content_testing_success},
             {kPageFailed, ui.content_testing_failed},
             {kPageStartFailed, ui.content_start_game_failed}};
    // showPage also shows the window itself, so constructing the dialog already puts it on screen.
    showPage(kPageTesting);
}

NetTestDialog::~NetTestDialog() {
    if (progressTimer != nullptr) {
        progressTimer->stop();
        delete progressTimer;
        progressTimer = nullptr;
    }
    // The loop takes the addresses of the members so that it can null them. The animations are
    // children of their pages; deleting them here unlinks them, so the pages do not delete them a
    // second time.
    for (CustomDynamicWidget** animation : {&successAnimation, &queueAnimation}) {
        if (*animation == nullptr) continue;
        (*animation)->stopAnimation();
        delete *animation;
        *animation = nullptr;
    }
    pages.clear();
}

// Both values start at 0 and are read only while the failure text is built, so this must be called
// before showSpeedTestFailedResult.
void NetTestDialog::setSpeedTestThreshold(int bandwidthMbps, int latencyMs) {
    bandwidthThreshold = bandwidthMbps;
    latencyThreshold = latencyMs;
}

void NetTestDialog::showSpeedTestFailedResult(qint64 bandwidth, qint64 latency) {
    showPage(kPageFailed);
    QString text;
    // The requirement is read as unsigned, as the test judged it.
    const qint64 required =
        static_cast<qint64>(static_cast<unsigned int>(bandwidthThreshold)) * kBytesPerMbps;
    // The comparison is strict: with a requirement of 20 the limit is 20 * 1048576 = 20971520, and
    // a count of exactly that adds no bandwidth text. The product is taken in 64 bits, since a
    // requirement of 2048 would already exceed 32 signed bits.
    if (bandwidth < required) {
        text =
            QStringLiteral(" 带宽:<font style ='font-size:12px; color:#FFED00;'>%1Mbps</font>(&lt;%2Mbps) ")
                .arg(QString::number(mbps(bandwidth), 'f', 1))
                .arg(bandwidthThreshold);
    }
    // A negative latency adds no text, and neither does one equal to the threshold. When both
    // figures fall short, this part is appended after the bandwidth.
    if (latency >= 0 && latency > latencyThreshold) {
        text += QStringLiteral(" 延迟:<font style ='font-size:12px; color:#FFED00;'>%1ms</font>(&gt;%2ms) ")
                    .arg(latency)
                    .arg(latencyThreshold);
    }
    // Set even when the text is empty, which clears the figures of an earlier run.
    ui.desc2Label->setText(text);
}

bool NetTestDialog::playAnimation(CustomDynamicWidget*& animation, QWidget* page, QWidget* placeholder,
                                  const char* strip, short frames, int intervalMs, const char* function) {
    // The pointer is a reference to the caller's member, so the widget made here is found again on
    // the next call and only restarted.
    if (animation == nullptr) {
        animation = new (std::nothrow) CustomDynamicWidget(page);
        if (animation == nullptr) {
            report_log(REPORT_LOG_INFO, __FILE__, function, __LINE__, "%s", "[netspeedtest]out of memory.");
            return false;
        }
    }
    animation->setFrames(QPixmap(QString::fromLatin1(strip)), frames, intervalMs);
    // The placeholder is a child of the same page, so its geometry can be used as it is. Raising
    // the animation then puts it above the placeholder and the page's other labels.
    animation->setGeometry(placeholder->geometry());
    animation->show();
    animation->raise();
    animation->playClockwise();
    return true;
}

void NetTestDialog::showSpeedTestSucceedResult(bool startNow, qint64 bandwidth, qint64 latency,
                                               const QString& gameName) {
    showPage(kPageSucceeded);
    if (!playAnimation(successAnimation, ui.content_testing_success, ui.loading_logo,
                       ":/icon/loading_sequence.png", 26, 50, "NetTestDialog::showSpeedTestSucceedResult"))
        return;
    // Two decimals here, one on the failed page: 55050240 is shown as 52.50.
    ui.bandwidthLabel->setText(QStringLiteral("带宽:%1Mbps").arg(QString::number(mbps(bandwidth), 'f', 2)));
    ui.latencyLabel->setText(QStringLiteral("延迟:%1ms").arg(latency));
    ui.successLabel->setText(startNow
                                 ? QStringLiteral("测速完成，正在启动") + gameName + QStringLiteral("...")
                                 : QStringLiteral("测速完成，即将进入等待队列") + QStringLiteral("..."));
}

void NetTestDialog::showScheduleQueueState(int index) {
    showPage(kPageQueue);
    if (!playAnimation(queueAnimation, ui.content_schedule_queue, ui.queue_loading_logo,
                       ":/icon/loading_schedule_queue.png", 47, 40, "NetTestDialog::showScheduleQueueState"))
        return;
    setQueueIndex(index);
}

// Leaves the page and its animation alone, so the position can be updated while the animation
// plays. The label has no fixed text format, so Qt recognises the font tag as rich text.
void NetTestDialog::setQueueIndex(int index) {
    ui.queue_index_label->setText(QStringLiteral("玩家人数过多，你正在排队，当前位置 ") +
                                  QStringLiteral("<font style ='font-size:14px; color:#00E0FF;'>") +
                                  QString::number(index) + QStringLiteral("</font>"));
}

// The texts are set before the page is shown, so it never appears with those of an earlier
// failure. An explicit hide of errLabel lasts when its page is shown again, hence the matching
// show above.
void NetTestDialog::showStartGameFailedResult(const QString& title, const QString& detail) {
    ui.startgameresultlabel->setText(title.isEmpty() ? QStringLiteral("游戏启动失败，请退出后重试") : title);
    if (!detail.isEmpty()) {
        ui.errLabel->setText(detail);
        ui.errLabel->show();
    } else {
        ui.errLabel->hide();
    }
    showPage(kPageStartFailed);
}

void NetTestDialog::showPage(int page) {
    show();
    for (const auto& entry : pages)
        if (entry.first != page) entry.second->hide();
    // find rather than operator[], which would insert a null page for an unknown id and make the
    // loop above dereference it on a later call.
    auto it = pages.find(page);
    if (it == pages.end()) return;
    it->second->show();
    it->second->raise();
}

// Only reports the click; the window stays open until a listener acts.
void NetTestDialog::onCloseClicked() { emit toExit(); }

void NetTestDialog::onRestartClicked() { emit toReStartSpeedTest(); }

void NetTestDialog::onCancelQueue() { emit toCancelQueue(); }

void NetTestDialog::onFeedbackBtnClicked() { OviskFeedbackHelper::instance()->openFeedbackPage(); }

void NetTestDialog::onShowTestingAnimation(bool show, int) {
    if (show) {
        // A start during a run drops the old timer first, so two timers never advance the bar
        // together.
        if (progressTimer != nullptr) {
            progressTimer->stop();
            delete progressTimer;
            progressTimer = nullptr;
        }
        showPage(kPageTesting);
        ui.content_progress->setRange(0, kProgressMaximum);
        ui.content_progress->setValue(0);
        // From 0 the bar needs 6000 / 16 = 375 ticks of 16 ms, about 6 seconds, to fill.
        progressTimer = new QTimer;
        progressTimer->setInterval(kProgressIntervalMs);
        connect(progressTimer, &QTimer::timeout, this, &NetTestDialog::onProgressUpdate);
        progressTimer->start();
        return;
    }
    if (progressTimer != nullptr) {
        progressTimer->disconnect();
        progressTimer->stop();
        delete progressTimer;
        progressTimer = nullptr;
    }
}

void NetTestDialog::onProgressUpdate() {
    // The timer runs on after the bar is full, until the next run or the
    // dialog's end; the value just stays at the maximum.
    ui.content_progress->setValue(
        std::min(ui.content_progress->value() + kProgressStep, ui.content_progress->maximum()));
}

void NetTestDialog::closeEvent(QCloseEvent* event) { MorvaWindow::closeEvent(event); }
