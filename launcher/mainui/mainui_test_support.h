#pragma once

// Test set-up for the main-window plug-in: a QApplication on a private
// Xvfb with the browser engine ready (virtual scheme registered first), a
// private user-data folder, and helpers that wait on the page.

#include <functional>
#include <string>

#include <QApplication>
#include <QString>
#include <QVariant>

class QWebEnginePage;
class QWidget;

namespace MORVA::UI::testing {

// Once per process; null when the display could not start.
QApplication* mainUiApplication();
// The private configuration home ($XDG_CONFIG_HOME) the test process uses.
std::string configHome();
// Runs the event loop until `done` holds or `limitMs` passed.
bool waitFor(const std::function<bool()>& done, int limitMs = 60000);
// Runs `script` in the page's main world and returns its value.
QVariant runJs(QWebEnginePage* page, const QString& script, int limitMs = 60000);

// Acts on each modal dialog that opens while it lives: `act` gets the
// dialog and returns after clicking or closing it.
class ModalDriver {
public:
    explicit ModalDriver(std::function<void(QWidget* dialog)> act);
    ~ModalDriver();
    int handled() const { return m_handled; }

private:
    std::function<void(QWidget*)> m_act;
    int m_handled = 0;
    QObject* m_timer;
};

// Clicks the child button of `dialog` named `name`; false when none.
bool clickChild(QWidget* dialog, const char* name);

}  // namespace MORVA::UI::testing
