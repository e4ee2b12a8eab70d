/*
 * Base behaviour shared by every task: subclasses report progress through setProgressFraction,
 * which scales by the weight, and end through setFinished, setFailed or setCanceled, each of which
 * updates m_TaskState before its signal is emitted.
 */
#include "taskspecification.h"

TaskSpecification::TaskSpecification(QObject *parent, qreal weight)
    : QObject(parent), m_CancelRequested(false), m_Weight(weight), m_Progress(0),
      m_TaskState(NOT_STARTED)
{
}

void TaskSpecification::reset()
{
    m_CancelRequested = false;
    m_TaskState = NOT_STARTED;
    m_Progress = 0;
    emit updateProgress(0);
}

void TaskSpecification::getDownloadProgress(quint64 &done, quint64 &total, quint64 &speed,
                                            bool &downloading)
{
    done = 0;
    total = 0;
    speed = 0;
    downloading = false;
}

void TaskSpecification::cancel()
{
    m_CancelRequested = true;
}

void TaskSpecification::handleOtherTaskCancelled(TaskSpecification *) {}

void TaskSpecification::onOtherTaskCancelled(TaskSpecification *other)
{
    // A task's own cancel notice, and any that arrives before it runs or after it has ended, is
    // ignored.
    if (other != this && m_TaskState == RUNNING)
        handleOtherTaskCancelled(other);
}

void TaskSpecification::setProgressFraction(qreal f)
{
    // f is this task's own fraction; with weight 0.5, f 0.4 gives 0.2.
    m_Progress = f * m_Weight;
    emit updateProgress(m_Progress);
}

void TaskSpecification::setFinished()
{
    m_TaskState = FINISHED;
    // Forced to the full weight so that updateProgress carries the whole share before finished()
    // goes out.
    m_Progress = m_Weight;
    emit updateProgress(m_Progress);
    emit finished(this);
}

void TaskSpecification::setFailed()
{
    m_TaskState = FAILED;
    emit canceled(this);
}

void TaskSpecification::setCanceled()
{
    m_TaskState = CANCELED;
    emit canceled(this);
}
