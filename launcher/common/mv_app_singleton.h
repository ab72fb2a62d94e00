#pragma once

// The launcher's single-instance guard: the first launcher of a user holds
// an exclusive lock on the guard's lock file (platform/instance/
// instance_lock.h, name kMutexName) for as long as the object lives; the
// kernel drops it when the process ends in any way. Another user has a
// guard of their own (the lock folder is per user).
//
// isValid() is true only for the object that took the lock. A second guard,
// in this process or another, is not valid; so is one whose lock file could
// not be opened: any failure counts as "another launcher runs".
//
// Threads: the launcher's main thread.

#include "launcher/common/mvcommon_export.h"

namespace MORVA {
namespace Common {

class MVCOMMON_API MVAppSingleton {
public:
    static constexpr const char* kMutexName = "MORVA-APP-MTX-{d735ff47-42c1-431d-9f77-9a73ca26a838}";

    MVAppSingleton();
    ~MVAppSingleton();
    MVAppSingleton(const MVAppSingleton&) = delete;
    MVAppSingleton& operator=(const MVAppSingleton&) = delete;

    bool isValid() const { return m_lock >= 0; }

private:
    int m_lock = -1;  // the held lock file's descriptor, -1 when not held
};

}  // namespace Common
}  // namespace MORVA
