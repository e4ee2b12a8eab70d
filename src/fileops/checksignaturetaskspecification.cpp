/*
 * Builds a CheckSigFunc for each run from the stored path and expected hash, and turns its verdict
 * into the task's outcome. A pass finishes the task. A failure is reported under m_ReportedPath
 * and then fails or finishes the task according to m_FailOnMismatch. checkDone carries the verdict
 * before the state changes.
 */
#include "checksignaturetaskspecification.h"

#include "checksigfunc.h"

#include <QDebug>

CheckSignatureTaskSpecification::CheckSignatureTaskSpecification(const QString &filePath,
                                                                 const QString &sha512,
                                                                 bool failOnMismatch,
                                                                 QObject *parent, qreal weight)
    : ASyncTaskSpecification(parent, weight), m_FilePath(filePath), m_Sha512(sha512),
      m_FailOnMismatch(failOnMismatch), m_ReportedPath(filePath)
{
}

ASyncFunc *CheckSignatureTaskSpecification::createFunc()
{
    return new CheckSigFunc(m_FilePath, m_Sha512);
}

void CheckSignatureTaskSpecification::runDone(bool pass)
{
    // A verdict arriving after the task has left RUNNING is dropped.
    if (m_TaskState != RUNNING)
        return;
    if (pass) {
        emit checkDone(true, this);
        setFinished();
        return;
    }
    qDebug() << "Signature check failed for" << m_FilePath;
    emit message(tr("Signature check failed for %1").arg(m_ReportedPath));
    emit checkDone(false, this);
    if (m_FailOnMismatch)
        setFailed();
    else
        setFinished();
}
