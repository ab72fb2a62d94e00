#include "outside/mvasynctask/mvasynctask.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <utility>

namespace MORVA {
namespace Common {

void MVAsyncTask::postMainTask(std::function<void()> task) {
    if (!task) return;
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    // The application object is the context: Qt queues the call to its
    // thread and drops it unrun when the object goes first.
    QMetaObject::invokeMethod(
        app, [task = std::move(task)]() { task(); }, Qt::QueuedConnection);
}

}  // namespace Common
}  // namespace MORVA
