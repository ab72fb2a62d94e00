#pragma once

// Owns one feedback window and runs it modally.
//
// Threads: GUI thread.

#include "morvacommon/widgets/custom/feedback/feedback_window.h"

#include <QPointer>

#include <map>
#include <string>

class QWidget;

// Runs a feedback window modally for gameId with the form's extra fields
// (the process and thread ids are the player's inner ones); returns when it
// closes. What the player hands to EventManager::setFeedbackWindowOpener.
// Threads: GUI thread.
void openFeedbackWindow(const std::string& gameId, const std::map<std::string, std::string>& extra);

class FeedbackHelper {
public:
    FeedbackHelper(QWidget* parent, const std::string& gameId, const std::string& processId,
                   const std::string& threadId, const std::map<std::string, std::string>& extra);
    virtual ~FeedbackHelper();
    FeedbackHelper(const FeedbackHelper&) = delete;
    FeedbackHelper& operator=(const FeedbackHelper&) = delete;

    // Runs the window modally; returns when it closes (at once without one).
    void exec();
    // Closes the window without "ui_back", which ends a modal run.
    void close();

    FeedbackWindow* window() const { return m_window; }

private:
    // Owned; a QPointer because a parent widget that goes first deletes it.
    QPointer<FeedbackWindow> m_window;
};
