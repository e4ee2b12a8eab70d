#pragma once

#include "composedtaskspecification.h"
#include "downloadreplacelists.h"
#include "sessionpaths.h"

class QNetworkAccessManager;

// Downloads every file of the plan's download list, up to the configured
// number of streams at a time. The first failure stops new downloads and
// aborts the running ones.
class DownloadFileListTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    // list: the main task's download list, read when the task executes.
    DownloadFileListTaskSpecification(QList<PlannedFile> *list, QNetworkAccessManager *nam,
                                      const SessionPaths &paths, QObject *parent, qreal weight);

    void execute() override;
    void reset() override;
    // The received bytes of the subtasks against the sizes the plan announced
    // for all files.
    void getDownloadProgress(quint64 &done, quint64 &total, quint64 &speed,
                             bool &downloading) override;

    QList<PlannedFile> *m_List;
    QNetworkAccessManager *m_NetworkManager;
    const SessionPaths m_Paths;
    quint64 m_PlannedBytes;

private:
    void makeSubtasksAndStart();
};
