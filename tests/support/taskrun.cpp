/*
 * Drives a task to its end on the calling thread's event loop. runTask waits for the finished or
 * canceled signal, with a time-out. waitUntilEnded polls the global thread pool for a task that is
 * already running. Both pump events so that signals queued from pool threads reach their receivers
 * here.
 */
#include "taskrun.h"

#include "taskspecification.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThreadPool>
#include <QTimer>

namespace testsupport {

bool hasEnded(const TaskSpecification &task)
{
    return task.m_TaskState == TaskSpecification::FINISHED ||
           task.m_TaskState == TaskSpecification::FAILED ||
           task.m_TaskState == TaskSpecification::CANCELED;
}

bool runTask(TaskSpecification *task, QStringList *messages, int timeoutMs)
{
    QEventLoop loop;
    bool ended = false;
    QObject::connect(task, &TaskSpecification::finished, &loop, [&] {
        ended = true;
        loop.quit();
    });
    QObject::connect(task, &TaskSpecification::canceled, &loop, [&] {
        ended = true;
        loop.quit();
    });
    if (messages)
        QObject::connect(task, &TaskSpecification::message, &loop,
                         [messages](const QString &m) { messages->append(m); });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    task->execute();
    // execute can end the task before it returns. The flag then skips exec, which would ignore
    // that earlier quit and wait for the time-out.
    if (!ended)
        loop.exec();
    // Messages queued by pool-thread bodies before their result are already
    // delivered; give late queued signals of this round a chance as well.
    QCoreApplication::processEvents();
    return ended;
}

void waitUntilEnded(TaskSpecification *task)
{
    // Each round lets pool bodies finish and then delivers the signals they queued to this thread.
    for (int i = 0; i < 500 && task->m_TaskState == TaskSpecification::RUNNING; ++i) {
        QThreadPool::globalInstance()->waitForDone(10);
        QCoreApplication::processEvents();
    }
}

} // namespace testsupport
