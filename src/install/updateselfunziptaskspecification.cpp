#include "updateselfunziptaskspecification.h"

#include "checksignaturetaskspecification.h"
#include "filepaths.h"
#include "fileproducer.h"
#include "ownedpath.h"
#include "slowfileopspecification.h"
#include "updateinidata.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

UpdateSelfUnzipTaskSpecification::UpdateSelfUnzipTaskSpecification(
    const QList<PlannedFile> *replaceList, const SessionPaths &paths, QObject *parent, qreal weight)
    : ComposedTaskSpecification(2, parent, weight), m_ReplaceList(replaceList), m_Paths(paths)
{
}

void UpdateSelfUnzipTaskSpecification::execute()
{
    makeSubtasksAndStart();
}

void UpdateSelfUnzipTaskSpecification::reset()
{
    clearSubtasks();
    m_Checking = false;
    TaskSpecification::reset();
}

void UpdateSelfUnzipTaskSpecification::makeSubtasksAndStart()
{
    m_Checking = false;
    for (const PlannedFile &file : *m_ReplaceList) {
        // A plain file is downloaded to where the new updater needs it.
        if (file.kind == PlannedFileKind::Plain)
            continue;
        const bool patch = file.kind == PlannedFileKind::Patch;
        qDebug() << "Extracting updater file" << file.key << file.installedName
                 << (patch ? "true" : "false");
        const QString outDir = QFileInfo(file.outputPath).absolutePath();
        if (!QFileInfo::exists(outDir))
            QDir().mkpath(outDir);
        SlowFileOpSpecification *produce = FileProducer::makeTask(file, nullptr, this, 1.0);
        if (patch)
            emit message(tr("Patching %1").arg(file.installedName));
        addSubtask(produce);
    }
    startSubtasks();
}

bool UpdateSelfUnzipTaskSpecification::addChecks()
{
    bool any = false;
    for (const PlannedFile &file : *m_ReplaceList) {
        auto *check = new CheckSignatureTaskSpecification(file.outputPath, file.producedSha512,
                                                          true, this, 0.0);
        connect(check, &CheckSignatureTaskSpecification::checkDone, this,
                &UpdateSelfUnzipTaskSpecification::onCheckDone);
        addSubtask(check);
        any = true;
    }
    return any;
}

void UpdateSelfUnzipTaskSpecification::onCheckDone(bool pass, CheckSignatureTaskSpecification *task)
{
    // A file the manifest does not vouch for must not be started later.
    if (!pass)
        QFile::remove(task->m_FilePath);
}

void UpdateSelfUnzipTaskSpecification::subtasksDone()
{
    // The files are checked only once all of them are made, so that no check
    // runs beside the operation that writes its file.
    if (!m_Checking && collectSubtaskState() == FINISHED) {
        m_Checking = true;
        if (addChecks()) {
            m_DoneReported = false;
            startSubtasks();
            return;
        }
    }
    if (collectSubtaskState() != FINISHED) {
        ComposedTaskSpecification::subtasksDone();
        return;
    }

    QFile updater(FilePaths::join(m_Paths.tempDir, "update"));
    // Only the file itself is made executable, never what a link points to;
    // the hand-over refuses to start a link.
    const bool exists = OwnedPath::isOwnedFile(updater.fileName());
    qDebug() << "chmod +x" << updater.fileName() << exists;
    if (exists)
        updater.setPermissions(FilePaths::EXECUTABLE_PERMISSIONS);

    if (!UpdateIniData::modifyTempIni(m_Paths.tempDir)) {
        qDebug() << "Failed to write temp update.ini";
        emit error(tr("Failed to write temp update.ini. The updater does not seem to have the "
                      "required write permissions."));
        // Without the session record the new updater cannot continue, and the
        // run must end rather than wait for a task that never ends.
        setFailed();
        return;
    }
    copyTranslations();
    ComposedTaskSpecification::subtasksDone();
}

void UpdateSelfUnzipTaskSpecification::copyTranslations()
{
    const QDir source(FilePaths::join(QCoreApplication::applicationDirPath(), "translations"));
    const QStringList names =
        source.entryList(QStringList() << "update_*.qm", QDir::Files, QDir::Unsorted);
    const QString targetDir = FilePaths::join(m_Paths.tempDir, "translations");
    if (!QFileInfo::exists(targetDir))
        QDir().mkdir(targetDir);
    for (const QString &name : names) {
        const QString from = FilePaths::join(source.path(), name);
        const QString to = FilePaths::join(targetDir, name);
        qDebug() << "Copying qm file" << from << to;
        // QFile::copy writes a new file of its own and moves it to the name
        // only where nothing is, so nothing is written through a link there.
        if (!QFile::exists(to))
            QFile::copy(from, to);
    }
}
