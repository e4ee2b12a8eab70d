#pragma once

#include "composedtaskspecification.h"
#include "plannedfile.h"
#include "rollback.h"
#include "sessionpaths.h"

// Builds one installed file from what the downloads left in the temporary
// directory (plain copy, package or patch), verifies it and puts it in place.
//
// No installed file is ever written directly. The new content is produced
// beside the target under the name target + ".ov3_new" and hash-checked
// there; then FileReplaceSwapTaskSpecification gives it its final mode,
// flushes it, keeps the installed content under target + ".ov3_old" and
// renames the new file over the target in one step. Each step is journalled,
// so undoing the journal newest first puts the previous file back under its
// name with its content and mode. The list task removes the ".ov3_old" files
// once every file was replaced and flushed.
class FileReplaceTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    FileReplaceTaskSpecification(const PlannedFile &file, RollbackDataList *parentRollback,
                                 const SessionPaths &paths, QObject *parent, qreal weight);

    void execute() override;
    void subtasksDone() override;
    void reset() override;

    // True for the client's program files and shared libraries, which are
    // installed with mode 0755 whatever mode they had.
    static bool isProgramFile(const QString &path);

    // Where the previous content of installedPath waits until the whole
    // replacement succeeded.
    static QString backupPath(const QString &installedPath);

    const PlannedFile m_File;
    RollbackDataList *m_ParentRollback;
    RollbackDataList m_Rollback;
    const SessionPaths m_Paths;

private:
    void makeSubtasksAndStart();
};
