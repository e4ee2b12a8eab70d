// A release made by `ov3-publish release` from real executables, served by
// Debian's nginx as plain static files, installed by the real `update` in
// both steps: the updater asks nginx for the version answer, updates itself,
// and the new updater takes the client from version 1 to version 2.
#include "demobuilds.h"
#include "demokey.h"
#include "eventloop.h"
#include "nginxserver.h"
#include "scratchdir.h"
#include "testfiles.h"
#include "toolrun.h"
#include "treesnapshot.h"
#include "updaterprocess.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <gtest/gtest.h>

using namespace testsupport;

namespace {

TEST(NginxEndToEnd, UpdaterInstallsAPublishedReleaseByteForByte)
{
    if (NginxServer::program().isEmpty())
        GTEST_SKIP() << "nginx is not installed (./build.sh installs it)";
    if (!compiledKeyIsDemoKey())
        GTEST_SKIP() << "this build does not trust the demo key";
    ScratchDir dir;
    UpdaterProcess updater;
    ASSERT_TRUE(dir.isValid() && updater.isValid());
    QString why;
    const QString builds = dir.filePath("builds");
    ASSERT_TRUE(makeDemoBuilds(builds, &why)) << why.toStdString();

    const QString tree = dir.filePath("tree");
    const QStringList common{"--key", demoPrivateKey(), "--out", tree, "--version", "2"};
    ASSERT_TRUE(succeeded(
        runTool("ov3-publish", QStringList{"release", "--type", "update", "--new",
                                           builds + "/update-2", "--old", builds + "/update-1"}
                                   << common)));
    ASSERT_TRUE(succeeded(
        runTool("ov3-publish",
                QStringList{"release", "--new", builds + "/client-2", "--old", builds + "/client-1",
                            "--version-string", "2.0", "--channel", "stable", "--commands",
                            OV3_SOURCE_DIR "/demo/client/commands.txt"}
                    << common)));

    NginxServer nginx;
    ASSERT_TRUE(nginx.start(tree, &why)) << why.toStdString();

    // Version 1 installed: the client with the updater of version 1.
    const QString install = updater.appDir();
    ASSERT_TRUE(QFile::remove(install + "/update"));
    ASSERT_TRUE(copyTree(builds + "/client-1", install));
    const QString output = dir.filePath("client-output");
    updater.enableLog();
    updater.setEnvironmentValue("OV3_VERSION_SERVER_URL", nginx.url("/ov3-client-2").toString());
    updater.setEnvironmentValue("OV3_FILE_SERVER_URL",
                                nginx.url("/updater-images/client/").toString());
    updater.setEnvironmentValue("OV3_DEMO_OUTPUT", output);

    // No arguments: the version comes from the version answer.
    ASSERT_TRUE(updater.run({}, 120000));
    EXPECT_EQ(updater.exitCode(), 0) << updater.output().toStdString();
    ASSERT_TRUE(waitUntil(
        [&] { return QFileInfo::exists(output) && updater.sessionDirs().isEmpty(); }, 120000))
        << nginx.accessLog().toStdString();

    const Snapshot expected = withoutModes(snapshot(builds + "/client-2"));
    Snapshot actual = withoutModes(snapshot(install));
    // What the optional install command leaves when the updater could start it.
    actual.remove("data/installed-by-command.txt");
    // The installed release is recorded beside the updater.
    ASSERT_TRUE(actual.contains("update.ini"));
    actual.remove("update.ini");
    EXPECT_EQ(
        QSettings(install + "/update.ini", QSettings::IniFormat).value("installed/version").toInt(),
        2);
    EXPECT_EQ(diffSnapshots(expected, actual), QStringList());
    EXPECT_TRUE(readFile(output).startsWith("Orvane demo client, version 2\n"))
        << readFile(output).toStdString();

    // Both steps took the patches, and nothing was asked for that is not there.
    const QString log = nginx.accessLog();
    EXPECT_TRUE(log.contains("GET /ov3-client-2 200")) << log.toStdString();
    EXPECT_TRUE(log.contains("GET /ov3-client-2.sig 200")) << log.toStdString();
    EXPECT_TRUE(log.contains(
        QRegExp("GET /updater-images/client/2/updater/update\\.[0-9a-f]+\\._patch_ 200")))
        << log.toStdString();
    EXPECT_TRUE(log.contains(QRegExp(
        "GET /updater-images/client/2/client/ov3client_linux_amd64\\.[0-9a-f]+\\._patch_ 200")))
        << log.toStdString();
    EXPECT_FALSE(log.contains(QRegExp(" [45][0-9][0-9]\n"))) << log.toStdString();
}

} // namespace
