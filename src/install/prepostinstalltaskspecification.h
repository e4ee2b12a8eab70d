#pragma once

#include "asynctaskspecification.h"
#include "downloadreplacelists.h"
#include "sessionpaths.h"

#include <atomic>
#include <memory>

// Runs one install command on the thread pool and judges its exit code.
class PrePostInstallTaskSpecification : public ASyncTaskSpecification
{
    Q_OBJECT
public:
    PrePostInstallTaskSpecification(const CommandEntry *command, const SessionPaths &paths,
                                    QObject *parent, qreal weight);

    ASyncFunc *createFunc() override;
    // Ends the task with the command's verdict; a restart request of a
    // command that must stop the run ends it FAILED, so nothing after it
    // starts. A command stopped by cancel() ends it CANCELED.
    void runDone(bool ok) override;
    // A running command is killed, with everything it started; the task
    // ends CANCELED once the body has seen it go.
    void cancel() override;

    const CommandEntry *m_Command;
    const SessionPaths m_Paths;
    // The run must stop after a command that asks for a restart.
    bool m_StopOnRestart = false;
    // The command asked for a restart (exit code 1010); restartRequested()
    // has been emitted.
    bool m_RestartRequested = false;

private slots:
    void onRestartRequested();

private:
    // Shared with the running body, which polls it.
    std::shared_ptr<std::atomic_bool> m_Stop;
};
