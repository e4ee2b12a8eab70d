#pragma once

#include <QThread>

#include <functional>

class QObject;
class QTcpServer;
class QTcpSocket;

// A listening socket on 127.0.0.1 and a free port whose connections are
// served on a thread of its own, so a test server keeps answering while the
// test thread blocks. Objects the server makes for its connections are
// children of context() and go, on that thread, when this object goes.
class LoopbackThread
{
public:
    LoopbackThread();
    ~LoopbackThread();
    LoopbackThread(const LoopbackThread &) = delete;
    LoopbackThread &operator=(const LoopbackThread &) = delete;

    // Starts the thread and listens; onData runs on the thread whenever a
    // connection has bytes to read. Each connection is a child of context()
    // and goes when its peer disconnects. False when nothing listens. A
    // second call keeps the first one's socket and handler.
    bool start(const std::function<void(QTcpSocket *)> &onData);
    quint16 port() const { return m_Port; }
    QObject *context() const { return m_Context; }

private:
    QThread m_Thread;
    QObject *m_Context = nullptr;
    // Gives every pending connection of m_Server to onData.
    void accept(const std::function<void(QTcpSocket *)> &onData);

    QTcpServer *m_Server = nullptr;
    quint16 m_Port = 0;
};
