#pragma once

#include "scratchdir.h"

#include <QProcess>
#include <QString>
#include <QUrl>

// Debian's nginx serving a folder as plain static files on 127.0.0.1 and a
// free port, the way a release tree is served in production. Its
// configuration, pid file, logs and temporary paths live in a scratch folder
// of its own; it runs in the foreground as the current user under a QProcess
// and is stopped when the object goes.
class NginxServer
{
public:
    NginxServer() = default;
    ~NginxServer();
    NginxServer(const NginxServer &) = delete;
    NginxServer &operator=(const NginxServer &) = delete;

    // The nginx program, or empty when it is not installed.
    static QString program();

    // Sends each answer at no more than bytesPerSecond (set before start), so
    // that a test can catch a download half-way.
    void setRateLimit(qint64 bytesPerSecond) { m_RateLimit = bytesPerSecond; }
    // Starts serving root and waits until the port accepts connections; false
    // with the reason (nginx's own error log included) in why.
    bool start(const QString &root, QString *why);
    // http://127.0.0.1:PORT followed by path.
    QUrl url(const QString &path) const;
    // The access log so far: one line per request, "METHOD PATH STATUS".
    QString accessLog() const;

private:
    ScratchDir m_Dir;
    QProcess m_Process;
    quint16 m_Port = 0;
    qint64 m_RateLimit = 0;
};
