// The update engine in-process: proxy, session continuation and clean-away,
// cancel and the directory clean-up. update.ini lives beside the test
// executable, so every test that touches it holds the ApplicationDirLock.
#include "applicationdirlock.h"
#include "configuration.h"
#include "crypto.h"
#include "eventloop.h"
#include "loopbackhttpserver.h"
#include "scratchdir.h"
#include "steptwofixture.h"
#include "testfiles.h"
#include "treesnapshot.h"
#include "updateengine.h"
#include "updateinidata.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QSettings>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include <ostream>
#include <sys/stat.h>
#include <unistd.h>

using namespace testsupport;

namespace {

void writeProxy(const QString &proxy)
{
    QSettings settings(ApplicationDirLock::updateIniPath(), QSettings::IniFormat);
    settings.setValue("update/proxy", proxy);
    settings.sync();
}

QStringList texts(const QSignalSpy &spy)
{
    QStringList out;
    for (const QList<QVariant> &args : spy)
        out << args.at(0).toString();
    return out;
}

QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
}

// What another user's folder looks like from outside: its own owner and mode
// and everything below it.
struct Untouched
{
    explicit Untouched(const QString &path) : m_Path(path), m_Before(state()) {}
    QStringList changes() const
    {
        QStringList out = diffSnapshots(m_Before.second, state().second);
        if (m_Before.first != state().first)
            out << m_Path + " changed its owner, mode or type";
        return out;
    }

private:
    QPair<QString, Snapshot> state() const
    {
        struct stat st;
        if (::lstat(native(m_Path).constData(), &st) != 0)
            return {QStringLiteral("gone"), Snapshot()};
        const QString head =
            QStringLiteral("%1 %2").arg(st.st_uid).arg(QString::number(st.st_mode, 8));
        return {head, S_ISDIR(st.st_mode) ? snapshot(m_Path) : Snapshot()};
    }

    QString m_Path;
    QPair<QString, Snapshot> m_Before;
};

// A step-two configuration for version 7 whose session directories are made
// below a private temporary directory.
struct SessionFixture : StepTwoFixture
{
    void SetUp() override
    {
        StepTwoFixture::SetUp();
        m_Config.m_Ready = true;
    }

    QStringList sessionDirs() const
    {
        return QDir(m_Tmp.path()).entryList({"orvane_temp_*"}, QDir::Dirs);
    }
};

} // namespace

TEST(UpdateEngineProxy, ProxyFromUpdateIni)
{
    struct Case
    {
        const char *proxy;
        QNetworkProxy::ProxyType type;
        const char *host;
        quint16 port;
        bool valid;
    };
    const Case cases[] = {
        {"", QNetworkProxy::NoProxy, "", 0, true},
        {"http://proxy.example", QNetworkProxy::HttpProxy, "proxy.example", 3128, true},
        {"http://user:pw@proxy.example:8080", QNetworkProxy::HttpProxy, "proxy.example", 8080,
         true},
        {"socks5://user:pw@proxy.example:1080", QNetworkProxy::Socks5Proxy, "proxy.example", 1080,
         true},
        {"socks4://proxy.example:1080", QNetworkProxy::DefaultProxy, "", 0, false},
        {"http://[::1", QNetworkProxy::DefaultProxy, "", 0, false},
        {"proxy.example:8080", QNetworkProxy::DefaultProxy, "", 0, false},
    };
    for (const Case &c : cases) {
        ApplicationDirLock lock;
        writeProxy(c.proxy);
        Configuration config;
        UpdateEngine engine(&config, nullptr);
        const QNetworkProxy proxy = engine.networkAccessManager()->proxy();
        SCOPED_TRACE(c.proxy);
        if (c.valid) {
            EXPECT_TRUE(engine.pendingFatalError().isEmpty());
            EXPECT_EQ(proxy.type(), c.type);
            if (c.type != QNetworkProxy::NoProxy) {
                EXPECT_EQ(proxy.hostName(), QString(c.host));
                EXPECT_EQ(proxy.port(), c.port);
                // Credentials reach the proxy instead of being dropped.
                const bool credentials = QString(c.proxy).contains('@');
                EXPECT_EQ(proxy.user(), credentials ? "user" : "");
                EXPECT_EQ(proxy.password(), credentials ? "pw" : "");
            }
        } else {
            EXPECT_EQ(engine.pendingFatalError(),
                      QString("'%1' is an invalid proxy specification").arg(c.proxy));
            EXPECT_EQ(proxy.type(), QNetworkProxy::DefaultProxy);
            // No session may start through a proxy other than the configured one.
            config.m_Ready = true;
            EXPECT_FALSE(engine.initialize());
            EXPECT_EQ(engine.state(), UpdateEngine::PRE_INIT);
        }
    }
}

TEST_F(SessionFixture, SameVersionContinuesTheRecordedSession)
{
    const QString old = m_Tmp.filePath("orvane_temp_42");
    ASSERT_TRUE(QDir().mkpath(old));
    ASSERT_TRUE(writeFile(old + "/done.bin", "finished download"));
    ASSERT_TRUE(UpdateIniData::modify(7, old, "/opt/ov3", "client_linux_amd64"));

    UpdateEngine engine(&m_Config, nullptr);
    QSignalSpy messages(&engine, SIGNAL(message(QString)));
    ASSERT_TRUE(engine.initialize());
    EXPECT_EQ(engine.state(), UpdateEngine::POST_INIT);
    EXPECT_TRUE(engine.isActive());
    EXPECT_TRUE(texts(messages).contains("Previous update session for v. 7 found"));
    EXPECT_EQ(m_Config.m_TempDir, old);
    EXPECT_EQ(sessionDirs(), QStringList{"orvane_temp_42"});
    EXPECT_TRUE(QFile::exists(old + "/done.bin"));
}

TEST_F(SessionFixture, OtherVersionCleansTheOldSessionAway)
{
    const QString old = m_Tmp.filePath("orvane_temp_42");
    ASSERT_TRUE(writeFile(old + "/sub/deep/file.bin", "x"));
    ASSERT_TRUE(writeFile(old + "/.hidden", "x"));
    // Links inside are removed themselves; what they point to stays.
    ScratchDir outside;
    ASSERT_TRUE(writeFile(outside.filePath("precious.txt"), "p"));
    const Untouched outsideKept(outside.path());
    ASSERT_EQ(::symlink(native(outside.path()), native(old + "/sub/link")), 0);
    ASSERT_EQ(::symlink(native(outside.filePath("precious.txt")), native(old + "/file-link")), 0);
    ASSERT_EQ(::chmod(native(old), 0700), 0);
    ASSERT_TRUE(UpdateIniData::modify(6, old, "/opt/ov3", "client_linux_amd64"));

    UpdateEngine engine(&m_Config, nullptr);
    QSignalSpy messages(&engine, SIGNAL(message(QString)));
    ASSERT_TRUE(engine.initialize());
    const QStringList shown = texts(messages);
    EXPECT_TRUE(shown.contains(QString("Cleanup previous session (v. 6, %1) files...").arg(old)))
        << shown.join('|').toStdString();
    EXPECT_TRUE(shown.contains("Ok"));
    EXPECT_FALSE(QFileInfo::exists(old));
    EXPECT_EQ(outsideKept.changes(), QStringList());
    ASSERT_EQ(sessionDirs().size(), 1);
    EXPECT_NE(m_Config.m_TempDir, old);
    EXPECT_TRUE(m_Config.m_TempDir.contains("orvane_temp_"));

    // The new session is what update.ini records now.
    int version = 0;
    QString dir;
    ASSERT_TRUE(UpdateIniData::get(&version, nullptr, &dir, nullptr));
    EXPECT_EQ(version, 7);
    EXPECT_EQ(dir, m_Config.m_TempDir);
}

TEST_F(SessionFixture, RecordWhoseDirectoryIsGoneCountsAsNoSession)
{
    ASSERT_TRUE(UpdateIniData::modify(7, m_Tmp.filePath("orvane_temp_99"), "/opt/ov3",
                                      "client_linux_amd64"));
    UpdateEngine engine(&m_Config, nullptr);
    QSignalSpy messages(&engine, SIGNAL(message(QString)));
    ASSERT_TRUE(engine.initialize());
    EXPECT_FALSE(texts(messages).join('|').contains("Previous update session"));
    ASSERT_EQ(sessionDirs().size(), 1);
    EXPECT_NE(sessionDirs().first(), "orvane_temp_99");
}

// Only an "orvane_temp_N" directory directly under the temporary directory is
// continued or removed; any other "dir" in the record is left untouched, with
// a warning, and a new session starts. Symbolic links are never taken.
TEST_F(SessionFixture, RecordNamingAnythingButASessionDirectoryIsIgnored)
{
    ScratchDir home;
    ASSERT_TRUE(writeFile(home.filePath("orvane_temp_3/mine.txt"), "the user's"));
    ASSERT_TRUE(writeFile(m_Tmp.filePath("sub/orvane_temp_4/mine.txt"), "the user's"));
    ASSERT_TRUE(writeFile(m_Tmp.filePath("orvane_temp_x/mine.txt"), "the user's"));
    ASSERT_TRUE(QFile::link(home.filePath("orvane_temp_3"), m_Tmp.filePath("orvane_temp_5")));
    const QString dirs[] = {home.path(), home.filePath("orvane_temp_3"),
                            m_Tmp.filePath("sub/orvane_temp_4"), m_Tmp.filePath("orvane_temp_x"),
                            m_Tmp.filePath("orvane_temp_5")};
    const Snapshot homeBefore = snapshot(home.path());
    for (const QString &dir : dirs) {
        for (int version : {6, 7}) {
            SCOPED_TRACE((dir + " " + QString::number(version)).toStdString());
            ASSERT_TRUE(UpdateIniData::modify(version, dir, "/opt/ov3", "client_linux_amd64"));
            Configuration config;
            config.m_UpdateStep = 1;
            config.m_Version = 7;
            config.m_ClientType = "client_linux_amd64";
            UpdateEngine engine(&config, nullptr);
            QSignalSpy messages(&engine, SIGNAL(message(QString)));
            ASSERT_TRUE(engine.initialize());
            EXPECT_TRUE(
                texts(messages).contains(QString("Warning: ignoring the session directory %1 "
                                                 "named in update.ini")
                                             .arg(dir)))
                << texts(messages).join('|').toStdString();
            EXPECT_NE(config.m_TempDir, dir);
            EXPECT_EQ(diffSnapshots(homeBefore, snapshot(home.path())), QStringList());
            EXPECT_TRUE(QFileInfo::exists(m_Tmp.filePath("sub/orvane_temp_4/mine.txt")));
            EXPECT_TRUE(QFileInfo::exists(m_Tmp.filePath("orvane_temp_x/mine.txt")));
            QDir(config.m_TempDir).removeRecursively();
        }
    }
}

// A session directory is continued or cleaned away only when it is a real
// directory of this user that nobody else can write to: any other user's
// "orvane_temp_N", or one that others may change, is left exactly as it is,
// the record is dropped, and a new private session starts. The fresh session
// never takes an empty folder of another user either.
TEST_F(SessionFixture, RecordOfADirectoryNotPrivateToThisUserIsDropped)
{
    const bool root = ::geteuid() == 0;
    struct Case
    {
        const char *what;
        bool foreign; // given to uid 65534 (as root only)
        int mode;     // -1: a link to a private folder of this user; -2: a file
    };
    const Case cases[] = {
        {"another user's private folder", true, 0700},
        {"another user's folder open to all", true, 0777},
        {"own folder writable by the group", false, 0770},
        {"own folder writable by others", false, 0703},
        {"link to a private folder", false, -1},
        {"a file", false, -2},
    };
    // An empty folder of another user where the new session would go first.
    const QString emptyForeign = m_Tmp.filePath("orvane_temp_0");
    if (root) {
        ASSERT_TRUE(QDir().mkpath(emptyForeign));
        ASSERT_EQ(::chown(native(emptyForeign), 65534, 65534), 0);
    }
    const Untouched emptyKept(emptyForeign);
    ScratchDir mine;
    ASSERT_TRUE(writeFile(mine.filePath("kept.bin"), "mine"));
    ASSERT_EQ(::chmod(native(mine.path()), 0700), 0);

    for (const Case &c : cases) {
        if (c.foreign && !root)
            continue;
        for (int version : {6, 7}) {
            SCOPED_TRACE(
                QStringLiteral("%1, recorded version %2").arg(c.what).arg(version).toStdString());
            const QString dir = m_Tmp.filePath("orvane_temp_40");
            if (c.mode == -1) {
                ASSERT_TRUE(QFile::link(mine.path(), dir));
            } else if (c.mode == -2) {
                ASSERT_TRUE(writeFile(dir, "a file"));
            } else {
                ASSERT_TRUE(writeFile(dir + "/sub/download.bin", "planted"));
                ASSERT_EQ(::chmod(native(dir), mode_t(c.mode)), 0);
                if (c.foreign) {
                    ASSERT_EQ(::chown(native(dir + "/sub/download.bin"), 65534, 65534), 0);
                    ASSERT_EQ(::chown(native(dir + "/sub"), 65534, 65534), 0);
                    ASSERT_EQ(::chown(native(dir), 65534, 65534), 0);
                }
            }
            const Untouched recordedKept(dir);
            const Untouched mineKept(mine.path());
            ASSERT_TRUE(UpdateIniData::modify(version, dir, "/opt/ov3", "client_linux_amd64"));

            Configuration config;
            config.m_UpdateStep = 1;
            config.m_Version = 7;
            config.m_ClientType = "client_linux_amd64";
            UpdateEngine engine(&config, nullptr);
            QSignalSpy messages(&engine, SIGNAL(message(QString)));
            ASSERT_TRUE(engine.initialize());
            const QString shown = texts(messages).join('|');
            EXPECT_TRUE(shown.contains("Warning:") && shown.contains(dir)) << shown.toStdString();
            EXPECT_FALSE(shown.contains("Previous update session")) << shown.toStdString();
            EXPECT_FALSE(shown.contains("Cleanup previous session")) << shown.toStdString();

            EXPECT_EQ(recordedKept.changes(), QStringList());
            EXPECT_EQ(mineKept.changes(), QStringList());
            EXPECT_EQ(emptyKept.changes(), QStringList());
            EXPECT_NE(config.m_TempDir, dir);
            EXPECT_NE(config.m_TempDir, emptyForeign);
            struct stat st;
            ASSERT_EQ(::lstat(native(config.m_TempDir), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_uid, ::geteuid());
            EXPECT_EQ(st.st_mode & 07777, 0700u);
            QString recorded;
            ASSERT_TRUE(UpdateIniData::get(nullptr, nullptr, &recorded, nullptr));
            EXPECT_EQ(recorded, config.m_TempDir);

            ASSERT_TRUE(QDir(config.m_TempDir).removeRecursively());
            if (QFileInfo(dir).isDir() && !QFileInfo(dir).isSymLink())
                ASSERT_TRUE(QDir(dir).removeRecursively());
            else
                ASSERT_TRUE(QFile::remove(dir));
        }
    }
}

// A part file of the session continued by its own user may have been
// replaced by a link (by the user's own hand, or left by anything that ran
// as the user); the download makes a new file in its place and never writes
// through it.
TEST_F(SessionFixture, DownloadNeverWritesThroughAPlantedPartFile)
{
    const QString session = m_Tmp.filePath("orvane_temp_42");
    ASSERT_TRUE(QDir().mkdir(session));
    ASSERT_EQ(::chmod(native(session), 0700), 0);
    // A cached product ini: only its signature is fetched.
    ASSERT_TRUE(writeFile(session + "/ov3_client_linux_amd64.ini", "[files]\n"));
    ScratchDir outside;
    const QString victim = outside.filePath("victim.txt");
    ASSERT_TRUE(writeFile(victim, "precious"));
    const Untouched victimKept(outside.path());
    const QString part = session + "/ov3_client_linux_amd64.ini.sig.ov3_part";
    ASSERT_EQ(::symlink(native(victim), native(part)), 0);
    ASSERT_TRUE(UpdateIniData::modify(7, session, "/opt/ov3", "client_linux_amd64"));

    UpdateEngine engine(&m_Config, nullptr);
    ASSERT_TRUE(engine.initialize());
    ASSERT_EQ(m_Config.m_TempDir, session);
    LoopbackHttpServer server;
    ASSERT_TRUE(server.start());
    server.setPrefixResponse("/", {200,
                                   QByteArray(int(compiledKeySignatureSize()), 'A'),
                                   {},
                                   {},
                                   LoopbackHttpServer::Fault::None,
                                   0});
    m_Config.m_FileServerUrl = server.url("/files/").toString();
    QSignalSpy canceled(&engine, SIGNAL(updateCanceled()));
    ASSERT_TRUE(engine.startUpdate());
    // The signature arrives whole and fails to verify, which ends the run.
    ASSERT_TRUE(waitUntil([&] { return canceled.count() == 1; }, 30000));
    EXPECT_EQ(server.requestCount("/files/7/ov3_client_linux_amd64.ini.sig"), 1);
    EXPECT_EQ(victimKept.changes(), QStringList());
}

TEST_F(SessionFixture, EmptyUnrecordedSessionDirectoriesGo)
{
    // Made by a run that was killed before it recorded them; a directory
    // that holds anything stays.
    ASSERT_TRUE(QDir().mkpath(m_Tmp.filePath("orvane_temp_0")));
    ASSERT_TRUE(writeFile(m_Tmp.filePath("orvane_temp_1/kept"), "x"));
    UpdateEngine engine(&m_Config, nullptr);
    ASSERT_TRUE(engine.initialize());
    EXPECT_EQ(sessionDirs(), QStringList({"orvane_temp_0", "orvane_temp_1"}));
    EXPECT_EQ(m_Config.m_TempDir, m_Tmp.filePath("orvane_temp_0"));
    EXPECT_FALSE(QFileInfo::exists(m_Tmp.filePath("orvane_temp_0/kept")));
}

TEST_F(SessionFixture, UnwritableUpdateIniIsAnError)
{
    // A directory in the place of update.ini cannot be written as a file.
    ASSERT_TRUE(QDir().mkpath(ApplicationDirLock::updateIniPath() + "/x"));
    UpdateEngine engine(&m_Config, nullptr);
    QSignalSpy errors(&engine, SIGNAL(error(QString)));
    EXPECT_FALSE(engine.initialize());
    EXPECT_EQ(engine.state(), UpdateEngine::PRE_INIT);
    EXPECT_EQ(texts(errors), QStringList{"Failed to write update.ini. The updater does not seem "
                                         "to have the required write permissions."});
    // No record points at the session directory, so it must not stay.
    EXPECT_EQ(sessionDirs(), QStringList());
}

TEST_F(SessionFixture, CancelKeepsTheSessionForTheNextRun)
{
    // The product ini never arrives, so the root task is still running when
    // the cancel comes.
    LoopbackHttpServer server;
    ASSERT_TRUE(server.start());
    server.setPrefixResponse("/", {200, {}, {}, {}, LoopbackHttpServer::Fault::Stall, 0});
    m_Config.m_FileServerUrl = server.url("/files/").toString();

    UpdateEngine engine(&m_Config, nullptr);
    engine.cancelUpdate(); // before the start: nothing happens
    EXPECT_EQ(engine.state(), UpdateEngine::PRE_INIT);

    QSignalSpy messages(&engine, SIGNAL(message(QString)));
    QSignalSpy canceled(&engine, SIGNAL(updateCanceled()));
    QSignalSpy finished(&engine, SIGNAL(updateFinished()));
    ASSERT_TRUE(engine.initialize());
    ASSERT_TRUE(engine.startUpdate());
    EXPECT_EQ(engine.state(), UpdateEngine::RUNNING);
    ASSERT_TRUE(waitUntil([&] { return !server.requests().isEmpty(); }));
    engine.cancelUpdate();
    ASSERT_TRUE(waitUntil([&] { return canceled.count() == 1; }));
    EXPECT_EQ(finished.count(), 0);
    EXPECT_EQ(engine.state(), UpdateEngine::CANCELED);
    EXPECT_FALSE(engine.isActive());
    EXPECT_TRUE(texts(messages).contains("User aborted update"));
    EXPECT_TRUE(QFileInfo::exists(m_Config.m_TempDir));
    EXPECT_TRUE(QFile::exists(UpdateIniData::path()));

    engine.resetAfterCancel();
    EXPECT_EQ(engine.state(), UpdateEngine::PRE_INIT);
}

// The installation remembers the release it received last. A lower version
// from the same channel would take the user back to an older release, which
// a stale or hostile answer (or command line) must not do; a user who changed
// the channel may land on a lower number. Nothing is continued, cleaned away
// or begun for a refused version.
struct RollbackCase
{
    const char *name;
    int step;
    // In step two the session record names the installation; 0: no record.
    int recordedSession;
    const char *installedChannel;
    int channel;
    int target;
    bool allowed;
};

void PrintTo(const RollbackCase &c, std::ostream *os)
{
    *os << c.name;
}

class Rollback : public SessionFixture, public ::testing::WithParamInterface<RollbackCase>
{
};

TEST_P(Rollback, OnlyAChangedChannelGoesBack)
{
    const RollbackCase &c = GetParam();
    ScratchDir install;
    // Step one runs from the installation; step two from its session
    // directory, whose record names the installation.
    QString installIni = ApplicationDirLock::updateIniPath();
    const QString session = m_Tmp.filePath("orvane_temp_42");
    if (c.step == 1) {
        installIni = install.filePath("update.ini");
        ASSERT_TRUE(writeFile(session + "/done.bin", "finished download"));
        ASSERT_TRUE(UpdateIniData::modify(c.recordedSession, session, install.path(),
                                          "client_linux_amd64"));
    }
    ASSERT_TRUE(UpdateIniData::recordInstalled(installIni, 5002, c.installedChannel));
    const QByteArray installIniBefore = readFile(installIni);
    const QByteArray ownIniBefore = readFile(ApplicationDirLock::updateIniPath());
    const QStringList sessionsBefore = sessionDirs();
    m_Config.m_UpdateStep = c.step;
    m_Config.m_Channel = c.channel;
    m_Config.m_Version = c.target;

    UpdateEngine engine(&m_Config, nullptr);
    QSignalSpy fatal(&engine, SIGNAL(fatalError(QString)));
    EXPECT_EQ(engine.initialize(), c.allowed);
    if (c.allowed) {
        EXPECT_EQ(fatal.count(), 0);
        EXPECT_EQ(engine.state(), UpdateEngine::POST_INIT);
        return;
    }
    EXPECT_EQ(texts(fatal),
              QStringList{QString("Version %1 is older than the installed version 5002 of the "
                                  "stable channel and is not installed. Going back to an older "
                                  "version is only possible after changing the channel.")
                              .arg(c.target)});
    EXPECT_EQ(engine.state(), UpdateEngine::PRE_INIT);
    EXPECT_TRUE(m_Config.m_TempDir.isEmpty());
    EXPECT_EQ(sessionDirs(), sessionsBefore);
    EXPECT_EQ(readFile(installIni), installIniBefore);
    EXPECT_EQ(readFile(ApplicationDirLock::updateIniPath()), ownIniBefore);
    if (c.step == 1)
        EXPECT_TRUE(QFileInfo::exists(session + "/done.bin"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Rollback,
    ::testing::Values(RollbackCase{"OlderInStepOne", 0, 0, "stable", 0, 5001, false},
                      RollbackCase{"OlderInStepTwo", 1, 5001, "stable", 0, 5001, false},
                      RollbackCase{"OlderWhileAnotherSessionWaits", 1, 5003, "stable", 0, 5001,
                                   false},
                      RollbackCase{"SameAgain", 0, 0, "stable", 0, 5002, true},
                      RollbackCase{"SameContinuesItsSession", 1, 5002, "stable", 0, 5002, true},
                      RollbackCase{"Newer", 0, 0, "stable", 0, 5003, true},
                      RollbackCase{"OlderAfterLeavingBeta", 0, 0, "beta", 0, 5001, true},
                      RollbackCase{"OlderAfterJoiningAlpha", 1, 5001, "stable", 2, 5001, true}),
    [](const ::testing::TestParamInfo<RollbackCase> &info) {
        return std::string(info.param.name);
    });

// Emptying a session removes links themselves and never enters or empties
// what they point to; a directory that others may write to is not touched.
TEST(UpdateEngineCleanup, RemoveDirectoryContentsRemovesLinksWithoutFollowingThem)
{
    ScratchDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString dir = tmp.filePath("session");
    const QString outside = tmp.filePath("outside");
    ASSERT_TRUE(writeFile(dir + "/a.bin", "a"));
    ASSERT_TRUE(writeFile(dir + "/.hidden", "h"));
    ASSERT_TRUE(writeFile(dir + "/sub/deeper/b.bin", "b"));
    ASSERT_TRUE(writeFile(dir + "/keep/x", "x"));
    ASSERT_TRUE(writeFile(outside + "/precious.txt", "p"));
    ASSERT_EQ(::chmod(native(dir), 0700), 0);
    ASSERT_EQ(symlink(native(outside), native(dir + "/keep/link")), 0);
    ASSERT_EQ(symlink(native(outside + "/precious.txt"), native(dir + "/file-link")), 0);
    const Untouched outsideKept(outside);

    // Open to others: refused whole.
    ASSERT_EQ(::chmod(native(dir), 0777), 0);
    const Untouched open(dir);
    UpdateEngine::removeDirectoryContents(dir);
    EXPECT_EQ(open.changes(), QStringList());

    ASSERT_EQ(::chmod(native(dir), 0700), 0);
    UpdateEngine::removeDirectoryContents(dir);
    EXPECT_EQ(
        QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
        QStringList());
    EXPECT_EQ(outsideKept.changes(), QStringList());
}
