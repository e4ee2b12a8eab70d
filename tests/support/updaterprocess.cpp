/*
 * Sets up and runs a copied update binary with four scratch directories. The constructor copies
 * the binary into the application directory, and isValid confirms the copy can run. environment
 * points TMPDIR, HOME and XDG_RUNTIME_DIR at the scratch directories. start and run launch the
 * binary from the application directory with merged output. The log and session helpers then read
 * what the run left in the temporary directory.
 */
#include "updaterprocess.h"

#include "testfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

UpdaterProcess::UpdaterProcess()
{
    // Copy and permission failures are not reported here; isValid catches them by checking that
    // the copy is executable.
    QFile::copy(QStringLiteral(OV3_BIN_DIR "/update"), m_AppDir.filePath("update"));
    QFile::setPermissions(m_AppDir.filePath("update"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

bool UpdaterProcess::isValid() const
{
    return m_AppDir.isValid() && m_TempDir.isValid() && m_HomeDir.isValid() &&
           m_RuntimeDir.isValid() && QFileInfo(m_AppDir.filePath("update")).isExecutable();
}

QString UpdaterProcess::executable() const
{
    return QFileInfo(m_AppDir.filePath("update")).canonicalFilePath();
}

void UpdaterProcess::enableLog()
{
    QFile marker(m_TempDir.filePath("ov3_update_log"));
    // Only the file's existence matters; it is created empty.
    marker.open(QIODevice::WriteOnly);
}

QStringList UpdaterProcess::logLines() const
{
    const QDir logDir(m_TempDir.filePath("orvane_update_log"));
    // QDir::Time sorts newest first, so first() is the latest log.
    const QStringList files = logDir.entryList({"update__*.log"}, QDir::Files, QDir::Time);
    if (files.isEmpty())
        return {};
    QFile file(logDir.filePath(files.first()));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLocal8Bit(file.readAll()).split('\n', Qt::SkipEmptyParts);
}

QString UpdaterProcess::logText() const
{
    QString text;
    const QDir dir(m_TempDir.filePath("orvane_update_log"));
    for (const QString &name : dir.entryList({"update__*.log"}, QDir::Files, QDir::Name))
        text += QString::fromLocal8Bit(testsupport::readFile(dir.filePath(name))) + "\n";
    return text;
}

QStringList UpdaterProcess::sessionDirs() const
{
    return QDir(m_TempDir.path()).entryList({"orvane_temp_*"}, QDir::Dirs);
}

QProcessEnvironment UpdaterProcess::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TMPDIR", m_TempDir.path());
    env.insert("HOME", m_HomeDir.path());
    env.insert("XDG_RUNTIME_DIR", m_RuntimeDir.path());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    // Extra values are inserted last, so they override the four variables set above.
    env.insert(m_Extra);
    return env;
}

void UpdaterProcess::start(QProcess &process, const QStringList &args) const
{
    process.setProcessEnvironment(environment());
    process.setWorkingDirectory(m_AppDir.path());
    // Merged channels put stderr into what run later reads with readAll.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(m_AppDir.filePath("update"), args);
}

bool UpdaterProcess::run(const QStringList &args, int timeoutMs)
{
    QProcess process;
    start(process, args);
    // On a time-out, the exit code, status and output keep their previous values (-1 and empty
    // before any run).
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        return false;
    }
    m_ExitCode = process.exitCode();
    m_ExitStatus = process.exitStatus();
    m_Output = process.readAll();
    return true;
}

bool UpdaterProcess::waitForEnd(QProcess &process, int timeoutMs)
{
    return process.state() == QProcess::NotRunning || process.waitForFinished(timeoutMs);
}
