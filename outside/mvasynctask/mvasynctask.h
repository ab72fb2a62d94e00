#pragma once

// Our stand-in for the outside task library MVAsyncTask of the launcher
// suite: only its main-thread runner, which the common library's event bus
// posts through.
//
// postMainTask queues the task as a call on the Qt application object, so it
// runs once, later, on the thread that owns the application (the launcher's
// main thread), from its event loop; it never runs inside postMainTask, even
// when called on the main thread. Tasks run in the order they were posted.
// Without an application object, or when the application is destroyed before
// the task runs, the task is dropped unrun (and destroyed).
//
// Threads: any thread may post.

#include <functional>

#define MVASYNCTASK_API __attribute__((visibility("default")))

namespace MORVA {
namespace Common {

class MVASYNCTASK_API MVAsyncTask {
public:
    MVAsyncTask() = delete;

    static void postMainTask(std::function<void()> task);
};

}  // namespace Common
}  // namespace MORVA
