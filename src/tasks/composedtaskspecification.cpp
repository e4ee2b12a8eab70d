/*
 * Runs a list of subtasks with at most m_MaxParallel executing at once and folds their outcomes
 * into one verdict. Each subtask moves from m_Pending to m_Running when started and to m_Done when
 * it ends, and every start goes through the queued startNextTask signal. A canceled subtask stops
 * further starts, and the task reports once, when nothing is left running.
 */
#include "composedtaskspecification.h"

// Calls made inside the loops below can re-enter this task's slots
// synchronously (a subtask that ends inside cancel() reaches
// onSubTaskCanceled before the loop goes on), so every loop walks a copy of
// the subtask list taken before it starts.

ComposedTaskSpecification::ComposedTaskSpecification(int maxParallel, QObject *parent, qreal weight)
    : TaskSpecification(parent, weight), m_MaxParallel(maxParallel), m_SubtaskCanceled(false),
      m_DoneReported(false)
{
    // Queued, so a start runs from the event loop rather than inside startSubtasks or inside the
    // slot of the subtask that just finished.
    connect(this, SIGNAL(startNextTask()), this, SLOT(onStartNextTask()), Qt::QueuedConnection);
}

ComposedTaskSpecification::~ComposedTaskSpecification()
{
    clearSubtasks();
}

void ComposedTaskSpecification::reset()
{
    const QList<TaskSpecification *> subtasks = m_Subtasks;
    for (TaskSpecification *sub : subtasks)
        sub->reset();
    m_Pending = m_Subtasks;
    m_Running.clear();
    m_Done.clear();
    m_SubtaskCanceled = false;
    m_DoneReported = false;
    TaskSpecification::reset();
}

void ComposedTaskSpecification::getDownloadProgress(quint64 &done, quint64 &total, quint64 &speed,
                                                    bool &downloading)
{
    downloading = false;
    const QList<TaskSpecification *> subtasks = m_Subtasks;
    for (TaskSpecification *sub : subtasks) {
        quint64 d = 0;
        quint64 t = 0;
        quint64 s = 0;
        bool dl = false;
        sub->getDownloadProgress(d, t, s, dl);
        if (dl)
            downloading = true;
        speed += s;
        // Subtasks without a total stay out of done and total but still add their speed; the
        // caller's counters are added to, and only downloading is reset here.
        if (t != 0) {
            done += d;
            total += t;
        }
    }
}

void ComposedTaskSpecification::cancel()
{
    TaskSpecification::cancel();
    // Subtasks are told to cancel only while this task is RUNNING.
    if (m_TaskState != RUNNING)
        return;
    const QList<TaskSpecification *> subtasks = m_Subtasks;
    for (TaskSpecification *sub : subtasks)
        sub->cancel();
}

void ComposedTaskSpecification::handleOtherTaskCancelled(TaskSpecification *other)
{
    emit otherTaskCancelled(other);
}

void ComposedTaskSpecification::subtasksDone()
{
    // RUNNING, returned when the subtasks neither all finished nor any failed or canceled, counts
    // as failure here.
    switch (collectSubtaskState()) {
    case CANCELED:
        setCanceled();
        break;
    case FINISHED:
        setFinished();
        break;
    default:
        setFailed();
        break;
    }
}

void ComposedTaskSpecification::connectSubtask(TaskSpecification *sub)
{
    connect(sub, SIGNAL(finished(TaskSpecification *)), this,
            SLOT(onSubTaskFinished(TaskSpecification *)));
    connect(sub, SIGNAL(canceled(TaskSpecification *)), this,
            SLOT(onSubTaskCanceled(TaskSpecification *)));
    connect(sub, SIGNAL(error(QString)), this, SIGNAL(error(QString)));
    connect(sub, SIGNAL(updateProgress(qreal)), this, SLOT(onUpdateProgress(qreal)));
    connect(sub, SIGNAL(message(QString)), this, SIGNAL(message(QString)));
    connect(sub, SIGNAL(restartRequested()), this, SIGNAL(restartRequested()));
    connect(this, SIGNAL(otherTaskCancelled(TaskSpecification *)), sub,
            SLOT(onOtherTaskCancelled(TaskSpecification *)));
}

void ComposedTaskSpecification::addSubtask(TaskSpecification *sub)
{
    m_Subtasks.append(sub);
    m_Pending.append(sub);
    connectSubtask(sub);
    onUpdateProgress(0);
}

void ComposedTaskSpecification::clearSubtasks()
{
    const QList<TaskSpecification *> subtasks = m_Subtasks;
    for (TaskSpecification *sub : subtasks) {
        disconnect(sub, nullptr, this, nullptr);
        disconnect(this, nullptr, sub, nullptr);
        sub->deleteLater();
    }
    m_Subtasks.clear();
    m_Pending.clear();
    m_Running.clear();
    m_Done.clear();
}

void ComposedTaskSpecification::startSubtasks()
{
    m_TaskState = RUNNING;
    // For example, m_MaxParallel 3 with 5 pending emits 3 starts; with no subtasks the task
    // reports at once, as FINISHED, since all of none finished.
    const int n = qMin(m_MaxParallel, m_Pending.size());
    if (n <= 0) {
        reportDone();
        return;
    }
    for (int i = 0; i < n; ++i)
        emit startNextTask();
}

TaskSpecification::TaskState ComposedTaskSpecification::collectSubtaskState() const
{
    bool anyCanceled = false;
    bool allFinished = true;
    const QList<TaskSpecification *> subtasks = m_Subtasks;
    for (const TaskSpecification *sub : subtasks) {
        // Precedence: any FAILED subtask wins, then any CANCELED, then all FINISHED; states
        // FINISHED, CANCELED, FINISHED give CANCELED.
        if (sub->m_TaskState == FAILED)
            return FAILED;
        if (sub->m_TaskState == CANCELED)
            anyCanceled = true;
        if (sub->m_TaskState != FINISHED)
            allFinished = false;
    }
    if (anyCanceled)
        return CANCELED;
    if (allFinished)
        return FINISHED;
    // Reached only when no subtask is FAILED or CANCELED yet some are not FINISHED, as when
    // pending ones never started.
    if (m_CancelRequested)
        return CANCELED;
    if (m_SubtaskCanceled)
        return FAILED;
    return RUNNING;
}

void ComposedTaskSpecification::onStartNextTask()
{
    if (!m_Pending.isEmpty() && !m_SubtaskCanceled && !m_CancelRequested) {
        TaskSpecification *sub = m_Pending.takeFirst();
        m_Running.append(sub);
        sub->execute();
        return;
    }
    // Nothing left to start, or starts stopped by a cancel, and nothing running: every started
    // subtask has ended, so the task reports.
    if (m_Running.isEmpty())
        reportDone();
}

void ComposedTaskSpecification::onUpdateProgress(qreal)
{
    qreal sum = 0;
    const QList<TaskSpecification *> subtasks = m_Subtasks;
    for (const TaskSpecification *sub : subtasks)
        sum += sub->m_Progress;
    // The plain sum of the subtasks' m_Progress; the argument is ignored, so any update recomputes
    // the whole.
    setProgressFraction(sum);
}

void ComposedTaskSpecification::onSubTaskFinished(TaskSpecification *sub)
{
    m_Running.removeOne(sub);
    m_Done.append(sub);
    // A finished subtask frees a slot for the next pending one.
    emit startNextTask();
}

void ComposedTaskSpecification::onSubTaskCanceled(TaskSpecification *sub)
{
    m_Running.removeOne(sub);
    m_Done.append(sub);
    // Only the first canceled subtask stops further starts and tells the others through
    // otherTaskCancelled.
    if (!m_SubtaskCanceled) {
        m_SubtaskCanceled = true;
        emit otherTaskCancelled(sub);
    }
    // A cancellation queues no further start, so the last subtask to end reports here.
    if (m_Running.isEmpty())
        reportDone();
}

void ComposedTaskSpecification::reportDone()
{
    // Several paths reach here, such as each queued start finding nothing left; only the first
    // ends the task, until reset clears the flag.
    if (m_DoneReported)
        return;
    m_DoneReported = true;
    subtasksDone();
}
