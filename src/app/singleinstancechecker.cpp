/*
 * Lets one updater run per executable and home directory through a named local socket. The first
 * instance listens; a later one connects, writes a message and exits, and the listener emits the
 * text as otherInstanceActivate. Only one incoming connection is held at a time, and a newer one
 * replaces it.
 */
#include "singleinstancechecker.h"

#include <QCoreApplication>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>

namespace {
// Bounds both the connect wait and the write wait.
const int kTimeoutMs = 1000;
}

SingleInstanceChecker::SingleInstanceChecker(QObject *parent)
    : SingleInstanceChecker(serverName(), parent)
{
}

SingleInstanceChecker::SingleInstanceChecker(const QString &name, QObject *parent) : QObject(parent)
{
    // A child of this object, so it is deleted along with the checker.
    m_Server = new QLocalServer(this);
    connect(m_Server, SIGNAL(newConnection()), this, SLOT(onNewConnection()));
    listen(name);
}

SingleInstanceChecker::~SingleInstanceChecker()
{
    m_Server->close();
    if (m_CurrentConnection)
        m_CurrentConnection->close();
}

void SingleInstanceChecker::listen(const QString &name)
{
    // On any failure other than a name in use, the checker simply stays not listening, which
    // isListening() reports.
    if (m_Server->listen(name))
        return;
    // A run that crashed leaves its socket file behind, and listening on it
    // fails. Only when nobody answers there is it safe to take the name over.
    if (m_Server->serverError() != QAbstractSocket::AddressInUseError)
        return;
    QLocalSocket probe;
    probe.connectToServer(name, QIODevice::ReadWrite);
    // An answer means a live instance owns the name, so it is left alone.
    if (probe.waitForConnected(kTimeoutMs))
        return;
    qDebug() << "Removing stale single-instance socket" << name;
    QLocalServer::removeServer(name);
    // The result is not checked; isListening() tells.
    m_Server->listen(name);
}

bool SingleInstanceChecker::isListening() const
{
    return m_Server->isListening();
}

QString SingleInstanceChecker::serverName()
{
    return serverName(QCoreApplication::applicationFilePath(), QDir::homePath());
}

QString SingleInstanceChecker::serverName(const QString &executablePath, const QString &homePath)
{
    // Only the executable path is lowercased. For example, "/Opt/Update" with home "/home/U" gives
    // "optupdatehomeU", which is then hashed to a 16-bit CRC and written in hex with no padding.
    QString key = executablePath.toLower() + homePath;
    key.remove('/');
    key.remove(':');
    const QByteArray bytes = key.toUtf8();
    const quint16 crc = qChecksum(bytes.constData(), uint(bytes.size()));
    return "OV3ClientUpdate" + QString::number(crc, 16);
}

bool SingleInstanceChecker::notifyRunningInstance(const QString &message)
{
    return notifyRunningInstance(serverName(), message);
}

bool SingleInstanceChecker::notifyRunningInstance(const QString &name, const QString &message)
{
    QLocalSocket socket;
    socket.connectToServer(name, QIODevice::ReadWrite);
    if (!socket.waitForConnected(kTimeoutMs))
        return false;
    if (socket.write(message.toLatin1()) == 0)
        return false;
    // Success needs the bytes flushed within the timeout, not merely queued.
    return socket.waitForBytesWritten(kTimeoutMs);
}

void SingleInstanceChecker::onNewConnection()
{
    // Drops any earlier connection, whether it was read or not; only the newest is served.
    delete m_CurrentConnection;
    m_CurrentConnection = m_Server->nextPendingConnection();
    if (m_CurrentConnection)
        connect(m_CurrentConnection, SIGNAL(readyRead()), this, SLOT(onReadyRead()));
}

void SingleInstanceChecker::onReadyRead()
{
    if (!m_CurrentConnection)
        return;
    const QByteArray bytes = m_CurrentConnection->readAll();
    // The text stops at the first NUL; without one, every byte read so far is used. Only this one
    // batch is read, because the connection is released right after.
    const int end = bytes.indexOf('\0');
    const QString text = QString::fromLatin1(end < 0 ? bytes : bytes.left(end));
    emit otherInstanceActivate(text);
    // deleteLater: this slot runs inside the socket's own signal emission.
    m_CurrentConnection->deleteLater();
    m_CurrentConnection = nullptr;
}
