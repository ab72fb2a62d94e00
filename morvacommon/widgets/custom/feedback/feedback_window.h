#pragma once

// The player's native feedback form: the user picks a feedback type and a
// category, writes a message, may leave a ZK number and submits; the form
// goes to the feedback poster and the window closes. The categories
// ("levels") come from the feedback service, fetched on a thread of the
// window's own (at most 3 tries, one after the other) from construction on.
//
// Closing never fires "ui_back"; every close resets the form from the loaded
// levels, so a later exec shows a blank form.
//
// Threads: GUI thread, except the fetch thread, which only runs the requests,
// hands the levels text over and emits toRefreshFeedback (queued to the GUI
// thread). The destructor joins the fetch thread, waiting for a request in
// progress (at most 10 s per try).

#include "morvacommon/widgets/custom/morva_dialog.h"

#include <QPointer>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <jansson.h>

namespace Ui {
class FeedbackWindow;
}

class FeedbackWindow : public MorvaDialog {
    Q_OBJECT
public:
    FeedbackWindow(QWidget* parent, const std::string& gameId, const std::string& processId,
                   const std::string& threadId, const std::map<std::string, std::string>& extra);
    ~FeedbackWindow() override;

    const std::string& gameId() const { return m_gameId; }
    const std::string& processId() const { return m_processId; }
    const std::string& threadId() const { return m_threadId; }
    const std::map<std::string, std::string>& extra() const { return m_extra; }

signals:
    void toRefreshFeedback();

private slots:
    void onRefreshFeedback();
    void onFeedbackLevelIndexChanged(int index);
    void onFeedbackMsgTextChanged();
    void onSubmitClick();
    void onCloseClick();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // Fetch thread.
    void fetchLevels();
    // One signed GET of "/gapi/ovisk/levels"; "" when it fails.
    std::string getFeedback();
    // True when the reply's "code" is 0 or "0" and it has a "data" array;
    // levelsText becomes that array's text whenever there is one.
    bool getFeedbackData(const std::string& reply, std::string& levelsText);
    // Appends one level item; false (logged) for an element without the
    // three string members.
    bool parseOneData(json_t* element);
    std::string levelsText();

    std::unique_ptr<Ui::FeedbackWindow> m_ui;
    const std::string m_gameId;
    const std::string m_processId;
    const std::string m_threadId;
    const std::map<std::string, std::string> m_extra;
    std::mutex m_levelsLock;  // guards m_levelsText (fetch thread writes, GUI thread reads)
    std::string m_levelsText;
    std::atomic<bool> m_stop{false};
    std::thread m_fetchThread;
};
