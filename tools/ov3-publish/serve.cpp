// ov3-publish serve TREE [--port P]: a small static HTTP server on 127.0.0.1
// for trying a release locally. It answers GET and HEAD with the file below
// TREE that the request path names, 404 for anything else, and closes every
// connection after its answer. --port 0 lets the system pick a free port; the
// first line on stdout, "serving TREE at http://127.0.0.1:PORT/", names it,
// and stderr gets one line per request, "METHOD TARGET STATUS", the target
// with control characters, bytes above 0x7e and backslashes written as \xNN.
// Production serves the same tree with any static web server.
//
// Any local user can connect, so one client cannot stop the others: the
// request head must be complete within a few seconds, at most
// kMaxConnections are open (a new one closes the oldest still waiting for
// its head, or is closed itself when all are being answered), an answer the
// client stops reading is dropped, and files are sent in chunks as the client
// takes them, never read whole.

#include "command.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <cstdio>
#include <list>
#include <memory>

namespace {

// Requests are a line and a few headers; anything longer is not a client of
// this server.
const int kMaxRequestBytes = 16 * 1024;
// From connecting to the blank line that ends the request head.
const int kHeadDeadlineMs = 5000;
// An answer of which the client took nothing for this long is dropped.
const int kStallMs = 30000;
const int kMaxConnections = 64;
// A file is read in chunks of this size whenever less than kQueuedBytes wait
// to be sent.
const qint64 kChunkBytes = 64 * 1024;
const qint64 kQueuedBytes = 256 * 1024;

// The target as it may appear in a log line read on a terminal.
QByteArray printable(const QByteArray &bytes)
{
    QByteArray out;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7e || byte == '\\')
            out += "\\x" + QByteArray::number(byte, 16).rightJustified(2, '0');
        else
            out += c;
    }
    return out;
}

void logRequest(const QByteArray &method, const QByteArray &target, int status)
{
    std::fprintf(stderr, "%s %s %d\n", printable(method).constData(), printable(target).constData(),
                 status);
}

// The file below root that target names, or empty when it names none: the
// path is decoded and must stay inside root.
QString fileFor(const QString &root, const QByteArray &target)
{
    const QString path = QUrl::fromPercentEncoding(
        target.left(target.indexOf('?') < 0 ? target.size() : target.indexOf('?')));
    if (!path.startsWith('/'))
        return QString();
    const QString clean = QDir::cleanPath(path);
    if (clean.startsWith("/..") || clean.contains("/../"))
        return QString();
    const QFileInfo info(root + clean);
    if (!info.isFile())
        return QString();
    // A link inside the tree must not lead out of it.
    const QString canonical = info.canonicalFilePath();
    if (!canonical.startsWith(QFileInfo(root).canonicalFilePath() + "/"))
        return QString();
    return canonical;
}

class Server
{
public:
    explicit Server(const QString &root) : m_Root(root) {}

    bool listen(quint16 port)
    {
        QObject::connect(&m_Listener, &QTcpServer::newConnection, [this] { acceptAll(); });
        return m_Listener.listen(QHostAddress::LocalHost, port);
    }
    quint16 port() const { return m_Listener.serverPort(); }
    QString errorString() const { return m_Listener.errorString(); }

private:
    struct Connection
    {
        QTcpSocket *socket = nullptr;
        // The head's deadline, then the limit for an answer that stalls.
        QTimer *timer = nullptr;
        QByteArray head;
        bool answered = false;
        std::unique_ptr<QFile> body;
        qint64 left = 0;
    };

    void acceptAll()
    {
        while (QTcpSocket *socket = m_Listener.nextPendingConnection()) {
            if (int(m_Open.size()) >= kMaxConnections && !dropOldestWaiting()) {
                socket->abort();
                socket->deleteLater();
                continue;
            }
            m_Open.push_back(std::make_unique<Connection>());
            Connection *c = m_Open.back().get();
            c->socket = socket;
            // Past the head nothing more is read; what a client sends then
            // waits in the kernel instead of in this process.
            socket->setReadBufferSize(kMaxRequestBytes);
            c->timer = new QTimer(socket);
            c->timer->setSingleShot(true);
            QObject::connect(c->timer, &QTimer::timeout, [this, c] { drop(c); });
            QObject::connect(socket, &QTcpSocket::readyRead, [this, c] { read(c); });
            QObject::connect(socket, &QTcpSocket::bytesWritten, [this, c] {
                c->timer->start(kStallMs);
                refill(c);
            });
            QObject::connect(socket, &QTcpSocket::disconnected, [this, c] { drop(c); });
            c->timer->start(kHeadDeadlineMs);
            read(c);
        }
    }

    // Makes room for a new connection at the expense of the oldest one that
    // has not sent its request yet; false when every one is being answered.
    bool dropOldestWaiting()
    {
        for (const auto &c : m_Open) {
            if (!c->answered) {
                drop(c.get());
                return true;
            }
        }
        return false;
    }

    // Forgets the connection and closes its socket, whatever its state.
    void drop(Connection *c)
    {
        QTcpSocket *socket = c->socket;
        socket->disconnect();
        c->timer->disconnect();
        c->timer->stop();
        m_Open.remove_if([c](const std::unique_ptr<Connection> &open) { return open.get() == c; });
        socket->abort();
        socket->deleteLater();
    }

    void read(Connection *c)
    {
        if (c->answered)
            return;
        c->head += c->socket->readAll();
        const int end = c->head.indexOf("\r\n\r\n");
        if (end < 0) {
            if (c->head.size() > kMaxRequestBytes)
                answerEmpty(c, 431, "Request Header Fields Too Large");
            return;
        }
        const QList<QByteArray> words = c->head.left(c->head.indexOf("\r\n")).split(' ');
        if (words.size() != 3 || (words[0] != "GET" && words[0] != "HEAD")) {
            answerEmpty(c, 400, "Bad Request");
            return;
        }
        const bool withBody = words[0] == "GET";
        const QString file = fileFor(m_Root, words[1]);
        auto body = std::make_unique<QFile>(file);
        if (file.isEmpty() || !body->open(QIODevice::ReadOnly)) {
            logRequest(words[0], words[1], 404);
            answerEmpty(c, 404, "Not Found");
            return;
        }
        logRequest(words[0], words[1], 200);
        c->answered = true;
        c->timer->start(kStallMs);
        c->left = body->size();
        c->socket->write(headFor(200, "OK", c->left));
        if (withBody && c->left > 0)
            c->body = std::move(body);
        else
            c->left = 0;
        refill(c);
    }

    static QByteArray headFor(int status, const QByteArray &reason, qint64 length)
    {
        return "HTTP/1.1 " + QByteArray::number(status) + " " + reason +
               "\r\nContent-Length: " + QByteArray::number(length) +
               "\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
    }

    // An answer without a body (HEAD or GET alike).
    void answerEmpty(Connection *c, int status, const QByteArray &reason)
    {
        c->answered = true;
        c->timer->start(kStallMs);
        c->socket->write(headFor(status, reason, 0));
        // May end the connection at once (drop), so nothing follows it.
        c->socket->disconnectFromHost();
    }

    // Queues the next chunks of the file while little waits to be sent; ends
    // the connection once the whole answer is queued.
    void refill(Connection *c)
    {
        if (!c->answered || c->socket->state() != QAbstractSocket::ConnectedState)
            return;
        while (c->left > 0 && c->socket->bytesToWrite() < kQueuedBytes) {
            const QByteArray chunk = c->body->read(qMin(kChunkBytes, c->left));
            if (chunk.isEmpty()) {
                // The file shrank or cannot be read: the promised length
                // cannot be kept, and a short answer must not look whole.
                drop(c);
                return;
            }
            c->left -= chunk.size();
            c->socket->write(chunk);
        }
        if (c->left == 0) {
            c->body.reset();
            c->socket->disconnectFromHost();
        }
    }

    QTcpServer m_Listener;
    const QString m_Root;
    // The open connections, oldest first.
    std::list<std::unique_ptr<Connection>> m_Open;
};

int serve(const PublishArgs &args)
{
    bool ok = false;
    const uint value = args.value("--port").toUInt(&ok, 10);
    if (!ok || value > 65535)
        return publishUsageError("serve: --port needs a port number");
    const quint16 port = quint16(value);
    const QStringList operands = args.operands();
    if (operands.size() > 1)
        return publishUsageError("serve: unexpected argument '" + operands[1] + "'");
    if (operands.isEmpty())
        return publishUsageError("serve: no TREE given");
    QString root = operands.front();
    if (!QFileInfo(root).isDir())
        return publishFailure("serve: " + root + " is not a directory");
    root = QFileInfo(root).absoluteFilePath();

    Server server(root);
    if (!server.listen(port))
        return publishFailure("serve: cannot listen on 127.0.0.1:" + QString::number(port) + ": " +
                              server.errorString());
    std::printf("serving %s at http://127.0.0.1:%u/\n", qPrintable(root), server.port());
    std::fflush(stdout);
    return QCoreApplication::exec();
}

const PublishCommand
    command({"serve",
             "TREE [--port P]",
             "Serves the release tree TREE over HTTP on 127.0.0.1 to try a "
             "release locally; any static web server serves it in production.",
             {toolcli::value("--port", "P", "8080", "the port; 0 lets the system pick a free one")},
             "serve tree/ --port 8080"},
            serve);

} // namespace
