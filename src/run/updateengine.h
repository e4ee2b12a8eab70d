#pragma once

#include "sessionpaths.h"

#include <QObject>
#include <QString>

#include <optional>

class Configuration;
class MainTaskSpecification;
class QNetworkAccessManager;
class QTimer;

// Runs one update session for the main window: continues or cleans away an
// interrupted session, records the session in update.ini, runs the root task
// and relays its progress, messages and outcome. It also owns the network
// access manager (with the proxy from update.ini) that every download uses.
class UpdateEngine : public QObject
{
    Q_OBJECT

public:
    enum State
    {
        PRE_INIT = 0,
        POST_INIT = 1,
        RUNNING = 2,
        FINISHED = 3,
        CANCELED = 4
    };

    UpdateEngine(Configuration *configuration, QObject *parent);

    bool initialize();
    bool startUpdate();
    bool isActive() const { return m_State == POST_INIT || m_State == RUNNING; }
    void resetAfterCancel();
    int state() const { return m_State; }
    QNetworkAccessManager *networkAccessManager() const { return m_NetworkManager; }

    // A fatal error found while the engine was constructed, before anyone
    // could listen to fatalError; empty when there is none. The window
    // reports it once it has connected.
    QString pendingFatalError() const { return m_PendingFatalError; }

    // Removes the "_old_"-prefixed leftovers of earlier updaters in dir.
    static void removeOldFiles(const QString &dir);
    // Removes the Qt 4 libraries that old updaters shipped in dir.
    static void removeQt4Files(const QString &dir);
    // Empties dir recursively when it is a private directory of the
    // effective user (otherwise touches nothing); a symbolic link inside is
    // removed itself, never followed. Failures are ignored.
    static void removeDirectoryContents(const QString &dir);

signals:
    void fatalError(QString errorMessage);
    void error(QString errorMessage);
    void updateProgress(double doneFrac);
    void downloadProgress(qulonglong downloadDone, qulonglong downloadTotal, qulonglong speed,
                          bool downloading);
    void message(QString message);
    // An install command asked for a restart of the computer.
    void restartRequested();
    void updateFinished();
    void updateCanceled();

public slots:
    void cancelUpdate();

private slots:
    void onTimer();
    void onTaskFinished();
    void onTaskCanceled();

private:
    // The session update.ini records beside the updater, if any.
    struct SessionRecord
    {
        bool found = false;
        int version = 0;
        QString tempDir;
        QString installDir;
    };

    static SessionRecord readSessionRecord();
    // Decides what happens to the recorded session: continued (same version,
    // a private session directory of this user), or dropped, and then its
    // directory emptied and removed when it is this user's. A dropped
    // session leaves record without directories.
    void settleRecordedSession(SessionRecord &record);
    // Settles the session's directories (the record's, or a new private one)
    // and records the session in update.ini.
    bool beginSession(const SessionRecord &record);
    // What every task of the session is given: the settled directories, the
    // step, the version, the file server and the number of streams.
    SessionPaths sessionPathsFromSettings() const;

    // Empties and removes the session directory tempDir, then deletes the
    // session record (update.ini). Whether tempDir itself is gone, or nullopt
    // when it is no session directory or not a private one of this user
    // (then nothing in it is touched).
    static std::optional<bool> removeSession(const QString &tempDir);
    // True when dir is an "orvane_temp_N" directory (not a link) directly
    // under the temporary directory: the only kind of directory a session
    // record may make the updater empty, remove or work in.
    static bool isSessionDirectory(const QString &dir);
    // Removes the empty "orvane_temp_N" directories of the temporary
    // directory: sessions that were made but never recorded.
    static void removeEmptySessionDirs();
    void cleanup();
    void applyProxy();
    // True when the target version is lower than the release installed in
    // installDir last, from the same channel: such a run would take the user
    // back to an older release. Emits fatalError with the reason.
    bool refusesOlderVersion(const QString &installDir);
    // Records the release step two has just installed beside the client.
    void recordInstalledRelease();

    int m_State;
    Configuration *m_Config;
    // Fixed when the update starts.
    SessionPaths m_Paths;
    MainTaskSpecification *m_RootTask;
    QTimer *m_Timer;
    QNetworkAccessManager *m_NetworkManager;
    QString m_PendingFatalError;
};
