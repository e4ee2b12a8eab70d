/*
 * Swaps a staging file into an installed path with rename(2). prepareStaging sets the staging
 * file's mode and flushes it and its directory. doOp then picks one of three ways by what lstat
 * finds at the target, journalling each completed rename before the next step.
 */
#include "filereplaceswaptaskspecification.h"

#include "durablefile.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

FileReplaceSwapTaskSpecification::FileReplaceSwapTaskSpecification(
    const QString &stagingPath, const QString &installedPath, const QString &backupPath,
    bool executable, RollbackDataList *rollbackList, QObject *parent, qreal weight)
    : FastFileOpTaskSpecification(installedPath, rollbackList, parent, weight),
      m_StagingPath(stagingPath), m_BackupPath(backupPath), m_Executable(executable)
{
}

bool FileReplaceSwapTaskSpecification::prepareStaging()
{
    // The mode is derived from the target and the executable flag, then applied to the staging
    // file before it is flushed.
    const uint mode = DurableFile::finalMode(m_TargetPath, m_Executable);
    if (DurableFile::applyMode(m_StagingPath, mode, m_TargetPath) &&
        DurableFile::syncFile(m_StagingPath) &&
        DurableFile::syncDirectory(QFileInfo(m_StagingPath).path()))
        return true;
    qDebug() << "Could not prepare" << m_StagingPath << strerror(errno);
    emit message(tr("Could not save '%1'").arg(m_TargetPath));
    return false;
}

bool FileReplaceSwapTaskSpecification::rename(const QString &from, const QString &to)
{
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return true;
    qDebug() << "rename" << from << to << strerror(errno);
    emit message(tr("Could not rename '%1' to '%2'").arg(from, to));
    return false;
}

bool FileReplaceSwapTaskSpecification::doOp()
{
    if (!prepareStaging())
        return false;

    struct stat st;
    // lstat reports nothing at the target, so the staging file is simply renamed into place; a
    // rollback renames it back.
    if (::lstat(QFile::encodeName(m_TargetPath).constData(), &st) != 0) {
        if (!rename(m_StagingPath, m_TargetPath))
            return false;
        addRollback(RollbackData(FILE_RENAME, m_StagingPath, m_TargetPath));
        return true;
    }

    if (S_ISDIR(st.st_mode)) {
        // A directory cannot be linked; it goes aside whole and comes back on
        // rollback.
        if (!rename(m_TargetPath, m_BackupPath))
            return false;
        addRollback(RollbackData(FILE_RENAME, m_TargetPath, m_BackupPath));
        // If this rename fails, the directory's record is already journalled, so a rollback brings
        // the directory back.
        if (!rename(m_StagingPath, m_TargetPath))
            return false;
        addRollback(RollbackData(FILE_RENAME, m_StagingPath, m_TargetPath));
        return true;
    }

    if (!DurableFile::keepCopy(m_TargetPath, m_BackupPath)) {
        qDebug() << "keep" << m_TargetPath << m_BackupPath << strerror(errno);
        emit message(tr("Could not keep a copy of '%1'").arg(m_TargetPath));
        return false;
    }
    if (!rename(m_StagingPath, m_TargetPath)) {
        // No record names the backup yet, so it is removed here; otherwise nothing would clean it
        // up.
        QFile::remove(m_BackupPath);
        return false;
    }
    // One record covers both the kept copy and the swap.
    addRollback(RollbackData(FILE_REPLACE, m_StagingPath, m_TargetPath, m_BackupPath));
    return true;
}
