#pragma once

#include "filefuncpatch.h"
#include "slowfileopspecification.h"

// Applies an ensemble patch to an old file, producing the target.
class FileTaskSpecification_patch : public SlowFileOp<FileTaskSpecification_patch, FileFuncPatch>
{
    Q_OBJECT
public:
    FileTaskSpecification_patch(RollbackDataList *rollbackList, const QString &sourcePath,
                                const QString &patchPath, const QString &targetPath,
                                QObject *parent, qreal weight);

    // The failure text: %1 the source, %2 the target.
    static QString failureFormat() { return tr("Could not patch '%1' to '%2'"); }
};
