/*
 * Builds the message for a call made on the wrong network thread and hands it to fail, which
 * prints it and aborts.
 */
#include "brisel-sdk/base/thread_checks.h"

#include <pthread.h>

#include <cstdio>

namespace brisel {
namespace checks {

void failRunOn(const char* file, int line, const char* function, NetThread::ID expected) {
    char caller[32] = "an unnamed thread";
    pthread_getname_np(pthread_self(), caller, sizeof(caller));
    const char* expectedName = NetThread::name(expected);
    char what[160];
    // A longer text is cut to 159 characters plus the terminator.
    std::snprintf(what, sizeof(what), "must run on %s, called on %s",
                  expectedName ? expectedName : "an unknown network thread", caller);
    fail(file, line, function, what);
}

}  // namespace checks
}  // namespace brisel
