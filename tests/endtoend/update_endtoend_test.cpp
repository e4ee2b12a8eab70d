// The real `update` binary against loopback version and file servers, on an
// installation made from a release built with the project's own tools: the
// two-step update, an interrupted session and a session for another version.
#include "clientrelease.h"
#include "demokey.h"
#include "eventloop.h"
#include "loopbackhttpserver.h"
#include "productinilines.h"
#include "releasefolder.h"
#include "scratchdir.h"
#include "testfiles.h"
#include "toolrun.h"
#include "treesnapshot.h"
#include "updaterprocess.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <gtest/gtest.h>

using namespace testsupport;

namespace {

const int Version = 7;

class EndToEndTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!QFileInfo::exists(toolPath("ovpatch")) || !QFileInfo::exists(toolPath("ov3-publish")))
            GTEST_SKIP() << "ovpatch or ov3-publish is not built in this tree";
        ASSERT_TRUE(m_Updater.isValid());
        ASSERT_TRUE(m_Dir.isValid());
        ASSERT_TRUE(m_Server.start());
        m_Server.serveDirectory("/files/", m_Dir.filePath("server"));
        m_Updater.enableLog();
        m_Updater.setEnvironmentValue("OV3_FILE_SERVER_URL", m_Server.url("/files/").toString());
        // Nothing in these runs may ask the version server.
        m_Updater.setEnvironmentValue("OV3_VERSION_SERVER_URL",
                                      m_Server.url("/no-version-server").toString());

        QString why;
        ASSERT_TRUE(m_Release.build(m_Dir.filePath("release"), &why)) << why.toStdString();
        ASSERT_TRUE(m_Release.putOnServer(m_Folder));
        // The installation is the updater's directory: the old client beside
        // the updater, and the client's start script. The script renames its
        // marker into place, so a test that sees the marker reads it whole.
        ASSERT_TRUE(copyTree(m_Release.m_Install, install()));
        ASSERT_TRUE(
            writeScript(install() + "/ov3client_runscript.sh",
                        QString("echo \"$0 $(pwd)\" > \"%1.part\" && mv \"%1.part\" \"%1\"\n")
                            .arg(clientMarker())
                            .toUtf8()));
        publishIni("ov3_client_linux_amd64.ini", m_Release.productIniSection());
    }

    QString install() const { return m_Updater.appDir(); }
    QString clientMarker() const { return m_Dir.filePath("client-ran"); }
    QString serverPath(const QString &rel) const { return m_Folder.path(rel); }

    void publishIni(const QString &iniName, const QString &text)
    {
        QString why;
        ASSERT_TRUE(m_Folder.publishIni(iniName, text.toUtf8(), &why)) << why.toStdString();
    }

    // The client's files as they must be after the update: the new release,
    // with the updater, the start script and update.ini (which records the
    // installed release) that are not part of it.
    void expectNewRelease()
    {
        Snapshot actual = withoutModes(snapshot(install()));
        const Snapshot expected = withoutModes(snapshot(m_Release.m_New));
        for (const QString &own :
             {QString("update"), QString("ov3client_runscript.sh"), QString("update.ini")}) {
            EXPECT_TRUE(actual.contains(own)) << own.toStdString();
            actual.remove(own);
        }
        for (auto it = actual.begin(); it != actual.end();) {
            if (it.key().startsWith("translations"))
                it = actual.erase(it);
            else
                ++it;
        }
        EXPECT_EQ(diffSnapshots(expected, actual), QStringList());
    }

    UpdaterProcess m_Updater;
    ScratchDir m_Dir;
    ReleaseFolder m_Folder{m_Dir.filePath("server"), Version};
    LoopbackHttpServer m_Server;
    ClientRelease m_Release;
};

} // namespace

TEST_F(EndToEndTest, TwoStepUpdateOfARealInstallation)
{
    // Step one's manifest: the updater, as the publisher packs it.
    const QByteArray updater = readFile(m_Updater.executable());
    QString why;
    ASSERT_TRUE(m_Folder.publishUpdater(updater, &why)) << why.toStdString();

    ASSERT_TRUE(m_Updater.run({"update_linux_amd64", QString::number(Version)}, 120000));
    EXPECT_EQ(m_Updater.exitCode(), 0) << m_Updater.output().toStdString();
    ASSERT_EQ(m_Updater.sessionDirs().size(), 1);
    const QString session = m_Updater.tempDir() + "/" + m_Updater.sessionDirs().first();
    // Step one handed over to the new updater in the session directory.
    EXPECT_TRUE(
        m_Updater.logText().contains(QString("startClientUpdater \"%1\" (\"--clientupdate\", "
                                             "\"client_linux_amd64\", \"%2\", \"#\")")
                                         .arg(session)
                                         .arg(Version)))
        << m_Updater.logText().toStdString();
    // The installation keeps the session record until step two succeeded, so
    // that an interrupted step two is finished by the next run. (Step two
    // waits two seconds before it starts, so the record is still there.)
    EXPECT_EQ(
        QSettings(install() + "/update.ini", QSettings::IniFormat).value("current/dir").toString(),
        session);

    // Step two runs detached; the client's start script is its last act.
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(clientMarker()); }, 120000))
        << m_Updater.logText().toStdString();
    EXPECT_EQ(readFile(clientMarker()).trimmed(),
              (install() + "/ov3client_runscript.sh " + QFileInfo(install()).canonicalFilePath())
                  .toUtf8());
    expectNewRelease();
    EXPECT_FALSE(QFileInfo::exists(session));
    // The session record is gone; the installed release stays recorded.
    const QSettings ini(install() + "/update.ini", QSettings::IniFormat);
    EXPECT_EQ(ini.childGroups(), QStringList{"installed"});
    EXPECT_EQ(ini.value("installed/version").toString(), QString::number(Version));
    EXPECT_EQ(ini.value("installed/channel").toString(), "stable");
    EXPECT_EQ(readFile(install() + "/update"), updater);
}

// An installation that received version 8 is not taken back to 7, whoever
// names it; nothing is fetched and nothing changes. After the user switched
// the channel, 7 is installed.
TEST_F(EndToEndTest, OlderVersionOnlyAfterAChannelChange)
{
    QString why;
    ASSERT_TRUE(m_Folder.publishUpdater(readFile(m_Updater.executable()), &why))
        << why.toStdString();
    ASSERT_TRUE(writeFile(install() + "/update.ini", "[installed]\nversion=8\nchannel=stable\n"));
    const Snapshot before = snapshot(install());

    {
        QProcess run;
        m_Updater.start(run, {"update_linux_amd64", QString::number(Version)});
        // The refusal waits in its box; the updater ends when it is closed.
        ASSERT_TRUE(waitUntil(
            [&] { return m_Updater.logText().contains("Refusing to install an older version"); },
            60000))
            << m_Updater.logText().toStdString();
        waitUntil([] { return false; }, 1500);
        EXPECT_EQ(run.state(), QProcess::Running);
        run.kill();
        run.waitForFinished();
    }
    EXPECT_EQ(diffSnapshots(before, snapshot(install())), QStringList());
    EXPECT_TRUE(m_Updater.sessionDirs().isEmpty());
    EXPECT_TRUE(m_Server.requests().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(clientMarker()));

    // The beta channel takes its versions from the same file server here.
    ASSERT_TRUE(writeFile(install() + "/update.ini",
                          "[installed]\nversion=8\nchannel=stable\n\n[Channel]\nbeta=true\n"));
    ASSERT_TRUE(m_Updater.run({"update_linux_amd64", QString::number(Version)}, 120000));
    EXPECT_EQ(m_Updater.exitCode(), 0) << m_Updater.output().toStdString();
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(clientMarker()); }, 120000))
        << m_Updater.logText().toStdString();
    expectNewRelease();
    const QSettings ini(install() + "/update.ini", QSettings::IniFormat);
    EXPECT_EQ(ini.value("installed/version").toString(), QString::number(Version));
    EXPECT_EQ(ini.value("installed/channel").toString(), "beta");
}

TEST_F(EndToEndTest, InterruptedSessionContinuesWithoutFetchingAgain)
{
    // The patch never arrives: the updater is killed while it waits for it.
    const QString stalled = "/files/" + QString::number(Version) + "/client/" +
                            QString("ov3client_linux_amd64._patch_");
    m_Server.serveStall(stalled);
    const QStringList args = {"--clientupdate", "client_linux_amd64", QString::number(Version),
                              "#"};
    {
        QProcess first;
        m_Updater.start(first, args);
        ASSERT_TRUE(waitUntil(
            [&] {
                return m_Server.requestCount(stalled) > 0 &&
                       m_Server.requestCount("/files/7/client/data/readme.txt") > 0;
            },
            60000))
            << m_Updater.logText().toStdString();
        // The other downloads finish while the patch stalls.
        waitUntil([] { return false; }, 1500);
        first.kill();
        first.waitForFinished();
    }
    ASSERT_EQ(m_Updater.sessionDirs().size(), 1);
    const QString session = m_Updater.tempDir() + "/" + m_Updater.sessionDirs().first();
    ASSERT_TRUE(QFileInfo::exists(session + "/data/readme.txt"));
    const int readmeRequests = m_Server.requestCount("/files/7/client/data/readme.txt");

    // The same version again: the session continues and only the patch is
    // fetched.
    m_Server.clear();
    m_Server.serveDirectory("/files/", m_Dir.filePath("server"));
    ASSERT_EQ(m_Server.requestCount("/files/7/client/data/readme.txt"), 0);
    QProcess second;
    m_Updater.start(second, args);
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(clientMarker()); }, 120000))
        << m_Updater.logText().toStdString();
    ASSERT_TRUE(UpdaterProcess::waitForEnd(second, 10000));
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_GT(readmeRequests, 0);
    EXPECT_EQ(m_Server.requestCount("/files/7/client/data/readme.txt"), 0);
    EXPECT_EQ(m_Server.requestCount(stalled), 1);
    EXPECT_TRUE(m_Updater.logText().contains("Continuing previous session"))
        << m_Updater.logText().toStdString();
    expectNewRelease();
    EXPECT_FALSE(QFileInfo::exists(session));
}

// The server's patch was made for another old program, while the manifest
// names the installed client as its base: the plan picks the patch, the
// engine refuses it, and the update log holds the engine's reason (which
// check, with both values) beside the status the updater saw.
TEST_F(EndToEndTest, RefusedPatchLeavesTheEnginesReasonInTheLog)
{
    const QString name = "ov3client_linux_amd64._patch_";
    const QString target = "ov3client_linux_amd64";
    const ToolRun made =
        runTool("ovpatch", {"make", "/bin/echo", "/bin/false", m_Dir.filePath("other")});
    ASSERT_TRUE(succeeded(made));
    const QByteArray other = readFile(m_Dir.filePath("other"));
    QByteArray patch, package;
    QString why;
    ASSERT_TRUE(ClientRelease::artifacts(&patch, &package, &why)) << why.toStdString();
    const QByteArray installed = readFile(install() + "/" + target);
    QString section = m_Release.productIniSection();
    const QString line = patchLine(name, patch, installed, target);
    ASSERT_TRUE(section.contains(line));
    section.replace(line, patchLine(name, other, installed, target));
    publishIni("ov3_client_linux_amd64.ini", section);
    ASSERT_TRUE(m_Folder.put("client/" + name, other));

    QProcess run;
    m_Updater.start(run, {"--clientupdate", "client_linux_amd64", QString::number(Version), "#"});
    const QRegularExpression reason(
        "\\t\\|\\tCritical\\t\\|\\tPatch engine: checksum mismatch in the old file: "
        "expected ([0-9a-f]{8}), actual ([0-9a-f]{8})\n");
    // The failed run waits in its error box.
    const bool seen = waitUntil(
        [&] {
            const QString log = m_Updater.logText();
            return log.contains(reason) && log.contains("ApplyEnsemblePatch status = 8");
        },
        120000);
    run.kill();
    UpdaterProcess::waitForEnd(run, 10000);
    ASSERT_TRUE(seen) << m_Updater.logText().toStdString();
    const QRegularExpressionMatch values = reason.match(m_Updater.logText());
    EXPECT_NE(values.captured(1), values.captured(2));
    EXPECT_EQ(readFile(install() + "/" + target), installed);
}

TEST_F(EndToEndTest, RunForAnotherVersionCleansTheOldSessionAway)
{
    // A session of version 6 was interrupted.
    const QString old = m_Updater.tempDir() + "/orvane_temp_5";
    ASSERT_TRUE(writeFile(old + "/data/readme.txt", "half"));
    QSettings ini(install() + "/update.ini", QSettings::IniFormat);
    ini.setValue("current/version", 6);
    ini.setValue("current/dir", old);
    ini.setValue("current/ov3dir", install());
    ini.setValue("current/type", "client_linux_amd64");
    ini.sync();

    QProcess run;
    m_Updater.start(run, {"--clientupdate", "client_linux_amd64", QString::number(Version), "#"});
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(clientMarker()); }, 120000))
        << m_Updater.logText().toStdString();
    ASSERT_TRUE(UpdaterProcess::waitForEnd(run, 10000));
    EXPECT_EQ(run.exitCode(), 0);
    EXPECT_FALSE(QFileInfo::exists(old));
    EXPECT_TRUE(m_Updater.logText().contains("Cleaning up previous session"))
        << m_Updater.logText().toStdString();
    expectNewRelease();
    EXPECT_TRUE(m_Updater.sessionDirs().isEmpty());
}

// File names that are URL or INI syntax, or not ASCII, published by the real
// publisher and installed by the real updater: each arrives byte for byte
// under its own name.
TEST_F(EndToEndTest, OddNamesInstallByteForByte)
{
    QByteArray compressible;
    for (int i = 0; i < 3000; ++i)
        compressible += "line " + QByteArray::number(i % 13) + " of a packed file\n";
    const QMap<QString, QByteArray> files = {
        {"odd/a b.txt", "space"},
        {"odd/50%.dat", "percent"},
        {"odd/x#y", compressible},
        {"odd/q?.bin", "question mark"},
        {"odd/#lead;c=d,e.txt", "ini syntax"},
        {"odd/plus+and&.txt", compressible + "&"},
        {QString::fromUtf8("odd/Gr\xc3\xbc\xc3\x9f"
                           "e/\xc3\xbc\xe2\x82\xac \xf0\x9d\x84\x9e.txt"),
         "not ASCII"},
    };
    const QString build = m_Dir.filePath("odd-build");
    const QString tree = m_Dir.filePath("odd-tree");
    ASSERT_TRUE(writeTree(build, files));
    ASSERT_TRUE(succeeded(
        runTool("ov3-publish", {"release", "--new", build, "--version", QString::number(Version),
                                "--version-string", "7.0", "--channel", "stable", "--key",
                                demoPrivateKey(), "--out", tree})));
    m_Server.clear();
    m_Server.serveDirectory("/files/", tree + "/updater-images/client");

    QProcess run;
    m_Updater.start(run, {"--clientupdate", "client_linux_amd64", QString::number(Version), "#"});
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(clientMarker()); }, 120000))
        << m_Updater.logText().toStdString();
    ASSERT_TRUE(UpdaterProcess::waitForEnd(run, 10000));
    EXPECT_EQ(run.exitCode(), 0);
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        EXPECT_EQ(readFile(install() + "/" + it.key()), it.value()) << it.key().toStdString();
    // Both kinds of download were asked for under their encoded names.
    EXPECT_EQ(m_Server.requestCount("/files/7/client/odd/x%23y._lzma2_"), 1);
    EXPECT_EQ(m_Server.requestCount("/files/7/client/odd/q%3F.bin"), 1);
}
