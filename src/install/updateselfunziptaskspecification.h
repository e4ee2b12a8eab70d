#pragma once

#include "composedtaskspecification.h"
#include "plannedfile.h"
#include "sessionpaths.h"

#include <QList>

class CheckSignatureTaskSpecification;

// Step one of an update: the running updater cannot replace itself, so the
// new updater is assembled in the session's temporary directory. Packed and
// patched files are unpacked or patched there (plain files were placed there
// by the list compiler). Then every file of the replace list, plain ones
// included, is checked against the manifest's SHA-512; only when all passed
// is "update" made executable, the session record for step two written
// beside it and the translations copied. A file that fails is removed.
// Nothing in the installation is changed and nothing is journalled.
class UpdateSelfUnzipTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    // replaceList is read when the task executes.
    UpdateSelfUnzipTaskSpecification(const QList<PlannedFile> *replaceList,
                                     const SessionPaths &paths, QObject *parent, qreal weight);

    void execute() override;
    void subtasksDone() override;
    void reset() override;

    const QList<PlannedFile> *m_ReplaceList;
    const SessionPaths m_Paths;

private:
    bool m_Checking = false;

private slots:
    void onCheckDone(bool pass, CheckSignatureTaskSpecification *task);

private:
    void makeSubtasksAndStart();
    // Queues the check of every assembled file; false when there is none.
    bool addChecks();
    void copyTranslations();
};
