/*
 * Runs a forwarding HTTP proxy whose per-connection state lives in dynamic properties of the
 * client socket. "head" collects bytes until the blank line that ends the request head, and
 * "upstream" then holds the socket to the server, after which client bytes go straight to it. Each
 * complete head is checked and its Proxy-Authorization recorded. Unless the request is refused,
 * the head is rewritten to origin form and sent once the upstream socket connects, and
 * relayUpstreamToClient carries the answer back. The request list, the authorization list and the
 * required credentials are shared with the test thread under m_Mutex.
 */
#include "loopbackhttpproxy.h"

#include <QHostAddress>
#include <QMutexLocker>
#include <QPointer>
#include <QTcpSocket>
#include <QUrl>

bool LoopbackHttpProxy::start()
{
    return m_Loop.start([this](QTcpSocket *client) { onClientData(client); });
}

QStringList LoopbackHttpProxy::requests() const
{
    QMutexLocker lock(&m_Mutex);
    return m_Requests;
}

void LoopbackHttpProxy::requireCredentials(const QByteArray &user, const QByteArray &password)
{
    QMutexLocker lock(&m_Mutex);
    // Stored as the exact header value a request must carry, e.g. user "u" and password "p" give
    // "Basic " followed by the Base64 of "u:p"; while it stays empty every request is accepted.
    m_Required = "Basic " + (user + ':' + password).toBase64();
}

QList<QByteArray> LoopbackHttpProxy::authorizations() const
{
    QMutexLocker lock(&m_Mutex);
    return m_Authorizations;
}

void LoopbackHttpProxy::onClientData(QTcpSocket *client)
{
    auto *upstream = client->property("upstream").value<QTcpSocket *>();
    if (upstream) {
        upstream->write(client->readAll());
        return;
    }
    const QByteArray head = client->property("head").toByteArray() + client->readAll();
    const int end = head.indexOf("\r\n\r\n");
    if (end < 0) {
        client->setProperty("head", head);
        return;
    }
    const int lineEnd = head.indexOf("\r\n");
    const QList<QByteArray> requestLine = head.left(lineEnd).split(' ');
    const QUrl url(QString::fromLatin1(requestLine.value(1)));
    // Only absolute http URLs with an explicit port pass, since QUrl reports -1 for a missing
    // port.
    if (requestLine.size() != 3 || url.scheme() != QLatin1String("http") || url.port() <= 0) {
        client->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        client->disconnectFromHost();
        return;
    }
    QByteArray authorization;
    // Only the head is searched; if the header appears twice, the last one counts.
    for (const QByteArray &line : head.left(end).split('\n')) {
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == "proxy-authorization")
            authorization = line.mid(colon + 1).trimmed();
    }
    bool refused = false;
    {
        QMutexLocker lock(&m_Mutex);
        m_Authorizations.append(authorization);
        // Every request's header is recorded, refused or not, but only accepted requests enter
        // m_Requests.
        refused = !m_Required.isEmpty() && authorization != m_Required;
        if (!refused)
            m_Requests.append(url.toString());
    }
    if (refused) {
        client->write("HTTP/1.1 407 Proxy Authentication Required\r\n"
                      "Proxy-Authenticate: Basic realm=\"loopback\"\r\n"
                      "Content-Length: 0\r\nConnection: close\r\n\r\n");
        client->disconnectFromHost();
        return;
    }
    // Origin form towards the server; the rest of the head and anything after
    // it go on unchanged.
    const QByteArray forwarded = requestLine.at(0) + ' ' + url.path(QUrl::FullyEncoded).toLatin1() +
                                 ' ' + requestLine.at(2) + head.mid(lineEnd);
    // upstream is a child of client, so Qt deletes it with the client; the rewritten head waits
    // for the connected signal before it is written.
    upstream = new QTcpSocket(client);
    client->setProperty("upstream", QVariant::fromValue(upstream));
    QObject::connect(upstream, &QTcpSocket::connected, upstream,
                     [upstream, forwarded] { upstream->write(forwarded); });
    relayUpstreamToClient(upstream, client);
    // Whatever host the URL names, the connection goes to 127.0.0.1.
    upstream->connectToHost(QHostAddress::LocalHost, quint16(url.port()));
}

void relayUpstreamToClient(QTcpSocket *upstream, QTcpSocket *client)
{
    // The guard becomes null once client is destroyed, so the lambdas never touch a deleted
    // socket; with upstream as context, the connections end when upstream goes.
    QPointer<QTcpSocket> clientGuard(client);
    QObject::connect(upstream, &QTcpSocket::readyRead, upstream, [upstream, clientGuard] {
        if (clientGuard)
            clientGuard->write(upstream->readAll());
    });
    QObject::connect(upstream, &QTcpSocket::disconnected, upstream, [clientGuard] {
        if (clientGuard)
            clientGuard->disconnectFromHost();
    });
    QObject::connect(upstream, &QTcpSocket::errorOccurred, upstream, [clientGuard] {
        if (clientGuard)
            clientGuard->disconnectFromHost();
    });
}
