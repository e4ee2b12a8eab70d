#pragma once

#include "fastfileoptaskspecification.h"

// Puts a complete, hash-checked staging file in the place of an installed
// file so that the installed name never goes missing and never holds a part:
// the staging file gets its final mode and owner and is flushed with its
// directory; the installed file's content is kept under its backup name by a
// hard link (a copy where linking is impossible); then one rename(2) moves
// the staging file over the installed one. A directory standing where the
// file must go is moved aside whole instead. Every step is journalled, so
// undoing the journal newest first brings the previous file back.
class FileReplaceSwapTaskSpecification : public FastFileOpTaskSpecification
{
    Q_OBJECT
public:
    // executable selects the mode of the program files (0755) instead of the
    // replaced file's own.
    FileReplaceSwapTaskSpecification(const QString &stagingPath, const QString &installedPath,
                                     const QString &backupPath, bool executable,
                                     RollbackDataList *rollbackList, QObject *parent, qreal weight);

    bool doOp() override;

    QString m_StagingPath;
    QString m_BackupPath;
    bool m_Executable;

private:
    bool prepareStaging();
    bool rename(const QString &from, const QString &to);
};
