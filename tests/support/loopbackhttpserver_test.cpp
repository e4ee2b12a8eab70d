// The loopback server is what every network test stands on, so its own fault
// modes and its directory serving are checked with a raw socket.
#include "loopbackhttpserver.h"
#include "scratchdir.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QTcpSocket>

#include <gtest/gtest.h>

namespace {

// Sends one request and returns every byte until the server closed.
QByteArray exchange(quint16 port, const QByteArray &request, int waitMs = 5000)
{
    // A failed connect returns a marker text, so the row comparison fails and prints it.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return "no connection";
    socket.write(request);
    socket.waitForBytesWritten(5000);
    QByteArray answer;
    // Reading stops when the server closes or when nothing arrives for waitMs. The final readAll
    // picks up bytes that came with the close.
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(waitMs))
        answer += socket.readAll();
    return answer + socket.readAll();
}

QByteArray get(quint16 port, const QByteArray &path, const QByteArray &method = "GET")
{
    // A minimal request: request line, Host header and the blank line that ends the head.
    return exchange(port, method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

TEST(LoopbackHttpServer, AnswersAndFaultsAsConfigured)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.isValid());
    QDir().mkpath(dir.filePath("files/sub"));
    QFile file(dir.filePath("files/sub/a.bin"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("file bytes");
    file.close();
    // "secret" sits next to the served "files" directory, so the traversal rows can show that it
    // stays unreachable.
    QFile secret(dir.filePath("secret"));
    ASSERT_TRUE(secret.open(QIODevice::WriteOnly));
    secret.write("outside");
    secret.close();

    LoopbackHttpServer server;
    ASSERT_TRUE(server.start());
    const quint16 port = server.port();
    server.serveBody("/body", "hello");
    server.serveDirectory("/img/", dir.filePath("files"));
    server.serveRedirect("/moved", "/body", 307);
    server.serveGarbage("/junk", "\x01\x02no http");
    server.serveTruncated("/cut", "0123456789", 4);
    LoopbackHttpServer::Response failing;
    failing.status = 503;
    // The one-shot 503 answers the first "/body" request only.
    server.enqueueResponse("/body", failing);

    // Each row checks only the start and end of the answer: status line and Content-Length at the
    // front, blank line and body at the back. Headers in between are not checked.
    const struct
    {
        QByteArray request;
        QByteArray method;
        QByteArray start;
        QByteArray end;
    } rows[] = {
        // The one-shot answer comes first, then the steady one.
        {"/body", "GET", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n", "\r\n\r\n"},
        {"/body?x=1", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", "\r\n\r\nhello"},
        {"/body", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", "\r\n\r\n"},
        {"/img/sub/a.bin", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n",
         "\r\n\r\nfile bytes"},
        {"/img/../secret", "GET", "HTTP/1.1 404 Not Found\r\n", "\r\n\r\n"},
        {"/img/sub/../../secret", "GET", "HTTP/1.1 404 Not Found\r\n", "\r\n\r\n"},
        {"/img/missing", "GET", "HTTP/1.1 404 Not Found\r\n", "\r\n\r\n"},
        {"/moved", "GET", "HTTP/1.1 307 Temporary Redirect\r\n", "\r\nLocation: /body\r\n\r\n"},
        {"/junk", "GET", "\x01\x02no http", "\x01\x02no http"},
        {"/cut", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n", "\r\n\r\n0123"},
    };
    for (const auto &row : rows) {
        const QByteArray answer = get(port, row.request, row.method);
        EXPECT_TRUE(answer.startsWith(row.start) && answer.endsWith(row.end))
            << row.method.constData() << " " << row.request.constData() << ": "
            << answer.constData();
    }
    // Three "/body" requests: the 503, the one with a query, and the HEAD.
    EXPECT_EQ(3, server.requestCount("/body"));
    // The second recorded request is "/body?x=1"; mid(6) skips "/body?", leaving the query kept in
    // target.
    EXPECT_EQ("x=1", server.requests().at(1).target.mid(6));

    // A stalled request stays unanswered until the server goes away.
    server.serveStall("/stall");
    // With a 300 ms wait the exchange gives up and returns nothing, since the stalled server never
    // writes.
    EXPECT_TRUE(exchange(port, "GET /stall HTTP/1.1\r\n\r\n", 300).isEmpty());
    LoopbackHttpServer::Response closing;
    closing.fault = LoopbackHttpServer::Fault::CloseWithoutAnswer;
    server.setResponse("/close", closing);
    // The abort ends the connection before any byte is sent.
    EXPECT_TRUE(get(port, "/close").isEmpty());
}

// A directory served with ranges answers as a static web server does: the
// tail behind a matching If-Range, the whole file behind another one.
TEST(LoopbackHttpServer, RangesBehindAMatchingValidator)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile file(dir.filePath("a.bin"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("0123456789");
    file.close();
    LoopbackHttpServer server;
    ASSERT_TRUE(server.start());
    server.serveDirectory("/img/", dir.path(), true);

    // A plain GET learns the ETag from the answer's headers.
    const QByteArray whole = get(server.port(), "/img/a.bin");
    const int at = whole.indexOf("ETag: ");
    ASSERT_GE(at, 0) << whole.constData();
    // The slice runs from after "ETag: " to the line end, quotes included, so it can go back
    // unchanged as If-Range.
    const QByteArray etag = whole.mid(at + 6, whole.indexOf("\r\n", at) - at - 6);
    // Sends Range with If-Range, as a client resuming a download does.
    const auto ranged = [&](const QByteArray &range, const QByteArray &validator) {
        return exchange(server.port(), "GET /img/a.bin HTTP/1.1\r\nRange: " + range +
                                           "\r\nIf-Range: " + validator + "\r\n\r\n");
    };
    const struct
    {
        QByteArray range;
        QByteArray validator;
        QByteArray start;
        QByteArray end;
    } rows[] = {
        {"bytes=4-", etag, "HTTP/1.1 206 Partial Content\r\nContent-Length: 6\r\n",
         "\r\n\r\n456789"},
        {"bytes=4-", "\"other\"", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n",
         "\r\n\r\n0123456789"},
        {"bytes=10-", etag, "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n",
         "\r\n\r\n"},
    };
    for (const auto &row : rows) {
        const QByteArray answer = ranged(row.range, row.validator);
        EXPECT_TRUE(answer.startsWith(row.start) && answer.endsWith(row.end))
            << row.range.constData() << " " << row.validator.constData() << ": "
            << answer.constData();
    }
    // The 206 answer names the exact span: bytes 4 to 9 of 10.
    EXPECT_TRUE(ranged("bytes=4-", etag).contains("Content-Range: bytes 4-9/10\r\n"));
}

} // namespace
