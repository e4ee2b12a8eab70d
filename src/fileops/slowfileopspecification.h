#pragma once

#include "asynctaskspecification.h"
#include "rollback.h"

#include <QString>

// A file operation that produces one output file on the thread pool (copy,
// patch, unpack). On success the output is journalled as created; on failure
// the prepared failure text becomes the one progress message.
class SlowFileOpSpecification : public ASyncTaskSpecification
{
    Q_OBJECT
public:
    // failureFormat is the operation's translated failure text with %1 for the
    // source and %2 for the target.
    SlowFileOpSpecification(const QString &failureFormat, RollbackDataList *rollbackList,
                            const QString &sourcePath, const QString &targetPath, QObject *parent,
                            qreal weight);
    SlowFileOpSpecification(const QString &failureFormat, RollbackDataList *rollbackList,
                            const QString &sourcePath, const QString &patchPath,
                            const QString &targetPath, QObject *parent, qreal weight);

    void runDone(bool ok) override;

    // Names path instead of the target in the failure text: the user knows
    // the file being replaced, not the staging file written beside it.
    void reportTargetAs(const QString &path);

    RollbackDataList *m_RollbackList;
    QString m_SourcePath;
    QString m_PatchPath;
    QString m_TargetPath;
    QString m_FailureText;

private:
    QString m_FailureFormat;
};

// The task of one kind of slow file operation: Task names the operation and
// gives its failure text (a static failureFormat(), translated in Task's
// context), Func is its pool-thread body, made with copies of the three paths.
template <class Task, class Func> class SlowFileOp : public SlowFileOpSpecification
{
public:
    SlowFileOp(RollbackDataList *rollbackList, const QString &sourcePath, const QString &targetPath,
               QObject *parent, qreal weight)
        : SlowFileOpSpecification(Task::failureFormat(), rollbackList, sourcePath, targetPath,
                                  parent, weight)
    {
    }

    ASyncFunc *createFunc() override { return new Func(m_SourcePath, m_PatchPath, m_TargetPath); }

protected:
    // For the one operation that reads a patch as well.
    SlowFileOp(RollbackDataList *rollbackList, const QString &sourcePath, const QString &patchPath,
               const QString &targetPath, QObject *parent, qreal weight)
        : SlowFileOpSpecification(Task::failureFormat(), rollbackList, sourcePath, patchPath,
                                  targetPath, parent, weight)
    {
    }
};
