// The update engine in-process: proxy, session continuation and clean-away,
// cancel and the directory clean-up. update.ini lives beside the test
// executable, so every test that touches it holds the ApplicationDirLock.
#include "applicationdirlock.h"
#include "configuration.h"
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

#include <unistd.h>

using namespace testsupport;

namespace {

// Writes the proxy into the update.ini beside the executable, so the caller must hold
// ApplicationDirLock. sync puts it on disk before an engine reads it.
void writeProxy(const QString &proxy)
{
    QSettings settings(ApplicationDirLock::updateIniPath(), QSettings::IniFormat);
    settings.setValue("update/proxy", proxy);
    settings.sync();
}

// Returns the first argument of every recorded signal as text, in emission order.
QStringList texts(const QSignalSpy &spy)
{
    QStringList out;
    for (const QList<QVariant> &args : spy)
        out << args.at(0).toString();
    return out;
}

// A step-two configuration for version 7 whose session directories are made
// below a private temporary directory.
struct SessionFixture : StepTwoFixture
{
    // StepTwoFixture's setup runs first; the configuration is then marked ready, as the proxy test
    // also does before calling initialize.
    void SetUp() override
    {
        StepTwoFixture::SetUp();
        m_Config.m_Ready = true;
    }

    // Only directories with the session prefix directly under the private temporary directory are
    // listed, sorted by name.
    QStringList sessionDirs() const
    {
        return QDir(m_Tmp.path()).entryList({"orvane_temp_*"}, QDir::Dirs);
    }
};

} // namespace

// A URL without a port gets 3128, and user and password in the URL are not taken over into the
// proxy. An unclosed bracket or a value without a scheme is an invalid specification.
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
        {"http://[::1", QNetworkProxy::DefaultProxy, "", 0, false},
        {"proxy.example:8080", QNetworkProxy::DefaultProxy, "", 0, false},
    };
    for (const Case &c : cases) {
        // A new lock is taken for each case because every case rewrites the shared update.ini.
        ApplicationDirLock lock;
        writeProxy(c.proxy);
        Configuration config;
        UpdateEngine engine(&config, nullptr);
        const QNetworkProxy proxy = engine.networkAccessManager()->proxy();
        SCOPED_TRACE(c.proxy);
        if (c.valid) {
            EXPECT_TRUE(engine.pendingFatalError().isEmpty());
            EXPECT_EQ(proxy.type(), c.type);
            if (c.type == QNetworkProxy::HttpProxy) {
                EXPECT_EQ(proxy.hostName(), QString(c.host));
                EXPECT_EQ(proxy.port(), c.port);
                EXPECT_TRUE(proxy.user().isEmpty());
            }
        } else {
            EXPECT_EQ(engine.pendingFatalError(),
                      QString("'%1' is an invalid proxy specification").arg(c.proxy));
            // An invalid value leaves the default proxy in place but records a fatal error, so
            // initialize refuses and the state stays PRE_INIT.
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
    // The record names version 7, the same version the fixture's configuration asks for, so the
    // session is continued.
    ASSERT_TRUE(UpdateIniData::modify(7, old, "/opt/ov3", "client_linux_amd64"));

    UpdateEngine engine(&m_Config, nullptr);
    QSignalSpy messages(&engine, SIGNAL(message(QString)));
    ASSERT_TRUE(engine.initialize());
    EXPECT_EQ(engine.state(), UpdateEngine::POST_INIT);
    EXPECT_TRUE(engine.isActive());
    EXPECT_TRUE(texts(messages).contains("Previous update session for v. 7 found"));
    EXPECT_EQ(m_Config.m_TempDir, old);
    EXPECT_EQ(sessionDirs(), QStringList{"orvane_temp_42"});
    // Continuing a session keeps its finished downloads.
    EXPECT_TRUE(QFile::exists(old + "/done.bin"));
}

TEST_F(SessionFixture, OtherVersionCleansTheOldSessionAway)
{
    const QString old = m_Tmp.filePath("orvane_temp_42");
    ASSERT_TRUE(writeFile(old + "/sub/deep/file.bin", "x"));
    ASSERT_TRUE(writeFile(old + "/.hidden", "x"));
    // The record is for version 6 while the run is for 7, so the old directory goes away, nested
    // and hidden files included.
    ASSERT_TRUE(UpdateIniData::modify(6, old, "/opt/ov3", "client_linux_amd64"));

    UpdateEngine engine(&m_Config, nullptr);
    QSignalSpy messages(&engine, SIGNAL(message(QString)));
    ASSERT_TRUE(engine.initialize());
    const QStringList shown = texts(messages);
    EXPECT_TRUE(shown.contains(QString("Cleanup previous session (v. 6, %1) files...").arg(old)))
        << shown.join('|').toStdString();
    EXPECT_TRUE(shown.contains("Ok"));
    EXPECT_FALSE(QFileInfo::exists(old));
    ASSERT_EQ(sessionDirs().size(), 1);
    EXPECT_NE(m_Config.m_TempDir, old);
    EXPECT_TRUE(m_Config.m_TempDir.contains("orvane_temp_"));

    // The new session is what update.ini records now.
    int version = 0;
    QString dir;
    // After the clean-up, update.ini records version 7 and the newly made directory.
    ASSERT_TRUE(UpdateIniData::get(&version, nullptr, &dir, nullptr));
    EXPECT_EQ(version, 7);
    EXPECT_EQ(dir, m_Config.m_TempDir);
}

TEST_F(SessionFixture, RecordWhoseDirectoryIsGoneCountsAsNoSession)
{
    // The recorded directory was never created, so the record counts as absent and a directory
    // with another name is made.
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
    // The link has a valid session name but points to the directory below home.
    ASSERT_TRUE(QFile::link(home.filePath("orvane_temp_3"), m_Tmp.filePath("orvane_temp_5")));
    // The records tried are home itself, a session-named directory outside the temporary
    // directory, one nested in a subdirectory, one without a number, and the link.
    const QString dirs[] = {home.path(), home.filePath("orvane_temp_3"),
                            m_Tmp.filePath("sub/orvane_temp_4"), m_Tmp.filePath("orvane_temp_x"),
                            m_Tmp.filePath("orvane_temp_5")};
    const Snapshot homeBefore = snapshot(home.path());
    for (const QString &dir : dirs) {
        for (int version : {6, 7}) {
            SCOPED_TRACE((dir + " " + QString::number(version)).toStdString());
            ASSERT_TRUE(UpdateIniData::modify(version, dir, "/opt/ov3", "client_linux_amd64"));
            Configuration config;
            // A fresh configuration is used for each run; step 1 is the step value that Rollback
            // uses for step two.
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
            // Removing each run's new session keeps it from affecting the next iteration.
            QDir(config.m_TempDir).removeRecursively();
        }
    }
}

TEST_F(SessionFixture, EmptyUnrecordedSessionDirectoriesGo)
{
    // Made by a run that was killed before it recorded them; a directory
    // that holds anything stays.
    ASSERT_TRUE(QDir().mkpath(m_Tmp.filePath("orvane_temp_0")));
    ASSERT_TRUE(writeFile(m_Tmp.filePath("orvane_temp_1/kept"), "x"));
    UpdateEngine engine(&m_Config, nullptr);
    ASSERT_TRUE(engine.initialize());
    // The empty orvane_temp_0 was removed, and the new session took that same name again, so both
    // names are still listed; orvane_temp_1 stays because it holds a file.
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
    // When update.ini cannot be written, initialize fails and the state stays PRE_INIT.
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
    // Every request under "/" stalls, so the product ini download never completes.
    server.setPrefixResponse("/", {200, {}, {}, {}, LoopbackHttpServer::Fault::Stall, 0});
    // The base URL is set through the class and is not reset here, so it also applies to any
    // engine created later in the process.
    Configuration::fileServerBaseUrl = server.url("/files/").toString();

    UpdateEngine engine(&m_Config, nullptr);
    engine.cancelUpdate(); // before the start: nothing happens
    EXPECT_EQ(engine.state(), UpdateEngine::PRE_INIT);

    QSignalSpy messages(&engine, SIGNAL(message(QString)));
    QSignalSpy canceled(&engine, SIGNAL(updateCanceled()));
    QSignalSpy finished(&engine, SIGNAL(updateFinished()));
    ASSERT_TRUE(engine.initialize());
    ASSERT_TRUE(engine.startUpdate());
    EXPECT_EQ(engine.state(), UpdateEngine::RUNNING);
    // Waiting for the first request ensures the cancel arrives while the download is in flight.
    ASSERT_TRUE(waitUntil([&] { return !server.requests().isEmpty(); }));
    engine.cancelUpdate();
    ASSERT_TRUE(waitUntil([&] { return canceled.count() == 1; }));
    EXPECT_EQ(finished.count(), 0);
    EXPECT_EQ(engine.state(), UpdateEngine::CANCELED);
    EXPECT_FALSE(engine.isActive());
    EXPECT_TRUE(texts(messages).contains("User aborted update"));
    // A canceled run keeps its session directory and update.ini so that the next run can continue.
    EXPECT_TRUE(QFileInfo::exists(m_Config.m_TempDir));
    EXPECT_TRUE(QFile::exists(UpdateIniData::path()));

    // Resetting after a cancel returns the engine to PRE_INIT.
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
    // The step value passed to the configuration; 1 is step two, which runs from the session
    // directory.
    int step;
    // In step two the session record names the installation; 0: no record.
    int recordedSession;
    // The channel recorded in the installation's update.ini next to its version 5002.
    const char *installedChannel;
    int channel;
    int target;
    // Whether initialize may succeed for this target version.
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
    // These snapshots let a refusal be checked for leaving both inis and the session directories
    // byte for byte unchanged.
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

// The refused rows target 5001 against a recorded stable 5002 with channel value 0; a waiting
// session for 5003 is neither continued nor removed. With beta recorded, that same channel value 0
// is allowed, as is channel value 2 against stable.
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

// Files, hidden files and whole subtrees are removed. keep stays because it holds a symbolic link,
// which is not removed, and the file the link points to outside is untouched.
TEST(UpdateEngineCleanup, RemoveDirectoryContentsLeavesSymlinksAndWhatTheyPointTo)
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
    // The link is made with POSIX symlink and points to a directory outside the session directory.
    ASSERT_EQ(symlink(outside.toUtf8().constData(), (dir + "/keep/link").toUtf8().constData()), 0);

    UpdateEngine::removeDirectoryContents(dir);

    EXPECT_EQ(
        QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
        QStringList{"keep"});
    EXPECT_EQ(QDir(dir + "/keep")
                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
              QStringList{"link"});
    EXPECT_TRUE(QFile::exists(outside + "/precious.txt"));
}
