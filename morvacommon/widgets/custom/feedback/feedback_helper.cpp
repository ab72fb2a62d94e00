/*
 * Builds a feedback window, runs it modally and deletes it, with openFeedbackWindow doing all
 * three in one blocking call. Allocation failure is logged and leaves the helper without a window,
 * which exec and close tolerate.
 */
#include "morvacommon/widgets/custom/feedback/feedback_helper.h"

#include "gamelink/report/report_log.h"
#include "morvacommon/widgets/custom/feedback/feedback_window.h"

#include <new>

FeedbackHelper::FeedbackHelper(QWidget* parent, const std::string& gameId, const std::string& processId,
                               const std::string& threadId, const std::map<std::string, std::string>& extra)
    : m_window(new (std::nothrow) FeedbackWindow(parent, gameId, processId, threadId, extra)) {
    if (m_window.isNull()) {
        report_log(REPORT_LOG_ERROR, __FILE__, "FeedbackHelper::FeedbackHelper", __LINE__,
                   "no enough memory");
    }
}

// The pointer reads null if a parent has already deleted the window, and deleting null does
// nothing.
FeedbackHelper::~FeedbackHelper() { delete m_window.data(); }

void FeedbackHelper::exec() {
    if (m_window) m_window->exec();
}

void FeedbackHelper::close() {
    if (m_window) m_window->closeWithoutBack();
}

void openFeedbackWindow(const std::string& gameId, const std::map<std::string, std::string>& extra) {
    auto* helper =
        new (std::nothrow) FeedbackHelper(nullptr, gameId, "morva_inner_pid", "morva_inner_tid", extra);
    if (helper == nullptr) {
        report_log(REPORT_LOG_ERROR, __FILE__, "openFeedbackWindow", __LINE__, "memory is not enough");
        return;
    }
    // Blocks until the window closes, so the helper can be deleted straight after.
    helper->exec();
    delete helper;
}
