#pragma once

#include "composedtaskspecification.h"
#include "plannedfile.h"

class CheckSignatureTaskSpecification;
class DownloadTaskSpecification;
class QNetworkAccessManager;

// One file of the plan: its download into the part file, then the SHA-512
// check of the part file against the manifest. Only a file that passed is
// renamed to its own name in the session directory. A file that fails is
// deleted with the validator beside it and fetched once more from the first
// byte; a second mismatch fails the task, so that no unverified byte reaches
// the later steps.
class DownloadFileTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    DownloadFileTaskSpecification(const PlannedFile &file, QNetworkAccessManager *nam,
                                  QObject *parent, qreal weight);

    void execute() override;
    void reset() override;
    // Renames the verified part file into place before the task finishes.
    void subtasksDone() override;

    const PlannedFile m_File;
    QNetworkAccessManager *m_NetworkManager;
    DownloadTaskSpecification *m_Download;

public slots:
    void onSigCheckDone(bool pass, CheckSignatureTaskSpecification *task);

private:
    void makeSubtasksAndStart();
    // Adds a download and its check; the last attempt's check fails the task
    // on a mismatch.
    void addAttempt(qreal downloadWeight, qreal checkWeight, bool lastAttempt);

    int m_Attempts = 0;
    bool m_Verified = false;
};
