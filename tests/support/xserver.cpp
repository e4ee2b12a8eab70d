#include "xserver.h"

#include "eventloop.h"

#include <QProcessEnvironment>
#include <QStandardPaths>

using testsupport::waitUntil;

XServer::~XServer()
{
    m_Server.kill();
    m_Server.waitForFinished(5000);
}

bool XServer::start(QString *why)
{
    for (const char *tool : {"Xvfb", "xdotool"})
        if (QStandardPaths::findExecutable(tool).isEmpty()) {
            *why = QString("%1 is not installed").arg(tool);
            return false;
        }
    // Xvfb picks a free display and writes its number once it accepts clients.
    // Without -noreset it resets when its last client leaves and refuses
    // clients meanwhile: step one's window closes just before step two
    // connects, and step two then fails to start.
    m_Server.start(
        "Xvfb", {"-displayfd", "1", "-noreset", "-nolisten", "tcp", "-screen", "0", "1024x768x24"});
    QByteArray number;
    waitUntil(
        [&] {
            number += m_Server.readAllStandardOutput();
            return number.contains('\n') || m_Server.state() == QProcess::NotRunning;
        },
        30000);
    if (!number.contains('\n')) {
        *why = "Xvfb did not start: " + QString::fromLocal8Bit(m_Server.readAllStandardError());
        return false;
    }
    m_Display = ":" + QString::fromLatin1(number.trimmed());
    return true;
}

QString XServer::findWindow(const QString &title) const
{
    return xdotool({"search", "--name", "^" + title + "$"}).split('\n').value(0);
}

void XServer::press(const QString &window, const QString &key) const
{
    xdotool({"windowfocus", "--sync", window, "key", "--clearmodifiers", key});
}

QString XServer::xdotool(const QStringList &args) const
{
    QProcess tool;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DISPLAY", m_Display);
    tool.setProcessEnvironment(environment);
    tool.start("xdotool", args);
    tool.waitForFinished(10000);
    return QString::fromLocal8Bit(tool.readAllStandardOutput()).trimmed();
}
