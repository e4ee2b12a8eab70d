/*
 * Tests UpdateIniData, which reads, writes and removes the [current] session record of update.ini,
 * copies it into a session directory and keeps a separate [installed] record. Each test writes raw
 * ini bytes with writeFile, calls UpdateIniData, and checks the result either through get() or by
 * reading the file back with QSettings. The fixture's ScratchDir is the session directory every
 * valid record names. Other groups of the file are expected to survive each write, and failed
 * writes must leave the file byte-identical.
 */
#include "applicationdirlock.h"
#include "scratchdir.h"
#include "testfiles.h"
#include "updateinidata.h"

#include <QDir>
#include <QFile>
#include <QSettings>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sys/mount.h>

using testsupport::writeFile;

namespace {

class UpdateIniDataTest : public ::testing::Test
{
protected:
    // Records name this directory as their dir, and a dir that does not exist makes get() false,
    // so a missing session would fail the tests for the wrong reason.
    void SetUp() override { ASSERT_TRUE(session.isValid()); }

    // Version is raw bytes so rows can write non-numbers; record("5001", "/s", "client") gives
    // "[current]\nversion=5001\ndir=/s\nov3dir=/opt/ov3\ntype=client\n".
    QByteArray record(const QByteArray &version, const QString &dir, const QByteArray &type)
    {
        return "[current]\nversion=" + version + "\ndir=" + dir.toUtf8() +
               "\nov3dir=/opt/ov3\ntype=" + type + "\n";
    }

    // Reads the record through get() and checks every field; the session
    // directory is this fixture's, the installation "/opt/ov3".
    void expectRecord(int expectedVersion, const QString &expectedType)
    {
        int version = 0;
        QString type, dir, installDir;
        // A failing ASSERT here returns only from this helper, so the calling test keeps running.
        ASSERT_TRUE(UpdateIniData::get(&version, &type, &dir, &installDir));
        EXPECT_EQ(expectedVersion, version);
        EXPECT_EQ(expectedType, type);
        EXPECT_EQ(session.path(), dir);
        EXPECT_EQ("/opt/ov3", installDir);
    }

    // Declared before session, so it is constructed first and destroyed last.
    ApplicationDirLock lock;
    ScratchDir session;
};

TEST_F(UpdateIniDataTest, PathIsBesideTheExecutable)
{
    EXPECT_EQ(ApplicationDirLock::updateIniPath(), UpdateIniData::path());
}

TEST_F(UpdateIniDataTest, ValidRecordFillsEveryGivenOutput)
{
    ASSERT_TRUE(
        writeFile(UpdateIniData::path(), record("5001", session.path(), "client_linux_amd64")));
    expectRecord(5001, "client_linux_amd64");
    // With every output null, get() only reports whether the record is valid.
    EXPECT_TRUE(UpdateIniData::get(nullptr, nullptr, nullptr, nullptr));
}

// Records that do not describe a session that can be continued: get is false
// and leaves its outputs alone.
TEST_F(UpdateIniDataTest, InvalidRecordsReadAsNoSession)
{
    // Never created, so the record names a directory that does not exist.
    const QString gone = session.path() + "/gone";
    // Each row pairs a label, printed on failure, with the whole file content. The binary row
    // passes an explicit length because its bytes hold NULs.
    const struct
    {
        const char *name;
        QByteArray content;
    } rows[] = {
        {"directory no longer exists", record("5001", gone, "client_linux_amd64")},
        {"empty type", record("5001", session.path(), "")},
        {"type missing", "[current]\nversion=5001\ndir=" + session.path().toUtf8() + "\n"},
        {"version not a number", record("50x1", session.path(), "client_linux_amd64")},
        {"version missing",
         "[current]\ndir=" + session.path().toUtf8() + "\ntype=client_linux_amd64\n"},
        {"dir empty", record("5001", "", "client_linux_amd64")},
        {"other group only", "[update]\nstreams=3\n"},
        {"binary junk", QByteArray("\x00\xff[current\x00\nversion=\xfe\x01", 18)},
    };
    for (const auto &row : rows) {
        // Each row overwrites the same file, so no row depends on another.
        ASSERT_TRUE(writeFile(UpdateIniData::path(), row.content));
        int version = -1;
        // Sentinels: unchanged values prove that a false get() wrote nothing.
        QString type = "t", dir = "d", installDir = "i";
        EXPECT_FALSE(UpdateIniData::get(&version, &type, &dir, &installDir)) << row.name;
        EXPECT_EQ(-1, version) << row.name;
        EXPECT_EQ("t", type) << row.name;
        EXPECT_EQ("d", dir) << row.name;
        EXPECT_EQ("i", installDir) << row.name;
    }

    QFile::remove(UpdateIniData::path());
    EXPECT_FALSE(UpdateIniData::get(nullptr, nullptr, nullptr, nullptr)) << "no file";
    // Puts a directory at the file's path, which must also read as no session.
    QDir().mkpath(UpdateIniData::path());
    EXPECT_FALSE(UpdateIniData::get(nullptr, nullptr, nullptr, nullptr)) << "a directory";
}

// The record of an update.ini named by its path, whatever lies beside the
// updater.
TEST_F(UpdateIniDataTest, GetReadsTheFileItIsGiven)
{
    ASSERT_TRUE(writeFile(UpdateIniData::path(), record("5001", session.path(), "client")));
    // A different version and type than the default file, so the result shows which file was read.
    const QString other = session.path() + "/other.ini";
    ASSERT_TRUE(writeFile(other, record("5002", session.path(), "update_linux_amd64")));
    int version = 0;
    QString type, dir, installDir;
    ASSERT_TRUE(UpdateIniData::get(other, &version, &type, &dir, &installDir));
    EXPECT_EQ(5002, version);
    EXPECT_EQ("update_linux_amd64", type);
    EXPECT_EQ(session.path(), dir);
    EXPECT_EQ("/opt/ov3", installDir);
    // A named file that does not exist gives false.
    EXPECT_FALSE(
        UpdateIniData::get(session.path() + "/none.ini", nullptr, nullptr, nullptr, nullptr));
}

TEST_F(UpdateIniDataTest, ModifyWritesTheRecordAndKeepsOtherGroups)
{
    // Groups before and after [current], plus an extra key inside it, to see what modify keeps.
    ASSERT_TRUE(writeFile(UpdateIniData::path(),
                          "[Channel]\nbeta=true\n\n[update]\nproxy=http://proxy:8080\n"
                          "streams=3\n\n[current]\nversion=1\nextra=kept\n"));
    // Arguments are version, session directory, installation directory and type; the third becomes
    // ov3dir.
    ASSERT_TRUE(UpdateIniData::modify(5002, session.path(), "/opt/ov3", "update_linux_amd64"));

    QSettings settings(UpdateIniData::path(), QSettings::IniFormat);
    EXPECT_EQ(true, settings.value("Channel/beta").toBool());
    EXPECT_EQ("http://proxy:8080", settings.value("update/proxy").toString());
    EXPECT_EQ(3, settings.value("update/streams").toInt());
    // modify rewrites its own keys but keeps a foreign key within [current].
    EXPECT_EQ("kept", settings.value("current/extra").toString());
    // Written beside the file and renamed over it; nothing of that remains.
    EXPECT_FALSE(QFile::exists(UpdateIniData::path() + ".ov3_part"));

    expectRecord(5002, "update_linux_amd64");
}

TEST_F(UpdateIniDataTest, RemoveRecordKeepsTheOtherGroups)
{
    ASSERT_TRUE(
        writeFile(UpdateIniData::path(), "[Channel]\nbeta=true\n\n[current]\nversion=1\ndir=/x\n"));
    ASSERT_TRUE(UpdateIniData::removeRecord(UpdateIniData::path()));
    QSettings settings(UpdateIniData::path(), QSettings::IniFormat);
    // Only the Channel key is left, so both keys of [current] went with the group.
    EXPECT_EQ(settings.allKeys(), QStringList({"Channel/beta"}));

    // A hand-edited key the format cannot keep does not block the write.
    ASSERT_TRUE(writeFile(UpdateIniData::path(),
                          "[Channel]\nbeta=true\na//b=1\n\n[current]\nversion=1\ndir=/x\n"));
    // The a//b line is one QSettings cannot write back; the Channel key must still survive.
    ASSERT_TRUE(UpdateIniData::removeRecord(UpdateIniData::path()));
    EXPECT_TRUE(QSettings(UpdateIniData::path(), QSettings::IniFormat).contains("Channel/beta"));

    // A file that held only the record goes with it.
    ASSERT_TRUE(writeFile(UpdateIniData::path(), record("5", session.path(), "client")));
    ASSERT_TRUE(UpdateIniData::removeRecord(UpdateIniData::path()));
    EXPECT_FALSE(QFile::exists(UpdateIniData::path()));
    // Removing from a file that no longer exists still counts as success.
    EXPECT_TRUE(UpdateIniData::removeRecord(UpdateIniData::path()));
}

TEST_F(UpdateIniDataTest, ModifyReportsAFailedWrite)
{
    // A directory in the file's place cannot be written, not even by root.
    QDir().mkpath(UpdateIniData::path());
    // Any write to the path fails because it is a directory, so modify must return false.
    EXPECT_FALSE(UpdateIniData::modify(5002, session.path(), "/opt/ov3", "client_linux_amd64"));
}

// A write that cannot complete (here a full disk) fails, and the user's
// other groups are not replaced by what could be written.
TEST_F(UpdateIniDataTest, WriteOnAFullDiskFailsAndKeepsTheFile)
{
    // A separate scratch directory serves as the mount point for a 64 KiB tmpfs. Mounting needs
    // privileges, so the test is skipped where it fails.
    ScratchDir disk;
    const QByteArray mountPoint = QFile::encodeName(disk.path());
    if (::mount("tmpfs", mountPoint.constData(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    // Detaches the mount even when an ASSERT below returns early, and before disk is removed,
    // since it is declared later.
    struct Unmount
    {
        QByteArray path;
        ~Unmount() { ::umount2(path.constData(), MNT_DETACH); }
    } unmount{mountPoint};
    const QString ini = disk.filePath("update.ini");
    const QByteArray before = "[Channel]\nbeta=true\n\n[current]\nversion=1\ndir=/x\n\n[update]\n"
                              "proxy=http://proxy.example:3128\n";
    ASSERT_TRUE(writeFile(ini, before));
    QFile filler(disk.filePath("filler"));
    ASSERT_TRUE(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
    // Unbuffered 4096-byte writes go on until one returns 0 or -1, which leaves no room for a
    // rewritten file.
    while (filler.write(QByteArray(4096, 'f')) > 0) {
    }
    filler.close();

    EXPECT_FALSE(UpdateIniData::removeRecord(ini));
    EXPECT_EQ(testsupport::readFile(ini), before);
    // Only the two original files remain, so no partial copy is left beside update.ini.
    EXPECT_EQ(QDir(disk.path()).entryList(QDir::Files | QDir::NoDotAndDotDot),
              QStringList({"filler", "update.ini"}));
}

TEST_F(UpdateIniDataTest, TempIniCopyIsTypedForStepTwo)
{
    ASSERT_TRUE(UpdateIniData::modify(5003, session.path(), "/opt/ov3", "update_linux_amd64"));
    // Writes session/update.ini from the run's record, with the type for step two.
    ASSERT_TRUE(UpdateIniData::modifyTempIni(session.path()));

    QSettings copy(session.path() + "/update.ini", QSettings::IniFormat);
    EXPECT_EQ(5003, copy.value("current/version").toInt());
    EXPECT_EQ(session.path(), copy.value("current/dir").toString());
    EXPECT_EQ("/opt/ov3", copy.value("current/ov3dir").toString());
    // The copy's type is client_linux_amd64 although the source says update_linux_amd64.
    EXPECT_EQ("client_linux_amd64", copy.value("current/type").toString());
    // The run's own record stays as it was.
    QSettings own(UpdateIniData::path(), QSettings::IniFormat);
    EXPECT_EQ("update_linux_amd64", own.value("current/type").toString());
}

// Behind a mandatory proxy step two fetches nothing without the
// installation's network settings; the channel goes along too.
TEST_F(UpdateIniDataTest, TempIniCarriesTheNetworkAndChannelSettings)
{
    {
        // The braces destroy QSettings, which writes these keys to disk before modify reads the
        // file.
        QSettings own(UpdateIniData::path(), QSettings::IniFormat);
        own.setValue("update/proxy", "http://proxy.example:8080");
        own.setValue("update/streams", 9);
        own.setValue("Channel/beta", true);
    }
    ASSERT_TRUE(UpdateIniData::modify(5004, session.path(), "/opt/ov3", "update_linux_amd64"));
    ASSERT_TRUE(UpdateIniData::modifyTempIni(session.path()));

    QSettings copy(session.path() + "/update.ini", QSettings::IniFormat);
    EXPECT_EQ("http://proxy.example:8080", copy.value("update/proxy").toString());
    EXPECT_EQ(9, copy.value("update/streams").toInt());
    EXPECT_TRUE(copy.value("Channel/beta").toBool());
    EXPECT_EQ("client_linux_amd64", copy.value("current/type").toString());
}

TEST_F(UpdateIniDataTest, TempIniNeedsAValidRecord)
{
    ASSERT_TRUE(writeFile(UpdateIniData::path(), record("5003", session.path(), "")));
    // An empty type makes the record invalid, so no copy is written.
    EXPECT_FALSE(UpdateIniData::modifyTempIni(session.path()));
    EXPECT_FALSE(QFile::exists(session.path() + "/update.ini"));
}

} // namespace

// The installed release outlives the session record: step two records it
// and then drops the record, and the next run must still find it.
TEST_F(UpdateIniDataTest, InstalledReleaseOutlivesTheSessionRecord)
{
    const QString ini = UpdateIniData::path();
    // No [installed] group exists yet, and the null outputs are not touched.
    EXPECT_FALSE(UpdateIniData::getInstalled(ini, nullptr, nullptr));
    ASSERT_TRUE(writeFile(ini, "[Channel]\nbeta=true\n"));
    ASSERT_TRUE(UpdateIniData::modify(5002, session.path(), "/opt/ov3", "client_linux_amd64"));
    ASSERT_TRUE(UpdateIniData::recordInstalled(ini, 5002, "beta"));
    // After the record is dropped, [installed] and Channel must remain.
    ASSERT_TRUE(UpdateIniData::removeRecord(ini));

    int version = 0;
    QString channel;
    ASSERT_TRUE(UpdateIniData::getInstalled(ini, &version, &channel));
    EXPECT_EQ(version, 5002);
    EXPECT_EQ(channel, "beta");
    // The session record is gone while the installed one is still readable.
    EXPECT_FALSE(UpdateIniData::get(nullptr, nullptr, nullptr, nullptr));
    EXPECT_TRUE(QSettings(ini, QSettings::IniFormat).value("Channel/beta").toBool());

    // A record that is no number is no record.
    ASSERT_TRUE(writeFile(ini, "[installed]\nversion=latest\nchannel=stable\n"));
    EXPECT_FALSE(UpdateIniData::getInstalled(ini, &version, &channel));
    // Still 5002 from the earlier read, so the failed getInstalled left the output alone.
    EXPECT_EQ(version, 5002);
}
