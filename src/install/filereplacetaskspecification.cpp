#include "filereplacetaskspecification.h"

#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "filepaths.h"
#include "fileproducer.h"
#include "filerenametaskspecification.h"
#include "slowfileopspecification.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

namespace {

const QStringList executableNames = {"ov3client_linux_x86",    "ov3client_linux_amd64",
                                     "ov3client_runscript.sh", "update",
                                     "fault_report",           "pkg_setup",
                                     "QtWebEngineProcess"};
const QStringList libraryCompleteSuffixes = {"so", "so.0", "so.1", "so.4", "so.5"};

} // namespace

FileReplaceTaskSpecification::FileReplaceTaskSpecification(const ReplaceEntry &entry,
                                                           RollbackDataList *parentRollback,
                                                           Configuration *config, QObject *parent,
                                                           qreal weight)
    : ComposedTaskSpecification(1, parent, weight), m_Entry(entry),
      m_ParentRollback(parentRollback), m_Config(config)
{
}

QString FileReplaceTaskSpecification::stagingPath(const QString &installedPath)
{
    return installedPath + ".ov3_new";
}

QString FileReplaceTaskSpecification::backupPath(const QString &installedPath)
{
    return installedPath + ".ov3_old";
}

QString FileReplaceTaskSpecification::installedPath() const
{
    return FilePaths::join(m_Config->m_InstallDir, m_Entry.prefixedTargetPath(QString()));
}

void FileReplaceTaskSpecification::execute()
{
    emit message(tr("add/replace %1").arg(m_Entry.key));
    makeSubtasksAndStart();
}

void FileReplaceTaskSpecification::makeSubtasksAndStart()
{
    const QString src = FileProducer::sourcePath(m_Entry, *m_Config);
    const QString dst = installedPath();
    const bool hasPatch = !m_Entry.patchName.isEmpty();
    qDebug() << "FileReplaceTaskSpecification: spec:" << m_Entry.key << " src:" << src
             << " dstFile:" << dst << " hasPatch:" << (hasPatch ? "true" : "false")
             << " patchFile:" << m_Entry.patchName;

    // Leftovers of an interrupted run would block the renames below. A backup
    // without its installed file is the previous content caught between the
    // two renames, so it goes back first.
    const QString staging = stagingPath(dst);
    const QString backup = backupPath(dst);
    if (QFile::exists(staging)) {
        const bool removed = QFile::remove(staging);
        qDebug() << "Remove stale" << staging << removed;
    }
    if (QFile::exists(backup)) {
        if (QFileInfo::exists(dst)) {
            const bool removed = QFile::remove(backup);
            qDebug() << "Remove stale" << backup << removed;
        } else {
            const bool restored = QFile::rename(backup, dst);
            qDebug() << "Restore" << backup << restored;
        }
    }

    const bool plain = m_Entry.targetName.isEmpty();
    SlowFileOpSpecification *produce =
        FileProducer::makeTask(m_Entry, *m_Config, staging, &m_Rollback, this, plain ? 1.0 : 0.8);
    produce->reportTargetAs(dst);
    if (hasPatch)
        emit message(tr("Patching %1").arg(m_Entry.prefixedTargetPath(QString())));
    addSubtask(produce);
    if (!plain) {
        auto *check = new CheckSignatureTaskSpecification(staging, m_Entry.sha512, true, this, 0.2);
        check->reportFileAs(dst);
        addSubtask(check);
    }

    // Into place: the installed file (if any) is moved aside, then the new one
    // takes its name. Both renames are quick and journalled.
    if (QFileInfo::exists(dst))
        addSubtask(new FileRenameTaskSpecification(dst, backup, &m_Rollback, this, 0.0));
    addSubtask(new FileRenameTaskSpecification(staging, dst, &m_Rollback, this, 0.0));

    startSubtasks();
}

void FileReplaceTaskSpecification::subtasksDone()
{
    if (collectSubtaskState() == FINISHED) {
        if (m_ParentRollback)
            m_ParentRollback->append(m_Rollback);
        makeSingleFileExecutable(installedPath());
    } else {
        rollbackAll(m_Rollback, this);
    }
    ComposedTaskSpecification::subtasksDone();
}

void FileReplaceTaskSpecification::reset()
{
    clearSubtasks();
    rollbackAll(m_Rollback, this);
    TaskSpecification::reset();
}

void FileReplaceTaskSpecification::makeSingleFileExecutable(const QString &path)
{
    const QFileInfo fi(path);
    qDebug() << "Executable check" << path << fi.fileName() << fi.completeSuffix();
    if (executableNames.contains(fi.fileName()) ||
        libraryCompleteSuffixes.contains(fi.completeSuffix())) {
        QFile::setPermissions(path, FilePaths::EXECUTABLE_PERMISSIONS);
        qDebug() << "Set executable flag on" << path;
    }
}
