/*
 * Stores the operation's three paths for its pool-thread body.
 */
#include "slowfileopfunc.h"

SlowFileOpFunc::SlowFileOpFunc(const QString &sourcePath, const QString &patchPath,
                               const QString &targetPath)
    : m_SourcePath(sourcePath), m_PatchPath(patchPath), m_TargetPath(targetPath)
{
}
