// The wait box and the report dialog as real windows on a private Xvfb,
// the dialog sending through the real upload session to the fake crash
// server, with the test process playing the crashed one.

#include "crashpost/base/tool_logger.h"
#include "crashpost/info/self_crash_test_support.h"
#include "crashpost/ui/report_dialog.h"
#include "crashpost/ui/wait_box.h"
#include "crashpost/upload/upload_session.h"

#include "platform/crash/crash_post_store.h"
#include "platform/display/xvfb_server.h"
#include "platform/testing/temp_tree.h"
#include "tests/peers/crash_server/crash_server.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QHelpEvent>
#include <QImageReader>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QMovie>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolTip>
#include <QUrl>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

namespace {

using namespace crashpost;
using namespace crashpost::testing;
using crashpost::ui::CReportDialog;
using crashpost::ui::CReportFileList;
using crashpost::ui::CWaitBox;
using crashpost::ui::WaitBoxCloser;

// The tool's log and the store live here for the whole run.
const std::string& configHome() {
    // The initialiser runs once, on the first call, and sets the variable as soon as the folder
    // exists. The tree is a static of its own, so the folder outlives the lambda and stays for
    // later calls.
    static const std::string home = [] {
        // Removed when the program ends.
        static const morva::platform::testing::TempTree tree;
        setenv("XDG_CONFIG_HOME", tree.root().c_str(), 1);
        return tree.root();
    }();
    return home;
}
// Calls configHome() while the program's globals are set up, so the variable is in place before
// the first test runs. The fixtures assert the flag.
const bool kConfigHomeSet = !configHome().empty();

morva::platform::testing::XvfbServer* g_xvfb = nullptr;
// Runs through atexit, because the server is shared by the tests and no single fixture can own it.
void stopXvfb() {
    delete g_xvfb;
    g_xvfb = nullptr;
}

// Starts the display server and the application on the first successful call and hands out the
// same application afterwards, since Qt allows one per process. Null means that the server did not
// run; the fixtures turn that into a failed test.
QApplication* xvfbApplication() {
    static QApplication* app = nullptr;
    if (app != nullptr) return app;
    g_xvfb = new morva::platform::testing::XvfbServer("1280x1024x24");
    std::atexit(stopXvfb);
    if (!g_xvfb->running()) return nullptr;
    // Qt chooses its platform and connects to the display while the application is constructed, so
    // these variables must be set before that.
    setenv("DISPLAY", g_xvfb->display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    // As the tool runs: no bus daemon launched by a fork of this threaded process.
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    // QApplication keeps references to argc and argv for its whole life, so they are static and
    // not locals of this call.
    static int argc = 1;
    static char name[] = "crashpost_ui_test";
    static char* argv[] = {name, nullptr};
    app = new QApplication(argc, argv);
    // The tests close their last window again and again; that must not ask the shared application
    // to quit.
    app->setQuitOnLastWindowClosed(false);
    return app;
}

// Renders the widget itself rather than the screen, so other windows do not matter. The result is
// the file's path, or an empty string when saving failed, which the callers check.
QString saveScreenshot(QWidget* widget, const QString& name) {
    const QString dir = QStringLiteral(CRASHPOST_SCREENSHOT_DIR);
    QDir().mkpath(dir);
    const QString path = dir + "/" + name + ".png";
    return widget->grab().save(path) ? path : QString();
}

// Replaces an existing file. The stream is flushed and closed on return, so the bytes are there
// for whoever reads next.
void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// A file that cannot be opened reads as an empty string, so a comparison with the expected text
// fails without a separate check.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Catches what the desktop would be asked to open.
class OpenedUrls : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    // QDesktopServices calls its handler by method name, so this has to be a slot of a class with
    // Q_OBJECT; that is also why the moc output is included at the end.
    void open(const QUrl& url) { urls << url; }
};

// An ASSERT that fails in SetUp keeps the test body from running, so the tests can rely on a
// display and an application.
class WaitBoxTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kConfigHomeSet);
        ASSERT_NE(xvfbApplication(), nullptr) << "no Xvfb";
    }
};

// Plays the writer with a second thread: a timer callback inside the modal loop waits for frames,
// takes a screenshot and starts the thread that closes the box. The closer is shared, so the
// thread holds its own reference to it.
TEST_F(WaitBoxTest, AnimatesBelowTheMessageUntilTheWriterClosesIt) {
    auto closer = std::make_shared<WaitBoxCloser>();
    CWaitBox box(QString::fromUtf8("\r\nForged App遇到问题退出，正在为您生成错误报告，请稍候..."), closer);
    QMovie* movie = box.movie();
    ASSERT_NE(movie, nullptr) << "the animation did not load";
    ASSERT_GE(movie->frameCount(), 2);
    const QRect message = box.messageLabel()->geometry();
    const QRect animation = box.animationLabel()->geometry();
    EXPECT_EQ(animation.x(), CWaitBox::kAnimationX);
    EXPECT_EQ(animation.y(), message.height() + 10);
    EXPECT_EQ(animation.width(), message.width() - 5);
    EXPECT_GT(animation.height(), 0);
    // The text was given with a leading "\r\n"; the label must hold it without the carriage
    // return.
    EXPECT_TRUE(box.messageLabel()->text().startsWith("\nForged App"));
    EXPECT_TRUE(box.rect().contains(animation)) << "the box holds its animation";

    // The writer's thread closes the box once frames have moved on.
    std::thread writer;
    int framesSeen = 0;
    QString shot;
    // The zero timer fires only once runModal() handles events. qWaitFor keeps handling them while
    // it waits, so the movie goes on moving; its 20 seconds end well before the box's 60.
    QTimer::singleShot(0, &box, [&] {
        EXPECT_TRUE(QTest::qWaitFor([&] { return movie->currentFrameNumber() >= 3; }, 20000));
        framesSeen = movie->currentFrameNumber();
        shot = saveScreenshot(&box, "wait_box");
        writer = std::thread([closer] { closer->close(); });
    });
    // True stands for an end through the closer; reaching the limit would give false, as the next
    // test shows.
    EXPECT_TRUE(box.runModal(60000));
    // Joined before the remaining checks, because destroying a std::thread that is still joinable
    // ends the program.
    writer.join();
    EXPECT_GE(framesSeen, 3);
    EXPECT_FALSE(shot.isEmpty());

    // Every frame stays at least 100 ms (the file's delays: QMovie's own
    // figure takes off the time it spent decoding).
    QImageReader frames(":/crashpost/wait.gif");
    ASSERT_GE(frames.imageCount(), 2);
    for (int i = 0; i < frames.imageCount(); ++i) {
        ASSERT_FALSE(frames.read().isNull()) << "frame " << i;
        // The delay asked for after read() belongs to the frame just read, so the order of these
        // two calls matters.
        EXPECT_GE(frames.nextImageDelay(), 100) << "frame " << i;
    }
}

TEST_F(WaitBoxTest, EndsWhenTheWriterFinishedFirstOrAtItsLimit) {
    {
        auto closer = std::make_shared<WaitBoxCloser>();
        // Closed before a box exists. If the closer did not remember it, the box would stay until
        // its limit and runModal() would return false.
        closer->close();
        CWaitBox box("done early", closer);
        EXPECT_TRUE(box.runModal(60000)) << "a close before the box ran is kept";
    }
    {
        // A writer that never ends: the limit ends the box; a late close
        // after the box went is harmless.
        auto closer = std::make_shared<WaitBoxCloser>();
        {
            CWaitBox box("hung writer", closer);
            // The key arrives while the modal loop runs. The box must neither end as if the writer
            // had finished nor treat the key as success.
            QTimer::singleShot(0, &box, [&] { QTest::keyClick(&box, Qt::Key_Escape); });  // ignored
            EXPECT_FALSE(box.runModal(300));
        }
        // The box is already destroyed here while the closer lives on. Handling events afterwards
        // runs whatever the late close may have queued, so a use of the gone box would show up in
        // this test.
        closer->close();
        QCoreApplication::processEvents();
    }
}

class ReportDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kConfigHomeSet);
        ASSERT_NE(xvfbApplication(), nullptr) << "no Xvfb";
    }
    // The store lasts for the whole run, so a value left at "1" would put later tests into
    // internal mode. TearDown also runs after a failed assertion.
    void TearDown() override { CrashPostStore::writeValue("forgedapp", "bUseInterMod", "0"); }

    // Tests fill this by position, as in Setup{c.flags, 17, c.allowed}, so the order of the fields
    // is part of its use; a new field belongs at the end.
    struct Setup {
        uint32_t flags = 0;
        uint32_t uin = 17;  // a uin that sends CMD5
        bool restartAllowed = true;
        uint32_t initExOption = 0;
        bool moduleRows = true;
        std::string product = "Forged Product";
        std::string company = "Forged Company";
        bool internalMode = false;
    };

    // Builds a fresh crash, info and upload session and shows a dialog on them. The caller owns
    // the dialog, and one from an earlier call must be gone by then, because the session and info
    // it was built on are replaced here. The store is written before the info is parsed, so the
    // mode is already set.
    std::unique_ptr<CReportDialog> dialog(const Setup& s) {
        CrashPostStore::writeValue("forgedapp", "bUseInterMod", s.internalMode ? "1" : "0");
        m_dialog.reset();
        // The session was built on the info and goes before it is replaced.
        m_upload.reset();
        m_crash.reset(new SelfCrash());
        m_crash->info()->uin = s.uin;
        m_crash->info()->flags = s.flags;
        m_crash->info()->initExOption = s.initExOption;
        m_info.reset(new CCrashPostInfo());
        EXPECT_TRUE(m_crash->parse(*m_info, m_tree.root())) << m_info->failureReason();
        m_info->reportText = "report text";
        m_info->crashHash = "0123456789ABCDEF0123456789ABCDEF";
        m_info->errorModule = {s.moduleRows, "libforged.so", "/opt/forged/lib/libforged.so", s.product,
                               s.company};
        // The file list takes in the files that exist when the dialog is made, so the report text
        // is written before that.
        writeFile(m_info->reportTextPath(), "report text");
        UploadSettings settings;
        // The two addresses differ in their path, so a request shows which one it was sent to.
        settings.reportUrl = m_server.url("/cgi-bin/crashpost");
        settings.cmd5Url = m_server.url("/cgi-bin/faultpostex");
        settings.totalTimeoutMs = 10000;
        m_upload =
            std::make_unique<CUploadSession>(*m_info, settings, [](uint32_t) { return std::string(); });
        m_upload->setMachineId(4242);
        auto made = std::make_unique<CReportDialog>(*m_info, *m_upload, s.restartAllowed);
        made->show();
        // Clicks and visibility checks need a window that is really on the screen. EXPECT is used
        // because ASSERT cannot appear in a function that returns a value.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(made.get(), 30000));
        return made;
    }
    // Finds a widget by its object name, so the names in the tests must match those the dialog
    // sets; a wrong name or type is reported with the name.
    template <typename T>
    T* child(CReportDialog& d, const char* name) {
        T* found = d.findChild<T*>(name);
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    // The server keeps its requests for the whole test, so tests that loop over cases compare
    // counts or look at the last request.
    std::vector<crash_server::Request> of(const char* cmd) const { return m_server.requestsOf(cmd); }

    // Members are destroyed in reverse order: the session goes before the info, and both before
    // the server and the folder.
    morva::platform::testing::TempTree m_tree;
    crash_server::CrashServer m_server;
    std::unique_ptr<SelfCrash> m_crash;
    std::unique_ptr<CCrashPostInfo> m_info;
    std::unique_ptr<CUploadSession> m_upload;
    std::unique_ptr<CReportDialog> m_dialog;
};

TEST_F(ReportDialogTest, UncheckedSendMakesOkSendOnlyCmd5WithZero) {
    auto d = dialog(Setup());
    QCheckBox* send = child<QCheckBox>(*d, "send");
    QPlainTextEdit* description = child<QPlainTextEdit>(*d, "description");
    ASSERT_TRUE(send->isChecked());
    EXPECT_TRUE(description->isEnabled());
    // Clicks 6 pixels from the left, on the box's square, since the middle of a wide check box can
    // lie outside the part that reacts.
    QTest::mouseClick(send, Qt::LeftButton, {}, QPoint(6, send->height() / 2));
    EXPECT_FALSE(send->isChecked());
    EXPECT_FALSE(description->isEnabled()) << "no description without sending";
    QTest::mouseClick(child<QPushButton>(*d, "ok"), Qt::LeftButton);
    EXPECT_EQ(d->result(), CReportDialog::kResultOk);
    EXPECT_FALSE(d->isVisible());
    EXPECT_TRUE(of("4").empty());
    ASSERT_EQ(of("5").size(), 1u);
    EXPECT_EQ(of("5")[0].field("UserAction1"), "0");
    EXPECT_EQ(of("5")[0].field("MID"), "4242");
    EXPECT_EQ(of("5")[0].path, "/cgi-bin/faultpostex");
}

TEST_F(ReportDialogTest, DescriptionIsTrimmedAndBlanksAloneAreNone) {
    // Typed keys, then text composed by an input method, then typed keys.
    const struct {
        const char* before;
        const char* composed;
        const char* after;
        bool described;
        const char* sent;
    } cases[] = {
        {"   ", "\xE3\x80\x80", " ", false, ""},  // an ideographic space among plain ones
        {"  ", "\xE5\xBC\x80\xE5\xB1\x80\xE5\x90\x8E\xE5\xB4\xA9\xE4\xBA\x86", " lag ", true,
         "\xE5\xBC\x80\xE5\xB1\x80\xE5\x90\x8E\xE5\xB4\xA9\xE4\xBA\x86 lag"},
    };
    for (const auto& c : cases) {
        auto d = dialog(Setup());
        QPlainTextEdit* description = child<QPlainTextEdit>(*d, "description");
        description->setFocus();
        QTest::keyClicks(description, c.before);
        // keyClicks sends single key presses; composed text reaches an editor as a commit string,
        // so it is sent as the event an input method would cause.
        QInputMethodEvent composed;
        composed.setCommitString(QString::fromUtf8(c.composed));
        QCoreApplication::sendEvent(description, &composed);
        QTest::keyClicks(description, c.after);
        QTest::mouseClick(child<QPushButton>(*d, "ok"), Qt::LeftButton);
        const auto cmd4 = of("4");
        // A CMD4 is expected in both rows: a missing description leaves out the field, not the
        // request.
        ASSERT_FALSE(cmd4.empty()) << c.sent;
        EXPECT_EQ(cmd4.back().has("UserDescription"), c.described) << c.sent;
        EXPECT_EQ(cmd4.back().decodedField("UserDescription"), c.sent);
        EXPECT_EQ(cmd4.back().decodedField("Account"), "17");
        EXPECT_EQ(of("5").back().field("UserAction1"), "1") << "CMD4 was attempted";
    }
    // Leaving the edit with blanks brings the prompt back.
    auto d = dialog(Setup());
    QPlainTextEdit* description = child<QPlainTextEdit>(*d, "description");
    // The focus event is sent directly, so no other widget has to take the focus. Qt draws the
    // placeholder only while the document is empty, hence the check that the blanks are gone.
    description->setPlainText("   ");
    QFocusEvent out(QEvent::FocusOut);
    QCoreApplication::sendEvent(description, &out);
    EXPECT_TRUE(description->toPlainText().isEmpty());
    EXPECT_FALSE(description->placeholderText().isEmpty());
}

TEST_F(ReportDialogTest, ClosingSendsCmd5ZeroOrActsAsOkWithFlag0x20) {
    const struct {
        uint32_t flags;
        size_t cmd4;
        const char* action;
    } cases[] = {{0, 0, "0"}, {0x20, 1, "1"}};
    for (const auto& c : cases) {
        // Both cases share one server, so only the growth counts: the second case starts with one
        // CMD5 already recorded and must end with two.
        const size_t before4 = of("4").size(), before5 = of("5").size();
        auto d = dialog(Setup{c.flags});
        ASSERT_TRUE(child<QCheckBox>(*d, "restart")->isChecked());
        EXPECT_TRUE(d->close());
        // The result stays kResultClose even with flag 0x20, where the requests are those of OK.
        EXPECT_EQ(d->result(), CReportDialog::kResultClose) << c.flags;
        EXPECT_FALSE(d->isVisible());
        EXPECT_EQ(of("4").size() - before4, c.cmd4) << c.flags;
        ASSERT_EQ(of("5").size() - before5, 1u) << c.flags;
        EXPECT_EQ(of("5").back().field("UserAction1"), c.action) << c.flags;
    }
}

TEST_F(ReportDialogTest, RestartBoxFollowsTheFlagsAndTheUsersChoice) {
    // The third row allows a restart but hides the box, and a hidden box must count as unchecked.
    // The last row shows that the user's choice wins over the preset one.
    const struct {
        const char* what;
        uint32_t flags;
        bool allowed;
        bool uncheck;  // the user unchecks it, then opens the details
        bool visible;
        bool chosen;  // after OK
    } cases[] = {
        {"allowed", 0, true, false, true, true},
        {"not allowed (flag 0x1)", 0x1, false, false, true, false},
        {"hidden with flag 0x8", 0x8, true, false, false, false},
        {"unchecked by the user", 0, true, true, true, false},
    };
    for (const auto& c : cases) {
        auto d = dialog(Setup{c.flags, 17, c.allowed});
        QCheckBox* restart = child<QCheckBox>(*d, "restart");
        EXPECT_EQ(restart->isVisible(), c.visible) << c.what;
        if (c.uncheck) {
            QTest::mouseClick(restart, Qt::LeftButton, {}, QPoint(6, restart->height() / 2));
            // Opening the details lays the rows out again, which must not bring the check mark
            // back.
            d->switchDetails();
        }
        EXPECT_EQ(restart->isChecked(), c.chosen) << c.what;
        QTest::mouseClick(child<QPushButton>(*d, "ok"), Qt::LeftButton);
        EXPECT_EQ(d->result(), CReportDialog::kResultOk) << c.what;
        EXPECT_EQ(d->restartChosen(), c.chosen) << c.what;
    }
}

TEST_F(ReportDialogTest, ExtendedOptionHidesTheSendBoxAndKeepsTheDialogOpen) {
    // The last value sets initExOption to 1; the other fields keep their usual values.
    auto d = dialog(Setup{0, 17, true, 1});
    QCheckBox* send = child<QCheckBox>(*d, "send");
    EXPECT_FALSE(send->isVisible());
    EXPECT_TRUE(send->isChecked());
    EXPECT_FALSE(d->close()) << "the window cannot be closed";
    // Escape is tried besides close() because a key need not take the same way out as closing the
    // window. Neither may send a request.
    QTest::keyClick(d.get(), Qt::Key_Escape);
    EXPECT_TRUE(d->isVisible());
    EXPECT_TRUE(m_server.requests().empty());
    QTest::mouseClick(child<QPushButton>(*d, "ok"), Qt::LeftButton);
    EXPECT_EQ(of("4").size(), 1u) << "the hidden box still sends";
    EXPECT_EQ(of("5").back().field("UserAction1"), "1");
}

TEST_F(ReportDialogTest, LayoutStacksTheShownRowsAndSizesTheDialog) {
    // Units: the module rows add 15, the details add the shown rows and the
    // list; the client is the last row + 21 high.
    const struct {
        // With every row shown, 178 closed plus 47 for the list and 3 x 15 for path, product and
        // company gives 270. Without product and company only the path row is added: 178 + 47 + 15
        // = 240. Without module rows it is 163 + 47 = 210.
        const char* what;
        bool moduleRows;
        const char* product;
        const char* company;
        int closedHeight;
        int openHeight;
    } cases[] = {
        {"module rows, all shown", true, "P", "C", 178, 270},
        {"no product", true, "", "C", 178, 255},
        {"no product, no company", true, "", "", 178, 240},
        {"no module rows", false, "P", "C", 163, 210},
    };
    for (const auto& c : cases) {
        Setup s;
        s.moduleRows = c.moduleRows;
        s.product = c.product;
        s.company = c.company;
        auto d = dialog(s);
        CReportFileList* files = child<CReportFileList>(*d, "files");
        EXPECT_EQ(d->heightUnits(), c.closedHeight) << c.what;
        EXPECT_FALSE(files->isVisible()) << c.what;
        EXPECT_EQ(child<QLineEdit>(*d, "module")->isVisible(), c.moduleRows) << c.what;
        EXPECT_FALSE(child<QLineEdit>(*d, "modulePath")->isVisible()) << c.what;
        // A click on the details switch opens them.
        QTest::mouseClick(child<QLabel>(*d, "details"), Qt::LeftButton);
        EXPECT_TRUE(d->detailsShown()) << c.what;
        EXPECT_EQ(d->heightUnits(), c.openHeight) << c.what;
        EXPECT_TRUE(files->isVisible()) << c.what;
        // Both conditions count: the last case has a product name, yet its row stays hidden
        // because there are no module rows.
        EXPECT_EQ(child<QLineEdit>(*d, "moduleProduct")->isVisible(), c.moduleRows && *c.product != '\0')
            << c.what;
        EXPECT_EQ(child<QLineEdit>(*d, "moduleCompany")->isVisible(), c.moduleRows && *c.company != '\0')
            << c.what;
        // The expected height goes through the dialog's own conversion, so the check does not
        // depend on how many pixels a unit has.
        EXPECT_EQ(d->height(), d->unitsToPixels(QRect(0, 0, 1, c.openHeight)).height()) << c.what;
        // The list sits 47 units above the restart row's base.
        const QRect list = d->unitsToPixels(QRect(0, c.openHeight - 21 - 47, 1, 1));
        EXPECT_EQ(files->y(), list.y()) << c.what;
        QPushButton* ok = child<QPushButton>(*d, "ok");
        EXPECT_LE(ok->geometry().bottom(), d->height()) << c.what;
        EXPECT_GT(ok->y(), files->geometry().bottom()) << c.what;
        // Only the first case passes this, so the texts are checked and the picture is taken once,
        // with all rows visible.
        if (c.moduleRows && *c.product != '\0' && *c.company != '\0') {
            EXPECT_EQ(child<QLineEdit>(*d, "hash")->text(), "0123456789ABCDEF0123456789ABCDEF");
            EXPECT_EQ(child<QLineEdit>(*d, "module")->text(), "libforged.so");
            EXPECT_FALSE(saveScreenshot(d.get(), "report_dialog_details").isEmpty());
        }
        // The arrow switches the details as the label does, and the height must return exactly to
        // the closed one.
        QTest::mouseClick(child<QLabel>(*d, "detailsArrow"), Qt::LeftButton);
        EXPECT_EQ(d->heightUnits(), c.closedHeight) << c.what;
        if (!c.moduleRows) {
            EXPECT_FALSE(saveScreenshot(d.get(), "report_dialog").isEmpty());
        }
    }
}

TEST_F(ReportDialogTest, FileListOpensCopiesAndDragsReportFiles) {
    Setup s;
    // This first dialog serves to set up the info and the session, whose paths are needed for the
    // files below.
    auto d = dialog(s);
    // The list reads the folder when it is made: make the files, then a new dialog.
    writeFile(m_info->logListPath(), "md5 list");
    writeFile(m_info->midDumpPath(), "mid dump");
    const std::string programLog = toolLogFolder() + "/forgedapp.tlg";
    writeFile(programLog, "program log");
    d = std::make_unique<CReportDialog>(*m_info, *m_upload, true);
    d->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(d.get(), 30000));
    d->switchDetails();
    CReportFileList* files = child<CReportFileList>(*d, "files");
    const QStringList expected = {QString::fromStdString(m_info->reportTextPath()),
                                  QString::fromStdString(m_info->logListPath()),
                                  QString::fromStdString(m_info->midDumpPath())};
    EXPECT_EQ(files->paths(), expected) << "no full dump outside internal mode";

    // Ctrl+C: the selected report files in the report files' order.
    files->item(2)->setSelected(true);
    files->item(0)->setSelected(true);
    QTest::keyClick(files, Qt::Key_C, Qt::ControlModifier);
    // The clipboard owns this object, so it is not deleted here, unlike the drag data below, which
    // belongs to the caller.
    const QMimeData* copied = QApplication::clipboard()->mimeData();
    ASSERT_NE(copied, nullptr);
    EXPECT_TRUE(copied->hasUrls());
    const QList<QUrl> urls = copied->urls();
    ASSERT_EQ(urls.size(), 2);
    EXPECT_EQ(urls[0].toLocalFile(), expected[0]);
    EXPECT_EQ(urls[1].toLocalFile(), expected[2]);
    // The log is copied into the folder but is not among the two addresses on the clipboard.
    EXPECT_EQ(readFile(m_info->reportFolder() + "/forgedapp.tlg"), "program log")
        << "the first copy takes the program's own log along";

    // A drag offers only the uri list of the selection.
    std::unique_ptr<QMimeData> dragged(files->dragData());
    ASSERT_NE(dragged, nullptr);
    // An exact match, since the list widget's default data would carry Qt's internal item format
    // instead.
    EXPECT_EQ(dragged->formats(), QStringList{"text/uri-list"});
    EXPECT_EQ(dragged->urls().size(), 2);
    files->clearSelection();
    // Qt starts no drag when the model gives no data, so null is the way to offer nothing.
    EXPECT_EQ(files->dragData(), nullptr) << "nothing selected, nothing dragged";

    // A double click opens the file with the desktop's program.
    OpenedUrls opened;
    QDesktopServices::setUrlHandler("file", &opened, "open");
    // visualItemRect gives viewport coordinates, so the clicks are sent to the viewport and not to
    // the list.
    const QRect second = files->visualItemRect(files->item(1));
    // A user's double click: a click, then the press that the system makes a double click.
    QTest::mouseClick(files->viewport(), Qt::LeftButton, {}, second.center());
    QTest::mouseDClick(files->viewport(), Qt::LeftButton, {}, second.center());
    // Removed before the assertion: a failure there leaves the test at once, and the handler would
    // still point at the destroyed local object.
    QDesktopServices::unsetUrlHandler("file");
    ASSERT_EQ(opened.urls.size(), 1);
    EXPECT_EQ(opened.urls[0].toLocalFile(), expected[1]);
    // The log folder is shared by the whole run, so the file would still be there for later tests.
    unlink(programLog.c_str());
}

// Whatever an item or the list would show, the list swallows its tool-tips.
TEST_F(ReportDialogTest, FileListShowsNoToolTips) {
    auto d = dialog(Setup());
    d->switchDetails();
    CReportFileList* files = child<CReportFileList>(*d, "files");
    ASSERT_GT(files->count(), 0);
    // Both get a text, so that a tip would really appear if its event got through.
    files->item(0)->setToolTip("item tip");
    files->setToolTip("list tip");
    QToolTip::hideText();
    struct Case {
        const char* what;
        QWidget* target;
        QPoint at;
    };
    // Qt sends tool-tip events over items to the viewport and those over the frame to the list
    // itself, so both receivers are tried.
    const Case cases[] = {
        {"over an item", files->viewport(), files->visualItemRect(files->item(0)).center()},
        {"over the list", files, QPoint(1, 1)},
    };
    for (const Case& c : cases) {
        // Sending the event directly replaces hovering and its delay. It needs the point both in
        // the target's own and in screen coordinates.
        QHelpEvent tip(QEvent::ToolTip, c.at, c.target->mapToGlobal(c.at));
        QApplication::sendEvent(c.target, &tip);
        QCoreApplication::processEvents();
        EXPECT_FALSE(QToolTip::isVisible()) << c.what << ": " << QToolTip::text().toStdString();
        QToolTip::hideText();
    }
}

TEST_F(ReportDialogTest, InternalModeKeepsTheSendBoxOnAndListsTheFullDump) {
    Setup s;
    s.internalMode = true;
    auto d = dialog(s);
    ASSERT_TRUE(m_info->internalMode());
    QCheckBox* send = child<QCheckBox>(*d, "send");
    // Checked and disabled together mean that the user cannot turn sending off.
    EXPECT_TRUE(send->isChecked());
    EXPECT_FALSE(send->isEnabled());
    // The full dump comes last, so back() finds it whichever other files are listed.
    EXPECT_EQ(child<CReportFileList>(*d, "files")->paths().back(),
              QString::fromStdString(m_info->fullDumpPath()));
}

}  // namespace

#include "ui_test.moc"
