#pragma once

// The network-test window's widgets: five pages laid on top of each other
// in `content`, each with its labels and buttons at fixed pixel positions
// over the background picture. Built in code as a Designer form would be;
// setupUi gives every widget its object name, geometry, look and form text
// (translated in the context "NetTestDialog").
//
// The widgets belong to the window they are set up on. GUI thread only.

#include <QCoreApplication>

class QLabel;
class QMainWindow;
class QPushButton;
class QWidget;
class RadiusProgressBar;

class Ui_NetTestDialog {
public:
    QWidget* content = nullptr;
    QPushButton* closeBtn = nullptr;
    QWidget* content_testing = nullptr;
    QLabel* content_tip = nullptr;
    RadiusProgressBar* content_progress = nullptr;
    QWidget* content_testing_failed = nullptr;
    QLabel* sadLabel = nullptr;
    QPushButton* restartBtn = nullptr;
    QLabel* descLabel = nullptr;
    QLabel* desc2Label = nullptr;
    QPushButton* quitBtn = nullptr;
    QWidget* content_testing_success = nullptr;
    QLabel* loading_logo = nullptr;
    QLabel* successLabel = nullptr;
    QLabel* bandwidthLabel = nullptr;
    QLabel* latencyLabel = nullptr;
    QWidget* content_start_game_failed = nullptr;
    QLabel* startgameresultlabel = nullptr;
    QPushButton* quit2Btn = nullptr;
    QPushButton* feedbackBtn = nullptr;
    QLabel* errLabel = nullptr;
    QWidget* content_schedule_queue = nullptr;
    QLabel* queue_loading_logo = nullptr;
    QLabel* queue_index_label = nullptr;
    QPushButton* queue_cancel_btn = nullptr;

    void setupUi(QMainWindow* window);
    void retranslateUi(QMainWindow* window);
};
