// ov3-publish serve TREE [--port P]: a small static HTTP server on 127.0.0.1
// for trying a release locally. It answers GET and HEAD with the file below
// TREE that the request path names, 404 for anything else, and closes every
// connection after its answer. --port 0 lets the system pick a free port; the
// first line on stdout, "serving TREE at http://127.0.0.1:PORT/", names it,
// and stderr gets one line per request, "METHOD TARGET STATUS".
// Production serves the same tree with any static web server.

#include "command.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

#include <cstdio>
#include <memory>

namespace {

// Requests are a line and a few headers; anything longer is not a client of
// this server.
const int kMaxRequestBytes = 16 * 1024;

void respond(QTcpSocket *socket, int status, const QByteArray &reason, const QByteArray &body,
             bool withBody)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + " " + reason + "\r\n";
    head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    head += "Content-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
    socket->write(head);
    if (withBody)
        socket->write(body);
    socket->disconnectFromHost();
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

// What one connection has sent so far.
struct Connection
{
    QByteArray buffer;
    bool answered = false;
};

void answer(QTcpSocket *socket, Connection &connection, const QString &root)
{
    if (connection.answered)
        return;
    QByteArray &buffer = connection.buffer;
    buffer += socket->readAll();
    const int end = buffer.indexOf("\r\n\r\n");
    if (end < 0) {
        if (buffer.size() > kMaxRequestBytes) {
            connection.answered = true;
            respond(socket, 431, "Request Header Fields Too Large", QByteArray(), true);
        }
        return;
    }
    connection.answered = true;
    const QList<QByteArray> words = buffer.left(buffer.indexOf("\r\n")).split(' ');
    if (words.size() != 3 || (words[0] != "GET" && words[0] != "HEAD")) {
        respond(socket, 400, "Bad Request", QByteArray(), true);
        return;
    }
    const bool withBody = words[0] == "GET";
    const QString file = fileFor(root, words[1]);
    QFile f(file);
    if (file.isEmpty() || !f.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "%s %s 404\n", words[0].constData(), words[1].constData());
        respond(socket, 404, "Not Found", QByteArray(), withBody);
        return;
    }
    std::fprintf(stderr, "%s %s 200\n", words[0].constData(), words[1].constData());
    respond(socket, 200, "OK", f.readAll(), withBody);
}

int serve(const QStringList &args)
{
    QString root;
    quint16 port = 8080;
    for (int i = 0; i < args.size(); ++i) {
        if (args[i] == "--port") {
            bool ok = false;
            const uint value = i + 1 < args.size() ? args[++i].toUInt(&ok, 10) : 0;
            if (!ok || value > 65535)
                return publishUsageError("serve: --port needs a port number");
            port = quint16(value);
        } else if (root.isEmpty() && !args[i].startsWith("--")) {
            root = args[i];
        } else {
            return publishUsageError("serve: unexpected argument '" + args[i] + "'");
        }
    }
    if (root.isEmpty())
        return publishUsageError("serve: no TREE given");
    if (!QFileInfo(root).isDir())
        return publishFailure("serve: " + root + " is not a directory");
    root = QFileInfo(root).absoluteFilePath();

    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, port))
        return publishFailure("serve: cannot listen on 127.0.0.1:" + QString::number(port) + ": " +
                              server.errorString());
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            auto connection = std::make_shared<Connection>();
            QObject::connect(socket, &QTcpSocket::readyRead, socket,
                             [socket, connection, root] { answer(socket, *connection, root); });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
    std::printf("serving %s at http://127.0.0.1:%u/\n", qPrintable(root), server.serverPort());
    std::fflush(stdout);
    return QCoreApplication::exec();
}

const PublishCommand command("serve", "serve TREE [--port P]", serve);

} // namespace
