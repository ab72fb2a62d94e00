/*
 * Delivers named events through one Boost signal per event name. The fireEvent overloads differ
 * only in how they supply the event and meet in fire, which looks the name up and runs the
 * listeners under the bus mutex. The postEvent overloads put a weak pointer to the bus and their
 * arguments into a main-thread task that later calls the matching fireEvent. Registering creates a
 * name's signal on first use and wraps the connection in a token.
 */
#include "launcher/common/mv_event_bus.h"

#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>
#include <map>
#include <mutex>
#include <utility>

#include "outside/mvasynctask/mvasynctask.h"

namespace MORVA {
namespace Common {

struct MVEvent::Impl {
    std::string busName;
    std::string name;
    std::shared_ptr<MVVariant> info;
};

MVEvent::MVEvent(const std::string& name) : m_impl(std::make_unique<Impl>()) { m_impl->name = name; }

MVEvent::MVEvent(const std::string& name, const std::shared_ptr<MVVariant>& info) : MVEvent(name) {
    m_impl->info = info;
}

// Builds a fresh Impl, so setName or setInfo on the copy leaves the original alone.
MVEvent::MVEvent(const MVEvent& other) : MVEvent(other.m_impl->name, other.m_impl->info) {}

// Defined here because unique_ptr needs the complete Impl to delete it.
MVEvent::~MVEvent() = default;

const std::string& MVEvent::name() const { return m_impl->name; }
void MVEvent::setName(const std::string& name) { m_impl->name = name; }
const std::shared_ptr<MVVariant>& MVEvent::info() const { return m_impl->info; }
void MVEvent::setInfo(const std::shared_ptr<MVVariant>& info) { m_impl->info = info; }
const std::string& MVEvent::busName() const { return m_impl->busName; }
void MVEvent::setBusName(const std::string& busName) { m_impl->busName = busName; }

EventListenerToken::EventListenerToken() = default;

EventListenerToken::EventListenerToken(const boost::signals2::connection& connection)
    : m_connection(std::make_unique<boost::signals2::connection>(connection)) {}

EventListenerToken::EventListenerToken(const EventListenerToken& other) {
    if (other.m_connection) m_connection = std::make_unique<boost::signals2::connection>(*other.m_connection);
}

EventListenerToken& EventListenerToken::operator=(const EventListenerToken& other) {
    if (this != &other) {
        m_connection =
            other.m_connection ? std::make_unique<boost::signals2::connection>(*other.m_connection) : nullptr;
    }
    return *this;
}

EventListenerToken::~EventListenerToken() = default;

void EventListenerToken::disconnect() {
    // A connection whose signal is gone disconnects as a no-op.
    if (m_connection) m_connection->disconnect();
}

namespace {
using Signal = boost::signals2::signal<void(const std::shared_ptr<MVEvent>&)>;
}  // namespace

struct MVEventBus::Impl {
    std::string name;
    // An entry stays after its listeners disconnect one by one; only removeAllEventListener takes
    // it out.
    std::map<std::string, std::shared_ptr<Signal>> signals;
    // A listener that calls back into the bus locks this again on the same thread, which a plain
    // mutex does not allow.
    std::recursive_mutex lock;
};

MVEventBus::MVEventBus(const std::string& name) : m_impl(std::make_unique<Impl>()) { m_impl->name = name; }

MVEventBus::~MVEventBus() = default;

EventListenerToken MVEventBus::registerEventListener(const std::string& eventName, const Listener& listener) {
    std::lock_guard<std::recursive_mutex> guard(m_impl->lock);
    // A new name gets a null pointer here; being a reference, the assignment below fills the map
    // entry itself.
    std::shared_ptr<Signal>& signal = m_impl->signals[eventName];
    if (!signal) signal = std::make_shared<Signal>();
    return EventListenerToken(signal->connect(listener, boost::signals2::at_back));
}

void MVEventBus::fire(const std::string& name, const std::function<std::shared_ptr<MVEvent>()>& make) {
    std::lock_guard<std::recursive_mutex> guard(m_impl->lock);
    // find, unlike operator[], adds no entry for a name that nobody registered.
    auto it = m_impl->signals.find(name);
    if (it == m_impl->signals.end()) return;
    // Held across the call: a listener that clears the bus leaves the
    // running signal alive until it returns.
    std::shared_ptr<Signal> signal = it->second;
    // Built once per firing, so all listeners of this firing receive the same object.
    std::shared_ptr<MVEvent> event = make();
    (*signal)(event);
}

void MVEventBus::fireEvent(const MVEvent& event) {
    fire(event.name(), [&event] { return std::make_shared<MVEvent>(event); });
}

void MVEventBus::fireEvent(const std::shared_ptr<MVEvent>& event) {
    // Listeners can change the caller's object: a setInfo by one is seen by the next and by the
    // caller.
    fire(event->name(), [&event] { return event; });
}

void MVEventBus::fireEvent(const std::string& eventName) {
    fire(eventName, [&eventName] { return std::make_shared<MVEvent>(eventName); });
}

void MVEventBus::fireEvent(const std::string& eventName, const std::shared_ptr<MVVariant>& info) {
    fire(eventName, [&eventName, &info] { return std::make_shared<MVEvent>(eventName, info); });
}

void MVEventBus::postEvent(const MVEvent& event) {
    std::weak_ptr<MVEventBus> bus = shared_from_this();
    // Taken at posting time, since the caller's event may be gone when the task runs. fireEvent
    // then copies once more, so listeners see neither the caller's object nor this one.
    auto copy = std::make_shared<MVEvent>(event);
    MVAsyncTask::postMainTask([bus, copy] {
        if (auto strong = bus.lock()) strong->fireEvent(*copy);
    });
}

// The task shares the caller's event, so a setName or setInfo made before it runs changes what is
// delivered and to whom.
void MVEventBus::postEvent(const std::shared_ptr<MVEvent>& event) {
    std::weak_ptr<MVEventBus> bus = shared_from_this();
    MVAsyncTask::postMainTask([bus, event] {
        // The locked pointer keeps the bus alive for the whole firing, even if a listener drops
        // the last other owner.
        if (auto strong = bus.lock()) strong->fireEvent(event);
    });
}

void MVEventBus::postEvent(const std::string& eventName) {
    std::weak_ptr<MVEventBus> bus = shared_from_this();
    MVAsyncTask::postMainTask([bus, eventName] {
        if (auto strong = bus.lock()) strong->fireEvent(eventName);
    });
}

void MVEventBus::postEvent(const std::string& eventName, const std::shared_ptr<MVVariant>& info) {
    std::weak_ptr<MVEventBus> bus = shared_from_this();
    MVAsyncTask::postMainTask([bus, eventName, info] {
        if (auto strong = bus.lock()) strong->fireEvent(eventName, info);
    });
}

void MVEventBus::removeAllEventListener() {
    std::lock_guard<std::recursive_mutex> guard(m_impl->lock);
    // Clearing the map alone would not stop a firing under way, which holds its own pointer to the
    // signal; disconnecting keeps its remaining listeners from being called.
    for (auto& entry : m_impl->signals) entry.second->disconnect_all_slots();
    m_impl->signals.clear();
}

}  // namespace Common
}  // namespace MORVA
