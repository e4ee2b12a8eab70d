#include "loopbackhttpproxy.h"

#include <QHostAddress>
#include <QMetaObject>
#include <QMutexLocker>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

LoopbackHttpProxy::LoopbackHttpProxy()
{
    m_Context = new QObject;
    m_Context->moveToThread(&m_Thread);
}

LoopbackHttpProxy::~LoopbackHttpProxy()
{
    if (m_Thread.isRunning()) {
        QMetaObject::invokeMethod(
            m_Context,
            [this] {
                const QList<QObject *> children = m_Context->children();
                qDeleteAll(children);
                m_Server = nullptr;
            },
            Qt::BlockingQueuedConnection);
        m_Thread.quit();
        m_Thread.wait();
    }
    delete m_Context;
}

bool LoopbackHttpProxy::start()
{
    m_Thread.start();
    bool listening = false;
    QMetaObject::invokeMethod(
        m_Context,
        [this, &listening] {
            m_Server = new QTcpServer(m_Context);
            QObject::connect(m_Server, &QTcpServer::newConnection, m_Context,
                             [this] { onNewConnection(); });
            listening = m_Server->listen(QHostAddress::LocalHost, 0);
            m_Port = m_Server->serverPort();
        },
        Qt::BlockingQueuedConnection);
    return listening;
}

QStringList LoopbackHttpProxy::requests() const
{
    QMutexLocker lock(&m_Mutex);
    return m_Requests;
}

void LoopbackHttpProxy::onNewConnection()
{
    while (QTcpSocket *client = m_Server->nextPendingConnection()) {
        client->setParent(m_Context);
        QObject::connect(client, &QTcpSocket::readyRead, client,
                         [this, client] { onClientData(client); });
        QObject::connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
    }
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
    if (requestLine.size() != 3 || url.scheme() != QLatin1String("http") || url.port() <= 0) {
        client->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        client->disconnectFromHost();
        return;
    }
    {
        QMutexLocker lock(&m_Mutex);
        m_Requests.append(url.toString());
    }
    // Origin form towards the server; the rest of the head and anything after
    // it go on unchanged.
    const QByteArray forwarded = requestLine.at(0) + ' ' + url.path(QUrl::FullyEncoded).toLatin1() +
                                 ' ' + requestLine.at(2) + head.mid(lineEnd);
    upstream = new QTcpSocket(client);
    client->setProperty("upstream", QVariant::fromValue(upstream));
    QPointer<QTcpSocket> clientGuard(client);
    QObject::connect(upstream, &QTcpSocket::connected, upstream,
                     [upstream, forwarded] { upstream->write(forwarded); });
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
    upstream->connectToHost(QHostAddress::LocalHost, quint16(url.port()));
}
