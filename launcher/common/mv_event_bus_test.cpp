/*
 * Checks what users of the event bus rely on: listener order, token lifetime, nested firing,
 * sharing of events and payloads, exceptions and posted delivery. Each test builds its own bus,
 * registers lambdas that record into local variables, fires or posts, and compares the record. The
 * tests that post also create a QCoreApplication and run its queue by hand with processEvents,
 * which makes the moment of delivery visible.
 */
#include "launcher/common/mv_event_bus.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace MORVA {
namespace Common {
namespace {

using json = nlohmann::json;
using EventPtr = std::shared_ptr<MVEvent>;

// QCoreApplication keeps a reference to argc and uses argv for as long as it lives, so both sit at
// namespace scope and outlast the application objects in the tests.
int argc = 1;
char arg0[] = "mvcommon_test";
char* argv[] = {arg0, nullptr};

TEST(MVEventBusTest, ListenersOfANameRunInRegistrationOrder) {
    auto bus = std::make_shared<MVEventBus>("main");
    std::vector<std::string> calls;
    bus->fireEvent("nobody");  // never registered: nothing to call
    bus->registerEventListener("e", [&](const EventPtr&) { calls.push_back("first"); });
    // Registered between the listeners of "e" to show that another name neither runs nor disturbs
    // their order.
    bus->registerEventListener("other", [&](const EventPtr&) { calls.push_back("other"); });
    bus->registerEventListener("e", [&](const EventPtr&) { calls.push_back("second"); });
    bus->registerEventListener("e", [&](const EventPtr&) { calls.push_back("third"); });
    bus->fireEvent("e");
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "second", "third"}));
}

TEST(MVEventBusTest, TokensDisconnectOnceAndOutliveTheBus) {
    auto bus = std::make_shared<MVEventBus>("main");
    int a = 0, b = 0;
    EventListenerToken tokenA = bus->registerEventListener("e", [&](const EventPtr&) { ++a; });
    {
        EventListenerToken dropped = bus->registerEventListener("e", [&](const EventPtr&) { ++b; });
    }  // destroying a token leaves its listener connected
    EventListenerToken copy = tokenA;
    // Acts on the registration that tokenA also refers to, so a stays 0 below, while the listener
    // whose token was destroyed still brings b to 1.
    copy.disconnect();
    bus->fireEvent("e");
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 1);
    // Repeated disconnects through either handle, and one on a token without a listener, must all
    // pass quietly.
    tokenA.disconnect();
    copy.disconnect();
    EventListenerToken().disconnect();

    EventListenerToken late = bus->registerEventListener("e", [&](const EventPtr&) { ++a; });
    bus->removeAllEventListener();
    // Both counters keep their values: b is still 1 from the earlier firing, and the listener
    // behind late does not run.
    bus->fireEvent("e");
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 1);
    // The name can be used again after the removal. Only this new listener counts, so a becomes 1;
    // with late's listener still connected it would be 2.
    bus->registerEventListener("e", [&](const EventPtr&) { ++a; });
    bus->fireEvent("e");
    EXPECT_EQ(a, 1);
    bus.reset();
    late.disconnect();  // the bus is gone: nothing happens
}

TEST(MVEventBusTest, NestedFireCompletesBeforeTheOuterGoesOn) {
    auto bus = std::make_shared<MVEventBus>("main");
    std::vector<std::string> calls;
    bus->registerEventListener("outer", [&](const EventPtr&) {
        calls.push_back("outer 1 begins");
        // Enters the bus again while the outer firing holds its mutex, so this line would hang or
        // fail without a recursive lock.
        bus->fireEvent("inner");
        calls.push_back("outer 1 ends");
    });
    bus->registerEventListener("outer", [&](const EventPtr&) { calls.push_back("outer 2"); });
    bus->registerEventListener("inner", [&](const EventPtr&) { calls.push_back("inner"); });
    bus->fireEvent("outer");
    EXPECT_EQ(calls, (std::vector<std::string>{"outer 1 begins", "inner", "outer 1 ends", "outer 2"}));
}

TEST(MVEventBusTest, EventsAndPayloadsReachListenersAsTheFormSays) {
    auto bus = std::make_shared<MVEventBus>("main");
    // Holding the pointers keeps the events alive after each firing, so they can be compared by
    // identity.
    std::vector<EventPtr> seen;
    bus->registerEventListener("e", [&](const EventPtr& event) {
        seen.push_back(event);
        // Writes into the shared payload; the second listener and the sender's check further down
        // both look for this mark.
        if (event->info()) (*event->info())["touched"] = true;
    });
    bus->registerEventListener("e", [&](const EventPtr& event) {
        if (event->info()) {
            EXPECT_TRUE((*event->info())["touched"].get<bool>());
        }
    });
    auto payload = std::make_shared<MVVariant>(json{{"k", 1}});
    MVEvent event("e", payload);
    // Set only to show the difference between the forms: the copy made for a reference loses the
    // label, the shared object fired later keeps it.
    event.setBusName("labelled");
    bus->fireEvent(event);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].get(), &event);
    EXPECT_EQ(seen[0]->busName(), "");
    EXPECT_EQ(seen[0]->info(), payload);  // shared, not copied
    EXPECT_TRUE((*payload)["touched"].get<bool>());

    auto shared = std::make_shared<MVEvent>("e");
    shared->setBusName("labelled");
    bus->fireEvent(shared);
    EXPECT_EQ(seen[1], shared);
    EXPECT_EQ(seen[1]->busName(), "labelled");

    bus->fireEvent("e", payload);
    EXPECT_EQ(seen[2]->name(), "e");
    EXPECT_EQ(seen[2]->info(), payload);
}

TEST(MVEventBusTest, ListenerExceptionEndsTheFiringAndReleasesTheLock) {
    auto bus = std::make_shared<MVEventBus>("main");
    int later = 0;
    bus->registerEventListener("e", [](const EventPtr&) { throw std::runtime_error("listener failed"); });
    // Registered after the throwing listener, so it would be reached only if the firing went on.
    bus->registerEventListener("e", [&](const EventPtr&) { ++later; });
    EXPECT_THROW(bus->fireEvent("e"), std::runtime_error);
    EXPECT_EQ(later, 0);
    int other = 0;
    bus->registerEventListener("f", [&](const EventPtr&) { ++other; });
    // Needs a second thread: the recursive mutex would let this thread in again even if it were
    // still held.
    std::thread([&] { bus->fireEvent("f"); }).join();  // would block on a held lock
    EXPECT_EQ(other, 1);
}

TEST(MVEventBusTest, PostedEventsRunLaterOnTheMainThreadWhileTheBusLives) {
    QCoreApplication app(argc, argv);
    auto bus = std::make_shared<MVEventBus>("main");
    std::vector<std::string> calls;
    auto payload = std::make_shared<MVVariant>(json{{"k", 1}});
    bus->postEvent("early");  // no listener yet: the one registered before the task runs gets it
    bus->registerEventListener("early", [&](const EventPtr&) { calls.push_back("early"); });
    bus->registerEventListener(
        "p", [&](const EventPtr& event) { calls.push_back(event->info() ? event->info()->dump() : "none"); });
    bus->postEvent("p", payload);
    // The temporary event dies at the end of this statement, so delivery depends on the copy
    // postEvent takes.
    bus->postEvent(MVEvent("p"));
    bus->postEvent(std::make_shared<MVEvent>("p", payload));
    // Nothing may run inside postEvent itself, even though this is already the main thread.
    EXPECT_TRUE(calls.empty());
    QCoreApplication::processEvents();
    // Tasks run in posting order; "none" comes from the event posted without a payload.
    EXPECT_EQ(calls, (std::vector<std::string>{"early", R"({"k":1})", "none", R"({"k":1})"}));

    // Posted, then the bus goes: nothing is delivered.
    calls.clear();
    bus->postEvent("p", payload);
    std::weak_ptr<MVEventBus> watch = bus;
    bus.reset();
    EXPECT_TRUE(watch.expired());  // the posted task holds the bus only weakly
    QCoreApplication::processEvents();
    EXPECT_TRUE(calls.empty());
}

TEST(MVEventBusTest, PostOnABusNoSharedPointerOwnsThrows) {
    QCoreApplication app(argc, argv);
    // Lives on the stack, so shared_from_this has no owner to find. Registering still works, as
    // only posting needs one.
    MVEventBus bus("stack");
    int calls = 0;
    bus.registerEventListener("e", [&](const EventPtr&) { ++calls; });
    EXPECT_THROW(bus.postEvent("e"), std::bad_weak_ptr);
    QCoreApplication::processEvents();
    EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace Common
}  // namespace MORVA
