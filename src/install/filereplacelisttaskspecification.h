#pragma once

#include "composedtaskspecification.h"
#include "downloadreplacelists.h"
#include "rollback.h"
#include "sessionpaths.h"

#include <QList>

// Replaces the installed files of a client update: creates the missing
// directories, then runs one FileReplaceTaskSpecification per entry, two at a
// time. When anything fails, every change of every finished file task and the
// directory creations are undone, so the installation is as it was before.
// Nothing is written when a file lies behind a folder link of the
// installation: such a folder may lead anywhere.
class FileReplaceListTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    // replaceList is read when the task executes.
    FileReplaceListTaskSpecification(const QList<PlannedFile> *replaceList,
                                     const SessionPaths &paths, QObject *parent, qreal weight);

    void execute() override;
    void subtasksDone() override;
    void reset() override;

    const QList<PlannedFile> *m_ReplaceList;
    RollbackDataList m_Rollback;
    const SessionPaths m_Paths;

private:
    // False (with a message) when an entry's installed path passes through a
    // folder link.
    bool checkLinks();
    void makeSubtasks();
    // Flushes every directory the journal touched; false (with a message)
    // when one could not be flushed.
    bool syncDirectories();
    void removeBackups();
};
