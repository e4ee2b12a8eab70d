/*
 * Builds the operation's failure text up front. When the pool-thread run ends, it journals the
 * produced file or reports that text, then hands the outcome to the base task.
 */
#include "slowfileopspecification.h"

// The two-path form passes an empty patch path to the full constructor.
SlowFileOpSpecification::SlowFileOpSpecification(const QString &failureFormat,
                                                 RollbackDataList *rollbackList,
                                                 const QString &sourcePath,
                                                 const QString &targetPath, QObject *parent,
                                                 qreal weight)
    : SlowFileOpSpecification(failureFormat, rollbackList, sourcePath, QString(), targetPath,
                              parent, weight)
{
}

SlowFileOpSpecification::SlowFileOpSpecification(
    const QString &failureFormat, RollbackDataList *rollbackList, const QString &sourcePath,
    const QString &patchPath, const QString &targetPath, QObject *parent, qreal weight)
    : ASyncTaskSpecification(parent, weight), m_RollbackList(rollbackList),
      m_SourcePath(sourcePath), m_PatchPath(patchPath), m_TargetPath(targetPath),
      m_FailureFormat(failureFormat)
{
    reportTargetAs(targetPath);
}

void SlowFileOpSpecification::reportTargetAs(const QString &path)
{
    // For example, the format "Could not copy %1 to %2" with source /d/a and path /i/a gives
    // "Could not copy /d/a to /i/a".
    m_FailureText = m_FailureFormat.arg(m_SourcePath).arg(path);
}

void SlowFileOpSpecification::runDone(bool ok)
{
    // Only a successful output is journalled, and only when a journal was given.
    if (ok && m_RollbackList)
        m_RollbackList->append(RollbackData(FILE_CREATE, m_TargetPath));
    if (!ok)
        emit message(m_FailureText);
    ASyncTaskSpecification::runDone(ok);
}
