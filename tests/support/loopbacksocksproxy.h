#pragma once

#include <QByteArray>
#include <QMutex>
#include <QStringList>

#include "loopbackthread.h"

class QTcpSocket;

// A SOCKS 5 proxy on 127.0.0.1 for tests: it asks for a user name and
// password (RFC 1929) and accepts only the ones it was given, takes CONNECT
// requests to any host name or address and connects them to 127.0.0.1 and
// the requested port, so a test can give the updater a server that only the
// proxy reaches. Bytes are piped both ways until either side closes.
class LoopbackSocksProxy
{
public:
    LoopbackSocksProxy(const QByteArray &user, const QByteArray &password);
    LoopbackSocksProxy(const LoopbackSocksProxy &) = delete;
    LoopbackSocksProxy &operator=(const LoopbackSocksProxy &) = delete;

    bool start();
    quint16 port() const { return m_Loop.port(); }
    // "HOST:PORT" of every CONNECT that passed the login, in order of arrival.
    QStringList connects() const;
    // How many logins were refused.
    int refusedLogins() const;

private:
    void onClientData(QTcpSocket *client);
    // Handles what the buffer holds for the client's state; false while more
    // bytes are needed.
    bool step(QTcpSocket *client, QByteArray &buffer);

    const QByteArray m_User;
    const QByteArray m_Password;
    mutable QMutex m_Mutex;
    QStringList m_Connects;
    int m_Refused = 0;
    // Last: it stops the thread before the members above go.
    LoopbackThread m_Loop;
};
