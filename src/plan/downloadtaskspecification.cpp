#include "downloadtaskspecification.h"

#include "filepaths.h"
#include "ownedpath.h"

#include <QDebug>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <unistd.h>

QHash<QString, int> DownloadTaskSpecification::s_HostConnections;
QList<QPointer<DownloadTaskSpecification>> DownloadTaskSpecification::s_Waiting;
int DownloadTaskSpecification::s_FirstRetryDelayMs = 1000;

namespace {

QString hostKey(const QUrl &url)
{
    return url.scheme() + QLatin1String("://") + url.host() + QLatin1Char(':') +
           QString::number(url.port(80));
}

} // namespace

DownloadTaskSpecification::DownloadTaskSpecification(QNetworkAccessManager *nam, const QString &url,
                                                     const QString &name, const QString &filePath,
                                                     qint64 expectedSize, QObject *parent,
                                                     qreal weight)
    : TaskSpecification(parent, weight), m_NetworkManager(nam), m_Reply(nullptr), m_Url(url),
      m_Name(name), m_PartPath(filePath + FilePaths::PART_SUFFIX), m_Retries(0), m_LastReported(0),
      m_Total(expectedSize), m_ExpectedSize(expectedSize), m_Received(0),
      m_MaxSize(kDefaultMaxSize), m_FinalPath(filePath)
{
    m_RetryTimer.setSingleShot(true);
    // A coarse timer may end up to 5 % early.
    m_RetryTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_RetryTimer, &QTimer::timeout, this, &DownloadTaskSpecification::onRetryDelayElapsed);
}

DownloadTaskSpecification::~DownloadTaskSpecification()
{
    s_Waiting.removeAll(this);
    releaseConnection();
}

int DownloadTaskSpecification::retryDelayMs(int retry)
{
    const qint64 first = std::max(0, s_FirstRetryDelayMs);
    const qint64 cap = first * kMaxRetryDelayFactor;
    if (retry >= 30)
        return int(cap);
    return int(std::min(first << std::max(0, retry), cap));
}

void DownloadTaskSpecification::execute()
{
    qDebug() << "Downloading" << m_Name;
    emit message(tr("Downloading %1").arg(m_Name));
    m_TaskState = RUNNING;
    startDownload();
}

void DownloadTaskSpecification::reset()
{
    resetDownload();
    m_Retries = 0;
    TaskSpecification::reset();
}

void DownloadTaskSpecification::startDownload()
{
    // Unbuffered: each piece goes to the file as it arrives. A part file left
    // by an earlier run is started afresh: whatever has its name, a link
    // among it, is replaced by a new file of this user, never written through.
    const int fd = OwnedPath::createNew(m_PartPath);
    if (fd < 0 || !m_File.open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered,
                               QFileDevice::AutoCloseHandle)) {
        if (fd >= 0)
            ::close(fd);
        emit error(tr("Unable to create file %1 for saving").arg(m_FinalPath));
        setFailed();
        return;
    }
    if (!acquireConnection()) {
        qDebug() << "Waiting for a connection:" << m_Name;
        m_Waiting = true;
        s_Waiting.append(this);
        return;
    }
    sendRequest();
}

bool DownloadTaskSpecification::acquireConnection()
{
    const QString host = hostKey(QUrl(m_Url, QUrl::TolerantMode));
    int &held = s_HostConnections[host];
    if (held >= kConnectionsPerHost)
        return false;
    ++held;
    m_HeldHost = host;
    return true;
}

void DownloadTaskSpecification::releaseConnection()
{
    if (m_HeldHost.isEmpty())
        return;
    const QString host = m_HeldHost;
    m_HeldHost.clear();
    int &held = s_HostConnections[host];
    held = std::max(0, held - 1);
    for (int i = 0; i < s_Waiting.size(); ++i) {
        DownloadTaskSpecification *next = s_Waiting.at(i);
        if (!next) {
            s_Waiting.removeAt(i--);
            continue;
        }
        if (hostKey(QUrl(next->m_Url, QUrl::TolerantMode)) != host)
            continue;
        s_Waiting.removeAt(i);
        // The connection passes on at once, so no later start can take it;
        // the request itself is sent from the event loop, outside the
        // handler that released it.
        ++held;
        next->m_HeldHost = host;
        next->m_Waiting = false;
        QTimer::singleShot(0, next, &DownloadTaskSpecification::sendRequest);
        return;
    }
}

void DownloadTaskSpecification::sendRequest()
{
    if (m_TaskState != RUNNING || m_Reply || !m_File.isOpen()) {
        releaseConnection();
        return;
    }
    const QUrl url = QUrl(m_Url, QUrl::TolerantMode);
    qDebug() << "Requesting download of" << url;
    // No redirect policy is set: a redirect is an answer other than 200 and
    // counts as a failed attempt.
    m_Reply = m_NetworkManager->get(QNetworkRequest(url));
    if (!m_Reply) {
        releaseConnection();
        m_File.close();
        QFile::remove(m_PartPath);
        emit error(tr("Download failed to initialize"));
        setFailed();
        return;
    }
    m_Reply->setReadBufferSize(kReplyBufferSize);
    m_Watchdog.reset();

    if (m_Reply->isRunning()) {
        connect(m_Reply, &QNetworkReply::downloadProgress, this,
                &DownloadTaskSpecification::onDownloadProgress);
        connect(m_Reply, &QNetworkReply::readyRead, this, &DownloadTaskSpecification::onReadyRead);
        connect(m_Reply, &QNetworkReply::finished, this,
                &DownloadTaskSpecification::onDownloadFinished);
        connect(m_Reply, &QNetworkReply::metaDataChanged, this,
                &DownloadTaskSpecification::onMetaDataChanged);
    } else {
        retryOrFail(m_Reply->errorString());
    }
}

void DownloadTaskSpecification::onMetaDataChanged()
{
    if (!m_Reply)
        return;
    const QVariant status = m_Reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        return;
    const int code = status.toInt();
    if (code != 200) {
        retryOrFail(tr("%1 returned %2").arg(m_Name).arg(code));
        return;
    }
    // A body announced longer than the bound is refused before it arrives.
    const QVariant length = m_Reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toLongLong() > sizeLimit())
        retryOrFail(tr("%1 is longer than the %2 bytes expected").arg(m_Name).arg(sizeLimit()));
}

void DownloadTaskSpecification::onDownloadProgress(qlonglong bytesReceived, qlonglong bytesTotal)
{
    Q_UNUSED(bytesReceived)
    if (bytesTotal > 0 && m_Total == -1)
        m_Total = std::min<qint64>(bytesTotal, m_MaxSize);
}

void DownloadTaskSpecification::onReadyRead()
{
    drainReply();
}

bool DownloadTaskSpecification::drainReply()
{
    char buffer[kPieceSize];
    while (m_Reply) {
        const qint64 available = m_Reply->bytesAvailable();
        if (available == 0)
            return true;
        const qint64 read = m_Reply->read(buffer, std::min<qint64>(available, kPieceSize));
        if (read == 0)
            return true;
        if (read < 0) {
            retryOrFail(m_Reply->errorString());
            return false;
        }
        // Nothing past the bound is written: the attempt ends here.
        if (read > sizeLimit() - m_Received) {
            retryOrFail(tr("%1 is longer than the %2 bytes expected").arg(m_Name).arg(sizeLimit()));
            return false;
        }
        const qint64 written = m_File.write(buffer, read);
        if (written < 0) {
            retryOrFail(m_File.errorString());
            return false;
        }
        if (written < read) {
            retryOrFail(tr("Error writing to file %1. Should write %2 bytes but wrote %3 bytes")
                            .arg(m_PartPath)
                            .arg(read)
                            .arg(written));
            return false;
        }
        m_Received += read;
        if (m_Total > 0)
            setProgressFraction(std::min(1.0, double(m_Received) / double(m_Total)));
    }
    return true;
}

void DownloadTaskSpecification::onDownloadFinished()
{
    if (!m_Reply)
        return;
    if (m_Reply->error() != QNetworkReply::NoError) {
        if (m_Reply->error() == QNetworkReply::AuthenticationRequiredError)
            m_Reply->close();
        retryOrFail(m_Reply->errorString());
        return;
    }
    if (!drainReply())
        return;
    if (m_ExpectedSize >= 0 && m_Received != m_ExpectedSize) {
        retryOrFail(
            tr("%1 ended after %2 of %3 bytes").arg(m_Name).arg(m_Received).arg(m_ExpectedSize));
        return;
    }
    m_Reply->close();
    m_Reply->deleteLater();
    m_Reply = nullptr;
    releaseConnection();
    m_File.close();
    if (m_ContentCheck) {
        const QString refusal = m_ContentCheck(m_PartPath);
        if (!refusal.isEmpty()) {
            QFile::remove(m_PartPath);
            retryOrFail(refusal);
            return;
        }
    }
    if (m_RenameWhenComplete) {
        QFile::remove(m_FinalPath);
        if (!QFile::rename(m_PartPath, m_FinalPath)) {
            emit error(tr("Unable to create file %1 for saving").arg(m_FinalPath));
            QFile::remove(m_PartPath);
            setFailed();
            return;
        }
    }
    downloadFinished();
}

void DownloadTaskSpecification::downloadFinished()
{
    qDebug() << "Download finished:" << m_Name << m_PartPath << (m_File.isOpen() ? "true" : "false")
             << (QFile::exists(m_PartPath) ? "true" : "false");
    emit message(tr("Downloading %1 finished").arg(m_Name));
    setFinished();
}

bool DownloadTaskSpecification::retryOrFail(const QString &text)
{
    qDebug() << "Download attempt failed:" << text;
    resetDownload();
    emit message(text);
    const int r = m_Retries;
    m_Retries = r + 1;
    if (r < kMaxRetries) {
        const int delay = retryDelayMs(r);
        qDebug() << "Next attempt of" << m_Name << "in" << delay << "ms";
        m_RetryTimer.start(delay);
        return true;
    }
    emit message(tr("Unable to download %1").arg(m_Name));
    QFile::remove(m_PartPath);
    setFailed();
    return false;
}

void DownloadTaskSpecification::onRetryDelayElapsed()
{
    if (m_TaskState == RUNNING)
        startDownload();
}

void DownloadTaskSpecification::resetDownload()
{
    m_RetryTimer.stop();
    if (m_Reply) {
        disconnect(m_Reply, nullptr, this, nullptr);
        // Aborted now rather than when deleted, so that its connection is
        // free for the next request at once.
        m_Reply->abort();
        m_Reply->deleteLater();
        m_Reply = nullptr;
    }
    releaseConnection();
    if (m_Waiting) {
        s_Waiting.removeAll(this);
        m_Waiting = false;
    }
    m_Watchdog.reset();
    if (m_File.isOpen()) {
        m_File.close();
        QFile::remove(m_PartPath);
    }
    m_LastReported = 0;
    m_Total = m_ExpectedSize;
    m_Received = 0;
    setProgressFraction(0);
}

void DownloadTaskSpecification::getDownloadProgress(quint64 &done, quint64 &total, quint64 &speed,
                                                    bool &downloading)
{
    done = quint64(m_Received);
    total = m_Total >= 0 ? quint64(m_Total) : 0;
    speed = quint64(m_Received - m_LastReported);
    m_LastReported = m_Received;

    if (m_TaskState != RUNNING || !m_Reply)
        return;
    switch (m_Watchdog.poll(m_Received)) {
    case TransferWatchdog::RUNNING:
        break;
    case TransferWatchdog::CRAWLING:
        qDebug() << "Transfer too slow:" << m_Name << "under"
                 << TransferWatchdog::kCrawlBytesPerSecond << "bytes a second over"
                 << TransferWatchdog::kCrawlPolls << "polls";
        retryOrFail(tr("file %1 timed out").arg(m_Name));
        return;
    case TransferWatchdog::STALLED:
        retryOrFail(tr("file %1 timed out").arg(m_Name));
        return;
    }
    downloading = true;
}

void DownloadTaskSpecification::cancel()
{
    m_CancelRequested = true;
    if (m_TaskState == RUNNING) {
        resetDownload();
        setCanceled();
    }
}

void DownloadTaskSpecification::handleOtherTaskCancelled(TaskSpecification *other)
{
    m_RetryTimer.stop();
    if (m_Reply) {
        emit message(tr("Abort downloading %1").arg(m_Name));
        resetDownload();
    } else if (m_Waiting) {
        resetDownload();
    }
    // When the sibling ended because the user canceled, this download ends the
    // same way; ending FAILED would turn the user's abort of parallel downloads
    // into a failed update.
    if (other && other->m_TaskState == CANCELED)
        setCanceled();
    else
        setFailed();
}
