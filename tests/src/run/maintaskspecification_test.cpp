#include "applicationdirlock.h"
#include "clientrelease.h"
#include "crypto.h"
#include "eventloop.h"
#include "hashes.h"
#include "loopbackhttpserver.h"
#include "maintaskspecification.h"
#include "productinilines.h"
#include "releasefolder.h"
#include "scratchdir.h"
#include "sessionpaths.h"
#include "taskrun.h"
#include "testfiles.h"
#include "toolrun.h"
#include "treesnapshot.h"
#include "updateinidata.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QSettings>
#include <gtest/gtest.h>

#include <csignal>
#include <memory>

using namespace testsupport;

namespace {

const int Version = 7;
// Not an exit code: the command file names an interpreter that does not exist.
const int BadInterpreter = -1;

// True once pid is no process or only a zombie that no one has reaped yet.
bool processGone(qint64 pid)
{
    if (::kill(pid_t(pid), 0) != 0)
        return true;
    const QByteArray stat = readFile(QString("/proc/%1/stat").arg(pid));
    const int end = stat.lastIndexOf(')');
    return end >= 0 && stat.mid(end + 2, 1) == "Z";
}

// A whole client update through the root task: a signed product ini on a
// loopback file server, the release's files and patch on it, install
// commands as real shell scripts in the session directory.
class MainTaskTest : public ::testing::Test
{
protected:
    // Start-up does this in the updater.
    static void SetUpTestSuite() { initCrypto(); }

    void SetUp() override
    {
        if (!QFileInfo::exists(toolPath("ovpatch")) || !QFileInfo::exists(toolPath("ov3-publish")))
            GTEST_SKIP() << "ovpatch or ov3-publish is not built in this tree";
        ASSERT_TRUE(m_Server.start());
        m_Paths.fileServerUrl = m_Server.url("/files/").toString();
        m_Server.serveDirectory("/files/", m_Dir.filePath("server"));
        m_Paths.version = Version;
        m_Paths.streams = 2;
    }

    QString serverPath(const QString &rel) const { return m_Folder.path(rel); }

    // Signs and packs the product ini named iniName and puts it on the server.
    void publishIni(const QString &iniName, const QString &text)
    {
        QString why;
        ASSERT_TRUE(m_Folder.publishIni(iniName, text.toUtf8(), &why)) << why.toStdString();
    }

    // A shell script in the session directory that records its arguments and
    // exits with code.
    void script(const QString &name, int code)
    {
        const QString path = m_Paths.tempDir + "/" + name;
        writeScript(path,
                    QString("echo \"$@\" > \"%1.ran\"\nexit %2\n").arg(path).arg(code).toUtf8());
    }

    TaskSpecification::TaskState run(QStringList *messages)
    {
        MainTaskSpecification task(&m_Nam, m_Paths, nullptr, 1.0);
        EXPECT_TRUE(runTask(&task, messages, 120000));
        return task.m_TaskState;
    }

    ScratchDir m_Dir;
    ReleaseFolder m_Folder{m_Dir.filePath("server"), Version};
    LoopbackHttpServer m_Server;
    QNetworkAccessManager m_Nam;
    SessionPaths m_Paths;
};

class ClientStepTest : public MainTaskTest
{
protected:
    void SetUp() override
    {
        MainTaskTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        QString why;
        ASSERT_TRUE(m_Release.build(m_Dir.filePath("release"), &why)) << why.toStdString();
        m_Paths.step = UpdateStep::Client;
        m_Paths.installDir = m_Release.m_Install;
        m_Paths.tempDir = m_Dir.filePath("orvane_temp_7");
        QDir().mkpath(m_Paths.tempDir);
        ASSERT_TRUE(m_Release.putOnServer(m_Folder));
        m_Release.installOld("obsolete/old.txt", "to be deleted\n", 0644);
    }

    void publish(const QString &preOptional, const QString &postOptional)
    {
        publishIni("ov3_client_linux_amd64.ini",
                   m_Release.productIniSection() +
                       "[delete]\nobsolete = 2\n"
                       "[preinstall]\npre.sh = linux64, one::__OV3_DIR__/x" +
                       preOptional +
                       "\n"
                       "[postinstall]\npost.sh = linux64, done" +
                       postOptional + "\n");
    }

    Snapshot newRelease() const { return withoutModes(snapshot(m_Release.m_New)); }

    Snapshot installed() const { return withoutModes(snapshot(m_Release.m_Install)); }

    ClientRelease m_Release;
};

TEST_F(ClientStepTest, InstallationBecomesTheNewRelease)
{
    publish(QString(), QString());
    script("pre.sh", 0);
    script("post.sh", 0);
    QStringList messages;
    EXPECT_EQ(run(&messages), TaskSpecification::FINISHED) << messages.join("\n").toStdString();
    EXPECT_EQ(diffSnapshots(newRelease(), installed()), QStringList())
        << messages.join("\n").toStdString();
    EXPECT_EQ(fileMode(m_Release.m_Install + "/ov3client_linux_amd64"), 0755u);
    EXPECT_EQ(readFile(m_Paths.tempDir + "/pre.sh.ran"),
              "--one --" + m_Release.m_Install.toUtf8() + "/x\n");
    EXPECT_EQ(readFile(m_Paths.tempDir + "/post.sh.ran"), "--done\n");
    EXPECT_EQ(messages.value(0), "Starting update process for client");
    EXPECT_TRUE(messages.contains("Starting file updates"));
    EXPECT_TRUE(messages.contains("Starting deleting files"));
}

// A required pre-install command that fails ends the run before any
// installed file is touched; an optional one that is missing does not.
TEST_F(ClientStepTest, InstallCommandOutcomes)
{
    struct Case
    {
        const char *name;
        int preCode;
        bool postPresent;
        TaskSpecification::TaskState state;
        QString expected;
    } cases[] = {
        {"pre exits 1", 1, true, TaskSpecification::FAILED,
         "Failed to complete pre.sh, exit code: 1"},
        {"pre exits 2", 2, true, TaskSpecification::FAILED, QString()},
        // A restart request before the replacement ends the run there: the
        // replacement must not run behind the restart question.
        {"pre asks for a restart", 1010, true, TaskSpecification::FAILED,
         "Stopping the update until the computer has been restarted"},
        {"optional post missing", 0, false, TaskSpecification::FINISHED, "Failed to start post.sh"},
        // A program that cannot be started at all (its interpreter is missing).
        {"pre cannot start", BadInterpreter, true, TaskSpecification::FAILED,
         "Failed to start pre.sh"},
    };
    publish(QString(), ", optional");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Snapshot before = snapshot(m_Release.m_Install);
        if (c.preCode == BadInterpreter)
            ASSERT_TRUE(writeFile(m_Paths.tempDir + "/pre.sh", "#!/nonexistent/interpreter\n"));
        else
            script("pre.sh", c.preCode);
        if (c.postPresent)
            script("post.sh", 0);
        else
            QFile::remove(m_Paths.tempDir + "/post.sh");
        QStringList messages;
        EXPECT_EQ(run(&messages), c.state) << messages.join("\n").toStdString();
        if (!c.expected.isEmpty())
            EXPECT_EQ(messages.filter(c.expected).size(), 1) << messages.join("\n").toStdString();
        else
            EXPECT_EQ(messages.filter("Failed to complete").size(), 0);
        if (c.state == TaskSpecification::FAILED) {
            EXPECT_EQ(diffSnapshots(before, snapshot(m_Release.m_Install)), QStringList());
            EXPECT_FALSE(messages.contains("Starting file updates"));
            EXPECT_FALSE(QFileInfo::exists(m_Paths.tempDir + "/post.sh.ran"));
        } else {
            EXPECT_EQ(diffSnapshots(newRelease(), installed()), QStringList());
        }
    }
}

// A command that never ends does not hold the run: the user's abort kills it
// and what it started, and the run ends canceled with the installation as it
// was, exactly as after a failed pre-install command.
TEST_F(ClientStepTest, AbortDuringAHangingCommandKillsItAndLeavesTheOldInstallation)
{
    publish(QString(), QString());
    const QString pre = m_Paths.tempDir + "/pre.sh";
    ASSERT_TRUE(writeScript(pre, QString("sleep 100000 &\necho $! > '%1.child'\n"
                                         "echo $$ > '%1.pid.part' && mv '%1.pid.part' '%1.pid'\n"
                                         "wait\n")
                                     .arg(pre)
                                     .toUtf8()));
    script("post.sh", 0);
    const Snapshot before = snapshot(m_Release.m_Install);
    MainTaskSpecification task(&m_Nam, m_Paths, nullptr, 1.0);
    QStringList messages;
    QObject::connect(&task, &TaskSpecification::message,
                     [&messages](const QString &m) { messages << m; });

    task.execute();
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(pre + ".pid"); }, 120000))
        << messages.join("\n").toStdString();
    const qint64 shell = readFile(pre + ".pid").trimmed().toLongLong();
    const qint64 child = readFile(pre + ".child").trimmed().toLongLong();
    ASSERT_GT(shell, 0);
    ASSERT_GT(child, 0);
    waitUntil([] { return false; }, 300);
    EXPECT_EQ(task.m_TaskState, TaskSpecification::RUNNING);

    task.cancel();
    ASSERT_TRUE(waitUntil([&] { return hasEnded(task); }, 10000));
    EXPECT_EQ(task.m_TaskState, TaskSpecification::CANCELED);
    EXPECT_TRUE(waitUntil([&] { return processGone(shell) && processGone(child); }, 5000));
    EXPECT_TRUE(messages.contains("Stopped pre.sh")) << messages.join("\n").toStdString();
    EXPECT_FALSE(messages.contains("Starting file updates"));
    EXPECT_FALSE(QFileInfo::exists(m_Paths.tempDir + "/post.sh.ran"));
    EXPECT_EQ(diffSnapshots(before, snapshot(m_Release.m_Install)), QStringList());
}

// A folder of the installation that is a link to a folder elsewhere: a file
// the release puts below it ends the run before anything is written, there
// or in the installation.
TEST_F(ClientStepTest, FileBehindAFolderLinkEndsTheRunAndTouchesNothing)
{
    ScratchDir outside;
    ASSERT_TRUE(writeFile(outside.filePath("file"), "someone else's\n"));
    // Looks like a leftover of an interrupted replacement of sub/file.
    ASSERT_TRUE(writeFile(outside.filePath("file.ov3_old"), "also someone else's\n"));
    ASSERT_TRUE(QFile::link(outside.path(), m_Release.m_Install + "/sub"));
    const QByteArray content = "the release's file\n";
    ASSERT_TRUE(m_Folder.put("client/sub/file", content));
    ASSERT_TRUE(m_Folder.put("client/sub/new/file", content));
    script("pre.sh", 0);
    script("post.sh", 0);
    const Snapshot installBefore = snapshot(m_Release.m_Install);
    const Snapshot outsideBefore = snapshot(outside.path());
    for (const QString key : {"sub/file", "sub/new/file"}) {
        SCOPED_TRACE(key.toStdString());
        // The session keeps the product ini it verified; this run needs the new one.
        for (const QString &cached :
             QDir(m_Paths.tempDir).entryList({"ov3_client_linux_amd64.ini*"}, QDir::Files))
            ASSERT_TRUE(QFile::remove(m_Paths.tempDir + "/" + cached));
        publishIni("ov3_client_linux_amd64.ini", m_Release.productIniSection() +
                                                     fileLine(key, content) +
                                                     "[preinstall]\npre.sh = linux64\n");
        QStringList messages;
        EXPECT_EQ(run(&messages), TaskSpecification::FAILED);
        EXPECT_EQ(messages.filter("lies behind a symbolic link").size(), 1)
            << messages.join("\n").toStdString();
        EXPECT_EQ(diffSnapshots(outsideBefore, snapshot(outside.path())), QStringList());
        EXPECT_EQ(diffSnapshots(installBefore, snapshot(m_Release.m_Install)), QStringList());
        EXPECT_FALSE(QFileInfo::exists(m_Paths.tempDir + "/pre.sh.ran"));
    }
}

// A release whose gzip package is what its line announces but unpacks to
// something else than the product ini promises: the run fails at the
// replacement, after other files were already in place, and the installation
// is the old one again.
TEST_F(ClientStepTest, FailedReplacementLeavesTheOldInstallation)
{
    publish(QString(), QString());
    script("pre.sh", 0);
    script("post.sh", 0);
    const QByteArray wrong = gzipBytes("not the bar library\n");
    ASSERT_TRUE(writeFile(serverPath("client/libbar.so.1.2.gz"), wrong));
    publishIni("ov3_client_linux_amd64.ini",
               QString(m_Release.productIniSection())
                       .replace(sha512Hex(gzipBytes(m_Release.m_Bar)) +
                                    "::" + QString::number(gzipBytes(m_Release.m_Bar).size()),
                                sha512Hex(wrong) + "::" + QString::number(wrong.size())) +
                   "[delete]\nobsolete = 2\n");
    const Snapshot before = snapshot(m_Release.m_Install);
    QStringList messages;
    EXPECT_EQ(run(&messages), TaskSpecification::FAILED);
    EXPECT_EQ(diffSnapshots(before, snapshot(m_Release.m_Install)), QStringList());
    EXPECT_TRUE(messages.contains("rolling back file updates"))
        << messages.join("\n").toStdString();
    EXPECT_EQ(messages.filter("Signature check failed for").size(), 1);
    EXPECT_FALSE(QFileInfo::exists(m_Paths.tempDir + "/post.sh.ran"));
}

// Step one: the new updater is assembled in the session directory.
TEST_F(MainTaskTest, UpdaterStepAssemblesARunnableUpdater)
{
    ApplicationDirLock lock;
    m_Paths.step = UpdateStep::Updater;
    m_Paths.installDir = m_Dir.filePath("install");
    m_Paths.tempDir = m_Dir.filePath("orvane_temp_7");
    QDir().mkpath(m_Paths.tempDir);
    QDir().mkpath(m_Paths.installDir);
    // The installed updater is old; the new one comes as a package.
    ASSERT_TRUE(writeFile(m_Paths.installDir + "/update", "#!/bin/sh\nexit 3\n"));
    const QByteArray newUpdater = "#!/bin/sh\nexit 0\n";
    QString why;
    ASSERT_TRUE(m_Folder.publishUpdater(newUpdater, &why)) << why.toStdString();
    ASSERT_TRUE(
        UpdateIniData::modify(Version, m_Paths.tempDir, m_Paths.installDir, "update_linux_amd64"));

    QStringList messages;
    EXPECT_EQ(run(&messages), TaskSpecification::FINISHED) << messages.join("\n").toStdString();
    EXPECT_EQ(messages.value(0), "Starting update process for updater");
    EXPECT_EQ(readFile(m_Paths.tempDir + "/update"), newUpdater);
    EXPECT_EQ(runProgram(m_Paths.tempDir + "/update", {}).exitCode, 0);
    EXPECT_EQ(QSettings(m_Paths.tempDir + "/update.ini", QSettings::IniFormat)
                  .value("current/type")
                  .toString(),
              "client_linux_amd64");
    EXPECT_EQ(readFile(m_Paths.installDir + "/update"), "#!/bin/sh\nexit 3\n");
}

} // namespace
