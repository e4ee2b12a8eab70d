/*
 * Tests the slow file operations (copy, gzip unpack, LZMA2 unpack and patch) against one shared
 * contract that expectOutcome checks. On success no message is emitted, and a given journal holds
 * exactly one FILE_CREATE record naming the target. On failure only the task's failure text is
 * emitted and the journal stays empty. The tests also check that an existing target keeps its
 * content when a task fails and that no link at the target is written through. Real LZMA2 packages
 * and patches come from the ovpatch tool, and those tests skip when it is not built.
 */
#include "filecopytaskspecification.h"
#include "filetaskspecification_patch.h"
#include "fileunpacktaskspecification_lzma2.h"
#include "fileunpacktaskspecification_zip.h"
#include "scratchdir.h"
#include "taskrun.h"
#include "testfiles.h"
#include "toolrun.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

using namespace testsupport;

namespace {

// Gives every test a scratch directory and one journal, which the tasks get by pointer.
class SlowFileOpTest : public ::testing::Test
{
protected:
    QString path(const QString &rel) const { return m_Dir.filePath(rel); }

    // Runs the task and checks the protocol every slow operation follows: a
    // success journals the target once and says nothing; a failure says its
    // failure text and nothing else, and journals nothing.
    void expectOutcome(SlowFileOpSpecification *task, bool success)
    {
        QStringList messages;
        ASSERT_TRUE(runTask(task, &messages));
        if (success) {
            EXPECT_EQ(task->m_TaskState, TaskSpecification::FINISHED);
            EXPECT_EQ(messages, QStringList());
            // A task built with a null journal skips the journal checks, but the message and state
            // checks still apply.
            if (task->m_RollbackList) {
                ASSERT_EQ(task->m_RollbackList->size(), 1);
                EXPECT_EQ(task->m_RollbackList->at(0).m_Op, FILE_CREATE);
                EXPECT_EQ(task->m_RollbackList->at(0).m_Path, task->m_TargetPath);
            }
        } else {
            EXPECT_EQ(task->m_TaskState, TaskSpecification::FAILED);
            EXPECT_EQ(messages, QStringList(task->m_FailureText));
            if (task->m_RollbackList) {
                EXPECT_TRUE(task->m_RollbackList->isEmpty());
            }
        }
        // expectOutcome owns the task it is given and frees it. Callers pass a freshly allocated
        // task and must not use it afterwards.
        delete task;
    }

    ScratchDir m_Dir;
    // Tests that run several tasks clear this journal between runs, so each expectOutcome sees
    // only its own record.
    RollbackDataList m_Journal;
};

TEST_F(SlowFileOpTest, CopyNeverOverwrites)
{
    ASSERT_TRUE(writeFile(path("src"), "source"));
    ASSERT_TRUE(writeFile(path("taken"), "installed"));
    // The target name already exists, so the copy must fail rather than replace "installed".
    auto *failing =
        new FileCopyTaskSpecification(&m_Journal, path("src"), path("taken"), nullptr, 1.0);
    // The failure text is already set when the task is built, formed from the source and target
    // paths.
    EXPECT_EQ(failing->m_FailureText,
              QString("Could not copy '%1' to '%2'").arg(path("src"), path("taken")));
    expectOutcome(failing, false);
    EXPECT_EQ(readFile(path("taken")), "installed");

    // A fresh target name succeeds, and that target is journalled once.
    expectOutcome(new FileCopyTaskSpecification(&m_Journal, path("src"), path("new"), nullptr, 1.0),
                  true);
    EXPECT_EQ(readFile(path("new")), "source");
}

TEST_F(SlowFileOpTest, GzipUnpackCases)
{
    QByteArray content;
    // Roughly 50000 comma-separated numbers make the compressed stream long enough that cutting it
    // in half or flipping its middle byte lands inside the compressed data.
    for (int i = 0; i < 50000; ++i)
        content += QByteArray::number(i * 7919 % 10007) + ',';
    const QByteArray gz = gzipBytes(content);
    QByteArray corrupt = gz;
    // XOR with a nonzero value always changes the byte, so corrupt differs from gz at exactly that
    // one position.
    corrupt[corrupt.size() / 2] = char(corrupt[corrupt.size() / 2] ^ 0x55);
    struct Case
    {
        const char *name;
        QByteArray source;
        bool success;
        QByteArray expected;
    } cases[] = {
        {"whole stream", gz, true, content},
        {"empty stream", gzipBytes(QByteArray()), true, QByteArray()},
        // No gzip header: zlib passes the bytes through.
        {"plain bytes", "not compressed\n", true, "not compressed\n"},
        {"cut short", gz.left(gz.size() / 2), false, QByteArray()},
        {"corrupt", corrupt, false, QByteArray()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per case, so a success before a failure cannot leave a record behind.
        m_Journal.clear();
        ASSERT_TRUE(writeFile(path("pkg.gz"), c.source));
        // An existing target keeps its content until the new one is complete.
        ASSERT_TRUE(writeFile(path("out"), "previous"));
        auto *task = new FileUnpackTaskSpecification_zip(&m_Journal, path("pkg.gz"), path("out"),
                                                         nullptr, 1.0);
        EXPECT_EQ(task->m_FailureText,
                  QString("Could not unzip '%1' to '%2'").arg(path("pkg.gz"), path("out")));
        expectOutcome(task, c.success);
        // A failed unpack leaves the earlier "previous" content in place.
        EXPECT_EQ(readFile(path("out")), c.success ? c.expected : QByteArray("previous"));
        // Only pkg.gz and out remain, so no partial or temporary file survives either outcome.
        EXPECT_EQ(QDir(m_Dir.path()).entryList(QDir::Files).size(), 2) << "no stray files";
    }
}

// A link planted at the target, in the session directory or beside an
// installed file, is never written through: the unpack puts a new file in
// its place, the copy refuses.
TEST_F(SlowFileOpTest, NoOperationWritesThroughALinkAtItsTarget)
{
    ScratchDir elsewhere;
    const QString victim = elsewhere.filePath("victim");
    ASSERT_TRUE(writeFile(victim, "precious"));
    ASSERT_TRUE(writeFile(path("pkg.gz"), gzipBytes("abc")));
    // out starts as a link to a file in a second scratch directory.
    ASSERT_TRUE(QFile::link(victim, path("out")));
    expectOutcome(
        new FileUnpackTaskSpecification_zip(nullptr, path("pkg.gz"), path("out"), nullptr, 1.0),
        true);
    // The unpack replaced the link with a regular file holding the unpacked bytes, leaving victim
    // unchanged.
    EXPECT_FALSE(QFileInfo(path("out")).isSymLink());
    EXPECT_EQ(readFile(path("out")), "abc");
    EXPECT_EQ(readFile(victim), "precious");

    ASSERT_TRUE(QFile::link(victim, path("copy")));
    // A link at the copy's target counts as an existing name, so the copy fails and victim keeps
    // its bytes.
    expectOutcome(
        new FileCopyTaskSpecification(nullptr, path("pkg.gz"), path("copy"), nullptr, 1.0), false);
    EXPECT_EQ(readFile(victim), "precious");
}

TEST_F(SlowFileOpTest, GzipUnpackOfMissingSourceFails)
{
    // A missing source fails the unpack, and no target is created.
    expectOutcome(new FileUnpackTaskSpecification_zip(&m_Journal, path("absent.gz"), path("out"),
                                                      nullptr, 1.0),
                  false);
    EXPECT_FALSE(QFileInfo::exists(path("out")));
}

TEST_F(SlowFileOpTest, WithoutJournalNothingIsRecorded)
{
    ASSERT_TRUE(writeFile(path("pkg.gz"), gzipBytes("abc")));
    // A null journal makes expectOutcome skip the journal checks; the unpack itself must still
    // succeed.
    auto *task =
        new FileUnpackTaskSpecification_zip(nullptr, path("pkg.gz"), path("out"), nullptr, 1.0);
    expectOutcome(task, true);
    EXPECT_EQ(readFile(path("out")), "abc");
}

// A real package made by the publisher's tool, unpacked by the updater.
TEST_F(SlowFileOpTest, Lzma2UnpackOfRealPackages)
{
    // Skipped rather than failed where the tool is absent.
    if (!QFileInfo::exists(toolPath("ovpatch")))
        GTEST_SKIP() << "ovpatch is not built in this tree";
    // Any real executable on the system serves as input.
    const QString input = "/bin/true";
    ASSERT_TRUE(succeeded(runTool("ovpatch", {"pack", input, path("exe._lzma2_")})));
    // The package is made twice, with and without --plain, and both forms must unpack to the
    // input's exact bytes.
    ASSERT_TRUE(succeeded(runTool("ovpatch", {"pack", "--plain", input, path("plain._lzma2_")})));

    for (const char *package : {"exe._lzma2_", "plain._lzma2_"}) {
        SCOPED_TRACE(package);
        m_Journal.clear();
        // Removing out first makes each run create its target afresh.
        QFile::remove(path("out"));
        expectOutcome(new FileUnpackTaskSpecification_lzma2(&m_Journal, path(package), path("out"),
                                                            nullptr, 1.0),
                      true);
        EXPECT_EQ(readFile(path("out")), readFile(input));
    }

    QByteArray corrupt = readFile(path("plain._lzma2_"));
    // Damaging a byte near the end of the package must make the unpack fail and leave out as
    // "previous".
    corrupt[corrupt.size() - 8] = char(corrupt[corrupt.size() - 8] ^ 0xff);
    ASSERT_TRUE(writeFile(path("corrupt._lzma2_"), corrupt));
    ASSERT_TRUE(writeFile(path("out"), "previous"));
    m_Journal.clear();
    auto *task = new FileUnpackTaskSpecification_lzma2(&m_Journal, path("corrupt._lzma2_"),
                                                       path("out"), nullptr, 1.0);
    EXPECT_EQ(task->m_FailureText,
              QString("Could not unpack '%1' to '%2'").arg(path("corrupt._lzma2_"), path("out")));
    expectOutcome(task, false);
    EXPECT_EQ(readFile(path("out")), "previous");
}

// A real patch between two builds of a program, and the same patch against
// an old file that has changed since the patch was made.
TEST_F(SlowFileOpTest, PatchOfRealExecutable)
{
    if (!QFileInfo::exists(toolPath("ovpatch")))
        GTEST_SKIP() << "ovpatch is not built in this tree";
    // The patch is made from the old file to the new one, so applying it to a copy of /bin/true
    // must yield /bin/false.
    ASSERT_TRUE(
        succeeded(runTool("ovpatch", {"make", "/bin/true", "/bin/false", path("p._patch_")})));
    ASSERT_TRUE(QFile::copy("/bin/true", path("old")));

    // The arguments are the old file, the patch and the output, in that order.
    auto *task = new FileTaskSpecification_patch(&m_Journal, path("old"), path("p._patch_"),
                                                 path("new"), nullptr, 1.0);
    expectOutcome(task, true);
    EXPECT_EQ(readFile(path("new")), readFile("/bin/false"));

    QByteArray changed = readFile("/bin/true");
    // A single flipped bit in the middle of the old file must make the patch refuse to apply.
    changed[changed.size() / 2] = char(changed[changed.size() / 2] ^ 1);
    ASSERT_TRUE(writeFile(path("old"), changed));
    ASSERT_TRUE(writeFile(path("new"), "previous"));
    m_Journal.clear();
    task = new FileTaskSpecification_patch(&m_Journal, path("old"), path("p._patch_"), path("new"),
                                           nullptr, 1.0);
    // The failure text names the old file and the output, not the patch.
    EXPECT_EQ(task->m_FailureText,
              QString("Could not patch '%1' to '%2'").arg(path("old"), path("new")));
    expectOutcome(task, false);
    EXPECT_EQ(readFile(path("new")), "previous");
}

} // namespace
