#include "singleinstancechecker.h"

#include "ownedpath.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>

#include <cerrno>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const int kTimeoutMs = 1000;

// The user of the process at the other end of a connected local socket, as
// the kernel recorded it; false when it is not this process's effective user.
bool peerIsThisUser(qintptr descriptor, uid_t *peer)
{
    struct ucred cred = {};
    socklen_t length = sizeof(cred);
    if (::getsockopt(int(descriptor), SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 ||
        length != sizeof(cred)) {
        *peer = uid_t(-1);
        return false;
    }
    *peer = cred.uid;
    return cred.uid == ::geteuid();
}

} // namespace

SingleInstanceChecker::SingleInstanceChecker(QObject *parent)
    : SingleInstanceChecker(serverName(), parent)
{
}

SingleInstanceChecker::SingleInstanceChecker(const QString &name, QObject *parent) : QObject(parent)
{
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
    const QString path = socketPath(name);
    if (m_Server->listen(path))
        return;
    // A run that crashed leaves its socket file behind, and listening on it
    // fails. Only a socket of this user, where nobody answers, is taken over:
    // whatever another user put under the name stays as it is, and this run
    // goes on without answering knocks.
    if (m_Server->serverError() != QAbstractSocket::AddressInUseError)
        return;
    const QByteArray encoded = QFile::encodeName(path);
    struct stat st;
    if (::lstat(encoded.constData(), &st) != 0) {
        // Gone since: its owner has just ended.
        if (errno == ENOENT)
            m_Server->listen(path);
        return;
    }
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
        qDebug() << "Single-instance socket name taken by another user or not a socket, not "
                    "answering knocks:"
                 << path << "owner" << st.st_uid;
        return;
    }
    QLocalSocket probe;
    probe.connectToServer(path, QIODevice::ReadWrite);
    if (probe.waitForConnected(kTimeoutMs))
        return;
    qDebug() << "Removing stale single-instance socket" << path;
    ::unlink(encoded.constData());
    m_Server->listen(path);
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

QString SingleInstanceChecker::socketPath(const QString &name)
{
    if (QDir::isAbsolutePath(name))
        return name;
    const QString runtimeDir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (QDir::isAbsolutePath(runtimeDir) && OwnedPath::isPrivateDirectory(runtimeDir))
        return QDir::cleanPath(runtimeDir) + "/" + name;
    return QDir::cleanPath(QDir::tempPath()) + "/" + name;
}

bool SingleInstanceChecker::notifyRunningInstance(const QString &name, const QString &message)
{
    const QString path = socketPath(name);
    QLocalSocket socket;
    socket.connectToServer(path, QIODevice::ReadWrite);
    if (!socket.waitForConnected(kTimeoutMs))
        return false;
    // Anyone can listen under a name in the temporary directory; only an
    // updater of this user may make this one give way.
    uid_t peer;
    if (!peerIsThisUser(socket.socketDescriptor(), &peer)) {
        qDebug() << "Ignoring a listener of another user at" << path << "uid" << peer;
        return false;
    }
    if (socket.write(message.toLatin1()) == 0)
        return false;
    return socket.waitForBytesWritten(kTimeoutMs);
}

void SingleInstanceChecker::onNewConnection()
{
    delete m_CurrentConnection;
    m_CurrentConnection = m_Server->nextPendingConnection();
    if (!m_CurrentConnection)
        return;
    uid_t peer;
    if (!peerIsThisUser(m_CurrentConnection->socketDescriptor(), &peer)) {
        qDebug() << "Ignoring a knock of another user, uid" << peer;
        delete m_CurrentConnection;
        m_CurrentConnection = nullptr;
        return;
    }
    connect(m_CurrentConnection, SIGNAL(readyRead()), this, SLOT(onReadyRead()));
}

void SingleInstanceChecker::onReadyRead()
{
    if (!m_CurrentConnection)
        return;
    const QByteArray bytes = m_CurrentConnection->readAll();
    const int end = bytes.indexOf('\0');
    const QString text = QString::fromLatin1(end < 0 ? bytes : bytes.left(end));
    emit otherInstanceActivate(text);
    // deleteLater: this slot runs inside the socket's own signal emission.
    m_CurrentConnection->deleteLater();
    m_CurrentConnection = nullptr;
}
