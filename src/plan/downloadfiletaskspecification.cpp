/*
 * Fetches one planned file as a download subtask kept as a part file, followed by a check of that
 * part against downloadSha512, and passes 1 as the base's stream count. The check reports through
 * onSigCheckDone. A mismatch deletes the part and its validator and adds one more attempt, whose
 * check is marked last. When the subtasks end finished and verified, subtasksDone renames the part
 * to downloadPath.
 */
#include "downloadfiletaskspecification.h"

#include "checksignaturetaskspecification.h"
#include "downloadtaskspecification.h"

#include <QDebug>
#include <QFile>

DownloadFileTaskSpecification::DownloadFileTaskSpecification(const PlannedFile &file,
                                                             QNetworkAccessManager *nam,
                                                             QObject *parent, qreal weight)
    : ComposedTaskSpecification(1, parent, weight), m_File(file), m_NetworkManager(nam),
      m_Download(nullptr)
{
}

void DownloadFileTaskSpecification::execute()
{
    makeSubtasksAndStart();
}

void DownloadFileTaskSpecification::makeSubtasksAndStart()
{
    // Cleared so a new run starts again with the first of its two attempts.
    m_Attempts = 0;
    m_Verified = false;
    // 0.8 and 0.2 split this task's weight between download and check.
    addAttempt(0.8, 0.2, false);
    startSubtasks();
}

void DownloadFileTaskSpecification::addAttempt(qreal downloadWeight, qreal checkWeight,
                                               bool lastAttempt)
{
    ++m_Attempts;
    m_Download = new DownloadTaskSpecification(
        m_NetworkManager, m_File.downloadUrl,
        m_File.section + QLatin1Char('/') + m_File.downloadName, m_File.downloadPath,
        qint64(m_File.downloadSize), this, downloadWeight);
    m_Download->keepPartFile();
    addSubtask(m_Download);

    // The check reads the part path because the file gets its final name only after it passes.
    auto *check = new CheckSignatureTaskSpecification(m_Download->partPath(), m_File.downloadSha512,
                                                      lastAttempt, this, checkWeight);
    check->reportFileAs(m_File.downloadPath);
    connect(check, &CheckSignatureTaskSpecification::checkDone, this,
            &DownloadFileTaskSpecification::onSigCheckDone);
    addSubtask(check);
}

void DownloadFileTaskSpecification::onSigCheckDone(bool pass, CheckSignatureTaskSpecification *task)
{
    if (pass) {
        m_Verified = true;
        return;
    }
    // The bytes are not the ones the manifest vouches for: they go at once,
    // and with them the validator that would have them continued.
    DownloadTaskSpecification::removePart(task->m_FilePath);
    // m_Attempts is 1 after the first attempt, so exactly one retry is added.
    if (m_Attempts < 2) {
        qDebug() << "Fetching again after a failed check:" << m_File.downloadName;
        // The second attempt adds nothing to the progress the first one made.
        addAttempt(0.0, 0.0, true);
    }
}

void DownloadFileTaskSpecification::subtasksDone()
{
    if (collectSubtaskState() == FINISHED && m_Verified && m_Download) {
        const QString &target = m_File.downloadPath;
        // Removed first because QFile::rename does not replace an existing file.
        QFile::remove(target);
        if (!QFile::rename(m_Download->partPath(), target)) {
            DownloadTaskSpecification::removePart(m_Download->partPath());
            emit error(tr("Unable to create file %1 for saving").arg(target));
            setFailed();
            return;
        }
        // The part has been renamed away, so only its validator is left to remove.
        DownloadTaskSpecification::forgetValidator(m_Download->partPath());
    }
    ComposedTaskSpecification::subtasksDone();
}

void DownloadFileTaskSpecification::reset()
{
    clearSubtasks();
    // Nulled so subtasksDone cannot rename through a download of an earlier run.
    m_Download = nullptr;
    m_Attempts = 0;
    m_Verified = false;
    TaskSpecification::reset();
}
