/*
 * Builds the task that copies a file on a worker through FileCopyFunc, and sets a failure message
 * naming the source and the target.
 */
#include "filecopytaskspecification.h"

#include "filecopyfunc.h"

FileCopyTaskSpecification::FileCopyTaskSpecification(RollbackDataList *rollbackList,
                                                     const QString &sourcePath,
                                                     const QString &targetPath, QObject *parent,
                                                     qreal weight)
    : SlowFileOpSpecification(tr("Could not copy '%1' to '%2'").arg(sourcePath).arg(targetPath),
                              rollbackList, sourcePath, targetPath, parent, weight)
{
}

ASyncFunc *FileCopyTaskSpecification::createFunc()
{
    // The patch path is passed along as well, although FileCopyFunc::run uses only the source and
    // the target.
    return new FileCopyFunc(m_SourcePath, m_PatchPath, m_TargetPath);
}
