/*
 * Serves canned HTTP answers over real sockets for tests. Each connection's bytes are buffered in
 * a socket property until a blank line ends the head, which is then parsed into a Request.
 * responseFor records the Request and picks a response under the mutex. answer either acts out a
 * fault or writes a status line, Content-Length, Connection: close, the response headers and the
 * body, then closes. The response tables are filled from the test thread and read on the loop's
 * thread, so every access holds m_Mutex.
 */
#include "loopbackhttpserver.h"

#include "demokey.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QMetaObject>
#include <QMutexLocker>
#include <QTcpSocket>

namespace {

// Requests larger than this are not from the updater.
const int MaxRequestHeaderSize = 64 * 1024;
// Name of the socket property that keeps a partial head between readyRead calls.
const char *const BufferProperty = "ov3RequestBuffer";

// An unlisted status gets the word "Status", so the line stays well formed, e.g. 418 gives
// "HTTP/1.1 418 Status".
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 416:
        return "Range Not Satisfiable";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// Lines are split on '\n' and trimmed, so "\r\n" endings work. The request line must have exactly
// three space-separated parts, so a double space fails it. For "GET /a?b=1 HTTP/1.1" the target is
// "/a?b=1" and the path is "/a", percent escapes kept. Header lines without a name before a colon
// are skipped, and repeated headers are all kept in order.
bool parseRequestHead(const QByteArray &head, LoopbackHttpServer::Request *request)
{
    const QList<QByteArray> lines = head.split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    if (requestLine.size() != 3)
        return false;
    request->method = requestLine.at(0);
    request->target = requestLine.at(1);
    const int query = request->target.indexOf('?');
    request->path = QString::fromUtf8(query < 0 ? request->target : request->target.left(query));
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const int colon = line.indexOf(':');
        if (colon > 0)
            request->headers.append(qMakePair(line.left(colon), line.mid(colon + 1).trimmed()));
    }
    return true;
}

} // namespace

LoopbackHttpServer::LoopbackHttpServer() = default;

LoopbackHttpServer::~LoopbackHttpServer() = default;

// The loop calls onReadyRead on its own thread with each socket that has data.
bool LoopbackHttpServer::start()
{
    return m_Loop.start([this](QTcpSocket *socket) { onReadyRead(socket); });
}

QUrl LoopbackHttpServer::url(const QString &path) const
{
    return QUrl(QString("http://127.0.0.1:%1%2").arg(m_Loop.port()).arg(path));
}

// Replaces any earlier steady response for the same path.
void LoopbackHttpServer::setResponse(const QString &path, const Response &response)
{
    QMutexLocker locker(&m_Mutex);
    m_Responses.insert(path, response);
}

// Prefixes are kept in the order they were added, and the first one that matches decides.
void LoopbackHttpServer::setPrefixResponse(const QString &prefix, const Response &response)
{
    QMutexLocker locker(&m_Mutex);
    m_PrefixResponses.append(qMakePair(prefix, response));
}

// Each path has its own first-in, first-out queue.
void LoopbackHttpServer::enqueueResponse(const QString &path, const Response &response)
{
    QMutexLocker locker(&m_Mutex);
    m_Queued[path].append(response);
}

void LoopbackHttpServer::serveBody(const QString &path, const QByteArray &body,
                                   const QByteArray &contentType)
{
    Response response;
    response.body = body;
    response.headers.append(qMakePair(QByteArray("Content-Type"), contentType));
    setResponse(path, response);
}

void LoopbackHttpServer::serveFile(const QString &path, const QString &filePath)
{
    Response response;
    response.filePath = filePath;
    setResponse(path, response);
}

// The absolute directory gets a trailing '/' so that filePath plus the rest of the request path
// forms a file path. The prefix gets one too, so "/img" does not match "/imgx/a". E.g. prefix
// "/img" and request "/img/sub/a.bin" read <dir>/sub/a.bin.
void LoopbackHttpServer::serveDirectory(const QString &prefix, const QString &dir, bool ranges)
{
    Response response;
    response.filePath = QDir(dir).absolutePath() + "/";
    response.ranges = ranges;
    setPrefixResponse(prefix.endsWith('/') ? prefix : prefix + "/", response);
}

void LoopbackHttpServer::serveStatus(const QString &path, int status, const QByteArray &body)
{
    Response response;
    response.status = status;
    response.body = body;
    setResponse(path, response);
}

void LoopbackHttpServer::serveRedirect(const QString &path, const QString &location, int status)
{
    Response response;
    response.status = status;
    response.headers.append(qMakePair(QByteArray("Location"), location.toUtf8()));
    setResponse(path, response);
}

void LoopbackHttpServer::serveGarbage(const QString &path, const QByteArray &bytes)
{
    Response response;
    response.fault = Fault::Garbage;
    response.body = bytes;
    setResponse(path, response);
}

// Content-Length still announces the whole body; only sentBytes of it are written.
void LoopbackHttpServer::serveTruncated(const QString &path, const QByteArray &body,
                                        qint64 sentBytes)
{
    Response response;
    response.fault = Fault::TruncatedBody;
    response.body = body;
    response.truncateAt = sentBytes;
    setResponse(path, response);
}

// Two independent steady responses, the body and its signature.
void LoopbackHttpServer::serveSigned(const QString &path, const QByteArray &body)
{
    serveBody(path, body);
    serveBody(path + ".sig", testsupport::demoKeySignature(body));
}

void LoopbackHttpServer::serveStall(const QString &path)
{
    Response response;
    response.fault = Fault::Stall;
    setResponse(path, response);
}

// Pending one-shot responses go too.
void LoopbackHttpServer::clear()
{
    QMutexLocker locker(&m_Mutex);
    m_Responses.clear();
    m_PrefixResponses.clear();
    m_Queued.clear();
    m_Requests.clear();
}

QList<LoopbackHttpServer::Request> LoopbackHttpServer::requests() const
{
    QMutexLocker locker(&m_Mutex);
    return m_Requests;
}

// Compares the path without its query, so "/body?x=1" counts for "/body".
int LoopbackHttpServer::requestCount(const QString &path) const
{
    QMutexLocker locker(&m_Mutex);
    int count = 0;
    for (const Request &request : m_Requests)
        count += request.path == path ? 1 : 0;
    return count;
}

// Every request is recorded, even one ending in 404. The search order is a queued one-shot, then
// the exact path, then the first matching prefix, then 404. A copy is returned so answer can fill
// in its body.
LoopbackHttpServer::Response LoopbackHttpServer::responseFor(const Request &request)
{
    QMutexLocker locker(&m_Mutex);
    m_Requests.append(request);
    auto queued = m_Queued.find(request.path);
    // A drained queue stays as an empty list and falls through to the steady response.
    if (queued != m_Queued.end() && !queued->isEmpty())
        return queued->takeFirst();
    const auto steady = m_Responses.constFind(request.path);
    if (steady != m_Responses.constEnd())
        return *steady;
    for (const auto &prefixed : m_PrefixResponses) {
        if (!request.path.startsWith(prefixed.first))
            continue;
        Response response = prefixed.second;
        // E.g. prefix "/img/" and "/img/sub/../../secret" give "sub/../../secret", which cleanPath
        // turns into "../secret"; that is rejected. "/img/" itself gives an empty rest and is
        // rejected too.
        if (!response.filePath.isEmpty()) {
            // Percent escapes decoded, as a web server reads a path.
            const QString rest = QDir::cleanPath(
                QUrl::fromPercentEncoding(request.path.mid(prefixed.first.size()).toUtf8()));
            // Nothing outside the served directory.
            if (rest.isEmpty() || rest.startsWith("..") || rest.startsWith('/'))
                break;
            // filePath already ends in '/', so plain concatenation is enough.
            response.filePath += rest;
        }
        return response;
    }
    // The 404 has an empty body and no extra headers.
    Response notFound;
    notFound.status = 404;
    return notFound;
}

// A head can arrive over several readyRead calls, so bytes pile up in the socket property. A head
// still unfinished past 64 KiB aborts the connection.
void LoopbackHttpServer::onReadyRead(QTcpSocket *socket)
{
    QByteArray buffer = socket->property(BufferProperty).toByteArray() + socket->readAll();
    const int end = buffer.indexOf("\r\n\r\n");
    if (end < 0) {
        if (buffer.size() > MaxRequestHeaderSize)
            socket->abort();
        else
            socket->setProperty(BufferProperty, buffer);
        return;
    }
    // One request per connection: later bytes are not looked at.
    QObject::disconnect(socket, &QTcpSocket::readyRead, m_Loop.context(), nullptr);
    Request request;
    // An unparsable request line gets no answer, only an aborted connection.
    if (!parseRequestHead(buffer.left(end), &request)) {
        socket->abort();
        return;
    }
    answer(socket, request);
}

// Every answer for a ranged file carries the ETag, built from the first 16 hex digits of the
// SHA-256 of the body in quotes. That ETag appears on the 200 and 416 answers too. Without an
// If-Range header the range is honoured as is.
void LoopbackHttpServer::answerRange(const Request &request, Response *response)
{
    const QByteArray etag =
        '"' +
        QCryptographicHash::hash(response->body, QCryptographicHash::Sha256).toHex().left(16) + '"';
    response->headers.append(qMakePair(QByteArray("ETag"), etag));
    QByteArray range;
    QByteArray ifRange;
    for (const auto &header : request.headers) {
        // If a header is repeated, the last Range or If-Range wins.
        if (header.first.compare("Range", Qt::CaseInsensitive) == 0)
            range = header.second.trimmed();
        else if (header.first.compare("If-Range", Qt::CaseInsensitive) == 0)
            ifRange = header.second.trimmed();
    }
    // Only the open-ended form; a range guarded by another validator gets
    // the whole file.
    if (!range.startsWith("bytes=") || !range.endsWith('-') ||
        (!ifRange.isEmpty() && ifRange != etag))
        return;
    bool ok = false;
    // The digits between "bytes=" and the trailing '-': for "bytes=4-" that is mid(6, 1) = "4".
    // "bytes=-" leaves nothing, ok stays false, and the whole file is sent.
    const qint64 from = range.mid(6, range.size() - 7).toLongLong(&ok);
    const qint64 size = response->body.size();
    if (!ok || from < 0)
        return;
    if (from >= size) {
        response->status = 416;
        response->headers.append(
            qMakePair(QByteArray("Content-Range"), "bytes */" + QByteArray::number(size)));
        response->body.clear();
        return;
    }
    // E.g. a 10-byte file with "bytes=4-" gets 206, "bytes 4-9/10" and the last 6 bytes.
    response->status = 206;
    response->headers.append(
        qMakePair(QByteArray("Content-Range"), "bytes " + QByteArray::number(from) + '-' +
                                                   QByteArray::number(size - 1) + '/' +
                                                   QByteArray::number(size)));
    response->body = response->body.mid(int(from));
}

// Faults that send no normal answer are handled before any file is read. Stall returns without
// closing, so the socket stays open until the loop stops.
void LoopbackHttpServer::answer(QTcpSocket *socket, const Request &request)
{
    Response response = responseFor(request);
    switch (response.fault) {
    case Fault::CloseWithoutAnswer:
        socket->abort();
        return;
    case Fault::Stall:
        return;
    case Fault::Garbage:
        socket->write(response.body);
        socket->disconnectFromHost();
        return;
    case Fault::None:
    case Fault::TruncatedBody:
    case Fault::StallAfterHeaders:
        break;
    }

    // The file is read on each request, so a test may change it between requests. A file that
    // cannot be opened turns the answer into a 404 with an empty body.
    if (!response.filePath.isEmpty()) {
        QFile file(response.filePath);
        if (file.open(QIODevice::ReadOnly)) {
            response.body = file.readAll();
            if (response.ranges)
                answerRange(request, &response);
        } else {
            response.status = 404;
            response.body.clear();
        }
    }

    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' +
                      reasonPhrase(response.status) + "\r\n";
    // Content-Length is always the full body size, including for HEAD and TruncatedBody answers.
    head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    head += "Connection: close\r\n";
    // Configured headers follow the built-in ones in their stored order.
    for (const auto &header : response.headers)
        head += header.first + ": " + header.second + "\r\n";
    head += "\r\n";
    socket->write(head);
    // The socket is left open with the head sent and no body.
    if (response.fault == Fault::StallAfterHeaders)
        return;
    // HEAD gets the head alone, with the length the GET body would have.
    if (request.method != "HEAD") {
        if (response.fault == Fault::TruncatedBody)
            socket->write(response.body.left(int(response.truncateAt)));
        else
            socket->write(response.body);
    }
    // Qt's disconnectFromHost waits for pending writes before closing, so the body is not cut
    // short.
    socket->disconnectFromHost();
}
