#include "processtools.h"

#include "filepaths.h"
#include "ownedpath.h"

#include <QDebug>
#include <QFile>
#include <QProcess>

namespace {

void startOv3Client_linux(const QString &dir)
{
    const QString program = FilePaths::join(dir, "ov3client_runscript.sh");
    qDebug() << "starting " << program;
    QProcess::startDetached(program, QStringList(), dir);
}

void startNewUpdater_linux(const QString &dir, const QStringList &args)
{
    const QString program = FilePaths::join(dir, "update");
    qDebug() << "startNewUpdater_linux" << program;
    if (!QFile::exists(program)) {
        qDebug() << "Failed to find" << program;
        return;
    }
    // dir is the session directory, made private by this user and checked so
    // when a session was continued: nobody else can have swapped "update"
    // since step one checked its hash. A link or a foreign file in its place
    // is not started.
    QString refusal;
    if (!OwnedPath::isPrivateDirectory(dir, &refusal) ||
        !OwnedPath::isOwnedFile(program, &refusal)) {
        qDebug() << "Not starting" << program << ":" << refusal;
        return;
    }
    qDebug() << "starting" << program;
    QProcess::startDetached(program, args, dir);
}

} // namespace

void ProcessTools::startOv3Client(const QString &dir)
{
    qDebug() << "startOv3Client";
    startOv3Client_linux(dir);
}

void ProcessTools::startClientUpdater(const QString &dir, const QStringList &args)
{
    qDebug() << "startClientUpdater" << dir << args;
    startNewUpdater_linux(dir, args);
}
