#pragma once

#include "composedtaskspecification.h"
#include "downloadreplacelists.h"
#include "sessionpaths.h"

#include <QList>

// Runs the pre- or post-install commands of the product ini strictly one
// after the other; a required command that fails stops the list.
class PrePostInstallListTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    // commandList is read when the task executes.
    PrePostInstallListTaskSpecification(const QList<CommandEntry> *commandList,
                                        const SessionPaths &paths, QObject *parent, qreal weight);

    void execute() override;
    void reset() override;

    const QList<CommandEntry> *m_CommandList;
    const SessionPaths m_Paths;
    // Set for the commands that run before the installed files are replaced:
    // a command that asks for a restart then ends the run there, with the
    // installation untouched, instead of letting the replacement start
    // behind the restart question.
    bool m_StopOnRestart = false;
};
