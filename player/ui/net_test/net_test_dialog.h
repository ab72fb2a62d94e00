#pragma once

// The small window the player sees from the start of the network test to
// the game's first picture: a frameless, movable 370 x 260 window whose
// pages lie on top of each other, one visible at a time:
//   1 queue (animation, queue position, exit)
//   3 running test (tip, progress bar) - shown on construction
//   4 passed test (animation, "starting" or "entering the queue" line, figures)
//   5 failed test (the figures that fell short, retry, exit)
//   6 failed game start (title, detail, exit, feedback)
// The dialog decides nothing: its callers pick the page and fill it.
//
// Figures: bandwidth is the bandwidth test's count of which 1048576 make one
// Mbps on screen; latency is in ms.
//
// Ownership: the network-test state makes it without a parent; when a game
// server is assigned the dialog passes, through the state context, to the
// game-running state, which closes it with closeWithoutBack and deletes it.
// Any other close dispatches "ui_back" (MorvaWindow). The progress timer and
// the two animations belong to the dialog.
//
// Threads: GUI thread only. toShowTestingAnimation may be emitted from
// another thread; its automatic connection then runs the slot queued.

#include "morvacommon/widgets/custom/morva_moveable_window.h"
#include "player/ui/net_test/net_test_dialog_form.h"

#include <QString>

#include <map>

class CustomDynamicWidget;
class QTimer;

class NetTestDialog : public MorvaMoveableWindow {
    Q_OBJECT

public:
    // Page ids.
    static constexpr int kPageQueue = 1;
    static constexpr int kPageTesting = 3;
    static constexpr int kPageSucceeded = 4;
    static constexpr int kPageFailed = 5;
    static constexpr int kPageStartFailed = 6;
    // One progress run: the bar's range, and its step per tick of 16 ms.
    static constexpr int kProgressMaximum = 6000;
    static constexpr int kProgressStep = 16;
    static constexpr int kProgressIntervalMs = 16;

    explicit NetTestDialog(QWidget* parent = nullptr);
    ~NetTestDialog() override;

    // The requirements quoted on the failed-test page; shows nothing.
    void setSpeedTestThreshold(int bandwidthMbps, int latencyMs);
    // Page 5 with the figures that fell short of the requirements.
    void showSpeedTestFailedResult(qint64 bandwidth, qint64 latency);
    // Page 4 with its animation, the measured figures and the line that
    // says the game starts now (startNow) or the player enters the queue.
    void showSpeedTestSucceedResult(bool startNow, qint64 bandwidth, qint64 latency, const QString& gameName);
    // Page 1 with its animation and the queue position.
    void showScheduleQueueState(int index);
    // Replaces the queue position text only.
    void setQueueIndex(int index);
    // Page 6: the title (a default when empty) and the detail (hidden when
    // empty).
    void showStartGameFailedResult(const QString& title, const QString& detail);
    // Shows the window and the page of that id alone; an id without a page
    // leaves every page hidden.
    void showPage(int page);

    // The widgets, for the callers that place or read them.
    const Ui_NetTestDialog& form() const { return ui; }
    // The running progress timer, null when no run exists.
    const QTimer* progressTimerForTest() const { return progressTimer; }

signals:
    void toExit();
    void toReStartSpeedTest();
    void toCancelQueue();
    // show true starts a new progress run on page 3; false stops the run,
    // keeping the bar and the page. `time` (ms) is not used: every run is
    // as long.
    void toShowTestingAnimation(bool show, int time);

protected slots:
    void onCloseClicked();
    void onShowTestingAnimation(bool show, int time);
    void onRestartClicked();
    void onFeedbackBtnClicked();
    void onProgressUpdate();
    void onCancelQueue();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // Shows the page and (re)starts its frame animation over the
    // placeholder; false when the widget could not be allocated.
    bool playAnimation(CustomDynamicWidget*& animation, QWidget* page, QWidget* placeholder,
                       const char* strip, short frames, int intervalMs, const char* function);

    Ui_NetTestDialog ui;
    QTimer* progressTimer = nullptr;                  // owned, no Qt parent
    CustomDynamicWidget* successAnimation = nullptr;  // child of page 4
    CustomDynamicWidget* queueAnimation = nullptr;    // child of page 1
    std::map<int, QWidget*> pages;
    int bandwidthThreshold = 0;  // Mbps
    int latencyThreshold = 0;    // ms
};
