#pragma once

#include "taskspecification.h"
#include "transferwatchdog.h"

#include <QFile>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>

class QNetworkAccessManager;
class QNetworkReply;

// Fetches one file from the file server with a plain GET into a local file,
// streaming the body in small pieces. The body is written to the target path
// + FilePaths::PART_SUFFIX and only a complete body is renamed to the target
// path, so a killed run never leaves a file under its final name.
//
// Every transfer is bounded: a file of known size must arrive with exactly
// that many bytes, a file of unknown size with at most m_MaxSize. A body that
// goes past the bound is aborted at once; one that ends short fails too.
//
// Every failed attempt (network error, status other than 200, wrong length,
// write error, stall, crawl) throws the partial file away and starts again
// from the first byte after a wait that doubles with each retry (1, 2, 4, 8 s),
// so a server that is down or overloaded is not hammered; the fifth failure
// over the task's life removes the file and fails the task. A cancel during
// the wait ends the task at once.
//
// The stall and crawl watchdogs are driven by getDownloadProgress(), which the
// update engine's timer calls once a second. They only run while the request
// is on the wire: at most kConnectionsPerHost requests to one host are handed
// to Qt at a time, because Qt queues any further ones itself, and a request
// waiting in that queue would look stalled.
class DownloadTaskSpecification : public TaskSpecification
{
    Q_OBJECT
public:
    // url: what is fetched; name: how the messages call it (its path below
    // the release's folder on the file server); filePath: the local target;
    // expectedSize: the exact size, or -1 when unknown (then at most
    // m_MaxSize bytes are taken).
    DownloadTaskSpecification(QNetworkAccessManager *nam, const QString &url, const QString &name,
                              const QString &filePath, qint64 expectedSize, QObject *parent,
                              qreal weight);
    ~DownloadTaskSpecification() override;

    void execute() override;
    void reset() override;
    // Also the watchdogs: a transfer on the wire that TransferWatchdog finds
    // stalled or crawling is retried.
    void getDownloadProgress(quint64 &done, quint64 &total, quint64 &speed,
                             bool &downloading) override;
    // Stops at once: the partial file is removed and the task ends CANCELED.
    void cancel() override;
    // A sibling ended: stops at once and ends FAILED, or CANCELED when the
    // sibling was canceled.
    void handleOtherTaskCancelled(TaskSpecification *other) override;
    // The body is complete: runs the content check and renames the part
    // file to the target (unless keepPartFile() was called), then finishes.
    virtual void downloadFinished();

    // The largest body taken when the size is unknown.
    void setMaxSize(qint64 maxSize) { m_MaxSize = maxSize; }
    // The complete body stays at partPath() for the caller to verify and
    // rename.
    void keepPartFile() { m_RenameWhenComplete = false; }
    // Called with the complete part file before it is renamed; a non-empty
    // answer is the reason the bytes are refused, and the attempt fails.
    void setContentCheck(const std::function<QString(const QString &)> &check)
    {
        m_ContentCheck = check;
    }
    QString partPath() const { return m_PartPath; }

    // The wait before retry number retry (0 for the first retry):
    // s_FirstRetryDelayMs, doubled for each retry before it, at most
    // kMaxRetryDelayFactor times s_FirstRetryDelayMs.
    static int retryDelayMs(int retry);

    static const int kMaxRetries = 4;
    static const int kPieceSize = 4096;
    // What Qt's network access opens to one host at most.
    static const int kConnectionsPerHost = 6;
    // Kept small so that Qt stops reading from the socket while the body is
    // not drained, instead of buffering whatever the server sends.
    static const qint64 kReplyBufferSize = 64 * 1024;
    static const qint64 kDefaultMaxSize = 32 * 1024 * 1024;
    static const int kMaxRetryDelayFactor = 8;
    // 1000 in the program; tests that fail many attempts on purpose shorten it.
    static int s_FirstRetryDelayMs;

    QNetworkAccessManager *m_NetworkManager;
    QNetworkReply *m_Reply;
    QString m_Url;
    QString m_Name;
    QString m_PartPath;
    // Open on a descriptor (it has no name of its own then): m_PartPath
    // names it.
    QFile m_File;
    int m_Retries;
    qint64 m_LastReported;
    qint64 m_Total;
    qint64 m_ExpectedSize;
    qint64 m_Received;
    qint64 m_MaxSize;
    QString m_FinalPath;

public slots:
    void onDownloadProgress(qlonglong bytesReceived, qlonglong bytesTotal);
    void onReadyRead();
    void onDownloadFinished();
    void onMetaDataChanged();

private slots:
    // The wait after a failed attempt is over.
    void onRetryDelayElapsed();

private:
    void startDownload();
    // Sends the GET once this task holds one of its host's connections.
    void sendRequest();
    bool acquireConnection();
    // Gives the connection back and hands it to the next waiting download.
    void releaseConnection();
    qint64 sizeLimit() const { return m_ExpectedSize >= 0 ? m_ExpectedSize : m_MaxSize; }
    // Copies what the reply holds into the file; false when that ended the
    // attempt.
    bool drainReply();
    // Ends the current attempt with text; schedules the next one, or fails
    // the task when the attempts are used up. True when another attempt
    // follows.
    bool retryOrFail(const QString &text);
    // Drops the reply and the partial file and zeroes the counters.
    void resetDownload();

    bool m_RenameWhenComplete = true;
    std::function<QString(const QString &)> m_ContentCheck;
    // The host's key while this task holds one of its connections.
    QString m_HeldHost;
    bool m_Waiting = false;
    // m_Received at each of the last polls, oldest first.
    TransferWatchdog m_Watchdog;
    // Runs while the task waits before its next attempt.
    QTimer m_RetryTimer;

    static QHash<QString, int> s_HostConnections;
    static QList<QPointer<DownloadTaskSpecification>> s_Waiting;
};
