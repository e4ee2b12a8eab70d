#pragma once

#include <QMutex>
#include <QStringList>
#include <QThread>

class QObject;
class QTcpServer;
class QTcpSocket;

// A forwarding HTTP proxy on 127.0.0.1 for tests: it takes requests in the
// absolute form ("GET http://host:port/path HTTP/1.1"), whatever the host
// names, and passes them on to 127.0.0.1 and the port of the URL, so a test
// can give the updater a file server that only the proxy reaches. Bytes are
// piped both ways until either side closes. It runs on a thread of its own.
class LoopbackHttpProxy
{
public:
    LoopbackHttpProxy();
    ~LoopbackHttpProxy();
    LoopbackHttpProxy(const LoopbackHttpProxy &) = delete;
    LoopbackHttpProxy &operator=(const LoopbackHttpProxy &) = delete;

    bool start();
    quint16 port() const { return m_Port; }
    // The absolute URLs requested through the proxy, in order of arrival.
    QStringList requests() const;

private:
    void onNewConnection();
    void onClientData(QTcpSocket *client);

    QThread m_Thread;
    QObject *m_Context = nullptr;
    QTcpServer *m_Server = nullptr;
    quint16 m_Port = 0;
    mutable QMutex m_Mutex;
    QStringList m_Requests;
};
