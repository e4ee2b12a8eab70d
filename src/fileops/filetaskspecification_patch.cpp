/*
 * Builds the worker task that applies an ensemble patch, logging the three paths it was given.
 */
#include "filetaskspecification_patch.h"

#include <QDebug>

FileTaskSpecification_patch::FileTaskSpecification_patch(RollbackDataList *rollbackList,
                                                         const QString &sourcePath,
                                                         const QString &patchPath,
                                                         const QString &targetPath, QObject *parent,
                                                         qreal weight)
    : SlowFileOp(rollbackList, sourcePath, patchPath, targetPath, parent, weight)
{
    // This log line is the only record of which patch was applied to which file.
    qDebug() << "FileTaskSpecification_patch"
             << "srcFile:" << sourcePath << "patchFile:" << patchPath << "dstFile:" << targetPath;
}
