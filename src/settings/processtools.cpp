#include "processtools.h"

#include "filepaths.h"
#include "ownedpath.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QProcess>

#include <cerrno>
#include <unistd.h>

namespace {

void startOv3Client_linux(const QString &dir)
{
    const QString program = FilePaths::join(dir, "ov3client_runscript.sh");
    qDebug() << "starting " << program;
    QProcess::startDetached(program, QStringList(), dir);
}

bool startNewUpdater_linux(const QString &dir, const QStringList &args, QString *why)
{
    const QString program = FilePaths::join(dir, "update");
    qDebug() << "startNewUpdater_linux" << program;
    if (!QFile::exists(program)) {
        qDebug() << "Failed to find" << program;
        if (why)
            *why = qt_error_string(ENOENT);
        return false;
    }
    // dir is the session directory, made private by this user and checked so
    // when a session was continued: nobody else can have swapped "update"
    // since step one checked its hash. A link or a foreign file in its place
    // is not started.
    QString refusal;
    if (!OwnedPath::isStartable(dir, program, &refusal)) {
        qDebug() << "Not starting" << program << ":" << refusal;
        if (why)
            *why = refusal;
        return false;
    }
    qDebug() << "starting" << program;
    QProcess process;
    process.setProgram(program);
    process.setArguments(args);
    process.setWorkingDirectory(dir);
    if (process.startDetached())
        return true;
    qDebug() << "Failed to start" << program << process.errorString();
    // The detached start does not say why it failed; the common reasons
    // (no execute permission, a folder mounted without execute rights) show
    // in access(), anything else (a missing interpreter, a file that is no
    // program) gets a general reason.
    if (why) {
        if (::access(QFile::encodeName(program).constData(), X_OK) != 0)
            *why = qt_error_string(errno);
        else
            *why = QCoreApplication::translate("ProcessTools", "the system could not run it");
    }
    return false;
}

} // namespace

void ProcessTools::startOv3Client(const QString &dir)
{
    qDebug() << "startOv3Client";
    startOv3Client_linux(dir);
}

bool ProcessTools::startClientUpdater(const QString &dir, const QStringList &args, QString *why)
{
    qDebug() << "startClientUpdater" << dir << args;
    return startNewUpdater_linux(dir, args, why);
}
