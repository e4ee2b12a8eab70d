/*
 * Hands the plan compiler a private set of lists and, only after it reports success, copies all
 * five into the caller's lists; a failed run never writes them.
 */
#include "makedownloadreplacelisttaskspecification.h"

#include "makedownloadreplacelistfunc.h"

MakeDownloadReplaceListTaskSpecification::MakeDownloadReplaceListTaskSpecification(
    const SessionPaths &paths, DownloadReplaceLists *out, QObject *parent, qreal weight)
    : ASyncTaskSpecification(parent, weight), m_Paths(paths), m_Out(out)
{
}

ASyncFunc *MakeDownloadReplaceListTaskSpecification::createFunc()
{
    // The body fills m_Local, not m_Out, so the caller never sees a half-compiled plan.
    return new MakeDownloadReplaceListFunc(m_Paths, &m_Local);
}

void MakeDownloadReplaceListTaskSpecification::runDone(bool ok)
{
    if (ok) {
        m_Out->downloadList = m_Local.downloadList;
        m_Out->replaceList = m_Local.replaceList;
        m_Out->deleteList = m_Local.deleteList;
        m_Out->preInstallList = m_Local.preInstallList;
        m_Out->postInstallList = m_Local.postInstallList;
    }
    // The copy comes first, so the lists are in place before the base class is told the result.
    ASyncTaskSpecification::runDone(ok);
}
