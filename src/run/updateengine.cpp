#include "updateengine.h"

#include "configuration.h"
#include "crypt_exception.h"
#include "crypto.h"
#include "filepaths.h"
#include "maintaskspecification.h"
#include "ownedpath.h"
#include "updateinidata.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QRegularExpression>
#include <QStringList>
#include <QTimer>
#include <QUrl>

namespace {

const QStringList &oldFiles()
{
    static const QStringList files = {
        "update",         "libQtCore.so.4",  "libQtGui.so.4",  "libQtNetwork.so.4",
        "libQtSql.so.4",  "libQt5Core.so.5", "libQt5Gui.so.5", "libQt5Network.so.5",
        "libQt5Sql.so.5", "libqgif.so",      "libqjpeg.so",    "libqtaccessiblewidgets.so",
        "libsqlite.so"};
    return files;
}

const QStringList &qt4Files()
{
    static const QStringList files = {"libQtCore.so.4", "libQtGui.so.4", "libQtNetwork.so.4",
                                      "libQtSql.so.4"};
    return files;
}

} // namespace

void UpdateEngine::removeOldFiles(const QString &dir)
{
    for (const QString &name : oldFiles()) {
        const QString path = FilePaths::join(dir, "_old_" + name);
        if (QFile::exists(path))
            qDebug() << "Remove old file:" << path;
        QFile::remove(path);
    }
}

void UpdateEngine::removeQt4Files(const QString &dir)
{
    for (const QString &name : qt4Files()) {
        const QString path = FilePaths::join(dir, name);
        if (QFile::exists(path)) {
            qDebug() << "Remove Qt4 file:" << path;
            QFile::remove(path);
        }
    }
}

UpdateEngine::UpdateEngine(Configuration *configuration, QObject *parent)
    : QObject(parent), m_State(PRE_INIT), m_Config(configuration), m_RootTask(nullptr)
{
    connect(m_Config, SIGNAL(message(QString)), this, SIGNAL(message(QString)));
    m_Timer = new QTimer(this);
    connect(m_Timer, SIGNAL(timeout()), this, SLOT(onTimer()));
    m_NetworkManager = new QNetworkAccessManager(this);
    m_Config->readUpdateSettings();
    applyProxy();
}

void UpdateEngine::applyProxy()
{
    QNetworkProxy proxy;
    if (Configuration::proxyFromSetting(m_Config->m_Proxy, &proxy)) {
        m_NetworkManager->setProxy(proxy);
        return;
    }
    // Nobody listens yet while the window constructs the engine, so the
    // report is kept for the window to show once it has connected.
    m_PendingFatalError = tr("'%1' is an invalid proxy specification").arg(m_Config->m_Proxy);
    emit fatalError(m_PendingFatalError);
}

bool UpdateEngine::initialize()
{
    Q_ASSERT(m_State == PRE_INIT);
    if (!m_PendingFatalError.isEmpty()) {
        // Downloads through a proxy other than the one the user configured
        // must not start.
        qDebug() << "Not starting:" << m_PendingFatalError;
        return false;
    }
    try {
        initCrypto();
        qsrand(uint(QDateTime::currentMSecsSinceEpoch() / 1000));

        SessionRecord record = readSessionRecord();
        // Before any session is continued, cleaned away or begun: a refused
        // version leaves everything as it was.
        if (refusesOlderVersion(record.found && !record.installDir.isEmpty()
                                    ? record.installDir
                                    : QCoreApplication::applicationDirPath()))
            return false;
        settleRecordedSession(record);
        return beginSession(record);
    } catch (const crypt_exception &e) {
        emit fatalError(QString::fromLocal8Bit(e.what()));
        return false;
    }
}

UpdateEngine::SessionRecord UpdateEngine::readSessionRecord()
{
    SessionRecord record;
    record.found =
        UpdateIniData::get(&record.version, nullptr, &record.tempDir, &record.installDir);
    return record;
}

void UpdateEngine::settleRecordedSession(SessionRecord &record)
{
    if (!record.found)
        return;
    QString notPrivate;
    if (!isSessionDirectory(record.tempDir)) {
        // A hand-edited or corrupted record could name the user's home;
        // nothing there is continued, emptied or removed.
        qDebug() << "Ignoring session directory" << record.tempDir;
        emit message(tr("Warning: ignoring the session directory %1 named in update.ini")
                         .arg(record.tempDir));
        record.tempDir.clear();
    } else if (!OwnedPath::isPrivateDirectory(record.tempDir, &notPrivate)) {
        // The name is in the shared temporary directory, where another
        // user may have made it or may still change what is in it: the
        // files there cannot be trusted, nor may the updater empty it.
        qDebug() << "Dropping the session record:" << record.tempDir << notPrivate;
        emit message(tr("Warning: the session directory %1 named in update.ini is not a "
                        "private folder of this user; a new session starts")
                         .arg(record.tempDir));
        record.tempDir.clear();
    } else {
        qDebug() << "Current version =" << record.version
                 << "/ new version =" << m_Config->m_Version;
        if (record.version == m_Config->m_Version) {
            qDebug() << "Continuing previous session";
            emit message(tr("Previous update session for v. %1 found").arg(record.version));
            return;
        }
        qDebug() << "Cleaning up previous session";
        emit message(tr("Cleanup previous session (v. %1, %2) files...")
                         .arg(record.version)
                         .arg(record.tempDir));
        const std::optional<bool> removed = removeSession(record.tempDir);
        if (removed)
            emit message(*removed ? tr("Ok") : tr("Failed to remove directory"));
        record.tempDir.clear();
        record.installDir.clear();
    }
}

bool UpdateEngine::beginSession(const SessionRecord &record)
{
    const bool continued = !record.tempDir.isEmpty();
    if (!continued)
        removeEmptySessionDirs();
    if (!m_Config->initalizeStart(record.tempDir, record.installDir))
        return false;

    qDebug() << "initialize";
    qDebug() << "modifying update.ini" << m_Config->m_UpdateStep;
    if (UpdateIniData::modify(m_Config->m_Version, m_Config->m_TempDir, m_Config->m_InstallDir,
                              m_Config->m_ClientType)) {
        m_State = POST_INIT;
        return true;
    }
    qDebug() << "Failed to write to update.ini";
    // Without a record no later run would find the directory just made
    // for this session, so it goes again (it is still empty).
    if (!continued)
        QDir().rmdir(m_Config->m_TempDir);
    emit error(tr("Failed to write update.ini. The updater does not seem to have the required "
                  "write permissions."));
    return false;
}

SessionPaths UpdateEngine::sessionPathsFromSettings() const
{
    SessionPaths paths;
    paths.tempDir = m_Config->m_TempDir;
    paths.installDir = m_Config->m_InstallDir;
    paths.step = m_Config->m_UpdateStep == 0 ? UpdateStep::Updater : UpdateStep::Client;
    paths.version = m_Config->m_Version;
    paths.fileServerUrl = m_Config->m_FileServerUrl;
    paths.streams = m_Config->m_Streams;
    return paths;
}

bool UpdateEngine::startUpdate()
{
    Q_ASSERT(m_State == POST_INIT);
    qDebug() << "Starting update";
    m_Paths = sessionPathsFromSettings();
    m_RootTask = new MainTaskSpecification(m_NetworkManager, m_Paths, this, 1.0);
    connect(m_RootTask, SIGNAL(finished(TaskSpecification *)), this, SLOT(onTaskFinished()));
    connect(m_RootTask, SIGNAL(canceled(TaskSpecification *)), this, SLOT(onTaskCanceled()));
    connect(m_RootTask, SIGNAL(error(QString)), this, SIGNAL(error(QString)));
    connect(m_RootTask, SIGNAL(updateProgress(qreal)), this, SIGNAL(updateProgress(qreal)));
    connect(m_RootTask, SIGNAL(message(QString)), this, SIGNAL(message(QString)));
    connect(m_RootTask, SIGNAL(restartRequested()), this, SIGNAL(restartRequested()));
    m_State = RUNNING;
    m_Timer->start(1000);
    m_RootTask->execute();
    return true;
}

void UpdateEngine::onTimer()
{
    if (m_State != RUNNING || !m_RootTask)
        return;
    quint64 done = 0;
    quint64 total = 0;
    quint64 speed = 0;
    bool downloading = false;
    m_RootTask->getDownloadProgress(done, total, speed, downloading);
    emit downloadProgress(done, total, speed, downloading);
}

void UpdateEngine::cancelUpdate()
{
    if (m_State == RUNNING && m_RootTask)
        m_RootTask->cancel();
}

bool UpdateEngine::refusesOlderVersion(const QString &installDir)
{
    int installed = 0;
    QString installedChannel;
    if (!UpdateIniData::getInstalled(FilePaths::join(installDir, "update.ini"), &installed,
                                     &installedChannel))
        return false;
    const QString channel = Configuration::channelKey(m_Config->m_Channel);
    qDebug() << "Installed version =" << installed << installedChannel
             << "/ target version =" << m_Config->m_Version << channel;
    // A user who changed the channel may well land on a lower number; within
    // one channel a lower number only comes from a stale or hostile answer.
    if (m_Config->m_Version >= installed || installedChannel != channel)
        return false;
    qDebug() << "Refusing to install an older version";
    emit fatalError(
        tr("Version %1 is older than the installed version %2 of the %3 channel and "
           "is not installed. Going back to an older version is only possible after "
           "changing the channel.")
            .arg(QString::number(m_Config->m_Version), QString::number(installed), channel));
    return true;
}

void UpdateEngine::recordInstalledRelease()
{
    // The installation's own update.ini, not the session's copy this step
    // runs beside: the record must outlive the session.
    const QString ini = FilePaths::join(m_Paths.installDir, "update.ini");
    if (UpdateIniData::recordInstalled(ini, m_Paths.version,
                                       Configuration::channelKey(m_Config->m_Channel)))
        return;
    qDebug() << "Failed to record the installed version in" << ini;
    emit message(tr("Warning: could not record the installed version in %1").arg(ini));
}

void UpdateEngine::onTaskFinished()
{
    m_Timer->stop();
    if (m_Paths.step == UpdateStep::Client)
        recordInstalledRelease();
    cleanup();
    m_State = FINISHED;
    emit message(tr("Update successfully finished"));
    m_RootTask->deleteLater();
    m_RootTask = nullptr;
    emit downloadProgress(0, 0, 0, false);
    emit updateFinished();
}

void UpdateEngine::onTaskCanceled()
{
    m_Timer->stop();
    m_State = CANCELED;
    if (m_RootTask->m_TaskState == TaskSpecification::CANCELED)
        emit message(tr("User aborted update"));
    m_RootTask->deleteLater();
    m_RootTask = nullptr;
    emit downloadProgress(0, 0, 0, false);
    emit updateCanceled();
}

void UpdateEngine::resetAfterCancel()
{
    Q_ASSERT(m_State == CANCELED);
    m_State = PRE_INIT;
    if (m_RootTask) {
        disconnect(m_RootTask, nullptr, this, nullptr);
        m_RootTask->deleteLater();
        m_RootTask = nullptr;
    }
}

void UpdateEngine::cleanup()
{
    qDebug() << "cleanup";
    if (m_Paths.step == UpdateStep::Client) {
        qDebug() << "Removing temporary files";
        emit message(tr("Remove temporary files..."));
        QString tempDir;
        bool sessionGone = true;
        if (UpdateIniData::get(nullptr, nullptr, &tempDir, nullptr))
            sessionGone = removeSession(tempDir).value_or(true);
        // The installation's record led every later run back to this session
        // until now; it goes only after the session directory, so a crash in
        // between leaves a record of a missing directory, which counts as none.
        // A directory that could not be removed keeps its record, so the next
        // run finds the session and removes it then.
        if (sessionGone)
            UpdateIniData::removeRecord(FilePaths::join(m_Paths.installDir, "update.ini"));
        else
            qDebug() << "Keeping the session record: could not remove" << tempDir;
        emit message(tr("Temporary files removed."));
    } else {
        // The record stays beside the installed updater until step two has
        // succeeded: if step two is interrupted, the next run (however it is
        // started) finds the session and finishes it instead of beginning a
        // new one.
        qDebug() << "Keeping the session record for step two" << UpdateIniData::path();
    }
}

void UpdateEngine::removeEmptySessionDirs()
{
    // A run killed between making its session directory and recording it
    // leaves an empty directory that no record names and no run would ever
    // reuse or remove. Only empty ones go (rmdir refuses the others), so no
    // file of any session is lost, and only this user's private ones: a name
    // another user made is theirs, even where this user may remove it.
    const QDir temp(QDir::tempPath());
    for (const QString &dir : temp.entryList({"orvane_temp_*"}, QDir::Dirs | QDir::NoSymLinks)) {
        const QString path = temp.filePath(dir);
        if (isSessionDirectory(path) && OwnedPath::isPrivateDirectory(path) && temp.rmdir(dir))
            qDebug() << "Removed empty session directory" << dir;
    }
}

bool UpdateEngine::isSessionDirectory(const QString &dir)
{
    static const QRegularExpression sessionName(QStringLiteral("^orvane_temp_[0-9]+$"));
    const QFileInfo info(dir);
    if (info.isSymLink() || !info.isDir() || !sessionName.match(info.fileName()).hasMatch())
        return false;
    const QString parent = QFileInfo(info.absolutePath()).canonicalFilePath();
    return !parent.isEmpty() && parent == QFileInfo(QDir::tempPath()).canonicalFilePath();
}

std::optional<bool> UpdateEngine::removeSession(const QString &tempDir)
{
    QString notPrivate;
    if (!isSessionDirectory(tempDir) || !OwnedPath::isPrivateDirectory(tempDir, &notPrivate)) {
        qDebug() << "Not removing" << tempDir << ": not a session directory of this user"
                 << notPrivate;
        UpdateIniData::removeRecord(UpdateIniData::path());
        return std::nullopt;
    }
    const bool removed = OwnedPath::removeContents(tempDir, true);
    UpdateIniData::removeRecord(UpdateIniData::path());
    return removed;
}

void UpdateEngine::removeDirectoryContents(const QString &path)
{
    // Refused for a directory that is not this user's private one; links
    // inside are removed themselves, never followed.
    if (!OwnedPath::removeContents(path))
        qDebug() << "Could not empty" << path;
}
