#pragma once

// The one way every process-wide manager of the launcher suite is reached:
// getInstance() returns a reference to a function-local static T, built on
// the first call (thread-safe initialisation) and destroyed at process exit.
//
// getInstance is declared here and defined once, out of line, by the library
// that owns the manager, so the launcher, its libraries and its plug-ins all
// reach that library's one instance (an inline definition would give every
// shared object a hidden copy of its own):
//
//     // header, after the class
//     MV_DECLARE_SINGLETON(MVBASE_API, MORVA::Base::Manager);
//     // one source of the owning library
//     MV_DEFINE_SINGLETON(MVBASE_API, MORVA::Base::Manager);
//
// A manager keeps its constructor private and names MVSingletonBase<T> a
// friend.

namespace MORVA {
namespace Common {

template <typename T>
class MVSingletonBase {
public:
    static T& getInstance();

    MVSingletonBase() = delete;
};

}  // namespace Common
}  // namespace MORVA

#define MV_DECLARE_SINGLETON(API, T) \
    template <>                      \
    API T& ::MORVA::Common::MVSingletonBase<T>::getInstance()

#define MV_DEFINE_SINGLETON(API, T)                             \
    template <>                                                 \
    API T& ::MORVA::Common::MVSingletonBase<T>::getInstance() { \
        static T instance;                                      \
        return instance;                                        \
    }                                                           \
    static_assert(true, "")
