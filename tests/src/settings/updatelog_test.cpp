/*
 * Tests the update log: where it chooses to write inside a shared temporary directory, the line
 * format for each message level, how patch engine messages are added, that lines from many threads
 * stay whole, and that a fatal message is written before the process aborts. The placement test
 * runs each case in a forked child, because the log decides once per process. It asserts that this
 * process has no log yet, so it relies on running before the fixture suite. The fixture suite
 * points TMPDIR at a scratch directory holding the marker before it creates the one shared
 * instance, and every fixture test reads back that same file through lines().
 */
#include "orvlog.h"
#include "otheruser.h"
#include "scratchdir.h"
#include "testfiles.h"
#include "updatelog.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QThread>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <memory>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace testsupport;

namespace {

// The log decides once per process, so each case starts it in a child with
// its own TMPDIR, logs one line and ends; the exit code says how far it got.
int logOnceInChild(const QString &tmpDir)
{
    // The child inherits this process's state, so any log already opened here would be visible
    // there and would make the probe meaningless.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Exit code 3 sets this outcome apart from a normal run, so the parent's check fails with
        // a telling value.
        if (UpdateLog::exists())
            ::_exit(3);
        // Set before the first instance() call, so the log looks for its marker in this case's
        // directory.
        qputenv("TMPDIR", QFile::encodeName(tmpDir));
        UpdateLog::instance();
        // No message handler is installed in the child, so the handler is called directly with an
        // empty context.
        updateLogMessageHandler(QtDebugMsg, QMessageLogContext(), "probe");
        // _exit skips static destructors and atexit handlers, so the file is closed here to get
        // the line onto disk first.
        UpdateLog::instance()->close();
        ::_exit(0);
    }
    int status = 0;
    // A fork failure, a wait failure or a child killed by a signal all give -1, which differs from
    // the child's own codes 0 and 3.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// One row of the placement table: how the shared directory is prepared and whether a log file is
// expected afterwards.
struct PlantCase
{
    const char *name;
    // Set for rows whose planting calls giveToOtherUser; these rows are skipped when the test does
    // not run as root.
    bool needsRoot;
    // Lays out the shared temporary directory tmp; victim is a file of the
    // user that planted links point at, elsewhere a private folder.
    std::function<void(const QString &tmp, const QString &victim, const QString &elsewhere)> plant;
    // True when the case expects exactly one new log file in the private folder; false when the
    // shared directory must stay unchanged.
    bool logged;
};

void touchOwn(const QString &path)
{
    writeFile(path, "");
}

// Places a symlink to target under each name from logNamesFromNow(), so a log that opened any of
// those names would write through the link into the target.
void plantLinks(const QString &dir, const QString &target, bool foreign)
{
    for (const QString &name : logNamesFromNow()) {
        QFile::link(target, dir + "/" + name);
        if (foreign)
            giveToOtherUser(dir + "/" + name);
    }
}

// QDir::mkdir applies the umask, so chmod afterwards sets the exact mode, such as the 0777 of a
// world-writable folder.
void makeDir(const QString &path, mode_t mode, bool foreign)
{
    QDir().mkdir(path);
    ::chmod(QFile::encodeName(path).constData(), mode);
    if (foreign)
        giveToOtherUser(path);
}

} // namespace

// Anyone can create names in the shared temporary directory: the log follows
// the marker only when it is the user's own file, and writes only into a
// folder nobody else can change, never through a link.
TEST(UpdateLogPlacement, WritesOnlyOnOwnMarkerIntoOwnPrivateFolder)
{
    // Both names are appended to the shared directory's path, hence the leading slash.
    const QString marker = "/ov3_update_log";
    const QString folder = "/orvane_update_log";
    const PlantCase cases[] = {
        {"own marker", false,
         [&](const QString &tmp, const QString &, const QString &) { touchOwn(tmp + marker); },
         true},
        {"marker of another user", true,
         [&](const QString &tmp, const QString &, const QString &) {
             touchOwn(tmp + marker);
             giveToOtherUser(tmp + marker);
         },
         false},
        {"marker is a link to an own file", false,
         [&](const QString &tmp, const QString &victim, const QString &) {
             QFile::link(victim, tmp + marker);
         },
         false},
        {"folder of another user with links", true,
         [&](const QString &tmp, const QString &victim, const QString &) {
             touchOwn(tmp + marker);
             makeDir(tmp + folder, 0777, true);
             plantLinks(tmp + folder, victim, true);
         },
         false},
        {"own world-writable folder with links", false,
         [&](const QString &tmp, const QString &victim, const QString &) {
             touchOwn(tmp + marker);
             makeDir(tmp + folder, 0777, false);
             plantLinks(tmp + folder, victim, false);
         },
         false},
        {"folder is a link", false,
         [&](const QString &tmp, const QString &, const QString &elsewhere) {
             touchOwn(tmp + marker);
             QFile::link(elsewhere, tmp + folder);
         },
         false},
        {"own private folder with links from an earlier run", false,
         [&](const QString &tmp, const QString &victim, const QString &) {
             touchOwn(tmp + marker);
             makeDir(tmp + folder, 0700, false);
             plantLinks(tmp + folder, victim, false);
         },
         true},
    };
    ASSERT_FALSE(UpdateLog::exists()) << "must run before this process opens its own log";
    for (const PlantCase &c : cases) {
        if (c.needsRoot && !isRoot()) {
            std::cout << "skipped (needs root): " << c.name << std::endl;
            continue;
        }
        // tmp plays the shared temporary directory; mine holds the user's private files that
        // planted links point into.
        ScratchDir tmp;
        ScratchDir mine;
        ASSERT_TRUE(makeShared(tmp.path()));
        const QString victim = mine.filePath("victim");
        const QString elsewhere = mine.filePath("elsewhere");
        ASSERT_TRUE(writeFile(victim, "the user's own bytes"));
        ASSERT_TRUE(QDir().mkdir(elsewhere));
        c.plant(tmp.path(), victim, elsewhere);
        // Listings from before the child runs; the checks below compare against them.
        const auto tmpBefore = entryListing(tmp.path());
        const auto mineBefore = entryListing(mine.path());

        // Exit code 0 means the child got through logging and closing; 3 or -1 mean it did not.
        ASSERT_EQ(logOnceInChild(tmp.path()), 0) << c.name;

        // No case may touch the private directory, so a link that was followed would show up here.
        EXPECT_EQ(entryListing(mine.path()), mineBefore) << c.name;
        // When no log is expected, the shared directory must also be left exactly as it was
        // planted.
        if (!c.logged) {
            EXPECT_EQ(entryListing(tmp.path()), tmpBefore) << c.name;
            continue;
        }
        const QString dir = tmp.path() + folder;
        struct stat st;
        // lstat does not follow links, so a folder that is a symlink fails the S_ISDIR check
        // instead of passing through to its target.
        ASSERT_EQ(::lstat(QFile::encodeName(dir).constData(), &st), 0) << c.name;
        EXPECT_TRUE(S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) << c.name;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << c.name;
        const QStringList logs =
            QDir(dir).entryList({"update__*.log"}, QDir::Files | QDir::NoSymLinks);
        ASSERT_EQ(logs.size(), 1) << c.name << " " << logs.join(' ').toStdString();
        const QString log = dir + "/" + logs.first();
        ASSERT_EQ(::lstat(QFile::encodeName(log).constData(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) << c.name;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << c.name;
        // The probe line ends with tab, bar, tab around the level name, then the text and a
        // newline.
        EXPECT_TRUE(readFile(log).endsWith("\t|\tDebug\t|\tprobe\n")) << c.name;
    }
}

// The log is process-wide and decides once whether it is on, so the whole
// suite runs with the marker in a private temporary directory.
class UpdateLogTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Allocated on the heap so the directory outlives each test and is removed only in
        // TearDownTestSuite.
        s_Dir = new ScratchDir;
        // Must come before instance(), so that the log finds the marker created below.
        qputenv("TMPDIR", s_Dir->path().toLocal8Bit());
        // An empty file is enough; only its presence counts as the marker.
        QFile marker(s_Dir->filePath("ov3_update_log"));
        marker.open(QIODevice::WriteOnly);
        marker.close();
        UpdateLog::instance();
        // From here on qDebug and the other macros write into the log file.
        qInstallMessageHandler(updateLogMessageHandler);
    }
    // The log file stays open until the process ends; its directory can go.
    static void TearDownTestSuite()
    {
        // The default handler comes back before the directory is removed, so later messages do not
        // go to the log.
        qInstallMessageHandler(nullptr);
        delete s_Dir;
        s_Dir = nullptr;
    }

    // Reads the whole shared file again each time and drops empty pieces; returns an empty list
    // when the file cannot be opened.
    static QStringList lines()
    {
        QFile file(UpdateLog::instance()->fileName());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromLocal8Bit(file.readAll()).split('\n', Qt::SkipEmptyParts);
    }

    static ScratchDir *s_Dir;
};

ScratchDir *UpdateLogTest::s_Dir = nullptr;

TEST_F(UpdateLogTest, EveryLevelHasItsSeparator)
{
    qDebug() << "level-debug";
    qInfo() << "level-info";
    qWarning() << "level-warning";
    qCritical() << "level-critical";
    // QDebug quotes a QString and puts spaces between streamed items, which gives the expected
    // item "quoted" 7.
    qDebug() << "item" << QString("quoted") << 7;
    const QStringList all = lines();
    for (const char *expected :
         {"\t|\tDebug\t|\tlevel-debug", "\t|\tInfo\t|\tlevel-info",
          "\t|\tWarning\t|\tlevel-warning", "\t|\tCritical\t|\tlevel-critical",
          "\t|\tDebug\t|\titem \"quoted\" 7"}) {
        // The file also holds lines from other tests, so each expected ending only has to appear
        // somewhere.
        EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const QString &l) {
            return l.endsWith(expected);
        })) << expected;
    }
}

// The patch engine's lines join the log at their level; a second attach adds
// no second copy of each line.
TEST_F(UpdateLogTest, EngineLinesArriveOnceWithTheirLevel)
{
    // Attaching twice checks that only one copy of each engine line reaches the log; the counts
    // below must be exactly 1.
    UpdateLog::attachEngineLog();
    UpdateLog::attachEngineLog();
    // As the expectations show, an engine ERROR appears at Critical level with a "Patch engine: "
    // prefix.
    orvlog::LogMessage("engine-error", orvlog::LogLevel_ERROR);
    orvlog::LogMessage("engine-warning", orvlog::LogLevel_WARNING);
    orvlog::LogMessage("engine-debug", orvlog::LogLevel_DEBUG);
    const QStringList all = lines();
    for (const char *expected : {"\t|\tCritical\t|\tPatch engine: engine-error",
                                 "\t|\tWarning\t|\tPatch engine: engine-warning",
                                 "\t|\tDebug\t|\tPatch engine: engine-debug"}) {
        EXPECT_EQ(std::count_if(all.begin(), all.end(),
                                [&](const QString &l) { return l.endsWith(expected); }),
                  1)
            << expected;
    }
}

TEST_F(UpdateLogTest, LinesFromManyThreadsNeverInterleave)
{
    // 4 threads with 2000 lines each give enough concurrent writes that torn or mixed lines would
    // show up.
    const int threads = 4;
    const int perThread = 2000;
    std::vector<std::unique_ptr<QThread>> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back(QThread::create([t] {
            for (int i = 0; i < perThread; ++i)
                qDebug("concurrent %d %d %s", t, i, "payload-payload-payload-payload");
        }));
        workers.back()->start();
    }
    for (auto &w : workers)
        w->wait();

    // A whole line: timestamp down to milliseconds, the Debug separator, then exactly one thread's
    // text. Any line that mixes two writes fails to match.
    const QRegularExpression whole(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3}\t\|\tDebug\t\|\t)"
                                   R"(concurrent (\d) (\d+) payload-payload-payload-payload$)");
    std::vector<int> seen(threads, 0);
    for (const QString &line : lines()) {
        // Skips lines written by the other tests in the same file.
        if (!line.contains("concurrent"))
            continue;
        const auto match = whole.match(line);
        ASSERT_TRUE(match.hasMatch()) << line.toStdString();
        const int t = match.captured(1).toInt();
        // Each thread's lines arrive complete and in its own order.
        EXPECT_EQ(match.captured(2).toInt(), seen[t]);
        ++seen[t];
    }
    for (int t = 0; t < threads; ++t)
        EXPECT_EQ(seen[t], perThread);
}

TEST_F(UpdateLogTest, FatalAbortsAfterItsLineIsWritten)
{
    // The fast style forks this process as it is, so the child keeps the installed handler and the
    // open log.
    GTEST_FLAG_SET(death_test_style, "fast");
    // An empty pattern accepts any stderr; only the death itself is checked.
    EXPECT_DEATH(qFatal("the last words"), "");
    ASSERT_FALSE(lines().isEmpty());
    // The parent reads the line the child wrote before it aborted; it must be the last one in the
    // file.
    EXPECT_TRUE(lines().last().endsWith("\t|\tFatal\t|\tthe last words"))
        << lines().last().toStdString();
}
