#include "filereplacetaskspecification.h"

#include "checksignaturetaskspecification.h"
#include "filepaths.h"
#include "fileproducer.h"
#include "filereplaceleftovers.h"
#include "filereplaceswaptaskspecification.h"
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

FileReplaceTaskSpecification::FileReplaceTaskSpecification(const PlannedFile &file,
                                                           RollbackDataList *parentRollback,
                                                           const SessionPaths &paths,
                                                           QObject *parent, qreal weight)
    : ComposedTaskSpecification(1, parent, weight), m_File(file), m_ParentRollback(parentRollback),
      m_Paths(paths)
{
}

QString FileReplaceTaskSpecification::backupPath(const QString &installedPath)
{
    return installedPath + FilePaths::BACKUP_SUFFIX;
}

void FileReplaceTaskSpecification::execute()
{
    emit message(tr("add/replace %1").arg(m_File.key));
    makeSubtasksAndStart();
}

void FileReplaceTaskSpecification::makeSubtasksAndStart()
{
    const QString src = FileProducer::sourcePath(m_File);
    const QString &dst = m_File.installedPath;
    const bool patch = m_File.kind == PlannedFileKind::Patch;
    qDebug() << "FileReplaceTaskSpecification: key:" << m_File.key << " src:" << src
             << " dstFile:" << dst << " hasPatch:" << (patch ? "true" : "false");

    // The list refused such an entry already; this catches a task made by
    // other means, before the leftovers below are touched.
    if (FilePaths::passesThroughLink(m_Paths.installDir, m_File.installedName)) {
        qDebug() << "Not writing below a symbolic link:" << dst;
        emit message(tr("Not writing '%1', it lies behind a symbolic link").arg(dst));
        m_TaskState = RUNNING;
        setFailed();
        return;
    }

    // Leftovers of an interrupted run would block the swap below; the plan
    // resolved them already, this catches a list made by other means.
    const QString &staging = m_File.outputPath;
    const QString backup = backupPath(dst);
    FileReplaceLeftovers::resolve(dst, m_File.producedSha512);

    // A plain file's download passed the same hash check already.
    const bool checked = m_File.kind != PlannedFileKind::Plain;
    SlowFileOpSpecification *produce =
        FileProducer::makeTask(m_File, &m_Rollback, this, checked ? 0.8 : 1.0);
    produce->reportTargetAs(dst);
    if (patch)
        emit message(tr("Patching %1").arg(m_File.installedName));
    addSubtask(produce);
    if (checked) {
        auto *check =
            new CheckSignatureTaskSpecification(staging, m_File.producedSha512, true, this, 0.2);
        check->reportFileAs(dst);
        addSubtask(check);
    }

    addSubtask(new FileReplaceSwapTaskSpecification(staging, dst, backup, isProgramFile(dst),
                                                    &m_Rollback, this, 0.0));

    startSubtasks();
}

void FileReplaceTaskSpecification::subtasksDone()
{
    if (collectSubtaskState() == FINISHED) {
        // The parent undoes these records from now on; keeping them here as
        // well would let a reset() undo them a second time.
        if (m_ParentRollback)
            m_ParentRollback->append(m_Rollback);
        m_Rollback.clear();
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

bool FileReplaceTaskSpecification::isProgramFile(const QString &path)
{
    const QFileInfo fi(path);
    qDebug() << "Executable check" << path << fi.fileName() << fi.completeSuffix();
    return executableNames.contains(fi.fileName()) ||
           libraryCompleteSuffixes.contains(fi.completeSuffix());
}
