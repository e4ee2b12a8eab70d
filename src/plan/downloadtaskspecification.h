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
// A failed attempt keeps what arrived when the server named the bytes with a
// strong validator (ETag, else Last-Modified): the validator is written beside
// the part (partPath() + kValidatorSuffix, in the private session directory),
// and the next attempt, or the next run after a kill, asks only for the rest
// with "Range: bytes=LEN-" and "If-Range: VALIDATOR". judgeAnswer() decides
// what the answer does to the part: 206 from the part's length appends, 200
// (the file changed, or the server ignores ranges) starts the part over, and
// 416 or any other range drops the part and asks again for the whole file.
// Without a validator nothing is ever continued: bytes of another file must
// not be joined to the part. The SHA-512 check of the caller stays the last
// word on the joined bytes.
//
// Failed attempts are retried after a wait that doubles with each retry (1,
// 2, 4, 8 s), so a server that is down or overloaded is not hammered; the
// fifth failure in a row fails the task. An attempt that moved a resumable
// part at least kProgressBytes past its longest length so far starts the
// count again: a link that drops every few megabytes still finishes. When the
// task fails or is canceled, a part that can be continued stays for the next
// run of the session, and one that cannot is removed. A cancel during the
// wait ends the task at once.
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
    // Stops at once and ends CANCELED; a part that cannot be continued is
    // removed.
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

    // What an answer to a request does to the part file.
    enum class Answer
    {
        // The body continues the part at its end.
        Append,
        // The body is the whole file: the part starts over with it.
        Replace,
        // The part cannot be continued: it is dropped and the whole file is
        // asked for at once, without a range.
        Restart,
        // The attempt failed.
        Fail
    };
    // status and contentRange (the Content-Range header) of an answer to a
    // request for the bytes from partLength on (no range when partLength is
    // 0); expectedSize is the file's size or -1, limit the most bytes taken.
    static Answer judgeAnswer(int status, const QByteArray &contentRange, qint64 partLength,
                              qint64 expectedSize, qint64 limit);
    // Removes a part file and the validator beside it.
    static void removePart(const QString &partPath);
    // Removes the validator of a part that has been taken away whole.
    static void forgetValidator(const QString &partPath);

    // Beside NAME.ov3_part: the validator of the bytes in it and the URL they
    // came from, one a line.
    static constexpr char kValidatorSuffix[] = ".validator";
    // How far an attempt must move a resumable part past its longest length
    // so far to count as progress.
    static const qint64 kProgressBytes = 64 * 1024;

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
    // Bytes in the part file, those kept from earlier attempts included.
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
    // Opens the part: a kept, owned part with its validator is continued from
    // its end; anything else is replaced by a new empty file. False when no
    // file could be opened.
    bool openPart();
    // Judges the answer's status line and headers once, before its first
    // body byte is written; false when that ended the attempt.
    bool acceptAnswer();
    // Writes the validator of the answer beside the part, or removes it when
    // the answer names none.
    void recordValidator();
    // The body is complete in the part: runs the content check and renames.
    void completeDownload();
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
    // Drops the reply and zeroes the counters; the part stays when it can be
    // continued and keepPart is true, and is removed otherwise.
    void resetDownload(bool keepPart = true);
    // The task's progress fraction from the bytes on disk, kept ones included.
    void showReceived();

    bool m_RenameWhenComplete = true;
    std::function<QString(const QString &)> m_ContentCheck;
    // The host's key while this task holds one of its connections.
    QString m_HeldHost;
    bool m_Waiting = false;
    // The part's length when the current request was sent, which it asked
    // the rest of; 0 for a request of the whole file.
    qint64 m_ResumeFrom = 0;
    // The validator of the bytes in the part, empty when they cannot be
    // continued.
    QByteArray m_Validator;
    // The part's longest length over the task's attempts.
    qint64 m_HighWater = 0;
    bool m_AnswerAccepted = false;
    TransferWatchdog m_Watchdog;
    // Runs while the task waits before its next attempt.
    QTimer m_RetryTimer;

    static QHash<QString, int> s_HostConnections;
    static QList<QPointer<DownloadTaskSpecification>> s_Waiting;
};
