#include "prepostinstallfunc.h"

#include "filepaths.h"
#include "ownedpath.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <unistd.h>

namespace {

const int RebootExitCode = 1010;

// Puts the command into a process group of its own, whose id is its pid, so
// that an abort can end everything the command started with one signal.
class CommandProcess : public QProcess
{
protected:
    void setupChildProcess() override { ::setpgid(0, 0); }
};

void killGroup(CommandProcess &process)
{
    const qint64 pid = process.processId();
    if (pid > 0 && ::kill(-pid_t(pid), SIGKILL) != 0) {
        qDebug() << "Could not kill the process group of" << pid << strerror(errno);
        process.kill();
    }
    process.waitForFinished(30000);
}

} // namespace

PrePostInstallFunc::PrePostInstallFunc(const CommandEntry &command, const SessionPaths &paths,
                                       std::shared_ptr<std::atomic_bool> stop)
    : m_Command(command), m_Paths(paths), m_Stop(std::move(stop))
{
}

bool PrePostInstallFunc::run()
{
    const QString &command = m_Command.command;
    const bool required = m_Command.required;
    QStringList args;
    for (const QString &arg : m_Command.args)
        args.append("--" + arg);
    qDebug() << "Starting" << command << "args" << args;
    qDebug() << "temp dir:" << m_Paths.tempDir;
    emit message(tr("Starting %1").arg(command));

    // Downloads are written without execute bits, so a command delivered by
    // the update could never start. By now every download has passed its
    // hash check, so the program may be made executable here.
    const QString program = FilePaths::join(m_Paths.tempDir, command);
    // The program is started from the session directory, which this user
    // made private (and checked so when the session was continued), so it is
    // still the file that passed its hash check: nobody else can have changed
    // it since. A link or a foreign file in its place is not started.
    const QFileInfo programInfo(program);
    QString refusal;
    if ((programInfo.exists() || programInfo.isSymLink()) &&
        !OwnedPath::isStartable(m_Paths.tempDir, program, &refusal)) {
        qDebug() << "Not starting" << program << ":" << refusal;
        emit message(tr("Failed to start %1: %2").arg(command, refusal));
        return !required;
    }
    const QFileDevice::Permissions mode = QFile::permissions(program);
    const QFileDevice::Permissions exec = QFileDevice::ExeOwner | QFileDevice::ExeUser |
                                          QFileDevice::ExeGroup | QFileDevice::ExeOther;
    if (QFile::exists(program) && (mode & exec) != exec)
        QFile::setPermissions(program, mode | exec);

    CommandProcess process;
    process.start(program, args, QIODevice::ReadOnly);
    qDebug() << "Starting" << command << "state" << process.state();
    if (!process.waitForStarted(30000)) {
        qDebug() << "Failed to start process, state =" << process.state()
                 << ", error =" << process.errorString();
        emit message(tr("Failed to start %1: %2").arg(command, process.errorString()));
        return !required;
    }
    qDebug() << "Wait for started completed";
    bool finished = false;
    while (!(finished = process.waitForFinished(kStopPollMs))) {
        if (process.state() == QProcess::NotRunning)
            break;
        if (m_Stop && *m_Stop) {
            qDebug() << "Stopping" << command << "pid" << process.processId();
            killGroup(process);
            emit message(tr("Stopped %1").arg(command));
            return false;
        }
    }
    if (!finished) {
        qDebug() << "Failed to run process, state =" << process.state()
                 << ", error =" << process.errorString();
        emit message(tr("Failed to run %1: %2").arg(command, process.errorString()));
        return !required;
    }
    qDebug() << "Wait for finished completed";
    int code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    qDebug() << "Process exit code:" << code;
    // An exit status has eight bits here, so a command that exits with 1010
    // to ask for a restart arrives as 1010 modulo 256.
    if (code == RebootExitCode % 256)
        code = RebootExitCode;

    switch (code) {
    case 0:
        emit message(tr("%1 completed sucessfully").arg(command));
        return true;
    case 1:
        emit message(tr("Failed to complete %1, exit code: %2").arg(command).arg(code));
        return !required;
    case RebootExitCode:
        emit message(tr("%1 completed sucessfully, reboot required").arg(command));
        emit reboot_with_confirmation();
        return true;
    default:
        return !required;
    }
}
