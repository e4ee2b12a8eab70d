#include "loopbacksocksproxy.h"

#include "loopbackhttpproxy.h"

#include <QHostAddress>
#include <QMutexLocker>
#include <QPointer>
#include <QTcpSocket>

#include <cstring>

namespace {

// The client's progress through the handshake.
enum State
{
    // GREETING is 0, so a socket with no "state" property yet starts here, because an invalid
    // QVariant converts to 0.
    GREETING,
    LOGIN,
    REQUEST,
    PIPING
};

// Writes the reply and closes; the state does not advance, so nothing more is parsed.
void refuse(QTcpSocket *client, const QByteArray &reply)
{
    client->write(reply);
    client->disconnectFromHost();
}

} // namespace

// Every login must match these bytes exactly.
LoopbackSocksProxy::LoopbackSocksProxy(const QByteArray &user, const QByteArray &password)
    : m_User(user), m_Password(password)
{
}

bool LoopbackSocksProxy::start()
{
    return m_Loop.start([this](QTcpSocket *client) { onClientData(client); });
}

QStringList LoopbackSocksProxy::connects() const
{
    QMutexLocker lock(&m_Mutex);
    return m_Connects;
}

int LoopbackSocksProxy::refusedLogins() const
{
    QMutexLocker lock(&m_Mutex);
    return m_Refused;
}

void LoopbackSocksProxy::onClientData(QTcpSocket *client)
{
    if (auto *upstream = client->property("upstream").value<QTcpSocket *>()) {
        upstream->write(client->readAll());
        return;
    }
    QByteArray buffer = client->property("buffer").toByteArray() + client->readAll();
    // The loop ends when the buffer is empty, piping has begun, or a phase needs more bytes or has
    // refused.
    while (!buffer.isEmpty() && client->property("state").toInt() != PIPING && step(client, buffer))
        ;
    // Unconsumed bytes wait for the next call; once piping starts step has already cleared them.
    client->setProperty("buffer", buffer);
}

// Consumes the bytes of the current phase and returns true only when the next phase may read what
// is left. It returns false when more bytes are needed or the exchange has ended.
bool LoopbackSocksProxy::step(QTcpSocket *client, QByteArray &buffer)
{
    // Reads byte i as an unsigned value, 0 to 255.
    const auto byte = [&buffer](int i) { return int(quint8(buffer.at(i))); };
    switch (client->property("state").toInt()) {
    case GREETING: {
        // VER NMETHODS METHODS...; only user name and password (2) is offered.
        if (buffer.size() < 2 || buffer.size() < 2 + byte(1))
            return false;
        // Method 2 may appear anywhere in the offered list.
        const bool offered = buffer.mid(2, byte(1)).contains('\x02');
        buffer.remove(0, 2 + byte(1));
        if (!offered) {
            refuse(client, QByteArray("\x05\xff", 2));
            return false;
        }
        client->write(QByteArray("\x05\x02", 2));
        client->setProperty("state", LOGIN);
        return true;
    }
    case LOGIN: {
        // VER ULEN UNAME PLEN PASSWD
        if (buffer.size() < 2 || buffer.size() < 3 + byte(1))
            return false;
        const int userLength = byte(1);
        const int passwordLength = byte(2 + userLength);
        if (buffer.size() < 3 + userLength + passwordLength)
            return false;
        const QByteArray user = buffer.mid(2, userLength);
        const QByteArray password = buffer.mid(3 + userLength, passwordLength);
        buffer.remove(0, 3 + userLength + passwordLength);
        // Each failed login is counted before the connection is refused.
        if (user != m_User || password != m_Password) {
            QMutexLocker lock(&m_Mutex);
            ++m_Refused;
            refuse(client, QByteArray("\x01\x01", 2));
            return false;
        }
        client->write(QByteArray("\x01\x00", 2));
        client->setProperty("state", REQUEST);
        return true;
    }
    case REQUEST: {
        // VER CMD RSV ATYP ADDR PORT; CONNECT only.
        if (buffer.size() < 5)
            return false;
        int addressLength = 0;
        QString host;
        if (byte(3) == 1)
            addressLength = 4;
        else if (byte(3) == 4)
            addressLength = 16;
        else if (byte(3) == 3)
            addressLength = 1 + byte(4);
        // An unknown address type or any command other than 1 is refused.
        if (addressLength == 0 || byte(1) != 1) {
            refuse(client, QByteArray("\x05\x07\x00\x01\0\0\0\0\0\0", 10));
            return false;
        }
        // E.g. a two-letter name gives addressLength 3, so 4 + 3 + 2 = 9 bytes are needed.
        if (buffer.size() < 4 + addressLength + 2)
            return false;
        if (byte(3) == 3) {
            host = QString::fromLatin1(buffer.mid(5, addressLength - 1));
        } else if (byte(3) == 1) {
            // The four address bytes form a big-endian 32-bit value.
            host = QHostAddress(quint32(byte(4) << 24 | byte(5) << 16 | byte(6) << 8 | byte(7)))
                       .toString();
        } else {
            Q_IPV6ADDR address;
            std::memcpy(address.c, buffer.constData() + 4, 16);
            host = QHostAddress(address).toString();
        }
        // The two bytes after the address form the port, high byte first, e.g. 0x1f 0x90 gives
        // 8080.
        const quint16 port = quint16(byte(4 + addressLength) << 8 | byte(5 + addressLength));
        buffer.remove(0, 4 + addressLength + 2);
        {
            QMutexLocker lock(&m_Mutex);
            m_Connects.append(host + ":" + QString::number(port));
        }
        // The state is set before step returns false, so the loop in onClientData stops.
        client->setProperty("state", PIPING);
        auto *upstream = new QTcpSocket(client);
        client->setProperty("upstream", QVariant::fromValue(upstream));
        QPointer<QTcpSocket> clientGuard(client);
        // Bytes the client sent after its request are kept and go upstream once the connection
        // stands.
        const QByteArray early = buffer;
        buffer.clear();
        QObject::connect(
            upstream, &QTcpSocket::connected, upstream, [upstream, clientGuard, early] {
                if (!clientGuard)
                    return;
                // The success reply is written only after the upstream connection opens.
                clientGuard->write(QByteArray("\x05\x00\x00\x01\x7f\x00\x00\x01\0\0", 10));
                if (!early.isEmpty())
                    upstream->write(early);
            });
        relayUpstreamToClient(upstream, client);
        // Whatever host was named, the connection goes to 127.0.0.1.
        upstream->connectToHost(QHostAddress::LocalHost, port);
        return false;
    }
    default:
        return false;
    }
}
