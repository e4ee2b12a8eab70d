#pragma once

#include <QMutex>
#include <QStringList>

#include "loopbackthread.h"

class QTcpSocket;

// Passes every byte upstream receives on to client, and closes client when
// upstream closes or fails: the way back of the test proxies.
void relayUpstreamToClient(QTcpSocket *upstream, QTcpSocket *client);

// A forwarding HTTP proxy on 127.0.0.1 for tests: it takes requests in the
// absolute form ("GET http://host:port/path HTTP/1.1"), whatever the host
// names, and passes them on to 127.0.0.1 and the port of the URL, so a test
// can give the updater a file server that only the proxy reaches. Bytes are
// piped both ways until either side closes. It runs on a thread of its own.
class LoopbackHttpProxy
{
public:
    LoopbackHttpProxy() = default;
    LoopbackHttpProxy(const LoopbackHttpProxy &) = delete;
    LoopbackHttpProxy &operator=(const LoopbackHttpProxy &) = delete;

    bool start();
    quint16 port() const { return m_Loop.port(); }
    // The absolute URLs requested through the proxy, in order of arrival.
    QStringList requests() const;
    // From now on a request without these Basic credentials in its
    // Proxy-Authorization header is answered 407 (with a Basic challenge)
    // and not forwarded.
    void requireCredentials(const QByteArray &user, const QByteArray &password);
    // The Proxy-Authorization header of every request, in order of arrival
    // (empty when a request had none), refused ones included.
    QList<QByteArray> authorizations() const;

private:
    void onClientData(QTcpSocket *client);

    mutable QMutex m_Mutex;
    QStringList m_Requests;
    QList<QByteArray> m_Authorizations;
    QByteArray m_Required;
    // Last: it stops the thread before the members above go.
    LoopbackThread m_Loop;
};
