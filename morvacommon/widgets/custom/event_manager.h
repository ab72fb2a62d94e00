#pragma once

// The player's process-wide registry of named UI events. Windows and dialogs
// fire an event by name with a text or a bool; every callback bound to that
// name, under any subscriber key, is called on the firing thread, in the
// order the bindings were made. A binding is identified by its (event name,
// subscriber key) pair; names and keys compare byte for byte.
//
// Walk rules of a dispatch (both kinds): the bindings are visited from the
// first to the end of the list as it stands at each step, so
//   - a binding appended by a callback during the walk is reached and called
//     in the same dispatch when its name matches;
//   - a binding removed by a callback before the walk reaches it is not
//     called;
//   - a callback may unbind itself; the walk goes on with the bindings that
//     followed it.
//
// Threads: bind, unbind and dispatch are safe from any thread. The list's
// lock is held only while the walk steps from one binding to the next, never
// while a callback runs: a callback may run a modal dialog (a nested event
// loop) without blocking other threads that bind, unbind or dispatch, and it
// may itself bind, unbind and dispatch. Every known caller is the GUI thread.
//
// Ownership: the registry owns copies of the callbacks; a subscriber unbinds
// its keys before whatever its callbacks capture goes away.
//
// The registry's own bindings (made by the default constructor, removed by
// the destructor), which give the dialogs' buttons their application-wide
// actions:
//   "app_exit", "app_update"  key "cg_ui_custom_event_manager": nothing (the
//                             UI state manager binds its own handlers);
//   "app_feedback"            key "cg_ui_custom_event_manager": dispatches
//                             "app_ui_feedback" with the same text;
//   "app_ui_feedback"         key "cg_app_ui_custom_event_manager": opens the
//                             feedback window modally with the last game's
//                             facts and "error_code" = the text, through the
//                             opener the program handed in (see
//                             setFeedbackWindowOpener). The window opens from
//                             the GUI thread's event loop once the dispatch
//                             has returned, so neither the dispatching dialog
//                             nor the registry waits on it; without a
//                             QApplication or an opener nothing opens;
//   "app_guide"               key "cg_ui_custom_event_manager": the feedback
//                             web page at the given address;
//   "app_url"                 key "cg_ui_custom_event_manager": opens the text
//                             with the desktop's URL handler.
// Only absolute http and https addresses are opened by the last two.

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "outside/corekit/singleton.h"

namespace cg::ui::custom {

class EventManager : public corekit::CSingleton<EventManager> {
public:
    using TextCallback = std::function<void(std::string)>;
    using BoolCallback = std::function<void(bool)>;

    // Whether a registry makes its own application bindings (above).
    enum class AppEvents { kBind, kNone };

    // Built on its own by the singleton accessor, with its own bindings;
    // tests of the plain registry build private ones without them.
    EventManager();
    explicit EventManager(AppEvents appEvents);
    ~EventManager() override;
    EventManager(const EventManager&) = delete;
    EventManager& operator=(const EventManager&) = delete;

    // Adds a text binding at the end. Refused (info "param is invalid") for an
    // empty event name or an empty callback; an empty key is accepted. A pair
    // that is already bound keeps its first callback.
    void bind(const std::string& event, const std::string& key, TextCallback callback);
    // The same for bool events, except that an empty key is refused too.
    void bind(const std::string& event, const std::string& key, BoolCallback callback);
    // Removes the pair from both lists. Refused for an empty name or key.
    void unbind(const std::string& event, const std::string& key);

    // Calls every callback bound to `event` (see the walk rules above).
    void dispatch(const std::string& event, const std::string& parameter);
    void dispatch(const std::string& event, bool value);
    // Without this overload a string literal would pick the bool form.
    void dispatch(const std::string& event, const char* parameter) {
        dispatch(event, std::string(parameter ? parameter : ""));
    }

    // Runs the feedback window modally for the last game (its id, and the
    // form's extra fields with "error_code" among them); called on the GUI
    // thread from its event loop. The window is built above this registry,
    // so the program hands the opener in at start-up (the player gives
    // openFeedbackWindow of widgets/custom/feedback/feedback_helper.h); an
    // empty one takes it back. Safe from any thread.
    using FeedbackWindowOpener =
        std::function<void(const std::string& gameId, const std::map<std::string, std::string>& extra)>;
    static void setFeedbackWindowOpener(FeedbackWindowOpener opener);

    // Key of the registry's own bindings ("app_ui_feedback" has its own).
    static constexpr const char* kOwnKey = "cg_ui_custom_event_manager";
    static constexpr const char* kOwnUiFeedbackKey = "cg_app_ui_custom_event_manager";

private:
    void handleAppExitEvent(const std::string& parameter);
    void handleAppFeedbackEvent(const std::string& errorCode);
    void handleAppUiFeedbackEvent(const std::string& errorCode);
    void handleAppGuideEvent(const std::string& pageUrl);
    void handleAppUpdateEvent(const std::string& parameter);
    void handleAppUrlEvent(const std::string& url);

    template <class Callback>
    struct EventBinding {
        std::string event;
        std::string key;
        Callback callback;
        // Set by unbind; the node stays linked while a walk may stand on it.
        bool removed = false;
    };

    template <class Callback>
    struct BindingList {
        std::mutex lock;
        std::list<std::shared_ptr<EventBinding<Callback>>> bindings;
        // Walks in progress on any thread; removed nodes are unlinked only
        // when this drops to 0, so a walk's position is never freed under it.
        int walks = 0;
    };

    template <class Callback>
    static void bindIn(BindingList<Callback>& list, const std::string& event, const std::string& key,
                       Callback callback);
    template <class Callback>
    static void unbindIn(BindingList<Callback>& list, const std::string& event, const std::string& key);
    template <class Callback, class Value>
    static void dispatchIn(BindingList<Callback>& list, const std::string& event, const Value& value);

    BindingList<TextCallback> m_stringBindings;
    BindingList<BoolCallback> m_boolBindings;
    const bool m_ownBindings;
};

}  // namespace cg::ui::custom
