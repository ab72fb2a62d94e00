#pragma once

// Named events between parts of the launcher that do not know each other.
//
// A listener registers a callable for an event name and gets every event of
// that name, in registration order with the other listeners of the name. A
// sender fires an event (the listeners run at once, on the sender's thread)
// or posts it (they run later on the main thread, through
// MVAsyncTask::postMainTask; the listeners that run are those registered when
// the task runs). A posted event holds the bus only weakly: when the bus is
// gone by then, nothing is delivered. An event whose name has no listeners
// is dropped silently.
//
// Payloads are shared, not copied: listeners of one event and the sender see
// the same JSON value.
//
// Threads: any thread may register, fire, post or remove. One recursive
// mutex per bus serialises these and is held while listeners run, so one
// thread fires on a bus at a time and a listener may itself register, fire
// (that firing completes before the outer one goes on), post or disconnect
// on the same bus; a listener must not wait for another thread that uses the
// bus. An exception from a listener ends that firing (later listeners are not
// called) and reaches the caller of fireEvent, or the main-thread runner for
// a posted event. Tokens may be used on any thread and outlive the bus.

#include <functional>
#include <memory>
#include <string>

#include "launcher/common/mv_variant.h"
#include "launcher/common/mvcommon_export.h"

namespace boost {
namespace signals2 {
class connection;
}  // namespace signals2
}  // namespace boost

namespace MORVA {
namespace Common {

class MVCOMMON_API MVEvent {
public:
    explicit MVEvent(const std::string& name);
    MVEvent(const std::string& name, const std::shared_ptr<MVVariant>& info);
    // Name and payload pointer; the copy's bus name is empty.
    MVEvent(const MVEvent& other);
    MVEvent& operator=(const MVEvent&) = delete;
    ~MVEvent();

    const std::string& name() const;
    void setName(const std::string& name);
    // May be empty.
    const std::shared_ptr<MVVariant>& info() const;
    void setInfo(const std::shared_ptr<MVVariant>& info);
    // A label only setBusName sets; the bus never does.
    const std::string& busName() const;
    void setBusName(const std::string& busName);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// The handle of one registration. Copies refer to the same registration;
// destroying a token leaves its listener connected.
class MVCOMMON_API EventListenerToken {
public:
    EventListenerToken();
    explicit EventListenerToken(const boost::signals2::connection& connection);
    EventListenerToken(const EventListenerToken& other);
    EventListenerToken& operator=(const EventListenerToken& other);
    ~EventListenerToken();

    // Disconnects the listener; nothing when it is disconnected already, when
    // the bus is gone or when the token refers to no listener.
    void disconnect();

private:
    std::unique_ptr<boost::signals2::connection> m_connection;
};

class MVCOMMON_API MVEventBus : public std::enable_shared_from_this<MVEventBus> {
public:
    using Listener = std::function<void(const std::shared_ptr<MVEvent>&)>;

    explicit MVEventBus(const std::string& name);
    MVEventBus(const MVEventBus&) = delete;
    MVEventBus& operator=(const MVEventBus&) = delete;
    // Disconnects every listener.
    ~MVEventBus();

    EventListenerToken registerEventListener(const std::string& eventName, const Listener& listener);

    // With a new shared copy of `event` (its bus name empty).
    void fireEvent(const MVEvent& event);
    // With the caller's event object itself; it must not be empty.
    void fireEvent(const std::shared_ptr<MVEvent>& event);
    void fireEvent(const std::string& eventName);
    void fireEvent(const std::string& eventName, const std::shared_ptr<MVVariant>& info);

    // The same four forms, run later on the main thread. A bus that no
    // shared pointer owns throws std::bad_weak_ptr and posts nothing.
    void postEvent(const MVEvent& event);
    void postEvent(const std::shared_ptr<MVEvent>& event);
    void postEvent(const std::string& eventName);
    void postEvent(const std::string& eventName, const std::shared_ptr<MVVariant>& info);

    // Disconnects every listener of every name and forgets the names.
    void removeAllEventListener();

private:
    struct Impl;
    // Runs the listeners of `name` with the event `make` builds, which is
    // called only when the name has listeners.
    void fire(const std::string& name, const std::function<std::shared_ptr<MVEvent>()>& make);

    std::unique_ptr<Impl> m_impl;
};

}  // namespace Common
}  // namespace MORVA
