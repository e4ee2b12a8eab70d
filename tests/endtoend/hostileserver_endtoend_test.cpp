// The real `update` binary against a file server that lies: whatever the
// server sends, no byte that fails its check reaches the installation or is
// run, nothing rejected or half-written stays in the session directory, and
// an honest server still gives the new release.
#include "eventloop.h"
#include "hostilefileserver.h"
#include "loopbackhttpproxy.h"
#include "packageheader.h"
#include "productinilines.h"
#include "releasefolder.h"
#include "servedreleasefixture.h"
#include "testfiles.h"
#include "treesnapshot.h"
#include "updaterprocess.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QSettings>

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <ostream>

using namespace testsupport;

namespace {

class HostileServerTest : public ServedReleaseFixture
{
protected:
    void SetUp() override
    {
        ServedReleaseFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        publishClientIni(m_Release.productIniSection());
        m_Before = snapshot(install());
    }

    void publishClientIni(const QString &text)
    {
        QString why;
        ASSERT_TRUE(m_Folder.publishIni("ov3_client_linux_amd64.ini", text.toUtf8(), &why))
            << why.toStdString();
    }

    // Every file below the session directories, relative to them.
    QStringList sessionFiles() const
    {
        QStringList files;
        for (const QString &session : m_Updater.sessionDirs()) {
            const QString root = m_Updater.tempDir() + "/" + session;
            QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
            while (it.hasNext())
                files << it.next().mid(root.size() + 1);
        }
        return files;
    }

    // The installation byte for byte and mode for mode as before the run;
    // update.ini beside the updater holds the session record.
    void expectInstallationUnchanged()
    {
        Snapshot now = snapshot(install());
        now.remove("update.ini");
        Snapshot before = m_Before;
        before.remove("update.ini");
        EXPECT_EQ(diffSnapshots(before, now), QStringList());
    }

    void expectNoPartFiles()
    {
        for (const QString &file : sessionFiles())
            EXPECT_FALSE(file.endsWith(".ov3_part")) << file.toStdString();
    }

    // The client's files as the new release has them.
    void expectNewRelease()
    {
        Snapshot actual = withoutModes(snapshot(install()));
        for (const QString &own : {QString("update"), QString("ov3client_runscript.sh")})
            actual.remove(own);
        actual.remove("update.ini");
        for (auto it = actual.begin(); it != actual.end();)
            it = it.key().startsWith("translations") ? actual.erase(it) : std::next(it);
        EXPECT_EQ(diffSnapshots(withoutModes(snapshot(m_Release.m_New)), actual), QStringList());
    }

    // Starts step two and waits until the log shows marker count times; the
    // run has then failed, the window waits with its cancel box, and the
    // client was not started.
    void runUntilFailure(const QString &marker, int count = 1, int timeoutMs = 60000)
    {
        QProcess run;
        m_Updater.start(run, stepTwoArgs());
        const bool seen =
            waitUntil([&] { return m_Updater.logText().count(marker) >= count; }, timeoutMs);
        // What follows the failure (aborted siblings, the cancel) has time to
        // happen; a run that went on would install or start the client now.
        waitUntil([] { return false; }, 2500);
        const bool stillOpen = run.state() == QProcess::Running;
        run.kill();
        run.waitForFinished();
        ASSERT_TRUE(seen) << m_Updater.logText().toStdString();
        EXPECT_TRUE(stillOpen) << "exit code " << run.exitCode();
        EXPECT_FALSE(QFileInfo::exists(clientMarker()));
    }

    // Runs step two with an honest server to its end.
    void runToSuccess(QProcess &run)
    {
        m_Updater.start(run, stepTwoArgs());
        ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(clientMarker()); }, 180000))
            << m_Updater.logText().toStdString();
        ASSERT_TRUE(UpdaterProcess::waitForEnd(run, 10000));
        EXPECT_EQ(run.exitCode(), 0);
    }

    Snapshot m_Before;
};

struct LieCase
{
    const char *name;
    // Below the version folder on the server.
    const char *path;
    HostileFileServer::Mode mode;
    QByteArray bytes;
    // The log line that marks the end of the run, and how often it shows.
    const char *marker;
    int count;
    // Where the rejected file would have landed in the session directory.
    const char *rejected;
};

void PrintTo(const LieCase &c, std::ostream *os)
{
    *os << c.name;
}

class HostileLie : public HostileServerTest, public ::testing::WithParamInterface<LieCase>
{
};

TEST_P(HostileLie, NothingOfItIsInstalledOrKept)
{
    const LieCase &c = GetParam();
    HostileFileServer::Behaviour lie;
    lie.mode = c.mode;
    lie.bytes = c.bytes;
    m_Server.setBehaviour(served(c.path), lie);

    runUntilFailure(c.marker, c.count);

    expectInstallationUnchanged();
    expectNoPartFiles();
    EXPECT_FALSE(sessionFiles().contains(c.rejected)) << sessionFiles().join(' ').toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Lies, HostileLie,
    ::testing::Values(
        LieCase{"PlainFileWrongBytes", "client/data/readme.txt", HostileFileServer::Mode::Corrupt,
                QByteArray(), "Signature check failed for", 2, "data/readme.txt"},
        LieCase{"PackageWrongBytes", "client/libfoo.so.1._lzma2_", HostileFileServer::Mode::Corrupt,
                QByteArray(), "Signature check failed for", 2, "libfoo.so.1._lzma2_"},
        LieCase{"PatchWrongBytes", "client/ov3client_linux_amd64._patch_",
                HostileFileServer::Mode::Corrupt, QByteArray(), "Signature check failed for", 2,
                "ov3client_linux_amd64._patch_"},
        LieCase{"BodyLongerThanTheManifestSays", "client/data/readme.txt",
                HostileFileServer::Mode::Longer, QByteArray(5000, 'l'), "Download attempt failed",
                5, "data/readme.txt"},
        LieCase{"BodyThatNeverEnds", "client/data/readme.txt", HostileFileServer::Mode::Endless,
                QByteArray(), "Download attempt failed", 5, "data/readme.txt"},
        LieCase{"SignatureOfTheWrongLength", "ov3_client_linux_amd64.ini.sig",
                HostileFileServer::Mode::Longer, QByteArray(1, 's'), "Download attempt failed", 5,
                "ov3_client_linux_amd64.ini.sig"},
        LieCase{"PackedIniExpandingPastTheCap", "ov3_client_linux_amd64.ini._lzma2_",
                HostileFileServer::Mode::Replace, packageHeaderClaiming(1, 64 * 1024 * 1024),
                "Download attempt failed", 5, "ov3_client_linux_amd64.ini"}),
    [](const ::testing::TestParamInfo<LieCase> &info) { return std::string(info.param.name); });

// A genuine manifest of an older release, signed with the same key, served
// in the new version's folder: it verifies, but it is not the release asked
// for. The run fails before any file of it is fetched, and the pair is not
// kept for the next run.
TEST_F(HostileServerTest, OlderReleasesManifestUnderTheNewVersionIsRefused)
{
    const ReleaseFolder older(m_Dir.filePath("server"), Version - 1);
    QString why;
    ASSERT_TRUE(older.publishIni("ov3_client_linux_amd64.ini",
                                 m_Release.productIniSection().toUtf8(), &why))
        << why.toStdString();
    for (const QString &name : {QString("ov3_client_linux_amd64.ini._lzma2_"),
                                QString("ov3_client_linux_amd64.ini.sig")}) {
        QFile::remove(m_Folder.path(name));
        ASSERT_TRUE(QFile::copy(older.path(name), m_Folder.path(name)));
    }

    runUntilFailure("Refusing the product ini of another release");

    expectInstallationUnchanged();
    EXPECT_EQ(m_Server.requests(), QStringList({served("ov3_client_linux_amd64.ini._lzma2_"),
                                                served("ov3_client_linux_amd64.ini.sig")}));
    EXPECT_TRUE(m_Updater.logText().contains("Product ini release \"6\" \"client\""))
        << m_Updater.logText().toStdString();
    EXPECT_FALSE(sessionFiles().contains("ov3_client_linux_amd64.ini"));
    EXPECT_FALSE(sessionFiles().contains("ov3_client_linux_amd64.ini.sig"));
}

// An install command delivered with other bytes than the manifest's is never
// started.
TEST_F(HostileServerTest, InstallCommandWithWrongBytesIsNotRun)
{
    const QString ran = m_Dir.filePath("command-ran");
    const QByteArray script = "#!/bin/sh\necho ran > '" + ran.toUtf8() + "'\n";
    ASSERT_TRUE(m_Folder.put("client/pre.sh", script));
    publishClientIni(m_Release.productIniSection() + fileLine("pre.sh", script) +
                     "[preinstall]\npre.sh = linux64\n");
    m_Before = snapshot(install());
    HostileFileServer::Behaviour lie;
    lie.mode = HostileFileServer::Mode::Replace;
    lie.bytes = QByteArray(script).replace("ran", "666");
    m_Server.setBehaviour(served("client/pre.sh"), lie);

    runUntilFailure("Signature check failed for", 2);

    EXPECT_FALSE(QFileInfo::exists(ran));
    EXPECT_FALSE(m_Updater.logText().contains("Starting \"pre.sh\""))
        << m_Updater.logText().toStdString();
    expectInstallationUnchanged();
    expectNoPartFiles();
    EXPECT_FALSE(sessionFiles().contains("pre.sh"));
}

// Step one: a file of the new updater with wrong bytes fails the run before
// anything is made executable or started.
TEST_F(HostileServerTest, UpdaterFileWithWrongBytesIsNeitherAssembledNorStarted)
{
    // The run fails before the new updater could start, so a small stand-in
    // packs in no time even on a busy machine.
    const QByteArray updater = "#!/bin/sh\necho the new updater\n";
    QString why;
    const QByteArray package = m_Folder.pack(updater, "updater/update._lzma2_", true, &why);
    ASSERT_FALSE(package.isEmpty()) << why.toStdString();
    ASSERT_TRUE(m_Folder.put("updater/helper.txt", "helper of the new updater\n"));
    ASSERT_TRUE(m_Folder.publishIni("update_linux_amd64.ini",
                                    ("[updater]\n" +
                                     packageLine("update._lzma2_", package, updater, "update") +
                                     fileLine("helper.txt", "helper of the new updater\n"))
                                        .toUtf8(),
                                    &why))
        << why.toStdString();
    HostileFileServer::Behaviour lie;
    lie.mode = HostileFileServer::Mode::Corrupt;
    m_Server.setBehaviour(served("updater/helper.txt"), lie);

    QProcess run;
    m_Updater.start(run, {"update_linux_amd64", QString::number(Version)});
    ASSERT_TRUE(waitUntil(
        [&] { return m_Updater.logText().count("Signature check failed for") >= 2; }, 120000))
        << m_Updater.logText().toStdString();
    waitUntil([] { return false; }, 2500);
    EXPECT_EQ(run.state(), QProcess::Running);
    run.kill();
    run.waitForFinished();

    EXPECT_FALSE(m_Updater.logText().contains("startClientUpdater"))
        << m_Updater.logText().toStdString();
    EXPECT_FALSE(m_Updater.logText().contains("chmod +x"));
    EXPECT_FALSE(sessionFiles().contains("update"));
    EXPECT_FALSE(sessionFiles().contains("helper.txt"));
    expectNoPartFiles();
    expectInstallationUnchanged();
}

// A run killed in the middle of a file leaves only its part file; the next
// run does not take it for finished and ends with the new release.
TEST_F(HostileServerTest, FileCutShortByAKilledRunIsFetchedAgain)
{
    HostileFileServer::Behaviour hang;
    hang.mode = HostileFileServer::Mode::Hang;
    hang.times = 1;
    m_Server.setBehaviour(served("client/libfoo.so.1._lzma2_"), hang);
    {
        QProcess first;
        m_Updater.start(first, stepTwoArgs());
        ASSERT_TRUE(waitUntil(
            [&] {
                return m_Server.requestCount(served("client/libfoo.so.1._lzma2_")) > 0 &&
                       sessionFiles().contains("libfoo.so.1._lzma2_.ov3_part");
            },
            60000))
            << m_Updater.logText().toStdString();
        first.kill();
        first.waitForFinished();
    }
    EXPECT_FALSE(sessionFiles().contains("libfoo.so.1._lzma2_"));
    expectInstallationUnchanged();

    QProcess second;
    runToSuccess(second);
    EXPECT_EQ(m_Server.requestCount(served("client/libfoo.so.1._lzma2_")), 2);
    expectNewRelease();
    EXPECT_TRUE(m_Updater.sessionDirs().isEmpty());
}

// Step one and step two behind a mandatory proxy: the file server's host
// resolves nowhere, so only the proxy named in update.ini reaches it; the
// installation keeps the setting for later runs.
TEST_F(HostileServerTest, BothStepsGoThroughTheProxyOfUpdateIni)
{
    LoopbackHttpProxy proxy;
    ASSERT_TRUE(proxy.start());
    m_Updater.setEnvironmentValue("OV3_FILE_SERVER_URL",
                                  QString("http://files.invalid:%1/files/").arg(m_Server.port()));
    {
        QSettings ini(install() + "/update.ini", QSettings::IniFormat);
        ini.setValue("update/proxy", QString("http://127.0.0.1:%1").arg(proxy.port()));
        ini.setValue("update/streams", 3);
    }
    const QByteArray updater = readFile(m_Updater.executable());
    QString why;
    const QByteArray package = m_Folder.pack(updater, "updater/update._lzma2_", true, &why);
    ASSERT_FALSE(package.isEmpty()) << why.toStdString();
    ASSERT_TRUE(m_Folder.publishIni(
        "update_linux_amd64.ini",
        ("[updater]\n" + packageLine("update._lzma2_", package, updater, "update")).toUtf8(), &why))
        << why.toStdString();

    ASSERT_TRUE(m_Updater.run({"update_linux_amd64", QString::number(Version)}, 120000));
    EXPECT_EQ(m_Updater.exitCode(), 0) << m_Updater.output().toStdString();
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(clientMarker()); }, 180000))
        << m_Updater.logText().toStdString();

    expectNewRelease();
    const QStringList through = proxy.requests();
    EXPECT_TRUE(
        through.contains(QString("http://files.invalid:%1/files/7/update_linux_amd64.ini._lzma2_")
                             .arg(m_Server.port())));
    EXPECT_TRUE(through.contains(
        QString("http://files.invalid:%1/files/7/client/data/readme.txt").arg(m_Server.port())));
    QSettings ini(install() + "/update.ini", QSettings::IniFormat);
    EXPECT_EQ(ini.value("update/proxy").toString(),
              QString("http://127.0.0.1:%1").arg(proxy.port()));
    EXPECT_EQ(ini.value("update/streams").toInt(), 3);
    EXPECT_FALSE(ini.contains("current/dir"));
}

// Ten streams, twenty files, and a server that answers every request after
// ten seconds: the requests Qt queues beyond six per host do not time out.
TEST_F(HostileServerTest, TenStreamsWithTwentySlowAnswersFinish)
{
    QString section = m_Release.productIniSection();
    HostileFileServer::Behaviour slow;
    slow.delayMs = 10000;
    for (int i = 0; i < 20; ++i) {
        const QByteArray content = QByteArray("extra file ") + QByteArray::number(i) + "\n";
        ASSERT_TRUE(m_Folder.put(QString("client/extra/f%1.txt").arg(i), content));
        section += fileLine(QString("extra/f%1.txt").arg(i), content);
        m_Server.setBehaviour(served(QString("client/extra/f%1.txt").arg(i)), slow);
    }
    publishClientIni(section);
    {
        QSettings ini(install() + "/update.ini", QSettings::IniFormat);
        ini.setValue("update/streams", 10);
    }

    QProcess run;
    runToSuccess(run);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(readFile(install() + QString("/extra/f%1.txt").arg(i)),
                  QByteArray("extra file ") + QByteArray::number(i) + "\n");
    EXPECT_FALSE(m_Updater.logText().contains("timed out")) << m_Updater.logText().toStdString();
}

// A server that announces a gigabyte and sends without end for a file the
// manifest gives 11 bytes: the updater takes no more than that plus what the
// socket buffers hold, and writes no more than that to disk.
TEST_F(HostileServerTest, ALargeLieTakesNoMoreThanTheManifestSize)
{
    const qint64 manifestSize = QByteArray("new readme\n").size();
    const qint64 margin = 16 * 1024 * 1024;
    HostileFileServer::Behaviour flood;
    flood.mode = HostileFileServer::Mode::Flood;
    flood.announced = qint64(1) << 30;
    m_Server.setBehaviour(served("client/data/readme.txt"), flood);

    QProcess run;
    m_Updater.start(run, stepTwoArgs());
    qint64 largestPart = 0;
    const bool ended = waitUntil(
        [&] {
            for (const QString &session : m_Updater.sessionDirs())
                largestPart = std::max(largestPart, QFileInfo(m_Updater.tempDir() + "/" + session +
                                                              "/data/readme.txt.ov3_part")
                                                        .size());
            return m_Updater.logText().count("Download attempt failed") >= 5;
        },
        60000);
    // The last failure is logged just before its part file goes; a kill in
    // between would leave the file behind for the next run, not this one.
    waitUntil(
        [&] {
            const QStringList files = sessionFiles();
            return std::none_of(files.begin(), files.end(),
                                [](const QString &f) { return f.endsWith(".ov3_part"); });
        },
        10000);
    run.kill();
    run.waitForFinished();
    ASSERT_TRUE(ended) << m_Updater.logText().toStdString();

    const int attempts = m_Server.requestCount(served("client/data/readme.txt"));
    EXPECT_EQ(attempts, 5);
    const qint64 sent = m_Server.bodyBytesSent(served("client/data/readme.txt"));
    EXPECT_LE(sent, attempts * (manifestSize + margin)) << "bytes handed to the socket";
    RecordProperty("bodyBytesHandedToTheSocket", QString::number(sent).toStdString());
    RecordProperty("largestPartFile", QString::number(largestPart).toStdString());
    EXPECT_LE(largestPart, manifestSize);
    expectInstallationUnchanged();
    expectNoPartFiles();
}

// A trickle never pauses long enough to count as stalled; after a minute
// under 1 KiB/s the attempt is given up and the next one gets the file.
TEST_F(HostileServerTest, TrickleIsAbandonedAfterAMinuteAndRetried)
{
    HostileFileServer::Behaviour trickle;
    trickle.mode = HostileFileServer::Mode::Trickle;
    trickle.bytes = "x";
    trickle.delayMs = 2000;
    trickle.times = 1;
    m_Server.setBehaviour(served("client/libfoo.so.1._lzma2_"), trickle);

    QProcess run;
    runToSuccess(run);
    EXPECT_TRUE(m_Updater.logText().contains("Transfer too slow"))
        << m_Updater.logText().toStdString();
    EXPECT_EQ(m_Server.requestCount(served("client/libfoo.so.1._lzma2_")), 2);
    expectNewRelease();
}

} // namespace
