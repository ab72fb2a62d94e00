#pragma once

// Base of the player's process-wide service objects (Settings, the UI event
// registry, the maintenance poller, the feedback poster, the time-cost
// record). Each class names itself:
//
//     class Foo : public Singleton<Foo> {
//         friend Singleton<Foo>;
//     protected:
//         Foo();
//     };
//     Foo* foo = Singleton<Foo>::instance();
//
// instance() builds the object once, on first use, from any thread (corekit's
// state word: 0 none, 1 being built, else the address), and never returns
// null. T's constructor must not ask for its own instance.
//
// The objects are never destroyed: worker threads of the player (the
// maintenance poller, the region list and schedule threads, the preload)
// may still read them while the process exits.

#include "outside/corekit/singleton.h"

template <class T>
using Singleton = corekit::CSingleton<T, corekit::SingletonLifetime::kLeaked>;
