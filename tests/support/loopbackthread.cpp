#include "loopbackthread.h"

#include <QHostAddress>
#include <QMetaObject>
#include <QTcpServer>

LoopbackThread::LoopbackThread()
{
    m_Context = new QObject;
    m_Context->moveToThread(&m_Thread);
}

LoopbackThread::~LoopbackThread()
{
    if (m_Thread.isRunning()) {
        // The sockets belong to the thread and must go there.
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

bool LoopbackThread::start(const std::function<void(QTcpServer *)> &onConnection)
{
    if (m_Thread.isRunning())
        return m_Port != 0;
    m_Thread.start();
    bool listening = false;
    QMetaObject::invokeMethod(
        m_Context,
        [this, &listening, onConnection] {
            m_Server = new QTcpServer(m_Context);
            QTcpServer *server = m_Server;
            QObject::connect(server, &QTcpServer::newConnection, m_Context,
                             [server, onConnection] { onConnection(server); });
            listening = server->listen(QHostAddress::LocalHost, 0);
            m_Port = server->serverPort();
        },
        Qt::BlockingQueuedConnection);
    return listening;
}
