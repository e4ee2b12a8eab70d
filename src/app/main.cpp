/*
 * Runs the updater from start to exit. It checks the protobuf runtime, registers UpdateVersions
 * and routes Qt messages into the update log before the QApplication exists. It then removes
 * leftover files from earlier installs and quits if another instance accepts the "#" message. Next
 * it loads translations, parses the command line, shows the window and runs the event loop, and
 * afterwards closes the log and shuts protobuf down.
 */
#include "configuration.h"
#include "filepaths.h"
#include "mainwindow.h"
#include "ov3settings.h"
#include "protobufhelper.h"
#include "singleinstancechecker.h"
#include "updateengine.h"
#include "updatelog.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QLocale>
#include <QTimer>
#include <QTranslator>

#include <google/protobuf/stubs/common.h>

namespace {

// Sweeps the application directory and its "old" and plugin subdirectories; "old" is then removed,
// which QDir::rmdir only does when it is empty.
void removeStaleFiles(const QString &appDir)
{
    UpdateEngine::removeQt4Files(appDir);
    UpdateEngine::removeOldFiles(appDir);
    for (const char *sub : {"old", "imageformats", "accessible", "sqldrivers"})
        UpdateEngine::removeOldFiles(FilePaths::join(appDir, sub));
    QDir().rmdir(FilePaths::join(appDir, "old"));
    qDebug() << "Removing old files done";
}

// Runs only after the event loop has returned. The log is closed only if one was created, and
// protobuf's global state is freed last, so no message may be parsed after this.
void shutdownAfterEventLoop()
{
    if (UpdateLog::exists())
        UpdateLog::instance()->close();
    google::protobuf::ShutdownProtobufLibrary();
}

} // namespace

int main(int argc, char **argv)
{
    // The generated message code needs runtime 3.0.0 or newer; the header
    // version handed over is the one this build was compiled against.
    google::protobuf::internal::VerifyVersion(GOOGLE_PROTOBUF_VERSION, 3000000, __FILE__);
    // Registered before any queued signal can carry an UpdateVersions.
    registerUpdateVersionsMetaType();

    // The log instance exists before the handler is installed, so messages from startup onwards
    // have a log to go to.
    if (!UpdateLog::exists())
        UpdateLog::instance();
    qInstallMessageHandler(updateLogMessageHandler);
    UpdateLog::attachEngineLog();

    QApplication app(argc, argv);
    const QString appDir = QCoreApplication::applicationDirPath();
    qDebug() << "Orvane updater started";
    if (OV3_TRUSTS_DEMO_KEY)
        qWarning() << "This updater trusts the public demo key, which anyone can sign for; it "
                      "is for tests and the demo only and must not be shipped";

    // Runs before the single-instance check, so a second start that exits at once has still swept
    // the files.
    removeStaleFiles(appDir);

    // True only when a running instance accepted the bytes within its timeouts; this start then
    // ends with exit code 0.
    if (SingleInstanceChecker::notifyRunningInstance("#")) {
        qDebug() << "Detected other instance running, aborting";
        return 0;
    }

    const QString locale = QLocale::system().name();
    QTranslator updaterTranslator;
    QTranslator qtTranslator;
    const QString translations = FilePaths::join(appDir, "translations");
    // A failed load is ignored and leaves the untranslated text. Both translators are locals of
    // main, so they outlive app.exec().
    updaterTranslator.load(FilePaths::join(translations, "update_" + locale), QString(), QString(),
                           QString());
    qtTranslator.load(FilePaths::join(translations, "qt_" + locale), QString(), QString(),
                      QString());
    QCoreApplication::installTranslator(&updaterTranslator);
    QCoreApplication::installTranslator(&qtTranslator);

    Configuration configuration;
    // Declared after configuration, so the window is destroyed first and never holds a dangling
    // configuration pointer.
    MainWindow window(&configuration);
    if (!configuration.parseCommandLineOptions()) {
        qWarning() << "Failed to parse command line options, aborting";
        return 1;
    }
    // The version query's ready() usually starts the update first; the timer
    // covers a command line that named the version.
    QTimer::singleShot(2000, &window, SLOT(onStartUpdate()));
    window.updateHeader();
    window.show();
    window.delete_force_update_files();
    // The exit code is kept so that the cleanup can run before returning it.
    const int exitCode = app.exec();
    shutdownAfterEventLoop();
    return exitCode;
}
