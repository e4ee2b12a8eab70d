/*
 * Exercises FileReplaceListTaskSpecification against a ClientRelease built in a scratch directory,
 * which holds an old installation, the new release tree and a temporary directory of packages,
 * patches and gzip files. Each test compares snapshots of the trees from before and after a run.
 * The fixture's run() builds the list task over the release's planned list and returns its final
 * state. One test checks a successful run and the file modes it leaves. A parameterised test
 * breaks one step at a time and demands that the installation is restored exactly and a rollback
 * is logged. The other tests cover a directory in a file's place, resetting finished subtasks,
 * folder links and subtask weights.
 */
#include "clientrelease.h"
#include "dircreatetaskspecification.h"
#include "downloadreplacelists.h"
#include "filereplacelisttaskspecification.h"
#include "filereplacetaskspecification.h"
#include "hashes.h"
#include "scratchdir.h"
#include "sessionpaths.h"
#include "taskrun.h"
#include "testfiles.h"
#include "toolrun.h"
#include "treesnapshot.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

#include <functional>

using namespace testsupport;

namespace {

// Each test gets a fresh scratch directory with a release built inside it. m_Paths is copied from
// the release after build(), so every task in the test sees the same install and temporary
// directories.
class FileReplaceListTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The release's patched file needs the ovpatch tool. Without it, every test of this
        // fixture and of the derived failure fixture is skipped rather than failed.
        if (!QFileInfo::exists(toolPath("ovpatch")))
            GTEST_SKIP() << "ovpatch is not built in this tree";
        QString why;
        // build() fills why with the reason it failed, and the assertion prints it.
        ASSERT_TRUE(m_Release.build(m_Dir.path(), &why)) << why.toStdString();
        m_Paths = m_Release.paths();
    }

    // Runs the task over m_Release.m_List itself, so edits a failure case makes to that list take
    // effect here. A false result from runTask is only recorded as a failure; the state is still
    // returned for the caller to check.
    TaskSpecification::TaskState run(QStringList *messages)
    {
        FileReplaceListTaskSpecification task(&m_Release.m_List, m_Paths, nullptr, 0.4);
        EXPECT_TRUE(runTask(&task, messages));
        return task.m_TaskState;
    }

    static uint mode(const QString &path) { return fileMode(path); }

    ScratchDir m_Dir;
    ClientRelease m_Release;
    SessionPaths m_Paths;
};

TEST_F(FileReplaceListTest, SuccessLeavesTheNewReleaseWithTheRightModes)
{
    // A replaced file keeps its own mode, also an executable one that the
    // program-file rule does not know.
    m_Release.installOld("data/readme.txt", "old readme\n", 0705);
    m_Release.installOld("lib/libbar.so.1.2", "old bar library\n", 0604);
    QStringList messages;
    EXPECT_EQ(run(&messages), TaskSpecification::FINISHED) << messages.join("\n").toStdString();

    // Directory modes depend on the umask; file modes are compared below. No
    // staging file or backup is left beside the files.
    const Snapshot actual = withoutModes(snapshot(m_Release.m_Install));
    const Snapshot expected = withoutModes(snapshot(m_Release.m_New));
    EXPECT_EQ(diffSnapshots(expected, actual), QStringList());

    // ov3client_linux_amd64 is patched, lib/libfoo.so.1 is unpacked from its lzma2 package and
    // lib/libbar.so.1.2 is unzipped, as the failure cases below show. readme and libbar keep the
    // modes set above, and the rest must have the fixed modes listed.
    const QMap<QString, uint> modes = {
        {"ov3client_linux_amd64", 0755}, {"lib/libfoo.so.1", 0755},
        {"lib/libbar.so.1.2", 0604},     {"data/readme.txt", 0705},
        {"data/unchanged.txt", 0640},    {"newdir/sub/new.txt", 0644}};
    for (auto it = modes.begin(); it != modes.end(); ++it)
        EXPECT_EQ(mode(m_Release.m_Install + "/" + it.key()), it.value()) << it.key().toStdString();

    // Only the first log line is checked for its position; the other lines may appear anywhere.
    EXPECT_EQ(messages.first(), "Starting file updates");
    EXPECT_TRUE(messages.contains("add/replace data/readme.txt"));
    EXPECT_TRUE(messages.contains("Patching ov3client_linux_amd64"));
    EXPECT_FALSE(messages.contains("rolling back file updates"));
    // The patch's old file stays in the temporary directory.
    EXPECT_EQ(readFile(m_Release.m_Temp + "/ov3client_linux_amd64_old"), readFile("/bin/true"));
}

// Describes one failure to produce per instance. inject edits the release before the run and
// returns false when the machine cannot produce the failure, which skips the case. expectedMessage
// is a substring that exactly one log line must contain.
struct FailureCase
{
    const char *name;
    std::function<bool(ClientRelease &)> inject;
    QString expectedMessage;
    // The installed file the message must end by naming, where it names one.
    const char *installedFile = nullptr;
};

class FileReplaceFailureTest : public FileReplaceListTest,
                               public ::testing::WithParamInterface<FailureCase>
{
};

// Whatever step fails, the installation ends byte for byte (modes included)
// as it was before, and the log says why and that it was rolled back.
TEST_P(FileReplaceFailureTest, InstallationIsAsBefore)
{
    const FailureCase &c = GetParam();
    if (!c.inject(m_Release))
        GTEST_SKIP() << "this failure cannot be produced on this machine";
    // Taken after inject has run, so the injected change is part of the state the rollback has to
    // restore.
    const Snapshot before = snapshot(m_Release.m_Install);

    QStringList messages;
    const TaskSpecification::TaskState state = run(&messages);
    const Snapshot after = snapshot(m_Release.m_Install);
    // Clears the flag that the ImmutableInstalledFile case sets. It runs for every case, right
    // after the second snapshot and before any expectation, so the scratch directory can still be
    // removed when the test ends.
    setImmutable(m_Release.m_Install + "/data/readme.txt", false);

    EXPECT_EQ(state, TaskSpecification::FAILED);
    EXPECT_EQ(diffSnapshots(before, after), QStringList());
    // QStringList::filter matches substrings, so the same message on two lines fails this check.
    EXPECT_TRUE(messages.filter(c.expectedMessage).size() == 1)
        << messages.join("\n").toStdString();
    // The user is told about the file being replaced, not the staging file
    // the new content was built in.
    if (c.installedFile) {
        const QString installed = m_Release.m_Install + "/" + c.installedFile;
        const QString line = messages.filter(c.expectedMessage).value(0);
        // The path may stand at the very end of the line or be followed by a closing quote.
        EXPECT_TRUE(line.endsWith(installed) || line.endsWith(installed + "'"))
            << line.toStdString();
    }
    EXPECT_TRUE(messages.contains("rolling back file updates"))
        << messages.join("\n").toStdString();
    // The rollback must have run without complaint, not merely have been started.
    EXPECT_TRUE(messages.filter("warning: rollback").isEmpty())
        << messages.join("\n").toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    EachStep, FileReplaceFailureTest,
    ::testing::Values(FailureCase{"DirectoryCreation",
                                  [](ClientRelease &r) {
                                      // A file where a directory must go, sorted after the
                                      // directories that are created successfully.
                                      r.installOld("zblocked", "in the way\n", 0644);
                                      // The staged x.txt under zblocked is added as a plain list
                                      // entry. The task then has to create install/zblocked as a
                                      // directory, but a file was installed there just before.
                                      writeFile(r.m_Temp + "/zblocked/x.txt", "x");
                                      r.m_List << r.plain("zblocked/x.txt", "x");
                                      return true;
                                  },
                                  "because it already exists and is not a dir"},
                      FailureCase{"Copy",
                                  [](ClientRelease &r) {
                                      // Removing the staged source of the readme makes its copy
                                      // fail. The result of remove decides whether the case runs.
                                      return QFile::remove(r.m_Temp + "/data/readme.txt");
                                  },
                                  "Could not copy", "data/readme.txt"},
                      FailureCase{"CorruptPackage",
                                  [](ClientRelease &r) {
                                      // Flips bits in the byte twenty bytes before the end of
                                      // libfoo's lzma2 package, so unpacking it fails.
                                      const QString p = r.m_Temp + "/libfoo.so.1._lzma2_";
                                      QByteArray b = readFile(p);
                                      b[b.size() - 20] = char(b[b.size() - 20] ^ 0x5a);
                                      return writeFile(p, b);
                                  },
                                  "Could not unpack", "lib/libfoo.so.1"},
                      FailureCase{"CorruptGzip",
                                  [](ClientRelease &r) {
                                      const QString p = r.m_Temp + "/libbar.so.1.2.gz";
                                      // Keeps only the first 40 bytes, which truncates libbar's
                                      // gzip file.
                                      return writeFile(p, readFile(p).left(40));
                                  },
                                  "Could not unzip", "lib/libbar.so.1.2"},
                      FailureCase{"PatchAgainstChangedOldFile",
                                  [](ClientRelease &r) {
                                      // The patch expects the old ov3client_linux_amd64 to equal
                                      // /bin/true. Flipping the lowest bit of its middle byte
                                      // installs a file the patch cannot be applied to.
                                      QByteArray b = readFile("/bin/true");
                                      b[b.size() / 2] = char(b[b.size() / 2] ^ 1);
                                      r.installOld("ov3client_linux_amd64", b, 0755);
                                      return true;
                                  },
                                  "Could not patch", "ov3client_linux_amd64"},
                      FailureCase{"HashMismatch",
                                  [](ClientRelease &r) {
                                      // Index 2 is the entry that the expected message ties to
                                      // lib/libbar.so.1.2. Its expected hash is replaced by the
                                      // hash of other content, so the file produced for it fails
                                      // the check.
                                      r.m_List[2].producedSha512 = sha512Hex("something else");
                                      return true;
                                  },
                                  "Signature check failed for", "lib/libbar.so.1.2"},
                      FailureCase{"DirectoryWhereAFileGoesComesBack",
                                  [](ClientRelease &r) {
                                      // Puts a directory holding one file where the installed
                                      // readme was. The rollback has to bring that directory back
                                      // after the readme has been swapped into its place.
                                      QFile::remove(r.m_Install + "/data/readme.txt");
                                      writeFile(r.m_Install + "/data/readme.txt/inner", "kept");
                                      // The last file fails after the readme was swapped.
                                      return QFile::remove(r.m_Temp + "/newdir/sub/new.txt");
                                  },
                                  "Could not copy", "newdir/sub/new.txt"},
                      FailureCase{"ImmutableInstalledFile",
                                  [](ClientRelease &r) {
                                      // A false result from setImmutable skips the case. Otherwise
                                      // renaming the installed readme fails.
                                      return setImmutable(r.m_Install + "/data/readme.txt", true);
                                  },
                                  "Could not rename"}),
    [](const ::testing::TestParamInfo<FailureCase> &info) { return info.param.name; });

// With no failure injected, the directory standing in place of data/readme.txt, its inner file
// included, gives way to the file. The installation then matches the new release, modes aside.
TEST_F(FileReplaceListTest, DirectoryWhereAFileGoesIsReplacedWhole)
{
    ASSERT_TRUE(QFile::remove(m_Release.m_Install + "/data/readme.txt"));
    ASSERT_TRUE(writeFile(m_Release.m_Install + "/data/readme.txt/inner", "in the way"));
    QStringList messages;
    EXPECT_EQ(run(&messages), TaskSpecification::FINISHED) << messages.join("\n").toStdString();
    EXPECT_EQ(diffSnapshots(withoutModes(snapshot(m_Release.m_New)),
                            withoutModes(snapshot(m_Release.m_Install))),
              QStringList());
}

// A finished file task hands its journal to the list and keeps no copy, so
// resetting it afterwards cannot undo its replacement a second time.
TEST_F(FileReplaceListTest, FinishedFileTasksCannotBeUndoneTwice)
{
    // Runs the task directly instead of through run(), so its subtasks can be reached afterwards.
    FileReplaceListTaskSpecification task(&m_Release.m_List, m_Paths, nullptr, 0.4);
    ASSERT_TRUE(runTask(&task));
    ASSERT_EQ(task.m_TaskState, TaskSpecification::FINISHED);
    const Snapshot after = snapshot(m_Release.m_Install);
    // Only FileReplaceTaskSpecification subtasks are reset; the others, such as directory
    // creation, are left alone.
    for (TaskSpecification *sub : task.m_Subtasks) {
        if (auto *file = qobject_cast<FileReplaceTaskSpecification *>(sub))
            file->reset();
    }
    EXPECT_EQ(diffSnapshots(after, snapshot(m_Release.m_Install)), QStringList());
}

// A list made without the plan's checks still writes nothing behind a folder
// link of the installation, neither a file nor a new directory, and touches
// none of the other files either.
TEST_F(FileReplaceListTest, NothingIsWrittenBehindAFolderLink)
{
    // install/linked points at a directory outside the installation, and the one file in it must
    // stay untouched.
    ScratchDir outside;
    ASSERT_TRUE(writeFile(outside.filePath("kept.txt"), "someone else's\n"));
    ASSERT_TRUE(QFile::link(outside.path(), m_Release.m_Install + "/linked"));
    // x.txt would land straight behind the link, and y.txt in a directory that would first have to
    // be created there. Each runs with a fresh copy of the base list plus one extra entry.
    for (const char *rel : {"linked/x.txt", "linked/new/y.txt"}) {
        SCOPED_TRACE(rel);
        ASSERT_TRUE(writeFile(m_Release.m_Temp + "/" + rel, "x"));
        QList<PlannedFile> list = m_Release.m_List;
        list << m_Release.plain(rel, "x");
        const Snapshot installBefore = snapshot(m_Release.m_Install);
        const Snapshot outsideBefore = snapshot(outside.path());
        FileReplaceListTaskSpecification task(&list, m_Paths, nullptr, 0.4);
        QStringList messages;
        ASSERT_TRUE(runTask(&task, &messages));
        EXPECT_EQ(task.m_TaskState, TaskSpecification::FAILED);
        // The refusal is logged exactly once, in both cases.
        EXPECT_EQ(messages.filter("lies behind a symbolic link").size(), 1)
            << messages.join("\n").toStdString();
        EXPECT_EQ(diffSnapshots(outsideBefore, snapshot(outside.path())), QStringList());
        EXPECT_EQ(diffSnapshots(installBefore, snapshot(m_Release.m_Install)), QStringList());
    }
}

// The same for each of the tasks that write, started on their own.
TEST(LinkPolicy, FileAndDirectoryTasksRefuseAFolderLink)
{
    // The two tasks share one journal and one message list. The paths are set by hand, without a
    // ClientRelease.
    ScratchDir dir;
    ScratchDir outside;
    SessionPaths paths;
    paths.step = UpdateStep::Client;
    paths.installDir = dir.filePath("install");
    paths.tempDir = dir.filePath("temp");
    ASSERT_TRUE(writeFile(paths.tempDir + "/linked/x.txt", "x"));
    ASSERT_TRUE(QDir().mkpath(paths.installDir));
    ASSERT_TRUE(QFile::link(outside.path(), paths.installDir + "/linked"));

    // The planned file expects the hash and size of the content x, which the staged file has, so
    // only the link can make the task fail.
    const PlannedFile entry =
        PlannedFile::fromFileLine(paths, "client", "linked/x.txt", sha512Hex("x"), 1);
    RollbackDataList journal;
    FileReplaceTaskSpecification file(entry, &journal, paths, nullptr, 1.0);
    QStringList messages;
    ASSERT_TRUE(runTask(&file, &messages));
    EXPECT_EQ(file.m_TaskState, TaskSpecification::FAILED);

    // Asks for a directory two levels below the link, with the installation directory as the last
    // argument.
    DirCreateTaskSpecification mkdir(paths.installDir + "/linked/new/deeper", &journal, nullptr,
                                     1.0, paths.installDir);
    ASSERT_TRUE(runTask(&mkdir, &messages));
    EXPECT_EQ(mkdir.m_TaskState, TaskSpecification::FAILED);

    // One refusal is logged per task.
    EXPECT_EQ(messages.filter("lies behind a symbolic link").size(), 2)
        << messages.join("\n").toStdString();
    EXPECT_TRUE(QDir(outside.path()).isEmpty());
    // An empty journal shows that neither task recorded a change needing to be undone.
    EXPECT_TRUE(journal.isEmpty());
}

// Three files go in missing, which has to be created, and one in existing, which is already there.
// All have empty hashes and zero sizes.
TEST(FileReplaceListWeights, DirectoriesFirstThenFilesAtEqualShares)
{
    ScratchDir dir;
    SessionPaths paths;
    paths.step = UpdateStep::Client;
    paths.installDir = dir.filePath("install");
    paths.tempDir = dir.filePath("temp");
    QDir().mkpath(paths.installDir + "/existing");
    QList<PlannedFile> list;
    for (const char *rel : {"missing/a", "missing/b", "missing/c", "existing/d"})
        list << PlannedFile::fromFileLine(paths, "client", rel, QString(), 0);
    FileReplaceListTaskSpecification task(&list, paths, nullptr, 1.0);
    QStringList messages;
    ASSERT_TRUE(runTask(&task, &messages));
    // The sources are missing, so the copies fail; the plan is what counts.
    ASSERT_EQ(task.m_Subtasks.size(), 5);
    EXPECT_TRUE(qobject_cast<DirCreateTaskSpecification *>(task.m_Subtasks[0]));
    // With a total weight of 1.0, the directory step gets 0.1 and the four files share the
    // remaining 0.9, so each gets 0.9 / 4 = 0.225.
    EXPECT_DOUBLE_EQ(task.m_Subtasks[0]->m_Weight, 0.1);
    for (int i = 1; i < 5; ++i)
        EXPECT_DOUBLE_EQ(task.m_Subtasks[i]->m_Weight, 0.225);
    // The created directory went again with the rollback.
    EXPECT_FALSE(QFileInfo::exists(paths.installDir + "/missing"));
}

} // namespace
