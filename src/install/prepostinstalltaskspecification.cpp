/*
 * Wraps one command in a PrePostInstallFunc that runs away from the caller's thread, sharing a
 * fresh stop flag with it. The body's boolean verdict, together with any queued restart request,
 * becomes the task's end state: canceled, failed or finished.
 */
#include "prepostinstalltaskspecification.h"

#include "prepostinstallfunc.h"

PrePostInstallTaskSpecification::PrePostInstallTaskSpecification(const CommandEntry *command,
                                                                 const SessionPaths &paths,
                                                                 QObject *parent, qreal weight)
    : ASyncTaskSpecification(parent, weight), m_Command(command), m_Paths(paths)
{
}

ASyncFunc *PrePostInstallTaskSpecification::createFunc()
{
    // A new flag for each run, so a stop raised in an earlier run cannot end this one.
    m_Stop = std::make_shared<std::atomic_bool>(false);
    PrePostInstallFunc *func = new PrePostInstallFunc(*m_Command, m_Paths, m_Stop);
    // Queued like the result, and emitted before it, so the flag is set, and
    // the window knows of the request, when runDone() reads it.
    connect(func, SIGNAL(reboot_with_confirmation()), this, SLOT(onRestartRequested()),
            Qt::QueuedConnection);
    return func;
}

void PrePostInstallTaskSpecification::onRestartRequested()
{
    m_RestartRequested = true;
    emit restartRequested();
}

void PrePostInstallTaskSpecification::cancel()
{
    TaskSpecification::cancel();
    // Raised only while the state still reads RUNNING after the base cancel; the polling body then
    // kills the command's group and returns false.
    if (m_TaskState == RUNNING && m_Stop)
        *m_Stop = true;
}

void PrePostInstallTaskSpecification::runDone(bool ok)
{
    if (!ok && m_Stop && *m_Stop) {
        setCanceled();
        return;
    }
    if (ok && m_RestartRequested && m_StopOnRestart) {
        emit message(tr("Stopping the update until the computer has been restarted"));
        setFailed();
        return;
    }
    if (ok)
        setFinished();
    else
        setFailed();
}
