/*
 * Connects named events to callbacks kept in two lists, one for text and one for bool values. bind
 * appends to a list, dispatch walks it in binding order and calls the matches with the list
 * unlocked, and unbind takes a match out at once or, while a walk is under way, only marks it. A
 * manager made with kBind also binds its own handlers for six application events, among them
 * opening web pages and the feedback window. The function that opens this window is shared by all
 * managers of the process.
 */
#include "morvacommon/widgets/custom/event_manager.h"

#include "gamelink/report/report_log.h"
#include "morvacommon/feedback/ovisk_feedback_helper.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMetaObject>
#include <QUrl>

#include <map>
#include <utility>

namespace cg::ui::custom {
namespace {

bool isWebAddress(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return url.isValid() && !url.isRelative() && !url.host().isEmpty() &&
           (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

std::mutex& openerLock() {
    static std::mutex lock;
    return lock;
}

// Touch the returned reference only while holding openerLock. The opener is empty until one is
// set, and being a function-local static it exists from its first use, even during static
// initialisation.
EventManager::FeedbackWindowOpener& feedbackWindowOpener() {
    static EventManager::FeedbackWindowOpener opener;
    return opener;
}

}  // namespace

// Replaces the opener for every manager. A window request already queued keeps the copy it took
// before.
void EventManager::setFeedbackWindowOpener(FeedbackWindowOpener opener) {
    std::lock_guard<std::mutex> hold(openerLock());
    feedbackWindowOpener() = std::move(opener);
}

EventManager::EventManager() : EventManager(AppEvents::kBind) {}

EventManager::EventManager(AppEvents appEvents) : m_ownBindings(appEvents == AppEvents::kBind) {
    if (!m_ownBindings) return;
    bind("app_exit", kOwnKey, [this](std::string p) { handleAppExitEvent(p); });
    bind("app_feedback", kOwnKey, [this](std::string p) { handleAppFeedbackEvent(p); });
    // This binding has a key of its own, and the destructor must pass the same one to find it.
    bind("app_ui_feedback", kOwnUiFeedbackKey, [this](std::string p) { handleAppUiFeedbackEvent(p); });
    bind("app_guide", kOwnKey, [this](std::string p) { handleAppGuideEvent(p); });
    bind("app_update", kOwnKey, [this](std::string p) { handleAppUpdateEvent(p); });
    bind("app_url", kOwnKey, [this](std::string p) { handleAppUrlEvent(p); });
}

// The own bindings go first, in reverse order; every remaining binding goes
// with the lists.
EventManager::~EventManager() {
    if (!m_ownBindings) return;
    unbind("app_url", kOwnKey);
    unbind("app_update", kOwnKey);
    unbind("app_guide", kOwnKey);
    unbind("app_ui_feedback", kOwnUiFeedbackKey);
    unbind("app_feedback", kOwnKey);
    unbind("app_exit", kOwnKey);
}

void EventManager::handleAppExitEvent(const std::string&) {}

void EventManager::handleAppUpdateEvent(const std::string&) {}

void EventManager::handleAppFeedbackEvent(const std::string& errorCode) {
    // Goes through a second event instead of calling the handler, so other callbacks bound to
    // app_ui_feedback get the code too. Dispatching from inside a callback works because
    // dispatchIn holds no lock during the call.
    dispatch("app_ui_feedback", errorCode);
}

void EventManager::handleAppUiFeedbackEvent(const std::string& errorCode) {
    // The cast gives null both without an application object and with a plain QCoreApplication or
    // QGuiApplication, neither of which can show widgets.
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
        report_log(REPORT_LOG_INFO, __FILE__, "cg::ui::custom::EventManager::handleAppUiFeedbackEvent",
                   __LINE__, "no application to show the feedback window");
        return;
    }
    // Copied so that the lock is held only briefly and the queued call owns its opener.
    FeedbackWindowOpener opener;
    {
        std::lock_guard<std::mutex> hold(openerLock());
        opener = feedbackWindowOpener();
    }
    if (!opener) {
        report_log(REPORT_LOG_INFO, __FILE__, "cg::ui::custom::EventManager::handleAppUiFeedbackEvent",
                   __LINE__, "no feedback window to open");
        return;
    }
    // A value the helper does not fill in is still passed on, as an empty text under its key.
    std::string gameId, cgsIp, proxyIp, proxyPort, startTime;
    OviskFeedbackHelper::instance()->getLastGameInfo(gameId, cgsIp, proxyIp, proxyPort, startTime);
    std::map<std::string, std::string> extra{{"last_game_id", gameId},
                                             {"last_cgs_ip", cgsIp},
                                             {"last_proxy_ip", proxyIp},
                                             {"last_proxy_port", proxyPort},
                                             {"last_game_start_time", startTime},
                                             {"error_code", errorCode}};
    // Run from the GUI thread's event loop after this dispatch has returned:
    // a modal loop inside the dispatch would keep the dispatching dialog's
    // click handler (and whoever waits on it) stuck until the window closes.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [opener, gameId, extra] { opener(gameId, extra); },
        Qt::QueuedConnection);
}

void EventManager::handleAppGuideEvent(const std::string& pageUrl) {
    OviskFeedbackHelper::instance()->openWebsite(pageUrl);
}

void EventManager::handleAppUrlEvent(const std::string& url) {
    const QUrl address(QString::fromUtf8(url.data(), static_cast<int>(url.size())), QUrl::TolerantMode);
    // The text comes from a dialog description; a file or another program's
    // scheme is not handed to the desktop.
    if (!isWebAddress(address)) {
        report_log(REPORT_LOG_INFO, __FILE__, "cg::ui::custom::EventManager::handleAppUrlEvent", __LINE__,
                   "refused to open %s: not an http or https address", url.c_str());
        return;
    }
    if (!QDesktopServices::openUrl(address)) {
        report_log(REPORT_LOG_INFO, __FILE__, "cg::ui::custom::EventManager::handleAppUrlEvent", __LINE__,
                   "open url %s failed", url.c_str());
    }
}

// The first live binding of an event and key wins: binding the pair again changes nothing and
// reports nothing. Entries marked as removed do not count, so a callback may unbind itself and
// bind the same pair anew while it runs.
template <class Callback>
void EventManager::bindIn(BindingList<Callback>& list, const std::string& event, const std::string& key,
                          Callback callback) {
    std::lock_guard<std::mutex> hold(list.lock);
    for (const auto& b : list.bindings) {
        if (!b->removed && b->event == event && b->key == key) return;
    }
    auto binding = std::make_shared<EventBinding<Callback>>();
    binding->event = event;
    binding->key = key;
    binding->callback = std::move(callback);
    // A walk in progress reaches entries added at the end, so a callback bound to the event being
    // dispatched can still run in that same dispatch.
    list.bindings.push_back(std::move(binding));
}

template <class Callback>
void EventManager::unbindIn(BindingList<Callback>& list, const std::string& event, const std::string& key) {
    std::lock_guard<std::mutex> hold(list.lock);
    for (auto it = list.bindings.begin(); it != list.bindings.end(); ++it) {
        auto& b = *it;
        if (b->removed || b->event != event || b->key != key) continue;
        // With no walk under way nobody holds an iterator and the node can go. Otherwise a walk
        // may be standing on this node and still has to step on from it, so it is only marked.
        // unbind does not wait for a callback that is already running.
        if (list.walks == 0) {
            list.bindings.erase(it);
        } else {
            b->removed = true;
        }
        return;
    }
}

template <class Callback, class Value>
void EventManager::dispatchIn(BindingList<Callback>& list, const std::string& event, const Value& value) {
    std::unique_lock<std::mutex> hold(list.lock);
    // Nested dispatches and those of other threads each add one; while the count is above 0 no
    // node may be erased.
    ++list.walks;
    for (auto it = list.bindings.begin(); it != list.bindings.end(); ++it) {
        // Checked with the lock held again after each callback, so a binding removed by an earlier
        // callback is skipped.
        if ((*it)->removed || (*it)->event != event) continue;
        // The node stays linked (walks > 0) and alive (this reference) while
        // its callback runs without the lock; `it` stays valid with it.
        std::shared_ptr<EventBinding<Callback>> current = *it;
        hold.unlock();
        current->callback(value);
        hold.lock();
    }
    // Only the last walk to end sweeps the marked nodes. If a callback dispatches on the same
    // list, the inner walk takes the count from 2 to 1 and leaves them; the outer one reaches 0
    // and removes them.
    if (--list.walks == 0) {
        list.bindings.remove_if([](const auto& b) { return b->removed; });
    }
}

void EventManager::bind(const std::string& event, const std::string& key, TextCallback callback) {
    // An empty key is accepted here, unlike for bool callbacks. As unbind refuses empty keys, such
    // a binding stays as long as the manager does.
    if (event.empty() || !callback) {
        report_log(REPORT_LOG_INFO, __FILE__, "cg::ui::custom::EventManager::bind", __LINE__,
                   "param is invalid");
        return;
    }
    bindIn(m_stringBindings, event, key, std::move(callback));
}

void EventManager::bind(const std::string& event, const std::string& key, BoolCallback callback) {
    if (event.empty() || key.empty() || !callback) {
        report_log(REPORT_LOG_INFO, __FILE__, "cg::ui::custom::EventManager::bind", __LINE__,
                   "param is invalid");
        return;
    }
    bindIn(m_boolBindings, event, key, std::move(callback));
}

void EventManager::unbind(const std::string& event, const std::string& key) {
    if (event.empty() || key.empty()) {
        report_log(REPORT_LOG_INFO, __FILE__, "cg::ui::custom::EventManager::unbind", __LINE__,
                   "param is invalid");
        return;
    }
    // The same pair may be bound in both lists, so both are searched; their locks are taken one
    // after the other, never together.
    unbindIn(m_stringBindings, event, key);
    unbindIn(m_boolBindings, event, key);
}

void EventManager::dispatch(const std::string& event, const std::string& parameter) {
    dispatchIn(m_stringBindings, event, parameter);
}

// A string literal as second argument would land here, because pointer to bool is a built-in
// conversion and is preferred to building a std::string. Pass a std::string to reach the text
// callbacks.
void EventManager::dispatch(const std::string& event, bool value) {
    dispatchIn(m_boolBindings, event, value);
}

}  // namespace cg::ui::custom
