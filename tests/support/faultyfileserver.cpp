/*
 * Serves files from a root folder over HTTP/1.1 on the loopback interface, one request per
 * connection, and injects scripted faults per path. onNewConnection adopts each socket and routes
 * its readyRead to handleRequest, which gathers the request head, records the path and Range
 * headers, and asks nextFault which fault applies. respond then writes either an empty status
 * answer or the file, or its tail when ranges are on, and afterwards closes, cuts, resets or
 * stalls the connection.
 */
#include "faultyfileserver.h"

#include "httphead.h"

#include <QCryptographicHash>
#include <QFile>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <sys/socket.h>

namespace {
const QByteArray kBasePath = "/updater-images/client/";

QByteArray statusResponse(int code, const QByteArray &reason, const QByteArray &extraHeaders = {})
{
    return "HTTP/1.1 " + QByteArray::number(code) + ' ' + reason + "\r\n" + extraHeaders +
           "Content-Length: 0\r\nConnection: close\r\n\r\n";
}

// A close that the peer sees as a connection reset, not an orderly end.
void resetConnection(QTcpSocket *socket)
{
    const qintptr fd = socket->socketDescriptor();
    if (fd != -1) {
        // SO_LINGER on with a zero timeout makes the close discard unsent data and send a RST
        // instead of a FIN.
        struct linger lingerOff = {1, 0};
        ::setsockopt(int(fd), SOL_SOCKET, SO_LINGER, &lingerOff, sizeof(lingerOff));
    }
    socket->abort();
}
} // namespace

FaultyFileServer::FaultyFileServer(const QString &rootDir, QObject *parent)
    : QObject(parent), m_Root(rootDir)
{
    connect(&m_Server, &QTcpServer::newConnection, this, &FaultyFileServer::onNewConnection);
}

FaultyFileServer::~FaultyFileServer()
{
    m_Server.close();
}

// Port 0 lets the system pick a free port, which baseUrl reads back.
bool FaultyFileServer::listen()
{
    return m_Server.listen(QHostAddress::LocalHost, 0);
}

QString FaultyFileServer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_Server.serverPort()) +
           QString::fromLatin1(kBasePath);
}

QByteArray FaultyFileServer::etagOf(const QByteArray &content)
{
    // The first 16 hex digits of the SHA-256 of the content, in quotes, so equal content always
    // gets the same tag.
    return '"' + QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex().left(16) +
           '"';
}

void FaultyFileServer::setFaults(const QString &path, const QList<Fault> &faults)
{
    // Replaces any faults still queued for path; an empty list leaves only the permanent fault or
    // Serve.
    m_Faults[path] = faults;
}

void FaultyFileServer::setPermanentFault(const QString &path, Fault fault)
{
    m_PermanentFaults[path] = fault;
}

int FaultyFileServer::stalledConnections() const
{
    int n = 0;
    for (QTcpSocket *socket : m_Stalled)
        if (socket->state() == QAbstractSocket::ConnectedState)
            ++n;
    return n;
}

void FaultyFileServer::onNewConnection()
{
    while (QTcpSocket *socket = m_Server.nextPendingConnection()) {
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { handleRequest(socket); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // Drops the pointer from the stall list once the socket is deleted, so stalledConnections
        // never touches a freed socket.
        connect(socket, &QObject::destroyed, this, [this, socket] { m_Stalled.removeAll(socket); });
    }
}

void FaultyFileServer::handleRequest(QTcpSocket *socket)
{
    // One request per connection: every answer closes it.
    if (socket->property("answered").toBool())
        return;
    // The head may arrive over several readyRead signals; it is kept in a dynamic property until
    // the blank line ends it.
    QByteArray head = socket->property("head").toByteArray() + socket->readAll();
    if (!head.contains("\r\n\r\n")) {
        socket->setProperty("head", head);
        return;
    }
    // Set before answering, so bytes that arrive later on this connection are left unread.
    socket->setProperty("answered", true);
    const QList<QByteArray> requestLine = head.left(head.indexOf("\r\n")).split(' ');
    QByteArray target = requestLine.value(1);
    QString path;
    // A request that is not a GET under the base path is recorded with an empty path; unless a
    // fault for the empty path applies, respond answers it with 404.
    if (requestLine.value(0) == "GET" && target.startsWith(kBasePath))
        path = QUrl::fromPercentEncoding(target.mid(kBasePath.size()));
    const QPair<QByteArray, QByteArray> range(headerValue(head, "Range"),
                                              headerValue(head, "If-Range"));
    m_Requests.append(path);
    m_RangeHeaders.append(range);
    emit requested(path);
    respond(socket, path, nextFault(path), range);
}

FaultyFileServer::Fault FaultyFileServer::nextFault(const QString &path)
{
    // Queued faults are used first, in order, one per request; for example {NotFound, Serve} gives
    // 404, then 200, then the permanent fault or Serve.
    auto it = m_Faults.find(path);
    if (it != m_Faults.end() && !it->isEmpty())
        return it->takeFirst();
    return m_PermanentFaults.value(path, Serve);
}

void FaultyFileServer::respond(QTcpSocket *socket, const QString &path, Fault fault,
                               const QPair<QByteArray, QByteArray> &range)
{
    switch (fault) {
    case NotFound:
        socket->write(statusResponse(404, "Not Found"));
        socket->disconnectFromHost();
        return;
    case Redirect:
        socket->write(
            statusResponse(302, "Found", "Location: " + (baseUrl() + path).toUtf8() + "\r\n"));
        socket->disconnectFromHost();
        return;
    case ServerError:
        socket->write(statusResponse(500, "Internal Server Error"));
        socket->disconnectFromHost();
        return;
    default:
        break;
    }

    QFile file(m_Root + QLatin1Char('/') + path);
    if (path.isEmpty() || path.contains(QLatin1String("..")) || !file.open(QIODevice::ReadOnly)) {
        socket->write(statusResponse(404, "Not Found"));
        socket->disconnectFromHost();
        return;
    }
    const QByteArray content = file.readAll();
    QByteArray body = content;
    QByteArray status = "200 OK";
    QByteArray extra;
    if (m_Ranges) {
        const QByteArray etag = etagOf(content);
        extra = "ETag: " + etag + "\r\n";
        // Only the open-ended form the updater sends.
        if (range.first.startsWith("bytes=") && range.first.endsWith('-') &&
            (range.second.isEmpty() || range.second == etag)) {
            // "bytes=100-" has 10 characters, so mid(6, 3) yields "100".
            const qint64 from = range.first.mid(6, range.first.size() - 7).toLongLong();
            // A start at or past the end, for example 100 for a 100-byte file, gets 416 with the
            // full size.
            if (from >= content.size()) {
                socket->write(statusResponse(416, "Range Not Satisfiable",
                                             "Content-Range: bytes */" +
                                                 QByteArray::number(content.size()) + "\r\n"));
                socket->disconnectFromHost();
                return;
            }
            body = content.mid(int(from));
            status = "206 Partial Content";
            extra += "Content-Range: bytes " + QByteArray::number(from) + '-' +
                     QByteArray::number(content.size() - 1) + '/' +
                     QByteArray::number(content.size()) + "\r\n";
        }
    }
    socket->write("HTTP/1.1 " + status + "\r\nContent-Type: application/octet-stream\r\n" + extra +
                  "Content-Length: " + QByteArray::number(body.size()) +
                  "\r\nConnection: close\r\n\r\n");

    if (fault == Serve) {
        socket->write(body);
        m_BodyBytes += body.size();
        socket->disconnectFromHost();
        return;
    }
    // The header still announces the whole body length, so the client gets fewer bytes than
    // promised; for example a 1001-byte body sends 500.
    socket->write(body.left(body.size() / 2));
    m_BodyBytes += body.size() / 2;
    switch (fault) {
    case CutShort:
        socket->disconnectFromHost();
        break;
    case Reset:
        // Let the half body leave first, so the client sees data and then the reset.
        socket->flush();
        // The reset is delayed and tied to the socket, so it is dropped if the socket is gone by
        // then.
        QTimer::singleShot(50, socket, [socket] { resetConnection(socket); });
        break;
    case Stall:
        // A stalled socket is neither closed nor written to again; it stays open until the peer
        // leaves.
        m_Stalled.append(socket);
        break;
    default:
        break;
    }
}
