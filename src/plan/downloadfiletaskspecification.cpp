#include "downloadfiletaskspecification.h"

#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "downloadtaskspecification.h"
#include "filepaths.h"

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

void DownloadFileTaskSpecification::makeSubtasksAndStart()
{
    const QString localPath = FilePaths::join(m_Config->m_TempDir, m_Entry.name);
    m_Download = new DownloadTaskSpecification(
        m_NetworkManager, m_Entry.section + QLatin1Char('/') + m_Entry.name, m_Config->m_Version,
        localPath, qint64(m_Entry.size), this, 0.8);
    addSubtask(m_Download);

    // A mismatch is only reported: the replacement checks every result again
    // and decides there whether the file can be used.
    addSubtask(new CheckSignatureTaskSpecification(localPath, m_Entry.sha512, false, this, 0.2));

    startSubtasks();
}

void DownloadFileTaskSpecification::reset()
{
    clearSubtasks();
    m_Download = nullptr;
    TaskSpecification::reset();
}
