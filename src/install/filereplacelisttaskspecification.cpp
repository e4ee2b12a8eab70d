/*
 * Runs a client update's file replacements as subtasks. execute refuses the whole list if any
 * entry lies behind a link, then queues the directory creations ahead of the file replacements,
 * all journalling into m_Rollback. When they end, subtasksDone flushes the touched directories and
 * either removes the backups and the journal or undoes the journal. reset also undoes whatever the
 * journal still holds.
 */
#include "filereplacelisttaskspecification.h"

#include "dircreatetaskspecification.h"
#include "durablefile.h"
#include "filepaths.h"
#include "filereplacetaskspecification.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStringList>

FileReplaceListTaskSpecification::FileReplaceListTaskSpecification(
    const QList<PlannedFile> *replaceList, const SessionPaths &paths, QObject *parent, qreal weight)
    : ComposedTaskSpecification(2, parent, weight), m_ReplaceList(replaceList), m_Paths(paths)
{
}

void FileReplaceListTaskSpecification::execute()
{
    emit message(tr("Starting file updates"));
    if (!checkLinks()) {
        m_TaskState = RUNNING;
        setFailed();
        return;
    }
    makeSubtasks();
    startSubtasks();
}

bool FileReplaceListTaskSpecification::checkLinks()
{
    for (const PlannedFile &file : *m_ReplaceList) {
        if (!FilePaths::passesThroughLink(m_Paths.installDir, file.installedName))
            continue;
        qDebug() << "Not writing below a symbolic link:" << file.installedName;
        emit message(
            tr("Not writing '%1', it lies behind a symbolic link").arg(file.installedPath));
        return false;
    }
    return true;
}

void FileReplaceListTaskSpecification::makeSubtasks()
{
    QSet<QString> seen;
    QStringList missing;
    for (const PlannedFile &file : *m_ReplaceList) {
        const QFileInfo fi(file.installedPath);
        const QString dir = fi.path();
        // Each parent directory is checked once, however many files go into it.
        if (seen.contains(dir))
            continue;
        seen.insert(dir);
        if (!fi.dir().exists())
            missing.append(dir);
    }
    // A path sorts before any longer path it is a prefix of, so a parent is created before its
    // children: /i/a comes before /i/a/b.
    missing.sort(Qt::CaseSensitive);
    for (const QString &dir : missing)
        addSubtask(new DirCreateTaskSpecification(dir, &m_Rollback, this, 0.1 / missing.size(),
                                                  m_Paths.installDir));

    // Directory creations share 0.1 of the weight and files the rest. With 2 missing directories
    // and 4 files, each creation weighs 0.05 and each file 0.225; with none missing, each file
    // weighs 0.25.
    const qreal weight = (missing.isEmpty() ? 1.0 : 0.9) / m_ReplaceList->size();
    for (const PlannedFile &file : *m_ReplaceList)
        addSubtask(new FileReplaceTaskSpecification(file, &m_Rollback, m_Paths, this, weight));
}

void FileReplaceListTaskSpecification::subtasksDone()
{
    const TaskState state = collectSubtaskState();
    // Until the directories are on the disk a power cut could bring the old
    // names back, so the previous contents are needed until then.
    const bool synced = state == FINISHED && syncDirectories();
    if (state != FINISHED || !synced) {
        emit message(tr("rolling back file updates"));
        rollbackAll(m_Rollback, this);
        // The subtasks finished but the flush failed. The collected state would report success, so
        // failure is set here instead of passing on to the base.
        if (state == FINISHED) {
            setFailed();
            return;
        }
    } else {
        removeBackups();
    }
    ComposedTaskSpecification::subtasksDone();
}

bool FileReplaceListTaskSpecification::syncDirectories()
{
    QSet<QString> dirs;
    for (const RollbackData &record : qAsConst(m_Rollback)) {
        // Each entry lives in its parent directory; a created directory is also flushed itself.
        dirs.insert(QFileInfo(record.m_Path).path());
        if (record.m_Op == DIR_CREATE)
            dirs.insert(record.m_Path);
    }
    for (const QString &dir : qAsConst(dirs)) {
        if (!DurableFile::syncDirectory(dir)) {
            qDebug() << "Could not flush" << dir;
            emit message(tr("Could not save '%1'").arg(dir));
            return false;
        }
    }
    return true;
}

void FileReplaceListTaskSpecification::reset()
{
    clearSubtasks();
    // Undoes whatever an earlier run left in the journal before the task can run again; an empty
    // journal does nothing.
    rollbackAll(m_Rollback, this);
    TaskSpecification::reset();
}

// The previous contents were kept only to be able to undo the replacement;
// once every file is in place they go, and with them the journal, which could
// no longer bring anything back.
void FileReplaceListTaskSpecification::removeBackups()
{
    for (const RollbackData &record : qAsConst(m_Rollback)) {
        QString backup;
        // A replaced file's previous content sits at m_KeptPath. A renamed entry counts as a
        // backup only when its destination is the backup name of its source.
        if (record.m_Op == FILE_REPLACE)
            backup = record.m_KeptPath;
        else if (record.m_Op == FILE_RENAME &&
                 record.m_Path == FileReplaceTaskSpecification::backupPath(record.m_RestorePath))
            backup = record.m_Path; // a directory that stood where a file goes
        if (backup.isEmpty())
            continue;
        const bool removed = DurableFile::removeAll(backup);
        qDebug() << "Remove backup" << backup << removed;
    }
    // Cleared even when a backup could not be removed, because the replacement is final by now.
    m_Rollback.clear();
}
