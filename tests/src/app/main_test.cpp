// The real updater binary, started as a user would start it.
#include "demokey.h"
#include "eventloop.h"
#include "loopbackhttpserver.h"
#include "otheruser.h"
#include "scopedenvironment.h"
#include "singleinstancechecker.h"
#include "testfiles.h"
#include "updaterprocess.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sys/stat.h>

namespace {

void touch(const QString &path)
{
    testsupport::writeFile(path, "x");
}

// Plays the running updater of updater's executable for a user with the
// given home: listens under the name the updater computes for them, where the
// updater looks for it.
std::unique_ptr<SingleInstanceChecker> runningInstance(const UpdaterProcess &updater,
                                                       const QString &home)
{
    ScopedEnvironment tmpDir("TMPDIR", updater.tempDir().toLocal8Bit());
    ScopedEnvironment runtimeDir("XDG_RUNTIME_DIR",
                                 updater.environment().value("XDG_RUNTIME_DIR").toLocal8Bit());
    return std::make_unique<SingleInstanceChecker>(
        SingleInstanceChecker::serverName(updater.executable(), home), nullptr);
}

// Without a version on the command line the updater asks the version server
// once its event loop runs: start-up is over by then. The server never
// answers, and the test stops the updater there. False when the query did not
// come or the updater had already ended.
bool runToVersionQuery(UpdaterProcess &updater)
{
    LoopbackHttpServer server;
    if (!server.start())
        return false;
    server.serveStall("/ov3-client-2");
    updater.setEnvironmentValue("OV3_VERSION_SERVER_URL", server.url("/ov3-client-2").toString());
    QProcess process;
    updater.start(process);
    const bool asked = testsupport::waitUntil(
        [&] {
            return server.requestCount("/ov3-client-2") > 0 ||
                   process.state() == QProcess::NotRunning;
        },
        30000);
    const bool running = process.state() == QProcess::Running;
    process.kill();
    process.waitForFinished();
    return asked && running && server.requestCount("/ov3-client-2") > 0;
}

} // namespace

TEST(UpdaterStart, FirstLogLineAnnouncesTheStart)
{
    UpdaterProcess updater;
    ASSERT_TRUE(updater.isValid());
    updater.enableLog();
    ASSERT_TRUE(runToVersionQuery(updater));

    const QStringList lines = updater.logLines();
    ASSERT_FALSE(lines.isEmpty());
    const QRegularExpression first(
        R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3}\t\|\tDebug\t\|\tOrvane updater started$)");
    EXPECT_TRUE(first.match(lines.first()).hasMatch()) << lines.first().toStdString();
    EXPECT_TRUE(!lines.filter(QRegularExpression("\tRemoving old files done$")).isEmpty());

    const QStringList logs =
        QDir(updater.tempDir() + "/orvane_update_log").entryList({"*.log"}, QDir::Files);
    ASSERT_EQ(logs.size(), 1);
    EXPECT_TRUE(QRegularExpression(R"(^update__\d{4}-\d\d-\d\d__\d\d_\d\d_\d\d\.log$)")
                    .match(logs.first())
                    .hasMatch())
        << logs.first().toStdString();
}

// An updater that trusts the public demo key, which anyone can sign for, says
// so right after the start; one with a key of its own does not.
TEST(UpdaterStart, DemoKeyBuildSaysSoInItsLog)
{
    UpdaterProcess updater;
    ASSERT_TRUE(updater.isValid());
    updater.enableLog();
    ASSERT_TRUE(runToVersionQuery(updater));

    const QStringList lines = updater.logLines();
    ASSERT_GE(lines.size(), 2);
    const QRegularExpression warning(
        R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3}\t\|\tWarning\t\|\tThis updater trusts the )"
        R"(public demo key, which anyone can sign for; it is for tests and the demo only and )"
        R"(must not be shipped$)");
    EXPECT_EQ(warning.match(lines[1]).hasMatch(), testsupport::compiledKeyIsDemoKey())
        << lines[1].toStdString();
    EXPECT_EQ(lines.filter("demo key").size(), testsupport::compiledKeyIsDemoKey() ? 1 : 0);
}

TEST(UpdaterStart, WithoutMarkerNothingIsWrittenAnywhere)
{
    UpdaterProcess updater;
    ASSERT_TRUE(updater.isValid());
    ASSERT_TRUE(runToVersionQuery(updater));
    EXPECT_FALSE(QFileInfo::exists(updater.tempDir() + "/orvane_update_log"));
}

// Stale files of earlier updater versions: which survive a start.
TEST(UpdaterStart, RemovesStaleFilesOfEarlierVersions)
{
    struct Case
    {
        const char *path;
        bool survives;
    };
    const Case cases[] = {
        {"_old_update", false},
        {"_old_libQt5Core.so.5", false},
        {"libQtGui.so.4", false},
        {"libQtSql.so.4", false},
        {"libqgif.so", true},              // only its "_old_" form is stale
        {"_old_libQt5Widgets.so.5", true}, // not in the list
        {"libQt5Core.so.5", true},
        {"imageformats/_old_libqjpeg.so", false},
        {"accessible/_old_libqtaccessiblewidgets.so", false},
        {"sqldrivers/_old_libsqlite.so", false},
        {"sqldrivers/libQtCore.so.4", true}, // Qt 4 files only beside the updater
        {"old/_old_update", false},
    };
    UpdaterProcess updater;
    ASSERT_TRUE(updater.isValid());
    for (const Case &c : cases)
        touch(updater.appDir() + "/" + c.path);

    ASSERT_TRUE(runToVersionQuery(updater));
    for (const Case &c : cases)
        EXPECT_EQ(QFileInfo::exists(updater.appDir() + "/" + c.path), c.survives) << c.path;
    // "old" held only stale files, so it is gone; the others keep their directory.
    EXPECT_FALSE(QFileInfo::exists(updater.appDir() + "/old"));
    EXPECT_TRUE(QFileInfo::exists(updater.appDir() + "/imageformats"));
}

TEST(UpdaterStart, OldDirectoryWithOtherFilesSurvives)
{
    UpdaterProcess updater;
    ASSERT_TRUE(updater.isValid());
    touch(updater.appDir() + "/old/_old_update");
    touch(updater.appDir() + "/old/keep.txt");
    ASSERT_TRUE(runToVersionQuery(updater));
    EXPECT_FALSE(QFileInfo::exists(updater.appDir() + "/old/_old_update"));
    EXPECT_TRUE(QFileInfo::exists(updater.appDir() + "/old/keep.txt"));
}

// A second updater from the same path and home knocks at the running one and
// gives way.
TEST(UpdaterStart, SecondInstanceKnocksAndExits)
{
    UpdaterProcess updater;
    ASSERT_TRUE(updater.isValid());
    updater.enableLog();

    // The test plays the running updater of the same path and home.
    const auto running = runningInstance(updater, updater.homeDir());
    ASSERT_TRUE(running->isListening());
    QSignalSpy knocks(running.get(), SIGNAL(otherInstanceActivate(QString)));

    QProcess second;
    updater.start(second);
    ASSERT_TRUE(knocks.wait(10000));
    ASSERT_TRUE(UpdaterProcess::waitForEnd(second, 10000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(knocks.size(), 1);
    EXPECT_EQ(knocks.first().first().toString(), "#");
    EXPECT_FALSE(
        updater.logLines()
            .filter(QRegularExpression("\tDebug\t\\|\tDetected other instance running, aborting$"))
            .isEmpty());
}

// Another user (another home) may run the same updater at the same time.
TEST(UpdaterStart, OtherHomeDoesNotKnock)
{
    UpdaterProcess updater;
    ASSERT_TRUE(updater.isValid());
    updater.enableLog();
    const auto running = runningInstance(updater, "/home/somebody-else");
    QSignalSpy knocks(running.get(), SIGNAL(otherInstanceActivate(QString)));

    ASSERT_TRUE(runToVersionQuery(updater));
    EXPECT_EQ(knocks.size(), 0);
    EXPECT_TRUE(updater.logLines().filter("Detected other instance running").isEmpty());
}

// What another user can leave in a shared temporary directory before the
// user starts an update: a logging marker or a log folder full of links, the
// force-update notices as links to a file of the user, and a listener under
// the single-instance name. The update starts anyway and nothing of the
// user's is written through.
TEST(UpdaterStart, AnotherUsersPlantsInTheSharedTemporaryDirectoryChangeNothing)
{
    if (!testsupport::isRoot())
        GTEST_SKIP() << "needs root to plant as another user";
    using testsupport::giveToOtherUser;
    struct Case
    {
        const char *name;
        bool ownMarker;
    };
    for (const Case &c : {Case{"marker of another user", false},
                          Case{"own marker, folder of another user", true}}) {
        UpdaterProcess updater;
        ASSERT_TRUE(updater.isValid());
        ASSERT_TRUE(testsupport::makeShared(updater.tempDir()));
        // Without a private runtime folder the socket is in the shared one.
        updater.setEnvironmentValue("XDG_RUNTIME_DIR", "");
        ScratchDir mine;
        const QString victim = mine.filePath("victim");
        ASSERT_TRUE(testsupport::writeFile(victim, "the user's own bytes"));
        const QString tmp = updater.tempDir();

        updater.enableLog();
        if (!c.ownMarker)
            ASSERT_TRUE(giveToOtherUser(tmp + "/ov3_update_log"));
        const QString folder = tmp + "/orvane_update_log";
        ASSERT_TRUE(QDir().mkdir(folder));
        ::chmod(QFile::encodeName(folder).constData(), 0777);
        for (const QString &name : testsupport::logNamesFromNow()) {
            ASSERT_TRUE(QFile::link(victim, folder + "/" + name));
            giveToOtherUser(folder + "/" + name);
        }
        ASSERT_TRUE(giveToOtherUser(folder));
        for (const char *name : {"/ov3_force_update", "/ov3_force_update_check"}) {
            ASSERT_TRUE(QFile::link(victim, tmp + name));
            ASSERT_TRUE(giveToOtherUser(tmp + name));
        }
        const QString socket =
            tmp + "/" + SingleInstanceChecker::serverName(updater.executable(), updater.homeDir());
        testsupport::ForeignListener listener(socket);
        ASSERT_TRUE(listener.isListening()) << listener.output().toStdString();
        struct stat socketBefore;
        ASSERT_EQ(::lstat(QFile::encodeName(socket).constData(), &socketBefore), 0);
        const auto folderBefore = testsupport::entryListing(folder);
        const auto mineBefore = testsupport::entryListing(mine.path());

        // The updater did not give way: it went on to ask for the version.
        EXPECT_TRUE(runToVersionQuery(updater)) << c.name;

        EXPECT_EQ(testsupport::entryListing(mine.path()), mineBefore) << c.name;
        EXPECT_EQ(testsupport::entryListing(folder), folderBefore) << c.name;
        struct stat socketAfter;
        ASSERT_EQ(::lstat(QFile::encodeName(socket).constData(), &socketAfter), 0) << c.name;
        EXPECT_EQ(socketAfter.st_ino, socketBefore.st_ino) << c.name;
        EXPECT_EQ(socketAfter.st_uid, testsupport::kOtherUid) << c.name;
        EXPECT_TRUE(listener.isRunning()) << c.name;
    }
}
