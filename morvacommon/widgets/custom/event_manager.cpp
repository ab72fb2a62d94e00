#include "morvacommon/widgets/custom/event_manager.h"

#include "gamelink/report/report_log.h"

namespace cg::ui::custom {

EventManager::EventManager() = default;

// Every remaining binding goes with the lists.
EventManager::~EventManager() = default;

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
    list.bindings.push_back(std::move(binding));
}

template <class Callback>
void EventManager::unbindIn(BindingList<Callback>& list, const std::string& event, const std::string& key) {
    std::lock_guard<std::mutex> hold(list.lock);
    for (auto it = list.bindings.begin(); it != list.bindings.end(); ++it) {
        auto& b = *it;
        if (b->removed || b->event != event || b->key != key) continue;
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
    ++list.walks;
    for (auto it = list.bindings.begin(); it != list.bindings.end(); ++it) {
        if ((*it)->removed || (*it)->event != event) continue;
        // The node stays linked (walks > 0) and alive (this reference) while
        // its callback runs without the lock; `it` stays valid with it.
        std::shared_ptr<EventBinding<Callback>> current = *it;
        hold.unlock();
        current->callback(value);
        hold.lock();
    }
    if (--list.walks == 0) {
        list.bindings.remove_if([](const auto& b) { return b->removed; });
    }
}

void EventManager::bind(const std::string& event, const std::string& key, TextCallback callback) {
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
    unbindIn(m_stringBindings, event, key);
    unbindIn(m_boolBindings, event, key);
}

void EventManager::dispatch(const std::string& event, const std::string& parameter) {
    dispatchIn(m_stringBindings, event, parameter);
}

void EventManager::dispatch(const std::string& event, bool value) {
    dispatchIn(m_boolBindings, event, value);
}

}  // namespace cg::ui::custom
