#include "nginxserver.h"

#include "testfiles.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHostAddress>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <unistd.h>

using testsupport::readFile;
using testsupport::writeFile;

namespace {

// A port nothing listens on right now. nginx binds it a moment later; the
// window in between is what every test server with a fixed port has.
quint16 freePort()
{
    QTcpServer probe;
    // The probe closes when it goes out of scope, so the port is free again for nginx; 0 when even
    // the probe cannot listen.
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

bool accepts(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    // A connection within 200 ms counts as accepting.
    return socket.waitForConnected(200);
}

} // namespace

NginxServer::~NginxServer()
{
    // Nothing to stop when start failed before launching or nginx has already exited.
    if (m_Process.state() == QProcess::NotRunning)
        return;
    // SIGTERM: nginx's fast shutdown, the workers with it.
    m_Process.terminate();
    // Ten seconds for a clean exit, then SIGKILL and a wait with no limit, so the process does not
    // outlive the object.
    if (!m_Process.waitForFinished(10000)) {
        m_Process.kill();
        m_Process.waitForFinished();
    }
}

QString NginxServer::program()
{
    // The fixed paths are tried first, then a PATH search.
    for (const QString &candidate : {QString("/usr/sbin/nginx"), QString("/usr/bin/nginx")})
        if (QFileInfo(candidate).isExecutable())
            return candidate;
    return QStandardPaths::findExecutable("nginx");
}

bool NginxServer::start(const QString &root, QString *why)
{
    // Picked first so the configuration can name it; a port of 0 ends start with an error.
    m_Port = freePort();
    const QString dir = m_Dir.path();
    if (program().isEmpty() || m_Port == 0 || !QDir().mkpath(dir + "/temp")) {
        *why = program().isEmpty() ? "nginx is not installed" : "no scratch folder or port";
        return false;
    }
    // A master started as root hands the work to an unprivileged user, who
    // could not read the scratch folders; as root it keeps to root.
    const QString user = ::geteuid() == 0 ? "user root root;\n" : QString();
    // Only a positive limit adds a line, e.g. 65536 gives "limit_rate 65536;" inside the http
    // block.
    const QString rate =
        m_RateLimit > 0 ? QString("    limit_rate %1;\n").arg(m_RateLimit) : QString();
    // Each chained arg fills the lowest remaining markers: user and dir take %1 and %2, the port
    // %3, the absolute root and the rate line %4 and %5.
    const QString conf = QString("%1worker_processes 1;\n"
                                 "pid %2/nginx.pid;\n"
                                 "error_log %2/error.log;\n"
                                 "events { worker_connections 64; }\n"
                                 "http {\n"
                                 "    log_format ov3 '$request_method $uri $status';\n"
                                 "    access_log %2/access.log ov3;\n"
                                 "    client_body_temp_path %2/temp/body;\n"
                                 "    proxy_temp_path %2/temp/proxy;\n"
                                 "    fastcgi_temp_path %2/temp/fastcgi;\n"
                                 "    uwsgi_temp_path %2/temp/uwsgi;\n"
                                 "    scgi_temp_path %2/temp/scgi;\n"
                                 "    default_type application/octet-stream;\n"
                                 "%5"
                                 "    server {\n"
                                 "        listen 127.0.0.1:%3;\n"
                                 "        root %4;\n"
                                 "    }\n"
                                 "}\n")
                             .arg(user, dir)
                             .arg(m_Port)
                             .arg(QFileInfo(root).absoluteFilePath(), rate);
    if (!writeFile(dir + "/nginx.conf", conf.toUtf8())) {
        *why = "cannot write the nginx configuration";
        return false;
    }
    m_Process.setProcessChannelMode(QProcess::MergedChannels);
    // -p makes the scratch folder the prefix and -e sends early errors to its log; "daemon off;"
    // keeps nginx itself as the QProcess child, so terminate() reaches it.
    m_Process.start(program(), {"-p", dir, "-e", dir + "/error.log", "-c", dir + "/nginx.conf",
                                "-g", "daemon off;"});
    QElapsedTimer clock;
    clock.start();
    // Polls every 50 ms for up to ten seconds and stops early when nginx exits, e.g. on a bad
    // configuration or a taken port; the merged output and the error log then become the reason.
    while (clock.elapsed() < 10000 && m_Process.state() != QProcess::NotRunning) {
        if (accepts(m_Port))
            return true;
        QThread::msleep(50);
    }
    *why = "nginx did not start: " + QString::fromLocal8Bit(m_Process.readAll()) +
           QString::fromLocal8Bit(readFile(dir + "/error.log"));
    return false;
}

QUrl NginxServer::url(const QString &path) const
{
    return QUrl(QString("http://127.0.0.1:%1%2").arg(m_Port).arg(path));
}

QString NginxServer::accessLog() const
{
    return QString::fromLocal8Bit(readFile(m_Dir.filePath("access.log")));
}
