/*
 * Builds the subtask chain of one update run, starts it, and clears it again so the run can be
 * rebuilt. execute() adds the subtasks in running order, and they all share m_Lists: the list
 * compiler fills it, and the download, install, replace, delete and unzip tasks each read their
 * own list from it. The step in m_Paths picks the branch: step two replaces and deletes the
 * client's files, and step one unzips the new updater. reset() drops the subtasks and empties the
 * lists before the base reset, so a later execute() builds everything afresh.
 */
#include "maintaskspecification.h"

#include "downloadfilelisttaskspecification.h"
#include "filedeletelisttaskspecification.h"
#include "filereplacelisttaskspecification.h"
#include "inidownloadtaskspecification.h"
#include "makedownloadreplacelisttaskspecification.h"
#include "prepostinstalllisttaskspecification.h"
#include "updateselfunziptaskspecification.h"

MainTaskSpecification::MainTaskSpecification(QNetworkAccessManager *nam, const SessionPaths &paths,
                                             QObject *parent, qreal weight)
    : ComposedTaskSpecification(1, parent, weight), m_NetworkManager(nam), m_Paths(paths)
{
}

void MainTaskSpecification::execute()
{
    emit message(tr("Starting update process for ") + m_Paths.stepName());

    addSubtask(new IniDownloadTaskSpecification(m_NetworkManager, m_Paths, this, 0.1));
    addSubtask(new MakeDownloadReplaceListTaskSpecification(m_Paths, &m_Lists, this, 0.05));
    // The later subtasks are given pointers into m_Lists while it is still empty. They must not
    // read their lists before the list compiler has run ahead of them.
    addSubtask(new DownloadFileListTaskSpecification(&m_Lists.downloadList, m_NetworkManager,
                                                     m_Paths, this, 0.4));
    auto *preInstall =
        new PrePostInstallListTaskSpecification(&m_Lists.preInstallList, m_Paths, this, 0.1);
    // Only the pre-install list gets m_StopOnRestart set, and the post-install list keeps its
    // default.
    preInstall->m_StopOnRestart = true;
    addSubtask(preInstall);
    if (m_Paths.step == UpdateStep::Client) {
        addSubtask(new FileReplaceListTaskSpecification(&m_Lists.replaceList, m_Paths, this, 0.4));
        addSubtask(new FileDeleteListTaskSpecification(&m_Lists.deleteList, m_Paths, this, 0.05));
    } else {
        addSubtask(new UpdateSelfUnzipTaskSpecification(&m_Lists.replaceList, m_Paths, this, 0.4));
    }
    addSubtask(
        new PrePostInstallListTaskSpecification(&m_Lists.postInstallList, m_Paths, this, 0.1));

    startSubtasks();
}

void MainTaskSpecification::reset()
{
    clearSubtasks();
    m_Lists.clear();
    TaskSpecification::reset();
}
