// The fault matrix: the real `update` binary, started as the client starts
// it, updates a small real installation (patched program, packed library,
// gzip library, plain files with an executable script among them, a new file
// in new folders, a deleted file, a post-install command, the updater's own
// self-update). A preloaded
// library counts every call that changes a name, a mode or a file's content
// below the installation and the session directories, and at call N of one
// step kills the process or makes that call fail with ENOSPC, EIO, EACCES or
// EXDEV. After each fault every installed file must be its complete old or
// new self; the next ordinary run must end with the new release, byte for
// byte and mode for mode, with no leftover and no session directory.
//
// ctest runs a sample (every SIGKILL point, every 12th point of each errno);
// faultmatrix.sh runs every point and prints the whole table. Most of a
// point's time is the updater's own timers, so the points run in shards side
// by side: without OV3_FAULT_SHARD the program starts the shards itself.
// Environment of the program:
//   OV3_FAULT_MATRIX  "full" for every point, else the sample
//   OV3_FAULT_JOBS    shards started side by side (default 16)
//   OV3_FAULT_MODES   comma-separated modes (default kill,ENOSPC,EIO,EACCES,EXDEV)
//   OV3_FAULT_STEPS   comma-separated steps (default 0,1)
//   OV3_FAULT_SHARD   "i/n": only the points whose index modulo n is i
//   OV3_FAULT_STRIDE  with "full": every k-th point only
//   OV3_FAULT_TABLE   file the table rows are appended to
#include "clientrelease.h"
#include "eventloop.h"
#include "hashes.h"
#include "loopbackhttpserver.h"
#include "productinilines.h"
#include "releasefolder.h"
#include "scratchdir.h"
#include "testfiles.h"
#include "toolrun.h"
#include "treesnapshot.h"
#include "updaterprocess.h"
#include "xserver.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSet>
#include <QSettings>
#include <QTimer>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <optional>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

using namespace testsupport;

namespace {

const int Version = 7;

// The release beyond ClientRelease: an executable script that is replaced and
// must stay executable, and a file the update deletes.
const char *const Helper = "tools/helper.sh";
const QByteArray HelperOld = "#!/bin/sh\necho old\n";
const QByteArray HelperNew = "#!/bin/sh\necho new\n";
const char *const Obsolete = "data/obsolete.txt";
// A post-install command; it notes every start outside the installation, so
// a run that was cut short and finished later can be told to have run it.
const char *const Command = "post.sh";

// The modes every file of the new release must have.
const QMap<QString, uint> &newModes()
{
    static const QMap<QString, uint> modes = {{"ov3client_linux_amd64", 0755},
                                              {"lib/libfoo.so.1", 0755},
                                              {"lib/libbar.so.1.2", 0644},
                                              {"data/readme.txt", 0644},
                                              {"data/unchanged.txt", 0640},
                                              {"newdir/sub/new.txt", 0644},
                                              {Helper, 0755},
                                              {Command, 0644}};
    return modes;
}

QString env(const char *name, const QString &fallback = QString())
{
    const QByteArray v = qgetenv(name);
    return v.isEmpty() ? fallback : QString::fromLocal8Bit(v);
}

struct Point
{
    int step;
    QString mode;
    long at;
};

// What one run did and what the installation looked like afterwards.
struct RunResult
{
    // "client" (the client was started), "failed" (an error or cancel was
    // shown), "ended" (every updater process ended without either), "hang".
    QString end;
    QStringList problems;
    // What step one printed, for the message of a failed check.
    QString output;
};

class FaultMatrix : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!QFileInfo::exists(toolPath("ovpatch")) || !QFileInfo::exists(toolPath("ov3-publish")))
            GTEST_SKIP() << "ovpatch or ov3-publish is not built in this tree";
        ASSERT_TRUE(QFileInfo::exists(OV3_FAULT_LIB)) << OV3_FAULT_LIB;
        ASSERT_TRUE(m_Server.start());
        // With ETags and ranges, so that a run killed while it downloads
        // leaves parts the next run continues.
        m_Server.serveDirectory("/files/", m_Dir.filePath("server"), true);
        QString why;
        ASSERT_TRUE(m_Release.build(m_Dir.filePath("release"), &why)) << why.toStdString();
        m_Release.installOld(Helper, HelperOld, 0755);
        m_Release.installOld(Obsolete, "gone soon\n", 0644);
        ASSERT_TRUE(writeFile(m_Release.m_New + "/" + Helper, HelperNew));
        ASSERT_TRUE(m_Release.putOnServer(m_Folder));
        ASSERT_TRUE(m_Folder.put(QString("client/") + Helper, HelperNew));
        ASSERT_NO_FATAL_FAILURE(publishClient(
            "#!/bin/sh\necho ran >> '" + commandMarker().toUtf8() + "'\n", "postinstall"));
        ASSERT_NO_FATAL_FAILURE(publishUpdater());
        m_Old = snapshot(m_Release.m_Install);
        m_New = snapshot(m_Release.m_New);
        for (auto it = newModes().begin(); it != newModes().end(); ++it)
            m_New[it.key()].mode = it.value();
    }

    // The client's manifest, with command as the program of the one install
    // command, in section ("preinstall" or "postinstall").
    void publishClient(const QByteArray &command, const QString &section)
    {
        ASSERT_TRUE(writeFile(m_Release.m_New + "/" + Command, command));
        ASSERT_TRUE(m_Folder.put(QString("client/") + Command, command));
        const QString ini = m_Release.productIniSection() + fileLine(Helper, HelperNew) +
                            fileLine(Command, command) + "[delete]\n" + Obsolete + " = 1\n[" +
                            section + "]\n" + Command + " = linux64\n";
        QString why;
        ASSERT_TRUE(m_Folder.publishIni("ov3_client_linux_amd64.ini", ini.toUtf8(), &why))
            << why.toStdString();
        m_New[Command].content = command;
    }

    // Step one's manifest names this build's updater. Packing it takes long
    // on a busy machine, so the package is kept beside the test program for
    // every shard and later run of the same build.
    void publishUpdater()
    {
        const QByteArray updater = readFile(OV3_BIN_DIR "/update");
        const QString cache = QStringLiteral(OV3_BIN_DIR "/../tests/faultmatrix-updater.") +
                              sha512Hex(updater).left(16);
        QByteArray package = readFile(cache);
        QString why;
        if (package.isEmpty()) {
            package = m_Folder.pack(updater, "updater/update._lzma2_", true, &why);
            ASSERT_FALSE(package.isEmpty()) << why.toStdString();
            const QString part = cache + "." + QString::number(QCoreApplication::applicationPid());
            ASSERT_TRUE(writeFile(part, package));
            QFile::rename(part, cache);
            QFile::remove(part);
        } else {
            ASSERT_TRUE(m_Folder.put("updater/update._lzma2_", package));
        }
        ASSERT_TRUE(m_Folder.publishIni(
            "update_linux_amd64.ini",
            ("[updater]\n" + packageLine("update._lzma2_", package, updater, "update")).toUtf8(),
            &why))
            << why.toStdString();
    }

    // One ordinary run, step one then step two, on the installation of
    // updater, with the library counting (at 0) or failing call at of step;
    // whileRunning, when given, is called now and then until the run ends.
    RunResult run(UpdaterProcess &updater, const QString &report, const Point &point,
                  const std::function<void()> &whileRunning = {})
    {
        updater.setEnvironmentValue("LD_PRELOAD", OV3_FAULT_LIB);
        updater.setEnvironmentValue("OV3_FAULT_PATHS",
                                    QFileInfo(updater.appDir()).canonicalFilePath() + ":" +
                                        QFileInfo(updater.tempDir()).canonicalFilePath());
        updater.setEnvironmentValue("OV3_FAULT_STEP", QString::number(point.step));
        updater.setEnvironmentValue("OV3_FAULT_AT", QString::number(point.at));
        updater.setEnvironmentValue("OV3_FAULT_MODE", point.mode);
        updater.setEnvironmentValue("OV3_FAULT_REPORT", report);
        QFile::remove(report + ".pids");
        QFile::remove(clientMarker(updater));
        // The log tells a run that stopped at a box; only this run's counts.
        QDir(updater.tempDir() + "/orvane_update_log").removeRecursively();

        RunResult result;
        // Every process of the run (step one, step two it starts, their
        // commands and the client) inherits the write end of this pipe, so
        // the read end sees its end once the last of them has ended, however
        // it ended; the pids are for killing only.
        int lifeline[2];
        if (::pipe2(lifeline, O_CLOEXEC) != 0 || ::fcntl(lifeline[1], F_SETFD, 0) != 0) {
            result.end = "hang";
            result.problems << QString("no pipe: %1").arg(strerror(errno));
            return result;
        }
        ::fcntl(lifeline[0], F_SETFL, O_NONBLOCK);
        QProcess stepOne;
        updater.start(stepOne, {"update_linux_amd64", QString::number(Version)});
        ::close(lifeline[1]);
        struct CloseAtEnd
        {
            int fd;
            ~CloseAtEnd() { ::close(fd); }
        } closeAtEnd{lifeline[0]};
        const auto alive = [&] {
            char byte;
            return ::read(lifeline[0], &byte, 1) != 0;
        };
        const auto blocked = [&] {
            const QString log = updater.logText();
            return log.contains("Error box:") || log.contains("onUpdateCanceled");
        };
        // The logs are read whole, so they are looked at only now and then.
        QElapsedTimer sinceLook;
        sinceLook.start();
        const auto lookNow = [&] {
            if (sinceLook.elapsed() < 25)
                return false;
            sinceLook.restart();
            return true;
        };
        const bool ended = waitUntil(
            [&] {
                if (!lookNow())
                    return false;
                // With whileRunning the caller deals with the window, so a
                // box or a cancel does not end the wait; the processes do.
                if (whileRunning)
                    whileRunning();
                return QFileInfo::exists(clientMarker(updater)) || (!whileRunning && blocked()) ||
                       !alive();
            },
            240000);
        if (!ended)
            result.end = "hang";
        else if (QFileInfo::exists(clientMarker(updater)))
            result.end = "client";
        else if (blocked())
            result.end = "failed";
        else
            result.end = "ended";
        // A window waiting on a box, or the step that started the client and
        // is about to end, goes now; its work is done either way.
        const bool clientStepEnded =
            result.end == "client" && waitUntil([&] { return !alive(); }, 20000);
        if (!clientStepEnded && alive()) {
            for (const QString &line :
                 QString::fromLatin1(readFile(report + ".pids")).split('\n')) {
                const pid_t pid = line.section(' ', 0, 0).toInt();
                if (pid > 0)
                    ::kill(pid, SIGKILL);
            }
            stepOne.kill();
            waitUntil([&] { return !alive(); }, 10000);
        }
        stepOne.waitForFinished(5000);
        result.output = QString::fromLocal8Bit(stepOne.readAll());
        if (result.end == "client" &&
            (stepOne.exitStatus() != QProcess::NormalExit || stepOne.exitCode() != 0))
            result.problems << QString("step one exited %1").arg(stepOne.exitCode());
        return result;
    }

    QString commandMarker() const { return m_Dir.filePath("command-ran"); }

    static QString clientMarker(const UpdaterProcess &updater)
    {
        return updater.tempDir() + "/client-ran";
    }

    // A fresh installation: the old release beside a copy of the updater.
    std::unique_ptr<UpdaterProcess> freshInstallation()
    {
        auto updater = std::make_unique<UpdaterProcess>();
        updater->enableLog();
        updater->setEnvironmentValue("OV3_FILE_SERVER_URL", m_Server.url("/files/").toString());
        updater->setEnvironmentValue("OV3_VERSION_SERVER_URL",
                                     m_Server.url("/no-version-server").toString());
        copyTree(m_Release.m_Install, updater->appDir());
        writeScript(updater->appDir() + "/ov3client_runscript.sh",
                    QString("echo ran > \"%1.part\" && mv \"%1.part\" \"%1\"\n")
                        .arg(clientMarker(*updater))
                        .toUtf8());
        return updater;
    }

    // The client's files of the installation, without the updater's own.
    static Snapshot installed(const UpdaterProcess &updater)
    {
        Snapshot s = snapshot(updater.appDir());
        for (auto it = s.begin(); it != s.end();) {
            const QString &k = it.key();
            if (k == "update" || k == "ov3client_runscript.sh" || k == "update.ini" ||
                k.startsWith("translations"))
                it = s.erase(it);
            else
                ++it;
        }
        return s;
    }

    // Every file of either release is, by content, its old or its new self
    // (or absent where one of them lacks it); leftovers beside them may exist.
    QStringList checkOldOrNew(const Snapshot &actual) const
    {
        QStringList problems;
        QSet<QString> paths;
        for (const Snapshot *s : {&m_Old, &m_New})
            for (auto it = s->begin(); it != s->end(); ++it)
                if (!it->isDir)
                    paths.insert(it.key());
        for (const QString &p : qAsConst(paths)) {
            const bool inOld = m_Old.contains(p), inNew = m_New.contains(p);
            if (!actual.contains(p)) {
                if (inOld && inNew)
                    problems << "missing " + p;
                continue;
            }
            const QByteArray &c = actual[p].content;
            if (!((inOld && c == m_Old[p].content) || (inNew && c == m_New[p].content)))
                problems << "neither old nor new: " + p;
        }
        return problems;
    }

    QStringList checkNew(const UpdaterProcess &updater) const
    {
        Snapshot actual = installed(updater);
        Snapshot expected = m_New;
        for (Snapshot *s : {&actual, &expected})
            for (auto it = s->begin(); it != s->end(); ++it)
                if (it->isDir)
                    it->mode = 0;
        QStringList problems = diffSnapshots(expected, actual);
        const QStringList sessions = updater.sessionDirs();
        for (const QString &session : sessions)
            problems << "session left: " + session + " holding " +
                            snapshot(updater.tempDir() + "/" + session).keys().join(",");
        QSettings ini(updater.appDir() + "/update.ini", QSettings::IniFormat);
        if (ini.childGroups().contains("current"))
            problems << "session record left in update.ini";
        return problems;
    }

    long cleanCount(int step)
    {
        auto updater = freshInstallation();
        const QString report = m_Dir.filePath("clean");
        QFile::remove(commandMarker());
        const RunResult r = run(*updater, report, {step, "kill", 0});
        EXPECT_EQ(r.end, "client") << updater->logText().toStdString();
        EXPECT_TRUE(QFileInfo::exists(commandMarker())) << "the post-install command did not run";
        EXPECT_EQ(checkNew(*updater), QStringList());
        return readFile(report + ".count" + QString::number(step)).trimmed().toLong();
    }

    // One row of the table; true when the point is green.
    bool runPoint(const Point &point, QString *row)
    {
        auto updater = freshInstallation();
        const QString report = m_Dir.filePath(QString("r%1").arg(point.at));
        QFile::remove(report + ".fired");
        QFile::remove(commandMarker());
        const RunResult faulted = run(*updater, report, point);
        const bool fired = QFileInfo::exists(report + ".fired");
        if (qEnvironmentVariableIsSet("OV3_FAULT_VERBOSE"))
            std::cout << updater->logText().toStdString()
                      << readFile(report + ".pids").toStdString() << std::endl;
        // The faulted run's own exit code is the fault's; only the next run's counts.
        QStringList problems = checkOldOrNew(installed(*updater));
        const RunResult next = run(*updater, report + "n", {point.step, "kill", 0});
        if (next.end != "client")
            problems << "next run: " + next.end;
        if (qEnvironmentVariableIsSet("OV3_FAULT_VERBOSE"))
            std::cout << "next run:\n" << updater->logText().toStdString() << std::endl;
        problems << next.problems << checkNew(*updater);
        if (!QFileInfo::exists(commandMarker()))
            problems << "the post-install command never ran";
        const QString call =
            fired ? QString::fromUtf8(readFile(report + ".fired")).trimmed().section(' ', 1)
                  : QString("not reached");
        *row = QString("%1 | %2 | %3 | %4 | %5 | %6")
                   .arg(point.step == 0 ? "one" : "two")
                   .arg(point.mode, -6)
                   .arg(point.at, 4)
                   .arg(faulted.end, -6)
                   .arg(problems.isEmpty() ? "ok" : "FAIL " + problems.join("; "))
                   .arg(call);
        return problems.isEmpty();
    }

    ScratchDir m_Dir;
    ReleaseFolder m_Folder{m_Dir.filePath("server"), Version};
    LoopbackHttpServer m_Server;
    ClientRelease m_Release;
    Snapshot m_Old;
    Snapshot m_New;
};

// Starts the current test once per shard, side by side, and requires every
// shard to pass; their rows are printed as they come.
void runShards()
{
    const int jobs = qMax(1, env("OV3_FAULT_JOBS", "16").toInt());
    const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
    const QString filter =
        QString("--gtest_filter=%1.%2").arg(test->test_suite_name(), test->name());
    std::vector<std::unique_ptr<QProcess>> shards;
    for (int i = 0; i < jobs; ++i) {
        auto shard = std::make_unique<QProcess>();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("OV3_FAULT_SHARD", QString("%1/%2").arg(i).arg(jobs));
        shard->setProcessEnvironment(environment);
        shard->setProcessChannelMode(QProcess::MergedChannels);
        shard->start(QCoreApplication::applicationFilePath(), {filter});
        shards.push_back(std::move(shard));
    }
    QVector<QByteArray> output(jobs);
    const auto collect = [&] {
        bool running = false;
        for (int i = 0; i < jobs; ++i) {
            output[i] += shards[i]->readAll();
            running = running || shards[i]->state() != QProcess::NotRunning;
        }
        return !running;
    };
    const bool ended = waitUntil(collect, 3 * 3600 * 1000);
    for (int i = 0; i < jobs; ++i) {
        if (!ended)
            shards[i]->kill();
        shards[i]->waitForFinished(10000);
        output[i] += shards[i]->readAll();
        // A failing row is repeated in its failure message; it is shown once.
        QSet<QByteArray> shown;
        for (const QByteArray &line : output[i].split('\n'))
            if ((line.startsWith("one |") || line.startsWith("two |") ||
                 line.contains("counted calls")) &&
                !shown.contains(line)) {
                shown.insert(line);
                std::cout << line.toStdString() << std::endl;
            }
        EXPECT_TRUE(shards[i]->exitStatus() == QProcess::NormalExit && shards[i]->exitCode() == 0)
            << "shard " << i << " failed:\n"
            << output[i].right(4000).toStdString();
    }
}

TEST_F(FaultMatrix, EveryFaultEndsInACompleteInstallationAndTheNextRunFinishes)
{
    if (env("OV3_FAULT_SHARD").isEmpty())
        return runShards();
    const bool full = env("OV3_FAULT_MATRIX") == "full";
    const QStringList modes = env("OV3_FAULT_MODES", "kill,ENOSPC,EIO,EACCES,EXDEV").split(',');
    const QStringList steps = env("OV3_FAULT_STEPS", "0,1").split(',');
    const QStringList shard = env("OV3_FAULT_SHARD", "0/1").split('/');
    const int shardIndex = shard.value(0).toInt();
    const int shardCount = qMax(1, shard.value(1).toInt());
    QFile table(env("OV3_FAULT_TABLE"));
    if (!table.fileName().isEmpty())
        table.open(QIODevice::Append);

    int index = 0;
    int green = 0;
    int total = 0;
    for (const QString &stepText : steps) {
        const int step = stepText.toInt();
        const long count = cleanCount(step);
        ASSERT_GT(count, 0) << "no counted call in step " << step;
        std::cout << "step " << step << ": " << count << " counted calls in a clean run"
                  << std::endl;
        for (const QString &mode : modes) {
            // The sample visits every kill point and every 12th point of each
            // errno, shifted per errno so that together they cover more.
            const long every = env("OV3_FAULT_STRIDE", "1").toLong();
            const long sampleStride = mode == "kill" ? 1 : 12;
            const long stride = qMax(1L, full ? every : sampleStride);
            const long first =
                full ? 1 : 1 + (modes.indexOf(mode) * count / 5 + count / 6) % stride;
            for (long at = first; at <= count; at += stride) {
                if (index++ % shardCount != shardIndex)
                    continue;
                QString row;
                const bool ok = runPoint({step, mode, at}, &row);
                ++total;
                green += ok ? 1 : 0;
                std::cout << row.toStdString() << std::endl;
                if (table.isOpen()) {
                    table.write(row.toUtf8() + "\n");
                    table.flush();
                }
                EXPECT_TRUE(ok) << row.toStdString();
            }
        }
    }
    std::cout << green << " of " << total << " points green" << std::endl;
}

// Folders that refuse every change, even to root (the immutable attribute):
// the run fails where it first needs one, the installation stays complete,
// and once the folders are writable again the next run finishes.
TEST_F(FaultMatrix, ReadOnlyFoldersLeaveACompleteInstallation)
{
    const QList<QStringList> cases = {{"", "lib", "data", "tools"}, {"lib"}};
    for (const QStringList &folders : cases) {
        SCOPED_TRACE(folders.join(",").toStdString());
        auto updater = freshInstallation();
        for (const QString &folder : folders) {
            if (!setImmutable(updater->appDir() + "/" + folder, true))
                GTEST_SKIP() << "chattr +i is not possible here";
        }
        const RunResult faulted = run(*updater, m_Dir.filePath("ro"), {1, "kill", 0});
        for (const QString &folder : folders)
            setImmutable(updater->appDir() + "/" + folder, false);
        EXPECT_EQ(faulted.end, "failed");
        EXPECT_EQ((diffSnapshots(m_Old, installed(*updater))).join("; ").toStdString(), "");
        const RunResult next = run(*updater, m_Dir.filePath("ro-next"), {1, "kill", 0});
        EXPECT_EQ(next.end, "client") << updater->logText().toStdString();
        EXPECT_EQ((next.problems + checkNew(*updater)).join("; ").toStdString(), "");
    }
}

// A real full disk: the installation and the temporary directory on a small
// tmpfs. A clean run measures how much the first step and the whole update
// need; the disk is then made too small once in the middle of each step.
TEST_F(FaultMatrix, FullDiskLeavesACompleteInstallation)
{
    ScratchDir mountPoint;
    if (::mount("tmpfs", QFile::encodeName(mountPoint.path()).constData(), "tmpfs", 0,
                "size=256m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    struct Unmount
    {
        QByteArray path;
        ~Unmount() { ::umount2(path.constData(), MNT_DETACH); }
    } unmount{QFile::encodeName(mountPoint.path())};
    const QByteArray savedTmp = qgetenv("TMPDIR");
    const auto used = [&] {
        struct statvfs st;
        ::statvfs(QFile::encodeName(mountPoint.path()).constData(), &st);
        return qint64(st.f_blocks - st.f_bfree) * qint64(st.f_frsize);
    };
    const auto resize = [&](qint64 bytes) {
        const QByteArray options = "size=" + QByteArray::number(bytes);
        return ::mount("tmpfs", QFile::encodeName(mountPoint.path()).constData(), "tmpfs",
                       MS_REMOUNT, options.constData()) == 0;
    };
    const auto onTmpfs = [&] {
        qputenv("TMPDIR", QFile::encodeName(mountPoint.path()));
        auto updater = freshInstallation();
        qputenv("TMPDIR", savedTmp);
        return updater;
    };

    qint64 start = 0, stepOnePeak = 0, peak = 0;
    {
        auto updater = onTmpfs();
        start = used();
        QTimer sampler;
        QObject::connect(&sampler, &QTimer::timeout, [&] {
            const qint64 now = used();
            peak = qMax(peak, now);
            if (!readFile(m_Dir.filePath("disk.pids")).contains(" 1"))
                stepOnePeak = qMax(stepOnePeak, now);
        });
        sampler.start(5);
        const RunResult clean = run(*updater, m_Dir.filePath("disk"), {1, "kill", 0});
        ASSERT_EQ(clean.end, "client");
    }
    std::cout << "installation " << start << " bytes, step one needs up to " << stepOnePeak
              << ", the update up to " << peak << std::endl;
    const QList<qint64> sizes = {start + (stepOnePeak - start) / 2,
                                 stepOnePeak + (peak - stepOnePeak) / 2};
    for (const qint64 size : sizes) {
        SCOPED_TRACE(size);
        auto updater = onTmpfs();
        ASSERT_TRUE(resize(size));
        const RunResult faulted = run(*updater, m_Dir.filePath("full"), {1, "kill", 0});
        EXPECT_NE(faulted.end, "client") << "the disk was not full";
        EXPECT_EQ((checkOldOrNew(installed(*updater))).join("; ").toStdString(), "");
        ASSERT_TRUE(resize(256 << 20));
        const RunResult next = run(*updater, m_Dir.filePath("full-next"), {1, "kill", 0});
        EXPECT_EQ(next.end, "client") << updater->logText().toStdString();
        EXPECT_EQ((next.problems + checkNew(*updater)).join("; ").toStdString(), "");
    }
}

} // namespace

// A command that asks for a restart (exit status 242, which is how 1010
// arrives) brings up the window's question in the real program only once the
// run has stopped: after a pre-install command the installation is still
// complete old, after a post-install command complete new. The answer is left
// as a notice for the next start, and the client is not started.
TEST_F(FaultMatrix, RestartQuestionComesOnceTheRunHasStopped)
{
    XServer x;
    QString why;
    if (!x.start(&why))
        GTEST_SKIP() << why.toStdString();
    struct Case
    {
        const char *section;
        const char *key;
        const char *notice;
        bool complete_new;
    };
    for (const Case &c : {Case{"postinstall", "Return", "ov3_force_update", true},
                          Case{"preinstall", "Escape", "ov3_force_update_check", false}}) {
        SCOPED_TRACE(c.section);
        ASSERT_NO_FATAL_FAILURE(publishClient("#!/bin/sh\nexit 242\n", c.section));
        auto updater = freshInstallation();
        updater->setEnvironmentValue("QT_QPA_PLATFORM", "xcb");
        updater->setEnvironmentValue("DISPLAY", x.display());
        const Snapshot &expected = c.complete_new ? m_New : m_Old;
        std::optional<QString> installedWhenAsked;
        const RunResult r = run(*updater, m_Dir.filePath("restart"), {1, "kill", 0}, [&] {
            const QString window = x.findWindow("Confirm reboot");
            if (window.isEmpty() || installedWhenAsked)
                return;
            installedWhenAsked = diffSnapshots(expected, installed(*updater)).join("; ");
            x.press(window, c.key);
        });
        EXPECT_EQ(installedWhenAsked.value_or("the question never appeared").toStdString(), "")
            << r.output.toStdString() << "\n"
            << updater->logText().toStdString();
        // A stop before the replacement is also logged as a cancel, which the
        // run may see first; either way the client must not have started.
        EXPECT_TRUE(r.end == "ended" || r.end == "failed") << r.end.toStdString() << "\n"
                                                           << updater->logText().toStdString();
        EXPECT_TRUE(QFileInfo::exists(updater->tempDir() + "/" + c.notice));
        EXPECT_EQ(diffSnapshots(expected, installed(*updater)).join("; ").toStdString(), "");
    }
}
