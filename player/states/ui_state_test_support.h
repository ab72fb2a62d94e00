#pragma once

// What the tests of the player's UI states share: recorders for the
// states' services, a watcher that reads the error pages back as a user
// would see them and answers them, and a run of the UI state manager on the
// event loop until the run ends.

#include "player/states/state_services.h"
#include "player/states/ui_state_manager.h"

#include "gamelink/report/events/lumeta_report.h"
#include "morvacommon/service/time_cost.h"
#include "morvacommon/widgets/custom/common_dialog.h"
#include "morvacommon/widgets/custom/event_manager.h"

#include <QApplication>
#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace state_test {

// The player's own settings file under XDG_CONFIG_HOME, and the lines that
// let a run pass the environment check without a page (for tests whose
// subject is another state: Xvfb has no compositor, so the check would stop
// at its page).
constexpr const char* kPlayerSettingsFile = "Norvane/Morva/MorvaCG.ini";
constexpr const char* kSkipEnvCheck = "[env_check]\nignore_dwm=true\nignore_dpi=true\nignore_network=true\n";

// A report_error call.
struct ErrorReport {
    int subModule;
    int code;
    int subCode;
    std::string message;
    bool operator==(const ErrorReport& o) const {
        return std::tie(subModule, code, subCode, message) ==
               std::tie(o.subModule, o.code, o.subCode, o.message);
    }
};

struct RecordingReport : cg::client::report::IReport {
    void init(int64_t) override {}
    void setGameId(const std::string& id) override { gameIds.push_back(id); }
    void setCommonHeader(const std::string&, const std::string&) override {}
    void report(const std::string& event, const std::map<std::string, std::string>& values) override {
        events.push_back(event);
        parameters.push_back(values);
        if (event == "EVENT_CLIENT_TIMECOST_BEFORE_GAME")
            timeCostErrors.push_back(values.at("client_has_error"));
    }
    void reportRaw(const std::string&) override {}
    void reportCommon(int id, int code, const std::string& data, const std::string&) override {
        common.push_back(std::to_string(id) + " " + std::to_string(code) + " " + data);
    }
    void reportErrorCode(int, int, int, int, const std::string&) override {}
    void reportSysInfo() override {}
    void reportRouterInfo() override {}
    void uninit() override {}

    std::vector<std::string> gameIds;
    std::vector<std::string> events;
    std::vector<std::map<std::string, std::string>> parameters;  // one per event
    std::vector<std::string> timeCostErrors;                     // "1" or "0" per time-cost report
    std::vector<std::string> common;                             // "<id> <code> <data>"
};

// Replaces the states' services for its life: recorders for the reports
// and the time cost, a network answer of the test's choice.
class ScopedStateServices {
public:
    ScopedStateServices() : m_saved(stateServices()), m_timeCost(&report) {
        StateServices& s = stateServices();
        s.isNetworkOk = [this] { return networkOk; };
        s.reportError = [this](int subModule, int code, int subCode, const std::string& message) {
            errors.push_back(ErrorReport{subModule, code, subCode, message});
        };
        s.report = &report;
        s.timeCost = &m_timeCost;
    }
    ~ScopedStateServices() { stateServices() = m_saved; }
    ScopedStateServices(const ScopedStateServices&) = delete;
    ScopedStateServices& operator=(const ScopedStateServices&) = delete;

    TimeCost& timeCost() { return m_timeCost; }

    bool networkOk = true;
    std::vector<ErrorReport> errors;
    RecordingReport report;

private:
    StateServices m_saved;
    TimeCost m_timeCost;
};

// One page as it was on screen.
struct SeenPage {
    std::string title;
    std::string msg;
    std::string brief;
    std::string code;
    bool modal = false;
};

// Looks at the screen every few ms while it lives; each new CommonDialog
// on screen is read back (its labels) and then answered: by default its
// "btn_app_exit" button is clicked, as the user ending the run would;
// `answer` may do something else instead.
class PageWatcher {
public:
    using Answer = std::function<void(cg::ui::custom::CommonDialog*)>;
    explicit PageWatcher(Answer answer = Answer()) : m_answer(std::move(answer)) {
        QObject::connect(&m_timer, &QTimer::timeout, [this] { look(); });
        m_timer.start(10);
    }
    std::vector<SeenPage> pages;

private:
    static std::string label(QWidget* dialog, const char* name) {
        auto* l = dialog->findChild<QLabel*>(QString::fromLatin1(name));
        return l != nullptr ? l->text().toStdString() : std::string("<none>");
    }
    void look() {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<cg::ui::custom::CommonDialog*>(w);
            if (dialog == nullptr || !dialog->isVisible() || dialog->property(kSeen).toBool()) continue;
            dialog->setProperty(kSeen, true);
            pages.push_back(SeenPage{label(dialog, "title"), label(dialog, "msg"), label(dialog, "brief"),
                                     label(dialog, "code"), dialog->isModal()});
            if (m_answer) {
                m_answer(dialog);
            } else if (auto* exit = dialog->findChild<QPushButton*>(QStringLiteral("btn_app_exit"))) {
                exit->click();
            } else {
                dialog->close();
            }
            return;  // the answer may have changed the widget list
        }
    }
    static constexpr const char* kSeen = "state_test_seen";
    Answer m_answer;
    QTimer m_timer;
};

// Starts the manager from inside the event loop, as the program does, and
// runs the loop until the run ends; the loop's result (99 after a hang of
// 60 s, a safety bound only).
inline int runToEnd(CUIStateManager& manager) {
    QTimer::singleShot(0, [&] { manager.start(); });
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    watchdog.start(60000);
    return QCoreApplication::exec();
}

}  // namespace state_test
