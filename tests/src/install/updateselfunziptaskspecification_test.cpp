/*
 * Tests UpdateSelfUnzipTaskSpecification. The task builds the new updater inside the session's
 * temporary directory from the lzma2 packages, patches, gzip files and plain files named in a
 * PlannedFile list, and checks each result against its manifest hash. It then prepares that
 * directory for the next step: update is made executable, update.ini is written and translations
 * are copied. The fixture creates the install and temporary directories and puts fake translation
 * files beside the test program, holding ApplicationDirLock for the test's lifetime. The tests
 * cover a full assembly, a plain-only list, files failing their check and a session record that
 * cannot be written.
 */
#include "applicationdirlock.h"
#include "downloadreplacelists.h"
#include "hashes.h"
#include "scratchdir.h"
#include "sessionpaths.h"
#include "taskrun.h"
#include "testfiles.h"
#include "toolrun.h"
#include "treesnapshot.h"
#include "updateinidata.h"
#include "updateselfunziptaskspecification.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace testsupport;

namespace {

class UpdateSelfUnzipTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_Paths.installDir = m_Dir.filePath("install");
        m_Paths.tempDir = m_Dir.filePath("orvane_temp_1");
        QDir().mkpath(m_Paths.installDir);
        QDir().mkpath(m_Paths.tempDir);
        // The task takes translations from beside the running program. Three fake .qm files are
        // placed there, and the tests expect only the update_ ones to be copied.
        m_Translations = QCoreApplication::applicationDirPath() + "/translations";
        for (const char *name : {"update_de.qm", "update_fr.qm", "qt_de.qm"})
            writeFile(m_Translations + "/" + name, QByteArray("qm ") + name);
    }

    void TearDown() override
    {
        for (const char *name : {"update_de.qm", "update_fr.qm", "qt_de.qm"})
            QFile::remove(m_Translations + "/" + name);
        // rmdir removes the translations directory only if nothing else is left in it.
        QDir().rmdir(m_Translations);
    }

    // content: what the manifest says the assembled file holds.
    // target: empty for a plain file.
    PlannedFile entry(const QString &key, const QString &target, const QByteArray &content,
                      const QString &patch = QString()) const
    {
        // A plain entry carries the hash and size of its content. A package entry carries the
        // target path plus the hash and size of the assembled result, with the package's own hash
        // empty and size 0. A patch name turns a package entry into a patched one.
        const quint64 size = quint64(content.size());
        if (target.isEmpty())
            return PlannedFile::fromFileLine(m_Paths, "update", key, sha512Hex(content), size);
        const PlannedFile file = PlannedFile::fromPackageLine(m_Paths, "update", key, QString(), 0,
                                                              sha512Hex(content), size, target);
        return patch.isEmpty() ? file : file.patchedBy(m_Paths, patch, QString(), 0, QString(), 0);
    }

    ScratchDir m_Dir;
    SessionPaths m_Paths;
    QString m_Translations;
    // update.ini beside the test program is shared with other test programs.
    ApplicationDirLock m_Lock;
};

TEST_F(UpdateSelfUnzipTest, AssemblesTheNewUpdaterInTheSessionDirectory)
{
    if (!QFileInfo::exists(toolPath("ovpatch")))
        GTEST_SKIP() << "ovpatch is not built in this tree";
    const QString temp = m_Paths.tempDir;
    // OV3_BIN_DIR is where the built updater lies. It is packed here, so unpacking must give it
    // back byte for byte.
    const QString updater = QStringLiteral(OV3_BIN_DIR) + "/update";
    ASSERT_TRUE(succeeded(runTool("ovpatch", {"pack", updater, temp + "/update._lzma2_"})));
    // The patch turns /bin/true into /bin/false, which is why the installed lib/libupd.so.1 is a
    // copy of /bin/true to serve as its base.
    ASSERT_TRUE(succeeded(
        runTool("ovpatch", {"make", "/bin/true", "/bin/false", temp + "/libupd.so.1._patch_"})));
    ASSERT_TRUE(QDir().mkpath(m_Paths.installDir + "/lib"));
    ASSERT_TRUE(QFile::copy("/bin/true", m_Paths.installDir + "/lib/libupd.so.1"));
    ASSERT_TRUE(writeFile(temp + "/notes.txt.gz", gzipBytes("release notes\n")));
    // Placed by the list compiler already; nothing to do for it here.
    ASSERT_TRUE(writeFile(temp + "/plain.txt", "plain\n"));
    const Snapshot installBefore = snapshot(m_Paths.installDir);

    ASSERT_TRUE(UpdateIniData::modify(4711, temp, m_Paths.installDir, "update_linux_amd64"));

    // Four entries: an lzma2 package, a package built by a patch, a gzip file and a plain file
    // that is already in place.
    QList<PlannedFile> list{entry("update._lzma2_", "update", readFile(updater)),
                            entry("libupd.so.1._lzma2_", "lib/libupd.so.1", readFile("/bin/false"),
                                  "libupd.so.1._patch_"),
                            entry("notes.txt.gz", "doc/notes.txt", "release notes\n"),
                            entry("plain.txt", QString(), "plain\n")};
    UpdateSelfUnzipTaskSpecification task(&list, m_Paths, nullptr, 0.4);
    QStringList messages;
    ASSERT_TRUE(runTask(&task, &messages));
    EXPECT_EQ(task.m_TaskState, TaskSpecification::FINISHED) << messages.join("\n").toStdString();
    // Three files made, then all four checked.
    EXPECT_EQ(task.m_Subtasks.size(), 7);
    // Only the patch step logs a line; unpacking, unzipping and the checks are silent.
    EXPECT_EQ(messages, QStringList("Patching lib/libupd.so.1"));

    EXPECT_EQ(readFile(temp + "/update"), readFile(updater));
    // Masking with 0x0777 keeps Qt's user, group and other bits. 0x0755 means rwx for the user and
    // r-x for group and others.
    EXPECT_EQ(QFileInfo(temp + "/update").permissions() & 0x0777, 0x0755);
    EXPECT_EQ(readFile(temp + "/lib/libupd.so.1"), readFile("/bin/false"));
    EXPECT_EQ(readFile(temp + "/doc/notes.txt"), "release notes\n");

    QSettings ini(temp + "/update.ini", QSettings::IniFormat);
    EXPECT_EQ(ini.value("current/type").toString(), "client_linux_amd64");
    EXPECT_EQ(ini.value("current/version").toInt(), 4711);
    EXPECT_EQ(ini.value("current/dir").toString(), temp);
    EXPECT_EQ(ini.value("current/ov3dir").toString(), m_Paths.installDir);

    // qt_de.qm stays behind; only the update_ translations are copied.
    EXPECT_EQ(QDir(temp + "/translations").entryList(QDir::Files),
              QStringList({"update_de.qm", "update_fr.qm"}));
    // Everything is built in the temporary directory, and the installation tree stays exactly as
    // it was.
    EXPECT_EQ(diffSnapshots(installBefore, snapshot(m_Paths.installDir)), QStringList());
}

TEST_F(UpdateSelfUnzipTest, PlainOnlyListStillPreparesTheDirectory)
{
    ASSERT_TRUE(writeFile(m_Paths.tempDir + "/update", "#!/bin/sh\nexit 0\n"));
    ASSERT_TRUE(
        UpdateIniData::modify(12, m_Paths.tempDir, m_Paths.installDir, "update_linux_amd64"));
    QList<PlannedFile> list{entry("update", QString(), "#!/bin/sh\nexit 0\n")};
    UpdateSelfUnzipTaskSpecification task(&list, m_Paths, nullptr, 0.4);
    ASSERT_TRUE(runTask(&task));
    EXPECT_EQ(task.m_TaskState, TaskSpecification::FINISHED);
    // Nothing to make; the plain file is only checked.
    EXPECT_EQ(task.m_Subtasks.size(), 1);
    EXPECT_EQ(QFileInfo(m_Paths.tempDir + "/update").permissions() & 0x0777, 0x0755);
    // Running the program shows that the execute bit really took effect.
    EXPECT_EQ(runProgram(m_Paths.tempDir + "/update", {}).exitCode, 0);
    EXPECT_TRUE(QFileInfo::exists(m_Paths.tempDir + "/update.ini"));
}

// A file of the new updater that is not what the manifest vouches for, plain
// or made here, fails the step: it is removed, nothing is made executable and
// no session record for step two is written.
TEST_F(UpdateSelfUnzipTest, FileThatFailsItsCheckIsNeitherKeptNorMadeExecutable)
{
    const QString temp = m_Paths.tempDir;
    ASSERT_TRUE(writeFile(temp + "/update", "#!/bin/sh\nexit 0\n"));
    ASSERT_TRUE(writeFile(temp + "/notes.txt.gz", gzipBytes("release notes\n")));
    ASSERT_TRUE(UpdateIniData::modify(12, temp, m_Paths.installDir, "update_linux_amd64"));
    // Each case names the file that the check must reject and remove.
    struct Case
    {
        const char *name;
        QList<PlannedFile> list;
        const char *rejected;
    };
    // In plain, the manifest vouches for different content than the update on disk. In made,
    // update passes but the unzipped notes differ from what the manifest expects.
    const Case cases[] = {
        {"plain", {entry("update", QString(), "#!/bin/sh\nrm -rf ~\n")}, "update"},
        {"made",
         {entry("update", QString(), "#!/bin/sh\nexit 0\n"),
          entry("notes.txt.gz", "doc/notes.txt", "other notes\n")},
         "doc/notes.txt"},
    };
    for (const Case &c : cases) {
        // Each case starts from the same state: update rewritten without execute bits and no
        // update.ini, so what the first case leaves cannot decide the second.
        ASSERT_TRUE(writeFile(temp + "/update", "#!/bin/sh\nexit 0\n"));
        QFile::setPermissions(temp + "/update", QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        QFile::remove(temp + "/update.ini");
        UpdateSelfUnzipTaskSpecification task(&c.list, m_Paths, nullptr, 0.4);
        QStringList messages;
        ASSERT_TRUE(runTask(&task, &messages)) << c.name;
        EXPECT_EQ(task.m_TaskState, TaskSpecification::FAILED) << c.name;
        // The message names the full path of the rejected file inside the temporary directory.
        EXPECT_TRUE(messages.contains("Signature check failed for " + temp + "/" + c.rejected))
            << c.name << ": " << messages.join("|").toStdString();
        EXPECT_FALSE(QFileInfo::exists(temp + "/" + c.rejected)) << c.name;
        EXPECT_FALSE(QFileInfo(temp + "/update").isExecutable()) << c.name;
        EXPECT_FALSE(QFileInfo::exists(temp + "/update.ini")) << c.name;
    }
}

// Without a session record to copy the new updater could not continue; the
// task reports it and ends instead of leaving the run waiting.
TEST_F(UpdateSelfUnzipTest, UnwritableSessionRecordEndsTheTask)
{
    // No UpdateIniData::modify() call comes before this task, so the temporary directory holds no
    // session record. The list is empty.
    QList<PlannedFile> list;
    UpdateSelfUnzipTaskSpecification task(&list, m_Paths, nullptr, 0.4);
    // The spy catches the error signal so its text can be compared below.
    QSignalSpy errors(&task, &TaskSpecification::error);
    ASSERT_TRUE(runTask(&task, nullptr, 5000));
    EXPECT_EQ(task.m_TaskState, TaskSpecification::FAILED);
    ASSERT_EQ(errors.size(), 1);
    EXPECT_EQ(errors[0][0].toString(), "Failed to write temp update.ini. The updater does not "
                                       "seem to have the required write permissions.");
    // The task ends before any translations are copied.
    EXPECT_FALSE(QFileInfo::exists(m_Paths.tempDir + "/translations"));
}

} // namespace
