/*
 * Shows the feedback form, fills its category list from the server and hands the finished form to
 * the poster. The constructor starts a thread that fetches the categories, stores them as JSON
 * text under a lock and signals the window, whose slot then rebuilds the list on its own thread.
 * Closing sends the same signal, so the form is reset from the stored text without a new request.
 * The destructor joins the thread, which uses the window's members until it ends.
 */
#include "morvacommon/widgets/custom/feedback/feedback_window.h"

#include "gamelink/base/time.h"
#include "gamelink/report/report_log.h"
#include "morvacommon/feedback/feedback_poster.h"
#include "morvacommon/feedback/feedback_settings.h"
#include "outside/corekit/http.h"
#include "ui_feedback_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QMetaType>
#include <QStringList>

#include <cstdlib>
#include <memory>

// Outside any namespace: the macro declares a global function.
static void initFeedbackWindowResources() { Q_INIT_RESOURCE(feedback_window); }

namespace {

const char kLevelsPath[] = "/gapi/ovisk/levels";
// Doubles as a marker: the slots compare entry 0 with its translation to tell the placeholder from
// a real category, so additions and comparisons must use the same text.
const char kPlaceholder[] = "请选择分类";
const char kMsgPlaceholder[] = "请填写内容";
constexpr int kFetchTries = 3;

struct JsonDeleter {
    // Releases the reference that json_loadb returns; values got from json_object_get are borrowed
    // and must not be put into a JsonPtr.
    void operator()(json_t* json) const { json_decref(json); }
};
using JsonPtr = std::unique_ptr<json_t, JsonDeleter>;

struct FreeDeleter {
    // json_dumps returns memory from malloc, which must go back through free, not delete.
    void operator()(char* text) const { free(text); }
};

void logParseError(const char* function, int line, const json_error_t& error) {
    report_log(REPORT_LOG_INFO, __FILE__, function, line,
               "json_loads failed, line %d, column %d, position %d, source %s, text %s", error.line,
               error.column, error.position, error.source, error.text);
}

}  // namespace

FeedbackWindow::FeedbackWindow(QWidget* parent, const std::string& gameId, const std::string& processId,
                               const std::string& threadId, const std::map<std::string, std::string>& extra)
    : MorvaDialog(parent),
      m_ui(new Ui::FeedbackWindow),
      m_gameId(gameId),
      m_processId(processId),
      m_threadId(threadId),
      m_extra(extra) {
    // Runs once per process, at the first construction, and ahead of setupUi so that the resources
    // are registered before the form's widgets are built.
    static const bool resources = (initFeedbackWindowResources(), true);
    (void)resources;
    m_ui->setupUi(this);
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(633, 500);
    QString name = QApplication::applicationDisplayName();
    setWindowTitle(name + tr("反馈"));
    // Added before the connects, so an index change it causes does not run the slot.
    m_ui->feedback_level_combo->addItem(tr(kPlaceholder));
    m_ui->feedback_level_tip->hide();
    m_ui->feedback_msg_tip->hide();
    qRegisterMetaType<std::string>("std::string");

    // The default connection type looks at the emitting thread: from the fetch thread the slot is
    // queued to the window's thread, from closeEvent it runs inside the emit.
    connect(this, &FeedbackWindow::toRefreshFeedback, this, &FeedbackWindow::onRefreshFeedback);
    connect(m_ui->feedback_level_combo, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &FeedbackWindow::onFeedbackLevelIndexChanged);
    connect(m_ui->feedback_msg_edit, &QPlainTextEdit::textChanged, this,
            &FeedbackWindow::onFeedbackMsgTextChanged);
    connect(m_ui->submit, &QPushButton::clicked, this, &FeedbackWindow::onSubmitClick);
    connect(m_ui->title_close, &QPushButton::clicked, this, &FeedbackWindow::onCloseClick);

    // Comes last because the thread uses the members and may signal at once; a signal sent before
    // the connect would be lost.
    m_fetchThread = std::thread(&FeedbackWindow::fetchLevels, this);
}

FeedbackWindow::~FeedbackWindow() {
    // Cut before the join, since the fetch thread may still emit until then and its signal should
    // no longer reach the slot.
    disconnect(this, &FeedbackWindow::toRefreshFeedback, this, &FeedbackWindow::onRefreshFeedback);
    disconnect(m_ui->feedback_level_combo, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
               &FeedbackWindow::onFeedbackLevelIndexChanged);
    disconnect(m_ui->feedback_msg_edit, &QPlainTextEdit::textChanged, this,
               &FeedbackWindow::onFeedbackMsgTextChanged);
    disconnect(m_ui->submit, &QPushButton::clicked, this, &FeedbackWindow::onSubmitClick);
    disconnect(m_ui->title_close, &QPushButton::clicked, this, &FeedbackWindow::onCloseClick);
    // Read only between tries, so the join waits for a request already under way. Destroying a
    // std::thread that is still joinable would end the program.
    m_stop = true;
    if (m_fetchThread.joinable()) m_fetchThread.join();
}

void FeedbackWindow::fetchLevels() {
    std::string levels;
    for (int attempt = 0; attempt < kFetchTries && !m_stop; ++attempt) {
        if (getFeedbackData(getFeedback(), levels)) break;
    }
    {
        // Stored before the signal goes out, so the slot finds the text. After failed tries it may
        // be empty, and the slot then leaves the form alone.
        std::lock_guard<std::mutex> hold(m_levelsLock);
        m_levelsText = levels;
    }
    // Queued: this thread is not the window's.
    emit toRefreshFeedback();
}

// Makes one request, with the URL signed anew each time. An empty result stands for a failed
// request as well as an empty reply; the caller treats both as a reason to try again.
std::string FeedbackWindow::getFeedback() {
    const std::string url = feedback::signedFeedbackUrl(kLevelsPath);
    char* reply = nullptr;
    int replyLength = 0;
    int code = 0;
    std::string result;
    if (corekit::CGHttpRequestGet(url.c_str(), &reply, replyLength, code, true, 2, 10)) {
        if (reply != nullptr && replyLength > 0) result.assign(reply, static_cast<size_t>(replyLength));
    } else {
        report_log(REPORT_LOG_INFO, __FILE__, "FeedbackWindow::getFeedback", __LINE__,
                   "request feedback failed with code %d", code);
    }
    // Reached on both branches, after the bytes have been copied into result.
    corekit::CGHttpFree(reply);
    return result;
}

// Takes the "data" array out of a reply as compact JSON text. The text is written before the code
// decides the result, so with code 1 and an array the caller gets false and tries again, yet holds
// that text unless a later try replaces it.
bool FeedbackWindow::getFeedbackData(const std::string& reply, std::string& levelsText) {
    if (reply.empty()) return false;
    json_error_t error;
    JsonPtr root(json_loadb(reply.data(), reply.size(), 0, &error));
    if (!root) {
        logParseError("FeedbackWindow::getFeedbackData", __LINE__, error);
        return false;
    }
    json_t* code = json_object_get(root.get(), "code");
    if (code == nullptr) {
        report_log(REPORT_LOG_WARNING, __FILE__, "FeedbackWindow::getFeedbackData", __LINE__,
                   "code is not exist");
        return false;
    }
    // Accepts 0 as a number or as the string "0"; a real 0.0 or a string "00" does not pass.
    const bool codeOk = (json_is_integer(code) && json_integer_value(code) == 0) ||
                        (json_is_string(code) && std::string(json_string_value(code)) == "0");
    json_t* data = json_object_get(root.get(), "data");
    // Also covers a missing "data", as the check is false for null.
    if (!json_is_array(data)) return false;
    std::unique_ptr<char, FreeDeleter> text(json_dumps(data, JSON_COMPACT | JSON_PRESERVE_ORDER));
    if (text) levelsText = text.get();
    return codeOk;
}

// Returns a copy, so the caller parses it without holding the lock.
std::string FeedbackWindow::levelsText() {
    std::lock_guard<std::mutex> hold(m_levelsLock);
    return m_levelsText;
}

void FeedbackWindow::onRefreshFeedback() {
    const std::string levels = levelsText();
    if (levels.empty()) return;
    json_error_t error;
    JsonPtr array(json_loadb(levels.data(), levels.size(), 0, &error));
    if (!array) {
        logParseError("FeedbackWindow::onRefreshFeedback", __LINE__, error);
        return;
    }
    QComboBox* combo = m_ui->feedback_level_combo;
    // Leaves the list without a current entry, which can run the index slot with -1.
    combo->clear();
    combo->addItem(tr(kPlaceholder));
    size_t index = 0;
    json_t* element = nullptr;
    // An element that parseOneData rejects is left out and the rest are still listed: of three
    // with one lacking "tips", two follow the placeholder.
    json_array_foreach(array.get(), index, element) { parseOneData(element); }

    m_ui->feedback_type_advice->setChecked(true);
    combo->setCurrentIndex(0);
    m_ui->feedback_level_tip->hide();
    m_ui->feedback_msg_edit->clear();
    m_ui->feedback_msg_edit->setPlaceholderText(tr(kMsgPlaceholder));
    m_ui->feedback_msg_tip->hide();
    m_ui->zk->clear();
}

bool FeedbackWindow::parseOneData(json_t* element) {
    if (element == nullptr) return false;
    const char* names[] = {"levelId", "levelName", "tips"};
    const char* messages[] = {"levelId is not valid", "levelName is not valid", "tips is not valid"};
    QString values[3];
    for (int i = 0; i < 3; ++i) {
        json_t* member = json_object_get(element, names[i]);
        // False for a missing member too, and for a number, so a levelId of 5 is rejected while
        // "5" passes. Nothing is added until all three have passed.
        if (!json_is_string(member)) {
            report_log(REPORT_LOG_INFO, __FILE__, "FeedbackWindow::parseOneData", __LINE__, "%s",
                       messages[i]);
            return false;
        }
        values[i] =
            QString::fromUtf8(json_string_value(member), static_cast<int>(json_string_length(member)));
    }
    // The data order matters: onSubmitClick reads the id at 0 and the index slot reads the tips at
    // 1.
    m_ui->feedback_level_combo->addItem(values[1], QStringList{values[0], values[2]});
    return true;
}

void FeedbackWindow::onFeedbackLevelIndexChanged(int index) {
    QComboBox* combo = m_ui->feedback_level_combo;
    if (index < 0) {
        m_ui->feedback_msg_edit->setPlaceholderText(tr(kMsgPlaceholder));
        return;
    }
    // The placeholder carries no data, so its list is empty and the default hint is shown.
    const QStringList data = combo->itemData(index).toStringList();
    if (data.size() > 1) {
        m_ui->feedback_msg_edit->setPlaceholderText(data.at(1));
        // The first real choice removes the placeholder. Picking entry 2 makes it entry 1, and the
        // repeated run finds a category at 0 and removes nothing more.
        if (combo->count() > 1) {
            m_ui->feedback_level_tip->hide();
            // Runs this slot again through the index change it causes.
            if (combo->itemText(0) == tr(kPlaceholder)) combo->removeItem(0);
        }
    } else {
        m_ui->feedback_msg_edit->setPlaceholderText(tr(kMsgPlaceholder));
    }
}

void FeedbackWindow::onFeedbackMsgTextChanged() {
    if (!m_ui->feedback_msg_edit->toPlainText().isEmpty()) m_ui->feedback_msg_tip->hide();
}

void FeedbackWindow::onSubmitClick() {
    QComboBox* combo = m_ui->feedback_level_combo;
    const int index = combo->currentIndex();
    // Index 0 alone does not mean that nothing was chosen: once the placeholder is gone, the first
    // category sits there.
    const bool noCategory = index < 0 || (index == 0 && combo->itemText(0) == tr(kPlaceholder));
    // Shown before the message is checked, so a form lacking both gets both tips in one click.
    if (noCategory) m_ui->feedback_level_tip->show();
    if (m_ui->feedback_msg_edit->toPlainText().isEmpty()) {
        m_ui->feedback_msg_tip->show();
        return;
    }
    if (noCategory) return;
    const std::string type = m_ui->feedback_type_problem->isChecked() ? "2" : "1";
    const QStringList data = combo->itemData(index).toStringList();
    const std::string levelId = data.isEmpty() ? std::string() : data.at(0).toUtf8().toStdString();
    const std::string message = m_ui->feedback_msg_edit->toPlainText().toUtf8().toStdString();
    const std::string zk = m_ui->zk->text().toUtf8().toStdString();
    // Every field has been read by now; the close that follows resets the form.
    FeedbackPoster::instance()->postFeedback(time_ms(), type, levelId, message, zk, {}, m_gameId, m_processId,
                                             m_threadId, m_extra);
    close();
}

void FeedbackWindow::onCloseClick() { close(); }

void FeedbackWindow::closeEvent(QCloseEvent* event) {
    // Resets the form from the loaded levels; the base's closing (which
    // fires "ui_back") is not run.
    emit toRefreshFeedback();
    event->accept();
}
