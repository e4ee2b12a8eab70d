/*
 * Runs a QTcpServer and its connection sockets inside a context object that lives on a private
 * QThread. start() launches the thread and sets the server up there through a blocking queued
 * call, so the port is known when it returns. accept() parents each new socket to the context and
 * routes its readyRead to the handler. The destructor deletes the context's children on the
 * thread, then stops the thread and deletes the context itself.
 */
#include "loopbackthread.h"

#include <QHostAddress>
#include <QMetaObject>
#include <QTcpServer>
#include <QTcpSocket>

LoopbackThread::LoopbackThread()
{
    m_Context = new QObject;
    // Moved before the thread starts; every later object is created inside lambdas queued to this
    // context, so all of them live on the thread.
    m_Context->moveToThread(&m_Thread);
}

LoopbackThread::~LoopbackThread()
{
    if (m_Thread.isRunning()) {
        // The sockets belong to the thread and must go there.
        QMetaObject::invokeMethod(
            m_Context,
            [this] {
                // m_Server is one of these children, so it is cleared after the delete.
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

bool LoopbackThread::start(const std::function<void(QTcpSocket *)> &onData)
{
    // A second call only reports whether the first listen succeeded, judged by m_Port; the new
    // onData is ignored.
    if (m_Thread.isRunning())
        return m_Port != 0;
    m_Thread.start();
    bool listening = false;
    // The blocking call waits until the lambda has run on the thread, which is why listening can
    // be captured by reference and m_Port is set when start returns.
    QMetaObject::invokeMethod(
        m_Context,
        [this, &listening, onData] {
            m_Server = new QTcpServer(m_Context);
            QObject::connect(m_Server, &QTcpServer::newConnection, m_Context,
                             [this, onData] { accept(onData); });
            // Port 0 lets the system pick a free port; serverPort() then reports it, or 0 when
            // listen failed.
            listening = m_Server->listen(QHostAddress::LocalHost, 0);
            m_Port = m_Server->serverPort();
        },
        Qt::BlockingQueuedConnection);
    return listening;
}

void LoopbackThread::accept(const std::function<void(QTcpSocket *)> &onData)
{
    // Loops because one newConnection signal may stand for several pending connections.
    while (QTcpSocket *socket = m_Server->nextPendingConnection()) {
        socket->setParent(m_Context);
        QObject::connect(socket, &QTcpSocket::readyRead, socket,
                         [socket, onData] { onData(socket); });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
}
