/*
 * Turns each entry of the command list into one command subtask, in list order, and hands them to
 * the composed task to start. An empty list emits no message and starts no subtask.
 */
#include "prepostinstalllisttaskspecification.h"

#include "prepostinstalltaskspecification.h"

PrePostInstallListTaskSpecification::PrePostInstallListTaskSpecification(
    const QList<CommandEntry> *commandList, const SessionPaths &paths, QObject *parent,
    qreal weight)
    : ComposedTaskSpecification(1, parent, weight), m_CommandList(commandList), m_Paths(paths)
{
}

void PrePostInstallListTaskSpecification::execute()
{
    if (!m_CommandList->isEmpty())
        emit message(tr("Starting install condition"));
    for (const CommandEntry &entry : *m_CommandList) {
        auto *task = new PrePostInstallTaskSpecification(&entry, m_Paths, this, 0.1);
        // Copied when execute() runs, so m_StopOnRestart must be set before the task executes.
        task->m_StopOnRestart = m_StopOnRestart;
        addSubtask(task);
    }
    startSubtasks();
}

void PrePostInstallListTaskSpecification::reset()
{
    clearSubtasks();
    TaskSpecification::reset();
}
