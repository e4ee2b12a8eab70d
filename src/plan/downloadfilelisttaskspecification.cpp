/*
 * Creates every folder the planned files need under the temporary directory, then makes one
 * download subtask per file and starts them through the composed base, which gets paths.streams.
 * The list is read through its pointer only when execute runs, so it may be filled after
 * construction. While the subtasks are made, their planned sizes are summed, and that sum replaces
 * the progress total. Reset drops the subtasks and the sum so a new run starts from zero.
 */
#include "downloadfilelisttaskspecification.h"

#include "downloadfiletaskspecification.h"
#include "filepaths.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

DownloadFileListTaskSpecification::DownloadFileListTaskSpecification(QList<PlannedFile> *list,
                                                                     QNetworkAccessManager *nam,
                                                                     const SessionPaths &paths,
                                                                     QObject *parent, qreal weight)
    : ComposedTaskSpecification(paths.streams, parent, weight), m_List(list), m_NetworkManager(nam),
      m_Paths(paths), m_PlannedBytes(0)
{
}

void DownloadFileListTaskSpecification::execute()
{
    makeSubtasksAndStart();
}

void DownloadFileListTaskSpecification::makeSubtasksAndStart()
{
    if (m_List->isEmpty()) {
        emit message(tr("No downloads needed"));
        setFinished();
        return;
    }

    // Every folder the downloads land in exists before the first one starts.
    const QDir tempDir(m_Paths.tempDir);
    QSet<QString> folders;
    // QFileInfo("a.bin").path() is ".", so files with no folder part never call mkpath.
    folders.insert(QStringLiteral("."));
    for (const PlannedFile &file : qAsConst(*m_List)) {
        const QString folder = QFileInfo(file.downloadName).path();
        if (folders.contains(folder))
            continue;
        // mkpath is relative to the temporary directory, and a failure fails the task before any
        // download starts.
        if (!tempDir.mkpath(folder)) {
            emit message(tr("Could not create dir %1")
                             .arg(FilePaths::join(tempDir.canonicalPath(), folder)));
            setFailed();
            return;
        }
        folders.insert(folder);
    }

    emit message(tr("Downloading files"));
    // Each file gets an equal share, for example 0.25 each for four files; the empty case returned
    // above, so there is no division by zero.
    const qreal weight = 1.0 / m_List->size();
    for (const PlannedFile &file : qAsConst(*m_List)) {
        addSubtask(new DownloadFileTaskSpecification(file, m_NetworkManager, this, weight));
        m_PlannedBytes += file.downloadSize;
    }

    startSubtasks();
}

void DownloadFileListTaskSpecification::getDownloadProgress(quint64 &done, quint64 &total,
                                                            quint64 &speed, bool &downloading)
{
    ComposedTaskSpecification::getDownloadProgress(done, total, speed, downloading);
    // The planned sum replaces the total the base computed.
    total = m_PlannedBytes;
}

void DownloadFileListTaskSpecification::reset()
{
    clearSubtasks();
    // Zeroed because the subtask loop adds to it, so a new run would otherwise double it.
    m_PlannedBytes = 0;
    TaskSpecification::reset();
}
