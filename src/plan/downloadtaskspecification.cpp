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
#include <fcntl.h>
#include <sys/stat.h>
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

QString validatorPath(const QString &partPath)
{
    return partPath + QLatin1String(DownloadTaskSpecification::kValidatorSuffix);
}

// The validator kept for the part at partPath and the URL its bytes came
// from; empty when there is none, it is not this user's, or it was cut short.
QByteArray readValidator(const QString &partPath, const QString &url)
{
    const int fd = OwnedPath::openOwned(validatorPath(partPath), O_RDONLY);
    if (fd < 0)
        return QByteArray();
    QFile file;
    QByteArray text;
    if (file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
        text = file.read(4096);
    else
        ::close(fd);
    const QList<QByteArray> lines = text.split('\n');
    // Both lines and the newline after the second: a validator written only
    // in part is not taken.
    if (lines.size() != 3 || !lines[2].isEmpty() || lines[0].isEmpty() || lines[1] != url.toUtf8())
        return QByteArray();
    return lines[0];
}

// "bytes FIRST-LAST/TOTAL" (TOTAL may be "*"); false when it is not that.
bool parseContentRange(const QByteArray &header, qint64 *first, qint64 *last, qint64 *total)
{
    const QByteArray h = header.trimmed();
    if (!h.startsWith("bytes "))
        return false;
    const QByteArray range = h.mid(6).trimmed();
    const int dash = range.indexOf('-');
    const int slash = range.indexOf('/');
    if (dash <= 0 || slash <= dash + 1)
        return false;
    bool ok1 = false, ok2 = false, ok3 = true;
    *first = range.left(dash).toLongLong(&ok1);
    *last = range.mid(dash + 1, slash - dash - 1).toLongLong(&ok2);
    const QByteArray totalText = range.mid(slash + 1);
    *total = totalText == "*" ? -1 : totalText.toLongLong(&ok3);
    return ok1 && ok2 && ok3 && *first >= 0 && *last >= *first && (*total < 0 || *total > *last);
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

DownloadTaskSpecification::Answer
DownloadTaskSpecification::judgeAnswer(int status, const QByteArray &contentRange,
                                       qint64 partLength, qint64 expectedSize, qint64 limit)
{
    if (status == 200)
        return partLength > 0 ? Answer::Replace : Answer::Append;
    if (partLength <= 0)
        return Answer::Fail;
    if (status == 416)
        return Answer::Restart;
    if (status != 206)
        return Answer::Fail;
    qint64 first = 0, last = 0, total = 0;
    if (!parseContentRange(contentRange, &first, &last, &total) || first != partLength ||
        last >= limit || (total >= 0 && total > limit) ||
        (expectedSize >= 0 && total >= 0 && total != expectedSize))
        return Answer::Restart;
    return Answer::Append;
}

void DownloadTaskSpecification::removePart(const QString &partPath)
{
    QFile::remove(partPath);
    forgetValidator(partPath);
}

void DownloadTaskSpecification::forgetValidator(const QString &partPath)
{
    // Looked at first: most parts never had one, and a removal that cannot
    // succeed is still a call on the disk.
    const QString path = validatorPath(partPath);
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) == 0)
        QFile::remove(path);
}

bool DownloadTaskSpecification::openPart()
{
    m_ResumeFrom = 0;
    m_Validator = readValidator(m_PartPath, m_Url);
    if (!m_Validator.isEmpty()) {
        const int fd = OwnedPath::openOwned(m_PartPath, O_WRONLY);
        const qint64 length = fd >= 0 ? qint64(::lseek(fd, 0, SEEK_END)) : -1;
        if (length > 0 && length <= sizeLimit() &&
            m_File.open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered,
                        QFileDevice::AutoCloseHandle)) {
            m_ResumeFrom = length;
            m_Received = length;
            m_LastReported = length;
            m_HighWater = std::max(m_HighWater, length);
            showReceived();
            return true;
        }
        if (fd >= 0)
            ::close(fd);
        m_Validator.clear();
    }
    // Whatever has the part's name, a link among it, is replaced by a new
    // file of this user, never written through.
    forgetValidator(m_PartPath);
    m_Received = 0;
    m_LastReported = 0;
    const int fd = OwnedPath::createNew(m_PartPath);
    if (fd >= 0 &&
        m_File.open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle))
        return true;
    if (fd >= 0)
        ::close(fd);
    return false;
}

void DownloadTaskSpecification::startDownload()
{
    // Unbuffered: each piece goes to the file as it arrives.
    if (!openPart()) {
        emit error(tr("Unable to create file %1 for saving").arg(m_FinalPath));
        setFailed();
        return;
    }
    // A part of the full size was complete when the last run ended, before
    // its check: it is checked now, not fetched again.
    if (m_ExpectedSize >= 0 && m_ResumeFrom == m_ExpectedSize) {
        qDebug() << "Part already complete:" << m_Name;
        QTimer::singleShot(0, this, [this] {
            if (m_TaskState == RUNNING && m_File.isOpen() && !m_Reply)
                completeDownload();
        });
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
    QNetworkRequest request(url);
    if (m_ResumeFrom > 0) {
        qDebug() << "Continuing" << m_Name << "from byte" << m_ResumeFrom;
        request.setRawHeader("Range", "bytes=" + QByteArray::number(m_ResumeFrom) + '-');
        request.setRawHeader("If-Range", m_Validator);
        // A range counts bytes as stored, so they must arrive as stored.
        request.setRawHeader("Accept-Encoding", "identity");
    }
    m_AnswerAccepted = false;
    m_Reply = m_NetworkManager->get(request);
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
    if (m_Reply && !m_AnswerAccepted &&
        m_Reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
        acceptAnswer();
}

bool DownloadTaskSpecification::acceptAnswer()
{
    const int code = m_Reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray range = m_Reply->rawHeader("Content-Range");
    switch (judgeAnswer(code, range, m_ResumeFrom, m_ExpectedSize, sizeLimit())) {
    case Answer::Fail:
        retryOrFail(tr("%1 returned %2").arg(m_Name).arg(code));
        return false;
    case Answer::Restart:
        qDebug() << "Part of" << m_Name << "cannot be continued:" << code << range;
        // Asked again at once, for the whole file: without its validator the
        // part is not continued, so this cannot repeat.
        resetDownload(false);
        m_RetryTimer.start(0);
        return false;
    case Answer::Replace:
        qDebug() << "Starting" << m_Name << "over:" << code;
        // Cut before the new validator is written: a kill in between leaves
        // an empty part, never old bytes under a new validator.
        if (!m_File.resize(0) || !m_File.seek(0)) {
            retryOrFail(m_File.errorString());
            return false;
        }
        m_ResumeFrom = 0;
        m_Received = 0;
        m_LastReported = 0;
        recordValidator();
        break;
    case Answer::Append:
        if (m_ResumeFrom == 0)
            recordValidator();
        break;
    }
    m_AnswerAccepted = true;
    // A body announced longer than the bound, the bytes on disk included, is
    // refused before it arrives.
    const QVariant length = m_Reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toLongLong() > sizeLimit() - m_Received) {
        retryOrFail(tr("%1 is longer than the %2 bytes expected").arg(m_Name).arg(sizeLimit()));
        return false;
    }
    return true;
}

void DownloadTaskSpecification::recordValidator()
{
    // Only a strong validator may ask for a range: a weak ETag may stand for
    // other bytes.
    QByteArray validator = m_Reply->rawHeader("ETag").trimmed();
    if (validator.isEmpty() || validator.startsWith("W/"))
        validator = m_Reply->rawHeader("Last-Modified").trimmed();
    if (validator.contains('\n') || validator.contains('\r') || validator.size() > 1024)
        validator.clear();
    m_Validator = validator;
    forgetValidator(m_PartPath);
    if (validator.isEmpty())
        return;
    // Beside the part in the private session directory, made new like it. A
    // kill while it is written leaves it without its last newline, and such a
    // validator is not taken.
    QFile file;
    if (!OwnedPath::createNew(file, validatorPath(m_PartPath)) ||
        file.write(validator + '\n' + m_Url.toUtf8() + '\n') < 0) {
        qDebug() << "Could not keep the validator of" << m_Name;
        file.close();
        forgetValidator(m_PartPath);
        m_Validator.clear();
    }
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
    if (m_Reply && !m_AnswerAccepted && !acceptAnswer())
        return false;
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
        showReceived();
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
        // What arrived of an accepted body before the break is kept, so that
        // the next attempt need not ask for it again.
        if (m_AnswerAccepted && !drainReply())
            return;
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
    completeDownload();
}

void DownloadTaskSpecification::completeDownload()
{
    m_File.close();
    if (m_ContentCheck) {
        const QString refusal = m_ContentCheck(m_PartPath);
        if (!refusal.isEmpty()) {
            removePart(m_PartPath);
            m_Validator.clear();
            retryOrFail(refusal);
            return;
        }
    }
    if (m_RenameWhenComplete) {
        QFile::remove(m_FinalPath);
        if (!QFile::rename(m_PartPath, m_FinalPath)) {
            emit error(tr("Unable to create file %1 for saving").arg(m_FinalPath));
            removePart(m_PartPath);
            setFailed();
            return;
        }
        forgetValidator(m_PartPath);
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
    // Progress is counted only where it is kept: a part started over reaches
    // the same lengths again and again.
    const bool resumable = !m_Validator.isEmpty() && m_Received > 0;
    if (resumable && m_Received >= m_HighWater + kProgressBytes) {
        qDebug() << "The attempt moved" << m_Name << "to byte" << m_Received;
        m_Retries = 0;
    }
    if (resumable)
        m_HighWater = std::max(m_HighWater, m_Received);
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
    qDebug() << "Giving up on" << m_Name;
    emit message(tr("Unable to download %1").arg(m_Name));
    if (m_Validator.isEmpty())
        removePart(m_PartPath);
    setFailed();
    return false;
}

void DownloadTaskSpecification::onRetryDelayElapsed()
{
    if (m_TaskState == RUNNING)
        startDownload();
}

void DownloadTaskSpecification::resetDownload(bool keepPart)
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
    m_AnswerAccepted = false;
    if (m_File.isOpen()) {
        m_File.close();
        if (!keepPart || m_Validator.isEmpty() || m_Received == 0) {
            removePart(m_PartPath);
            m_Validator.clear();
        }
    }
    m_Total = m_ExpectedSize;
    // The bytes kept stay counted as done, so the window's progress does not
    // go back while the next attempt waits.
    if (m_Validator.isEmpty())
        m_Received = 0;
    m_LastReported = m_Received;
    m_ResumeFrom = 0;
    showReceived();
}

void DownloadTaskSpecification::showReceived()
{
    // Nothing is shown of a file whose size is not known yet.
    setProgressFraction(m_Total > 0 ? std::min(1.0, double(m_Received) / double(m_Total)) : 0.0);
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
    // The watchdogs see what this attempt received, not the bytes it kept.
    switch (m_Watchdog.poll(m_Received - m_ResumeFrom)) {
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
