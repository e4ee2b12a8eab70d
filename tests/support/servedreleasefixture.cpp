/*
 * Prepares each case. It skips when the tools are not built, starts the file server and points the
 * updater's environment at it. Then it builds the client release, puts it on the server, copies
 * its install tree into the updater's folder and writes a run script that leaves the marker file.
 */
#include "servedreleasefixture.h"

#include "testfiles.h"
#include "toolrun.h"

#include <QFileInfo>

using namespace testsupport;

QStringList ServedReleaseFixture::stepTwoArgs()
{
    return {"--clientupdate", "client_linux_amd64", QString::number(Version), "#"};
}

QString ServedReleaseFixture::served(const QString &rel)
{
    // E.g. served("a/b") gives "7/a/b".
    return QString::number(Version) + "/" + rel;
}

void ServedReleaseFixture::SetUp()
{
    // GTEST_SKIP returns from SetUp, so nothing below runs when a tool is missing.
    if (!QFileInfo::exists(toolPath("ovpatch")) || !QFileInfo::exists(toolPath("ov3-publish")))
        GTEST_SKIP() << "ovpatch or ov3-publish is not built in this tree";
    ASSERT_TRUE(m_Updater.isValid());
    ASSERT_TRUE(m_Dir.isValid());
    ASSERT_TRUE(m_Server.start());
    m_Updater.enableLog();
    m_Updater.setEnvironmentValue("OV3_FILE_SERVER_URL", m_Server.baseUrl());
    // The version server URL points at a path on the file server itself, so any request to it
    // reaches that server instead of a real version server.
    m_Updater.setEnvironmentValue("OV3_VERSION_SERVER_URL",
                                  m_Server.baseUrl() + "no-version-server");

    QString why;
    ASSERT_TRUE(m_Release.build(m_Dir.filePath("release"), &why)) << why.toStdString();
    ASSERT_TRUE(m_Release.putOnServer(m_Folder));
    ASSERT_TRUE(copyTree(m_Release.m_Install, install()));
    // The marker is written as ".part" and then renamed, so a test never sees it half written.
    ASSERT_TRUE(writeScript(
        install() + "/ov3client_runscript.sh",
        QString("echo ran > \"%1.part\" && mv \"%1.part\" \"%1\"\n").arg(clientMarker()).toUtf8()));
}
