#include "downloadfiletaskspecification.h"

#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "downloadtaskspecification.h"
#include "filepaths.h"

#include <QDebug>
#include <QFile>

DownloadFileTaskSpecification::DownloadFileTaskSpecification(const DownloadEntry &entry,
                                                             QNetworkAccessManager *nam,
                                                             Configuration *config, QObject *parent,
                                                             qreal weight)
    : ComposedTaskSpecification(1, parent, weight), m_Entry(entry), m_NetworkManager(nam),
      m_Config(config), m_Download(nullptr)
{
}

void DownloadFileTaskSpecification::execute()
{
    makeSubtasksAndStart();
}

QString DownloadFileTaskSpecification::localPath() const
{
    return FilePaths::join(m_Config->m_TempDir, m_Entry.name);
}

void DownloadFileTaskSpecification::makeSubtasksAndStart()
{
    m_Attempts = 0;
    m_Verified = false;
    addAttempt(0.8, 0.2, false);
    startSubtasks();
}

void DownloadFileTaskSpecification::addAttempt(qreal downloadWeight, qreal checkWeight,
                                               bool lastAttempt)
{
    ++m_Attempts;
    m_Download = new DownloadTaskSpecification(
        m_NetworkManager, m_Entry.section + QLatin1Char('/') + m_Entry.name, m_Config->m_Version,
        localPath(), qint64(m_Entry.size), this, downloadWeight);
    m_Download->keepPartFile();
    addSubtask(m_Download);

    auto *check = new CheckSignatureTaskSpecification(m_Download->partPath(), m_Entry.sha512,
                                                      lastAttempt, this, checkWeight);
    check->reportFileAs(localPath());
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
    // The bytes are not the ones the manifest vouches for: they go at once.
    QFile::remove(task->m_FilePath);
    if (m_Attempts < 2) {
        qDebug() << "Fetching again after a failed check:" << m_Entry.name;
        // The second attempt adds nothing to the progress the first one made.
        addAttempt(0.0, 0.0, true);
    }
}

void DownloadFileTaskSpecification::subtasksDone()
{
    if (collectSubtaskState() == FINISHED && m_Verified && m_Download) {
        const QString target = localPath();
        QFile::remove(target);
        if (!QFile::rename(m_Download->partPath(), target)) {
            QFile::remove(m_Download->partPath());
            emit error(tr("Unable to create file %1 for saving").arg(target));
            setFailed();
            return;
        }
    }
    ComposedTaskSpecification::subtasksDone();
}

void DownloadFileTaskSpecification::reset()
{
    clearSubtasks();
    m_Download = nullptr;
    m_Attempts = 0;
    m_Verified = false;
    TaskSpecification::reset();
}
