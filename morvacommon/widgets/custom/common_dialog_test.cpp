/*
 * Drives CommonDialog with real widgets and mouse events on an X display, checking which events it
 * dispatches, how its children look and when it is freed. The tests either open the shipped pages
 * or write a small description below the program folder and build a dialog from it. Dispatch is
 * observed through Dispatches, which binds recording callbacks on the process-wide EventManager
 * for as long as it lives, so it has to exist before the action under test. Dialogs are held in
 * QPointer because they delete themselves on closing, and that pointer turns null when they do.
 */
#include "morvacommon/widgets/custom/common_dialog.h"

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "morvacommon/widgets/custom/event_manager.h"
#include "morvacommon/widgets/custom/qt_test_support.h"

namespace cg::ui::custom {
namespace {

// An upper bound only: the waits return as soon as their condition holds, so a slow display gets
// time without slowing a passing run.
constexpr int kWaitMs = 30000;
// Binding and unbinding have to use the same key, or callbacks holding a destroyed recorder would
// stay registered.
const char kKey[] = "common_dialog_test";

// Records every dispatch of the named events on the process-wide registry,
// with whether the dialog under test was still visible at that moment.
class Dispatches {
public:
    // Each event is bound twice, for a text and for a bool argument, since buttons dispatch the
    // one and check boxes the other. The callbacks capture `this`, so a recorder must stay at its
    // address, neither copied nor moved, until the destructor unbinds it.
    explicit Dispatches(std::vector<std::string> events) : m_events(std::move(events)) {
        for (const auto& e : m_events) {
            EventManager::instance()->bind(e, kKey, [this, e](std::string p) {
                // The argument is put in parentheses, so an empty text stays visible: "app_exit"
                // with no parameter is logged as "app_exit()".
                calls.push_back(e + "(" + p + ")");
                openAtCall.push_back(watched && watched->isVisible());
            });
            EventManager::instance()->bind(e, kKey, [this, e](bool v) {
                calls.push_back(e + "(" + (v ? "true" : "false") + ")");
                // False also when no dialog is being watched or the watched one is already
                // destroyed, as the QPointer is null in both cases.
                openAtCall.push_back(watched && watched->isVisible());
            });
        }
    }
    ~Dispatches() {
        for (const auto& e : m_events) EventManager::instance()->unbind(e, kKey);
    }
    std::vector<std::string> calls;
    // Runs parallel to `calls`: entry i tells whether the watched dialog was visible during call
    // i.
    std::vector<bool> openAtCall;
    // Set by a test once its dialog exists; the recorder itself is created earlier and does not
    // own the widget.
    QPointer<QWidget> watched;

private:
    std::vector<std::string> m_events;
};

// Serves two purposes: the names a shipped page may use, and the names recorded in
// ButtonsAndCheckBoxes, where binding them all makes a stray dispatch show up as an extra entry. A
// page that starts using a new event needs that name here too.
const std::vector<std::string> kAllEvents = {"ui_back",
                                             "ui_state_hall",
                                             "ui_state_net_test",
                                             "ui_dwm_continue",
                                             "ui_resolution_continue",
                                             "ui_dpi_continue",
                                             "ui_network_continue",
                                             "ui_resolution_ignore",
                                             "ui_dpi_ignore",
                                             "ui_network_ignore",
                                             "ui_sys_close",
                                             "ui_retry_net_test",
                                             "ui_retry_schedule",
                                             "app_exit",
                                             "app_feedback",
                                             "app_update",
                                             "app_url",
                                             "app_guide",
                                             "ui_state_game_error",
                                             "plain_event"};

class CommonDialogTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_NE(testing::xvfbApplication(), nullptr); }
    void SetUp() override {
        // Without an application object the first QWidget would abort the whole process, so the
        // tests are skipped instead.
        if (!qApp) GTEST_SKIP() << "no X server";
        // QFile creates no folders, so the target of writeDescription has to exist first; mkpath
        // also succeeds when it already does.
        QDir(appDir()).mkpath("ui/test");
        // These tests check what the buttons dispatch; the registry's own
        // actions (the feedback window, the browser) are tested with them.
        for (const char* event : {"app_feedback", "app_url", "app_guide"}) {
            // Nothing in this fixture binds these again, so the removal outlasts the test that
            // made it.
            EventManager::instance()->unbind(event, EventManager::kOwnKey);
        }
    }
    static QString appDir() { return QCoreApplication::applicationDirPath(); }
    // Writes a description below the program folder; returns its relative path.
    static std::string writeDescription(const std::string& name, const std::string& text) {
        // The same name overwrites the earlier file. Loops that build their dialog right after
        // writing can therefore reuse one name, while descriptions that must exist side by side
        // need different ones.
        const std::string relative = "ui/test/" + name + ".xml";
        // The local QFile is closed, and so flushed, when the function returns; the dialog can
        // then read the complete text.
        QFile file(appDir() + "/" + QString::fromStdString(relative));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text.data(), static_cast<qint64>(text.size()));
        return relative;
    }
    // `attrs` is appended directly after the namespace attribute, so it must start with a space.
    // The namespace matters: the "wrong root" case below is refused for lacking it.
    static std::string dialogDoc(const std::string& body,
                                 const std::string& attrs = " width=\"300\" height=\"200\"") {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Dialog xmlns=\"cg/ui/custom\"" + attrs + ">" +
               body + "</Dialog>";
    }
    // The button lies inside the default 300 x 200 dialog. An empty event or parameter leaves its
    // element out altogether, which is how a button without event is made. Values are inserted
    // unescaped, so they must not contain '<' or '&'.
    static std::string button(const std::string& name, const std::string& event, const std::string& param) {
        std::string b =
            "<Button><name>" + name + "</name><x>10</x><y>150</y><width>80</width><height>30</height>";
        if (!event.empty()) b += "<event>" + event + "</event>";
        if (!param.empty()) b += "<param>" + param + "</param>";
        return b + "</Button>";
    }
};

// The description files the player opens, and the labels its states fill.
struct ShippedPage {
    const char* file;
    // Labels that must exist for setLabelText to have an effect. An empty list demands none; it
    // does not say that the page has none.
    std::vector<const char*> labels;
};

const ShippedPage kShipped[] = {
    {"env_check_dwm.xml", {}},
    {"env_check_resolution.xml", {}},
    {"env_check_dpi.xml", {"msg"}},
    {"env_check_network.xml", {}},
    {"init_error.xml", {"msg", "brief", "code"}},
    {"region_no_access.xml", {}},
    {"service_unavailable.xml", {"msg", "brief", "code"}},
    {"service_offline.xml", {"msg", "brief", "code"}},
    {"login_failed.xml", {"msg", "code"}},
    {"kelpix_login_no_access.xml", {"msg", "code"}},
    {"net_test_error_common.xml", {"code"}},
    {"game_doc_uploading.xml", {"msg", "brief", "code"}},
    {"net_test_error_session.xml", {"code"}},
    {"net_test_signiture_invalid.xml", {}},
    {"game_error_common.xml", {"msg", "brief", "code"}},
    {"game_error_idle.xml", {"msg", "brief", "code"}},
    {"game_error_service_unavailable.xml", {"msg", "brief", "code"}},
    {"game_error_service_offline.xml", {"msg", "brief", "code"}},
};

// Every page the player names is shipped (in the resource and beside the
// program), builds without error, has its labels, and names only events
// that somebody binds.
TEST_F(CommonDialogTest, ShippedPagesBuild) {
    std::set<std::string> inResource;
    // Without the Subdirectories flag the iterator lists just this folder. The loop header has no
    // step because it.next() advances it.
    for (QDirIterator it(":/ui/xml"); it.hasNext();)
        inResource.insert(QFileInfo(it.next()).fileName().toStdString());
    std::set<std::string> expected;
    for (const auto& page : kShipped) expected.insert(page.file);
    // Equality checks both directions: a page added to the resource but not listed above fails, as
    // does a listed page missing from the resource.
    EXPECT_EQ(inResource, expected);
    const std::set<std::string> bound(kAllEvents.begin(), kAllEvents.end());
    for (const auto& page : kShipped) {
        SCOPED_TRACE(page.file);
        ASSERT_TRUE(QFile::exists(appDir() + "/ui/xml/" + page.file)) << "not staged beside the program";
        QPointer<CommonDialog> dialog = new CommonDialog(std::string("ui/xml/") + page.file);
        EXPECT_TRUE(dialog->loadError().isEmpty()) << dialog->loadError().toStdString();
        EXPECT_EQ(dialog->size(), QSize(420, 260));
        for (const char* label : page.labels) EXPECT_NE(dialog->findChild<QLabel*>(label), nullptr) << label;
        const auto buttons = dialog->findChildren<QPushButton*>();
        EXPECT_GE(buttons.size(), 2);
        for (QPushButton* b : buttons) {
            const std::string event = b->property("event").toString().toStdString();
            // A button without event reads as an empty string, which is not in the set. Shipped
            // buttons must therefore name an event, although the dialog itself accepts buttons
            // without one.
            EXPECT_EQ(bound.count(event), 1u) << b->objectName().toStdString() << " fires " << event;
        }
        for (QCheckBox* c : dialog->findChildren<QCheckBox*>()) {
            EXPECT_EQ(bound.count(c->property("event").toString().toStdString()), 1u);
        }
        // This dialog is never shown or closed, so it would not delete itself; the test owns it
        // and the next line frees it.
        dialog->setAttribute(Qt::WA_DeleteOnClose, false);
        delete dialog;
    }
}

// The issue's own example: a launch error whose feedback button sends the
// code shown, with the dialog left open; the screenshot shows the page.
TEST_F(CommonDialogTest, FeedbackSendsTheShownCodeAndStaysOpen) {
    // "ui_back" is bound although it is not expected: if the exit button wrongly sent it, the
    // comparison of the whole log would fail.
    Dispatches d({"app_feedback", "ui_back", "app_exit"});
    QPointer<CommonDialog> dialog = new CommonDialog("ui/xml/init_error.xml");
    d.watched = dialog;
    ASSERT_TRUE(dialog->loadError().isEmpty()) << dialog->loadError().toStdString();
    dialog->setLabelText("msg", "启动失败，请检查网络连接");
    dialog->setLabelText("brief", "获取服务器信息失败");
    dialog->setLabelText("code", "错误码[7-60406-2]");
    dialog->setLabelText("no_such_label", "ignored");
    dialog->move(200, 200);
    dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog, kWaitMs));
    EXPECT_FALSE(testing::saveScreenshot(dialog, "common_dialog_init_error").isEmpty());

    auto* feedback = dialog->findChild<QPushButton*>("btn_app_feedback");
    ASSERT_NE(feedback, nullptr);
    QTest::mouseClick(feedback, Qt::LeftButton);
    // The label reads "错误码[7-60406-2]", and what is dispatched is the part between the brackets,
    // not the whole label and not the button's parameter.
    EXPECT_EQ(d.calls, std::vector<std::string>{"app_feedback(7-60406-2)"});
    EXPECT_TRUE(dialog->isVisible());

    // The exit button closes first (no "ui_back"), then dispatches.
    QTest::mouseClick(dialog->findChild<QPushButton*>("btn_app_exit"), Qt::LeftButton);
    EXPECT_EQ(d.calls, (std::vector<std::string>{"app_feedback(7-60406-2)", "app_exit()"}));
    // Feedback arrived while the dialog was visible, the exit event after it had been hidden. This
    // is what proves the order of closing and dispatching.
    EXPECT_EQ(d.openAtCall, (std::vector<bool>{true, false}));
    // After a non-modal close the deletion is deferred to the event loop, so the pointer turns
    // null only once events are processed.
    EXPECT_TRUE(QTest::qWaitFor([&] { return dialog.isNull(); }, kWaitMs)) << "not freed after closing";
}

TEST_F(CommonDialogTest, FeedbackCodeExtraction) {
    struct Case {
        const char* name;
        bool hasCodeLabel;
        const char* codeText;
        const char* dispatched;
    };
    // The search takes the first '[' and the last ']'. In "x[a]b]c" these are at indexes 1 and 5,
    // which gives "a]b". In "a]b[c" the ']' at 1 precedes the '[' at 3, so there is no text
    // between them and the parameter is used, as it is for "[]".
    const Case cases[] = {
        {"code between brackets", true, "错误码[2-201-0]", "2-201-0"},
        {"first '[' and last ']'", true, "x[a]b]c", "a]b"},
        {"empty brackets: the parameter", true, "错误码[]", "fallback"},
        {"no brackets: the parameter", true, "错误码", "fallback"},
        {"']' without '[': the parameter", true, "abc]def]", "fallback"},
        {"']' before '[': the parameter", true, "a]b[c", "fallback"},
        {"no code label: the parameter", false, "", "fallback"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string body = button("fb", "app_feedback", "fallback");
        if (c.hasCodeLabel)
            body += "<Label><name>code</name><x>0</x><y>0</y><width>200</width><height>20</height></Label>";
        Dispatches d({"app_feedback"});
        QPointer<CommonDialog> dialog = new CommonDialog(writeDescription("feedback", dialogDoc(body)));
        // In the last case no such label exists and the call changes nothing, so the button falls
        // back to its parameter.
        dialog->setLabelText("code", c.codeText);
        dialog->show();
        QTest::mouseClick(dialog->findChild<QPushButton*>("fb"), Qt::LeftButton);
        EXPECT_EQ(d.calls, std::vector<std::string>{std::string("app_feedback(") + c.dispatched + ")"});
        // This close sends "ui_back", which the recorder here does not bind; the comparison above
        // is already done in any case.
        dialog->close();
    }
}

TEST_F(CommonDialogTest, ButtonsAndCheckBoxes) {
    struct Case {
        const char* name;
        std::string body;
        std::function<void(CommonDialog*)> act;
        // The complete expected log, since all events of kAllEvents are recorded; an empty list
        // asserts that none of them was dispatched.
        std::vector<std::string> calls;
        bool staysOpen;
    };
    // Returns an action that looks the button up only when it runs, because the dialog does not
    // exist yet while the table is built. The name is captured as a pointer, so it must outlive
    // the table, as a string literal does.
    auto click = [](const char* name) {
        return
            [name](CommonDialog* d) { QTest::mouseClick(d->findChild<QPushButton*>(name), Qt::LeftButton); };
    };
    const std::string box =
        "<CheckBox><name>box</name><x>10</x><y>10</y><width>150</width><height>18</height><text>skip</text>"
        "<event>ui_dpi_ignore</event></CheckBox>";
    // Decoding depends on the event. For app_url "%3A%2F%2F" becomes "://", "%20" a space and the
    // three bytes "%E4%BD%A0" the single character 你, whereas ui_state_hall passes "x%20y" on
    // unchanged.
    const Case cases[] = {
        {"a button without event closes and dispatches nothing", button("b", "", "p"), click("b"), {}, false},
        {"app_url is percent-decoded and stays open",
         button("b", "app_url", "https%3A%2F%2Fexample.com%2Fa%20b%3Fq%3D%E4%BD%A0"),
         click("b"),
         {"app_url(https://example.com/a b?q=你)"},
         true},
        {"app_guide is percent-decoded and stays open",
         button("b", "app_guide", "%2Fguide%23top"),
         click("b"),
         {"app_guide(/guide#top)"},
         true},
        {"any other event closes, then dispatches, without ui_back",
         button("b", "ui_state_hall", "x%20y"),
         click("b"),
         {"ui_state_hall(x%20y)"},
         false},
        {"ticking and unticking dispatch true and false; stays open",
         box,
         [](CommonDialog* d) {
             auto* c = d->findChild<QCheckBox*>("box");
             // A check box reacts only over its indicator and text. With a short text in a 150
             // pixel wide box the default click at the centre could miss both, so the click goes
             // near the left edge.
             QTest::mouseClick(c, Qt::LeftButton, Qt::NoModifier, QPoint(5, c->height() / 2));
             QTest::mouseClick(c, Qt::LeftButton, Qt::NoModifier, QPoint(5, c->height() / 2));
         },
         {"ui_dpi_ignore(true)", "ui_dpi_ignore(false)"},
         true},
        {"a check box without event dispatches nothing",
         "<CheckBox><name>box</name><x>10</x><y>10</y><width>150</width><height>18</height></CheckBox>",
         [](CommonDialog* d) { d->findChild<QCheckBox*>("box")->setChecked(true); },
         {},
         true},
        {"a close by the system dispatches ui_back",
         button("b", "app_exit", ""),
         [](CommonDialog* d) { d->close(); },
         {"ui_back()"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dispatches d(kAllEvents);
        QPointer<CommonDialog> dialog = new CommonDialog(writeDescription("buttons", dialogDoc(c.body)));
        ASSERT_TRUE(dialog->loadError().isEmpty());
        dialog->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog, kWaitMs));
        c.act(dialog);
        EXPECT_EQ(d.calls, c.calls);
        // A closing action leads to deletion, so the pointer is tested before use. If the object
        // still awaits its deferred deletion, it must at least be hidden.
        if (dialog) {
            EXPECT_EQ(dialog->isVisible(), c.staysOpen);
            if (c.staysOpen) {
                // A later close by anything but a button sends ui_back once.
                dialog->close();
                // closeEvent runs inside close(), so the entry is in the log as soon as the call
                // returns.
                EXPECT_EQ(d.calls.back(), "ui_back()");
            }
        }
        // Holds for both kinds of case, since those that stayed open were closed just above.
        EXPECT_TRUE(QTest::qWaitFor([&] { return dialog.isNull(); }, kWaitMs));
    }
}

// A description that cannot be used gives a plain, visible message box with
// the error, which a user can close (a modal run ends) and which then sends
// ui_back as any close does.
TEST_F(CommonDialogTest, UnusableDescriptionShowsAClosableMessage) {
    struct Case {
        const char* name;
        std::string path;
        // Compared as a substring, so the message may carry further detail around it.
        const char* errorPart;
    };
    // The files are written while this table is built, before the loop runs. Each therefore has
    // its own name; with a shared one, every case would read the last text written.
    const Case cases[] = {
        {"missing file", "ui/test/not_there.xml", "open xml file"},
        {"not well-formed", writeDescription("broken", "<Dialog xmlns=\"cg/ui/custom\"><Label>"),
         "parse xml failed"},
        {"wrong root", writeDescription("wrong_root", "<Dialog width=\"1\" height=\"1\"/>"),
         "parse xml failed"},
        {"no height", writeDescription("no_height", dialogDoc("", " width=\"300\"")), "parse main failed"},
    };
    // One picture is enough; after the first successful screenshot the remaining cases skip it.
    bool shot = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dispatches d({"ui_back"});
        QPointer<CommonDialog> dialog = new CommonDialog(c.path);
        EXPECT_NE(dialog->loadError().indexOf(c.errorPart), -1) << dialog->loadError().toStdString();
        bool visibleWithText = false;
        // exec() blocks until the dialog closes, so the checks are queued beforehand and run
        // inside its event loop. The captured locals stay valid because exec() has not returned by
        // then.
        QTimer::singleShot(0, [&] {
            if (!QTest::qWaitForWindowExposed(dialog, kWaitMs)) return;
            auto* message = dialog->findChild<QLabel*>("load_error");
            // Checked before the click, while the widgets still exist. The box must have a window
            // frame and a usable width even though the description supplied neither size nor look.
            visibleWithText = message && message->isVisible() && message->text() == dialog->loadError() &&
                              !(dialog->windowFlags() & Qt::FramelessWindowHint) && dialog->width() > 100;
            if (!shot) shot = !testing::saveScreenshot(dialog, "common_dialog_load_error").isEmpty();
            QTest::mouseClick(dialog->findChild<QPushButton*>("load_error_ok"), Qt::LeftButton);
        });
        dialog->exec();
        EXPECT_TRUE(visibleWithText);
        // Unlike a non-modal close, exec() deletes a WA_DeleteOnClose dialog itself before
        // returning, so no wait is needed here.
        EXPECT_TRUE(dialog.isNull()) << "a modal run frees the dialog";
        EXPECT_EQ(d.calls, std::vector<std::string>{"ui_back()"});
    }
}

TEST_F(CommonDialogTest, LabelAlignmentAndLook) {
    struct Case {
        const char* halign;
        const char* valign;
        int alignment;
    };
    // The numbers are Qt alignment flags. The default is AlignCenter, 0x84. A vertical value alone
    // is added to it: "bottom" gives 0x84 | 0x40 = 0xC4, "top" 0x84 | 0x20 = 0xA4. A horizontal
    // value alone replaces it: "left" gives 0x1 with no vertical flag. Both together are combined,
    // "right" and "top" giving 0x2 | 0x20 = 0x22. Matching is case-sensitive, so "Left" and "Top"
    // leave the default.
    const Case cases[] = {
        {nullptr, nullptr, 0x84},   {nullptr, "bottom", 0xC4}, {nullptr, "top", 0xA4},
        {"left", nullptr, 0x1},     {"right", "top", 0x22},    {"Left", "Top", 0x84},
        {"center", "middle", 0x84},
    };
    std::string body;
    for (size_t i = 0; i < std::size(cases); ++i) {
        // Labels are named l0, l1 and so on after their index, which is how the checks below find
        // the one belonging to each case.
        body += "<Label><name>l" + std::to_string(i) + "</name>";
        if (cases[i].halign) body += std::string("<halign>") + cases[i].halign + "</halign>";
        if (cases[i].valign) body += std::string("<valign>") + cases[i].valign + "</valign>";
        body += "</Label>";
    }
    body +=
        "<Label><name>look</name><x>5</x><y>6</y><width>70</width><height>20</height><font-size>13</"
        "font-size>"
        "<font-family>DejaVu "
        "Sans</font-family><font-color>#00D7FF</font-color><image>ui/image/warning.png</image>"
        "<text>t</text></Label>"
        "<CheckBox><name>box</name><x>1</x><y>2</y><width>100</width><height>22</height>"
        "<image-checked-normal>/abs.png</image-checked-normal></CheckBox>"
        "<Button><name>b</name><halign>left</halign><image-hover>ui/image/h.png</image-hover></Button>";
    QPointer<CommonDialog> dialog = new CommonDialog(writeDescription(
        "look", dialogDoc(body, " width=\"300\" height=\"200\" background=\"ui/image/dialog_bg.png\"")));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        auto* label = dialog->findChild<QLabel*>(QString("l%1").arg(i));
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(static_cast<int>(label->alignment()), cases[i].alignment);
        EXPECT_EQ(label->geometry(), QRect(0, 0, 0, 0)) << "absent geometry reads 0";
    }
    // The expected style sheets contain absolute paths, so they are put together from the program
    // folder at run time.
    const std::string app = appDir().toStdString() + "/";
    auto* look = dialog->findChild<QLabel*>("look");
    EXPECT_EQ(look->geometry(), QRect(5, 6, 70, 20));
    EXPECT_EQ(look->font().pixelSize(), 13);
    EXPECT_EQ(look->palette().color(QPalette::Inactive, QPalette::WindowText), QColor("#00D7FF"));
    EXPECT_EQ(look->styleSheet().toStdString(),
              "QLabel {border-image: url(" + app + "ui/image/warning.png);}");
    EXPECT_TRUE(look->wordWrap());
    auto* main = dialog->findChild<QWidget*>("main");
    // The #main selector keeps the background to this one widget; a plain QWidget rule would also
    // apply to its children.
    EXPECT_EQ(main->styleSheet().toStdString(),
              "QWidget#main {border-image: url(" + app + "ui/image/dialog_bg.png);}");
    auto* box = dialog->findChild<QCheckBox*>("box");
    // The indicator is a square with the check box's height of 22 as its side. A leading slash
    // does not make a picture path absolute: it is still appended to the program folder, hence the
    // double slash. States without a picture get no rule.
    EXPECT_EQ(box->styleSheet().toStdString(),
              "QCheckBox::indicator {width: 22px; height: 22px;}\nQCheckBox::indicator:checked "
              "{border-image: url(" +
                  app + "/abs.png);}\n");
    auto* b = dialog->findChild<QPushButton*>("b");
    // "left" turns into "left center" in the style sheet, and of the state pictures only the hover
    // one was given, so only that rule follows the base rule.
    EXPECT_EQ(b->styleSheet().toStdString(),
              "QPushButton {background: rgba(0, 0, 0, 0); padding: 0px; text-align: left center}\n"
              "QPushButton:hover {border-image:url(" +
                  app + "ui/image/h.png);}\n");
    EXPECT_TRUE(b->isFlat());
    dialog->close();
}

// Dragging on the background moves the dialog; a press at global (0, 0) does not.
TEST_F(CommonDialogTest, DragOnBackground) {
    QPointer<CommonDialog> dialog = new CommonDialog(writeDescription("drag", dialogDoc("")));
    dialog->move(300, 300);
    dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog, kWaitMs));
    // Builds the event with a chosen global position, so the result does not depend on the real
    // cursor. The local position stays at (10, 10), since the drag is worked out from global
    // coordinates.
    auto send = [&](QEvent::Type type, QPoint global) {
        QMouseEvent e(type, QPoint(10, 10), global, Qt::LeftButton,
                      type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(dialog, &e);
    };
    // Read back rather than assumed to be (300, 300), because a window manager may place the
    // window elsewhere.
    const QPoint start = dialog->pos();
    send(QEvent::MouseButtonPress, {310, 310});
    send(QEvent::MouseMove, {330, 340});
    send(QEvent::MouseButtonRelease, {330, 340});
    // The window follows the cursor's change: 330 - 310 = 20 across and 340 - 310 = 30 down.
    EXPECT_EQ(dialog->pos() - start, QPoint(20, 30));
    const QPoint here = dialog->pos();
    // The dialog stores the last global position and uses (0, 0) to mean that no drag is running,
    // so a press exactly there starts none and the following move is ignored.
    send(QEvent::MouseButtonPress, {0, 0});
    send(QEvent::MouseMove, {40, 40});
    send(QEvent::MouseButtonRelease, {40, 40});
    EXPECT_EQ(dialog->pos(), here);
    dialog->close();
}

}  // namespace
}  // namespace cg::ui::custom
