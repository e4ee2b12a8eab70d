#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>

#include "loopbackthread.h"

class QTcpSocket;

// A file server on 127.0.0.1 that can lie: it serves the files below a root
// directory at "/files/" + their relative path, and per path it can send other
// bytes, a longer body, an endless body, a trickle, or half the file and then
// nothing. It runs on a thread of its own, so it keeps serving while the test
// thread waits for a child process. Every answer closes its connection. It
// can also serve files as a static file server does, with ETag and ranges,
// through a link that drops every so many bytes.
class HostileFileServer
{
public:
    enum class Mode
    {
        Serve,   // 200 and the file
        Replace, // 200 and Behaviour::bytes instead of the file
        Corrupt, // 200 and the file with its middle byte inverted
        Longer,  // 200, the file followed by Behaviour::bytes, announced in full
        Endless, // 200 without a length; the file, then filler until the client goes
        Flood,   // 200 announcing Behaviour::announced bytes, then filler until the client goes
        Trickle, // 200 with the file's length, then Behaviour::bytes.size() bytes per tick
        Hang,    // 200 with the file's length, half the file, then silence
    };

    struct Behaviour
    {
        Mode mode = Mode::Serve;
        QByteArray bytes;
        qint64 announced = 0;
        // Wait before the answer starts, and between trickle pieces.
        int delayMs = 0;
        // How many requests get this behaviour before the file is served
        // plainly; -1 for all of them.
        int times = -1;
        // Serve only. With ranges, the file is named by an ETag made from its
        // identity (inode, size, change time), and a "Range: bytes=N-" whose
        // If-Range matches it (or that has none) gets 206 and the bytes from
        // N on; N at or past the end gets 416.
        bool ranges = false;
        // Serve only: when above 0, each answer's body ends after that many
        // bytes, with the connection closed, or left open and silent when
        // hangAtCut is set, like a link that drops.
        qint64 cutAfter = 0;
        bool hangAtCut = false;
    };

    // The Range and If-Range headers of one request ("" when absent).
    struct RangeAsked
    {
        QByteArray range;
        QByteArray ifRange;
    };

    explicit HostileFileServer(const QString &root);
    HostileFileServer(const HostileFileServer &) = delete;
    HostileFileServer &operator=(const HostileFileServer &) = delete;

    bool start();
    quint16 port() const { return m_Loop.port(); }
    // "http://127.0.0.1:PORT/files/".
    QString baseUrl() const;

    // path is relative to the root, for example "7/client/a.bin".
    void setBehaviour(const QString &path, const Behaviour &behaviour);

    int requestCount(const QString &path) const;
    QStringList requests() const;
    // Body bytes handed to the socket for path over all requests.
    qint64 bodyBytesSent(const QString &path) const;
    // What each request of path asked for, in order.
    QList<RangeAsked> rangesAsked(const QString &path) const;
    // The ETag a ranges behaviour gives the file at path below the root now.
    QByteArray etag(const QString &path) const;

private:
    void onReadyRead(QTcpSocket *socket);
    void answer(QTcpSocket *socket, const QString &path, const RangeAsked &asked);
    // Serve with ranges or a cut: the file streamed from disk.
    void stream(QTcpSocket *socket, const QString &path, const Behaviour &b,
                const RangeAsked &asked);
    void pump(QTcpSocket *socket, const QString &path);
    void addSent(const QString &path, qint64 n);

    QString m_Root;

    mutable QMutex m_Mutex;
    QHash<QString, Behaviour> m_Behaviours;
    QStringList m_Requests;
    QHash<QString, qint64> m_Sent;
    QHash<QString, QList<RangeAsked>> m_Asked;
    // Last: it stops the thread before the members above go.
    LoopbackThread m_Loop;
};
