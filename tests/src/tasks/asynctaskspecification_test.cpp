/*
 * Tests asynchronous tasks whose body runs on the global thread pool. ScriptedTask creates a fresh
 * ScriptedFunc on each createFunc() call, and that body runs a test-supplied script on a pool
 * thread. BodyTrace is shared between body and test: it records the body's thread and whether the
 * body was deleted, and it can hold the body on a semaphore. The tests check that signals reach
 * the task on the GUI thread in emission order with progress scaled by weight, that a false result
 * fails the task, that cancel does not cut a running body short, and that late results are
 * ignored.
 */
#include "asyncfunc.h"
#include "asynctaskspecification.h"
#include "taskrun.h"

#include <QCoreApplication>
#include <QSemaphore>
#include <QSignalSpy>
#include <QStringList>
#include <QThread>
#include <QThreadPool>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

using testsupport::waitUntilEnded;

namespace {

// What a scripted body saw and did, shared with the test.
struct BodyTrace
{
    // Atomic because the pool thread writes it and the test thread reads it.
    std::atomic<QThread *> thread{nullptr};
    std::atomic<bool> deleted{false};
    // When waitForRelease is set, run() blocks here until the test releases one permit, which
    // keeps the task RUNNING for as long as the test needs.
    QSemaphore release;
    // A plain bool, written before execute() and only read afterwards by the body.
    bool waitForRelease = false;
};

class ScriptedFunc : public ASyncFunc
{
    Q_OBJECT
public:
    ScriptedFunc(BodyTrace *trace, std::function<bool(ScriptedFunc *)> script)
        : m_Trace(trace), m_Script(std::move(script))
    {
    }
    // Lets the test see that the runner deleted the body once it was done.
    ~ScriptedFunc() override { m_Trace->deleted = true; }

    bool run() override
    {
        m_Trace->thread = QThread::currentThread();
        if (m_Trace->waitForRelease)
            m_Trace->release.acquire();
        // The script's return value is the run result: true finishes the task, false fails it.
        return m_Script(this);
    }

    // Emits the body's signals on the script's behalf.
    void say(const QString &text) { emit message(text); }
    void complain(const QString &text) { emit error(text); }
    void advance(qreal f) { emit progress(f); }

private:
    BodyTrace *m_Trace;
    std::function<bool(ScriptedFunc *)> m_Script;
};

class ScriptedTask : public ASyncTaskSpecification
{
    Q_OBJECT
public:
    ScriptedTask(BodyTrace *trace, std::function<bool(ScriptedFunc *)> script, qreal weight = 1.0)
        : ASyncTaskSpecification(nullptr, weight), m_Trace(trace), m_Script(std::move(script))
    {
    }
    // Each call builds a new body with the same trace and script.
    ASyncFunc *createFunc() override { return new ScriptedFunc(m_Trace, m_Script); }

private:
    BodyTrace *m_Trace;
    std::function<bool(ScriptedFunc *)> m_Script;
};

TEST(ASyncTaskTest, BodyRunsOnThePoolAndReportsInOrderBeforeItsResult)
{
    BodyTrace trace;
    ScriptedTask task(
        &trace,
        [](ScriptedFunc *f) {
            f->say("first");
            f->advance(0.5);
            f->complain("trouble");
            f->say("second");
            return true;
        },
        0.2);
    QStringList journal;
    // Everything reaches the task on the GUI thread.
    int offThread = 0;
    // Counts every emission that arrives on a thread other than the application's thread; it must
    // stay zero.
    auto noteThread = [&] { offThread += QThread::currentThread() != qApp->thread(); };
    QObject::connect(&task, &TaskSpecification::message, noteThread);
    QObject::connect(&task, &TaskSpecification::updateProgress, noteThread);
    QObject::connect(&task, &TaskSpecification::finished, noteThread);
    QObject::connect(&task, &TaskSpecification::message,
                     [&](const QString &m) { journal.append("message " + m); });
    QObject::connect(&task, &TaskSpecification::error,
                     [&](const QString &m) { journal.append("error " + m); });
    QObject::connect(&task, &TaskSpecification::updateProgress,
                     [&](qreal p) { journal.append(QString("progress %1").arg(p)); });
    QObject::connect(&task, &TaskSpecification::finished, [&] { journal.append("finished"); });

    task.execute();
    // execute() returns without waiting for the body.
    EXPECT_EQ(task.m_TaskState, TaskSpecification::RUNNING);
    waitUntilEnded(&task);

    EXPECT_EQ(task.m_TaskState, TaskSpecification::FINISHED);
    EXPECT_NE(trace.thread.load(), QThread::currentThread());
    EXPECT_EQ(offThread, 0);
    // The body may be deleted on the pool after its result was delivered, so the pool is drained
    // before the check.
    QThreadPool::globalInstance()->waitForDone();
    EXPECT_TRUE(trace.deleted) << "the runner deletes the body";
    // With weight 0.2, the body's 0.5 shows up as 0.1, and the end brings full weight 0.2 just
    // before finished.
    EXPECT_EQ(journal, (QStringList{"message first", "progress 0.1", "error trouble",
                                    "message second", "progress 0.2", "finished"}));
}

TEST(ASyncTaskTest, SilentFalseResultFailsWithoutMessage)
{
    BodyTrace trace;
    ScriptedTask task(&trace, [](ScriptedFunc *) { return false; });
    QSignalSpy messages(&task, &TaskSpecification::message);
    QSignalSpy canceled(&task, &TaskSpecification::canceled);
    task.execute();
    waitUntilEnded(&task);
    // A false result with no message still fails the task, and the failure is announced through
    // canceled.
    EXPECT_EQ(task.m_TaskState, TaskSpecification::FAILED);
    EXPECT_EQ(canceled.count(), 1);
    EXPECT_EQ(messages.count(), 0);
}

TEST(ASyncTaskTest, CancelDoesNotShortenARunningBody)
{
    BodyTrace trace;
    // Holds the body so that cancel() reaches the task while it is still running.
    trace.waitForRelease = true;
    ScriptedTask task(&trace, [](ScriptedFunc *) { return true; });
    task.execute();
    task.cancel();
    // Neither the task's own cancel nor a notice about a failed task changes the state while the
    // body is held.
    task.handleOtherTaskCancelled(&task);
    EXPECT_EQ(task.m_TaskState, TaskSpecification::RUNNING);
    trace.release.release();
    waitUntilEnded(&task);
    EXPECT_EQ(task.m_TaskState, TaskSpecification::FINISHED);
    // The request is kept even though the body ran to a normal finish.
    EXPECT_TRUE(task.m_CancelRequested);
}

TEST(ASyncTaskTest, LateResultChangesNothing)
{
    // A result that arrives after a reset: reset() waits for the pool, so the
    // result is already queued when the state goes back to NOT_STARTED.
    BodyTrace trace;
    ScriptedTask task(&trace, [](ScriptedFunc *) { return false; });
    QSignalSpy canceled(&task, &TaskSpecification::canceled);
    task.execute();
    task.reset();
    EXPECT_TRUE(trace.deleted);
    // Delivers the queued false result, which must not move the reset task away from NOT_STARTED.
    QCoreApplication::processEvents();
    EXPECT_EQ(task.m_TaskState, TaskSpecification::NOT_STARTED);
    EXPECT_EQ(canceled.count(), 0);

    // A result for a task that already ended.
    task.execute();
    waitUntilEnded(&task);
    ASSERT_EQ(task.m_TaskState, TaskSpecification::FAILED);
    QSignalSpy finished(&task, &TaskSpecification::finished);
    // Calls the result slot directly on a task that has already failed; neither the state nor any
    // signal may change.
    task.onRunResult(true);
    EXPECT_EQ(task.m_TaskState, TaskSpecification::FAILED);
    EXPECT_EQ(finished.count(), 0);
}

} // namespace

#include "asynctaskspecification_test.moc"
