/*
 * Checks when, where and whether a posted task runs. Each test builds its own QCoreApplication as
 * a local, since the moment the application appears or goes away is part of what is tested.
 */
#include "outside/mvasynctask/mvasynctask.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

using MORVA::Common::MVAsyncTask;

// QCoreApplication keeps references to these, so they must outlive every application object built
// from them.
int argc = 1;
char arg0[] = "mvasynctask_test";
char* argv[] = {arg0, nullptr};

TEST(MVAsyncTaskTest, TaskPostedOnMainThreadRunsLaterFromTheLoop) {
    QCoreApplication app(argc, argv);
    std::vector<int> order;
    MVAsyncTask::postMainTask([&] { order.push_back(1); });
    MVAsyncTask::postMainTask([&] { order.push_back(2); });
    EXPECT_TRUE(order.empty());
    QCoreApplication::processEvents();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(MVAsyncTaskTest, TaskPostedFromWorkerRunsOnMainThread) {
    QCoreApplication app(argc, argv);
    QThread* mainThread = QThread::currentThread();
    std::atomic<bool> ranOnMain{false};
    std::thread worker([&] {
        MVAsyncTask::postMainTask([&] {
            ranOnMain = QThread::currentThread() == mainThread;
            QCoreApplication::quit();
        });
    });
    // The worker has ended before the loop starts, so its task has to wait in the queue; the
    // task's quit makes exec return 0.
    worker.join();
    // A guard against a lost task: the test fails rather than hangs.
    QTimer::singleShot(60000, &app, [] { QCoreApplication::exit(1); });
    EXPECT_EQ(app.exec(), 0);
    EXPECT_TRUE(ranOnMain);
}

TEST(MVAsyncTaskTest, TaskIsDroppedWhenTheApplicationGoesFirst) {
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> watch = alive;
    bool ran = false;
    {
        QCoreApplication app(argc, argv);
        MVAsyncTask::postMainTask([&ran, alive] { ran = true; });
        // The task's copy is now the only owner, so watch expires exactly when the task is
        // destroyed.
        alive.reset();
    }
    EXPECT_FALSE(ran);
    EXPECT_TRUE(watch.expired());  // the dropped task released what it held
}

TEST(MVAsyncTaskTest, TaskWithoutApplicationIsDropped) {
    bool ran = false;
    MVAsyncTask::postMainTask([&] { ran = true; });
    // The application comes after the post, which shows that the task is not kept for a later one.
    QCoreApplication app(argc, argv);
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran);
}

}  // namespace
