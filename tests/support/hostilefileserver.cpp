/*
 * Serves files from a root folder over HTTP/1.1 on a loopback thread of its own and, per path,
 * answers in one of several hostile ways. start hands onReadyRead to the LoopbackThread, which
 * calls it on that thread for each socket. onReadyRead gathers the head, records the request and
 * its Range headers, and calls answer after the behaviour's delay. answer takes the behaviour,
 * counting down its times, and then writes a finished body, streams the file with ranges or a cut,
 * or keeps writing through bytesWritten. The test thread reads the records while the server writes
 * them, so every shared map is guarded by m_Mutex.
 */
#include "hostilefileserver.h"

#include "httphead.h"

#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <memory>

#include <sys/stat.h>

namespace {

const QByteArray kPrefix = "/files/";
const qint64 kFillerPiece = 64 * 1024;
// The endless modes write more only while less than this waits in the socket.
const qint64 kMaxQueued = 256 * 1024;

QByteArray okHead(qint64 length)
{
    QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
    // A negative length leaves Content-Length out, so the body runs until the connection closes.
    if (length >= 0)
        head += "Content-Length: " + QByteArray::number(length) + "\r\n";
    return head + "Connection: close\r\n\r\n";
}

} // namespace

HostileFileServer::HostileFileServer(const QString &root) : m_Root(root) {}

bool HostileFileServer::start()
{
    return m_Loop.start([this](QTcpSocket *socket) { onReadyRead(socket); });
}

QString HostileFileServer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_Loop.port()) + QString::fromLatin1(kPrefix);
}

void HostileFileServer::setBehaviour(const QString &path, const Behaviour &behaviour)
{
    QMutexLocker lock(&m_Mutex);
    m_Behaviours[path] = behaviour;
}

int HostileFileServer::requestCount(const QString &path) const
{
    QMutexLocker lock(&m_Mutex);
    return m_Requests.count(path);
}

QList<HostileFileServer::RangeAsked> HostileFileServer::rangesAsked(const QString &path) const
{
    QMutexLocker lock(&m_Mutex);
    return m_Asked.value(path);
}

QByteArray HostileFileServer::etag(const QString &path) const
{
    // Built from stat without the mutex: inode, size and change time in nanoseconds, each in hex.
    // Rewriting or replacing the file therefore changes the tag, and an unreadable path gives an
    // empty one.
    struct stat st;
    if (::stat(QFile::encodeName(m_Root + QLatin1Char('/') + path).constData(), &st) != 0)
        return QByteArray();
    return '"' + QByteArray::number(qulonglong(st.st_ino), 16) + '-' +
           QByteArray::number(qlonglong(st.st_size), 16) + '-' +
           QByteArray::number(qlonglong(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec, 16) +
           '"';
}

QStringList HostileFileServer::requests() const
{
    QMutexLocker lock(&m_Mutex);
    return m_Requests;
}

qint64 HostileFileServer::bodyBytesSent(const QString &path) const
{
    QMutexLocker lock(&m_Mutex);
    return m_Sent.value(path);
}

void HostileFileServer::addSent(const QString &path, qint64 n)
{
    QMutexLocker lock(&m_Mutex);
    m_Sent[path] += n;
}

void HostileFileServer::onReadyRead(QTcpSocket *socket)
{
    // Only one request per connection is answered; later bytes are read and dropped so they do not
    // pile up in the buffer.
    if (socket->property("answered").toBool()) {
        socket->readAll();
        return;
    }
    const QByteArray head = socket->property("head").toByteArray() + socket->readAll();
    if (!head.contains("\r\n\r\n")) {
        socket->setProperty("head", head);
        return;
    }
    socket->setProperty("answered", true);
    const QByteArray target = head.left(head.indexOf("\r\n")).split(' ').value(1);
    // A proxy may hand on the absolute form; only the path counts.
    const QByteArray pathPart = target.startsWith('/') ? target : QUrl(target).path().toUtf8();
    // Targets outside the prefix map to an empty path, which answer turns into 404.
    const QString path = pathPart.startsWith(kPrefix)
                             ? QUrl::fromPercentEncoding(pathPart.mid(kPrefix.size()))
                             : QString();
    int delay = 0;
    const RangeAsked asked{headerValue(head, "Range"), headerValue(head, "If-Range")};
    {
        QMutexLocker lock(&m_Mutex);
        m_Requests.append(path);
        m_Asked[path].append(asked);
        const Behaviour b = m_Behaviours.value(path);
        // A trickle's delay is the pause between its pieces.
        delay = b.mode == Mode::Trickle ? 0 : b.delayMs;
    }
    // The timer takes the socket as context, so the answer is dropped if the socket is deleted
    // during the delay.
    QTimer::singleShot(delay, socket, [this, socket, path, asked] { answer(socket, path, asked); });
}

void HostileFileServer::answer(QTcpSocket *socket, const QString &path, const RangeAsked &asked)
{
    QFile file(m_Root + QLatin1Char('/') + path);
    if (path.isEmpty() || path.contains(QLatin1String("..")) || !file.open(QIODevice::ReadOnly)) {
        socket->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        socket->disconnectFromHost();
        return;
    }
    Behaviour b;
    {
        QMutexLocker lock(&m_Mutex);
        auto it = m_Behaviours.find(path);
        if (it != m_Behaviours.end()) {
            b = *it;
            // A countdown: with times 2 the first request leaves 1, and the second reaches 0 and
            // erases the entry, so the third is served plainly; -1 is never counted down.
            if (it->times > 0 && --it->times == 0)
                m_Behaviours.erase(it);
        }
    }
    // These two need the file streamed from disk, so the handle opened here is closed and stream
    // opens its own.
    if (b.mode == Mode::Serve && (b.ranges || b.cutAfter > 0)) {
        file.close();
        stream(socket, path, b, asked);
        return;
    }
    const QByteArray content = file.readAll();
    QByteArray body = content;
    switch (b.mode) {
    case Mode::Serve:
        break;
    case Mode::Replace:
        body = b.bytes;
        break;
    case Mode::Corrupt:
        // An empty body is left as it is; for example a 10-byte body has its byte at index 5
        // inverted.
        if (!body.isEmpty())
            body[body.size() / 2] = char(~body.at(body.size() / 2));
        break;
    case Mode::Longer:
        body = content + b.bytes;
        break;
    case Mode::Endless:
    case Mode::Flood:
        // Endless omits the length; Flood announces b.announced whatever it then sends.
        socket->write(okHead(b.mode == Mode::Flood ? b.announced : -1));
        socket->setProperty("filler", true);
        socket->write(content);
        addSent(path, content.size());
        // Each time written bytes leave, pump refills the queue, so the filler goes on until the
        // client disconnects.
        QObject::connect(socket, &QTcpSocket::bytesWritten, socket,
                         [this, socket, path] { pump(socket, path); });
        pump(socket, path);
        return;
    case Mode::Trickle: {
        socket->write(okHead(content.size()));
        auto *timer = new QTimer(socket);
        // The count lives on the heap because the lambda copies its captures and runs on every
        // tick.
        auto sent = std::make_shared<qint64>(0);
        const qint64 piece = qMax<qint64>(1, b.bytes.size());
        QObject::connect(timer, &QTimer::timeout, socket, [=] {
            const QByteArray next = content.mid(int(*sent), int(piece));
            socket->write(next);
            addSent(path, next.size());
            *sent += next.size();
            if (*sent >= content.size()) {
                timer->stop();
                socket->disconnectFromHost();
            }
        });
        // At least 1 ms passes between pieces, and the timer, parented to the socket, goes with
        // it.
        timer->start(qMax(1, b.delayMs));
        return;
    }
    case Mode::Hang:
        // No disconnect: the connection stays open and silent after half the file.
        socket->write(okHead(content.size()));
        socket->write(content.left(content.size() / 2));
        addSent(path, content.size() / 2);
        return;
    }
    // Serve, Replace, Corrupt and Longer end here with the body's own length, so Longer announces
    // the appended bytes too.
    socket->write(okHead(body.size()));
    socket->write(body);
    addSent(path, body.size());
    socket->disconnectFromHost();
}

void HostileFileServer::stream(QTcpSocket *socket, const QString &path, const Behaviour &b,
                               const RangeAsked &asked)
{
    // Shared because the refill lambda outlives this call and must keep the file open along with
    // its position.
    auto file = std::make_shared<QFile>(m_Root + QLatin1Char('/') + path);
    if (!file->open(QIODevice::ReadOnly)) {
        socket->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        socket->disconnectFromHost();
        return;
    }
    const qint64 size = file->size();
    qint64 from = 0;
    QByteArray head = "HTTP/1.1 200 OK\r\n";
    QByteArray extra;
    if (b.ranges) {
        const QByteArray tag = etag(path);
        extra = "ETag: " + tag + "\r\nAccept-Ranges: bytes\r\n";
        // Only the open-ended form the updater sends.
        if (asked.range.startsWith("bytes=") && asked.range.endsWith('-') &&
            (asked.ifRange.isEmpty() || asked.ifRange == tag)) {
            from = asked.range.mid(6, asked.range.size() - 7).toLongLong();
            if (from >= size) {
                socket->write("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" +
                              QByteArray::number(size) +
                              "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                socket->disconnectFromHost();
                return;
            }
            head = "HTTP/1.1 206 Partial Content\r\n";
            extra += "Content-Range: bytes " + QByteArray::number(from) + '-' +
                     QByteArray::number(size - 1) + '/' + QByteArray::number(size) + "\r\n";
        }
    }
    // The length announced is the full remainder, even when cutAfter will end the body sooner.
    socket->write(head + "Content-Type: application/octet-stream\r\n" + extra + "Content-Length: " +
                  QByteArray::number(size - from) + "\r\nConnection: close\r\n\r\n");
    file->seek(from);
    // For example size 1000, from 200 and cutAfter 300 give end 500, so cut is true and 300 bytes
    // go.
    const qint64 end = b.cutAfter > 0 ? std::min(size, from + b.cutAfter) : size;
    const bool cut = end < size;
    const bool hang = b.hangAtCut;
    auto more = [this, socket, path, file, end, cut, hang] {
        // Writes pieces while the connection is up and less than kMaxQueued bytes wait in it;
        // bytesWritten calls this again to continue.
        while (socket->state() == QAbstractSocket::ConnectedState &&
               socket->bytesToWrite() < kMaxQueued && file->pos() < end) {
            const QByteArray piece = file->read(std::min(kFillerPiece, end - file->pos()));
            if (piece.isEmpty())
                break;
            socket->write(piece);
            addSent(path, piece.size());
        }
        // Closes once everything up to end was read, except after a cut with hangAtCut, where the
        // connection is left open.
        if (file->pos() >= end && !(cut && hang))
            socket->disconnectFromHost();
    };
    QObject::connect(socket, &QTcpSocket::bytesWritten, socket, more);
    more();
}

void HostileFileServer::pump(QTcpSocket *socket, const QString &path)
{
    static const QByteArray filler(int(kFillerPiece), 'x');
    // The loop stops once at least kMaxQueued bytes wait, so the queue can exceed it by up to one
    // 64 KiB piece.
    while (socket->state() == QAbstractSocket::ConnectedState &&
           socket->bytesToWrite() < kMaxQueued) {
        socket->write(filler);
        addSent(path, filler.size());
    }
}
