/*
 * Tests the directory-create, delete and rename task specifications, all of which end inside
 * execute() and leave their outcome in m_TaskState. run attaches a message collector before
 * calling execute and then returns the state. Create and rename append entries to a
 * RollbackDataList journal, while each failing case checked here leaves it empty. Each case checks
 * the end state, the exact messages and the files left on disk.
 */
#include "dircreatetaskspecification.h"
#include "filedeletetaskspecification.h"
#include "filerenametaskspecification.h"
#include "scratchdir.h"
#include "testfiles.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

using namespace testsupport;

namespace {

class FastFileOpTest : public ::testing::Test
{
protected:
    QString path(const QString &rel) const { return m_Dir.filePath(rel); }

    // Runs a fast operation, which ends inside execute().
    TaskSpecification::TaskState run(TaskSpecification *task, QStringList *messages)
    {
        // Connected before execute, because these tasks emit their messages and end during that
        // call; a later connection would miss them.
        QObject::connect(task, &TaskSpecification::message,
                         [messages](const QString &m) { messages->append(m); });
        task->execute();
        return task->m_TaskState;
    }

    ScratchDir m_Dir;
    // Passed to every task created with new in these tests; no test deletes a task itself.
    QObject m_Parent;
};

TEST_F(FastFileOpTest, DirCreateJournalsEveryLevelParentsFirst)
{
    // Only x exists, so y and z are new; the journal gets one DIR_CREATE per new level, parent
    // first.
    ASSERT_TRUE(QDir().mkdir(path("x")));
    RollbackDataList journal;
    QStringList messages;
    EXPECT_EQ(
        run(new DirCreateTaskSpecification(path("x/y/z"), &journal, &m_Parent, 1.0), &messages),
        TaskSpecification::FINISHED);
    EXPECT_TRUE(QFileInfo(path("x/y/z")).isDir());
    ASSERT_EQ(journal.size(), 2);
    EXPECT_EQ(journal[0].m_Op, DIR_CREATE);
    EXPECT_EQ(journal[0].m_Path, path("x/y"));
    EXPECT_EQ(journal[1].m_Path, path("x/y/z"));
    EXPECT_TRUE(messages.isEmpty());

    // Existing: nothing to do, nothing journalled, nothing said.
    journal.clear();
    // A directory that already exists finishes with no journal entry and no message.
    EXPECT_EQ(run(new DirCreateTaskSpecification(path("x/y"), &journal, &m_Parent, 1.0), &messages),
              TaskSpecification::FINISHED);
    EXPECT_TRUE(journal.isEmpty());
    EXPECT_TRUE(messages.isEmpty());
}

TEST_F(FastFileOpTest, DirCreateFailures)
{
    ASSERT_TRUE(writeFile(path("file"), "f"));
    struct Case
    {
        QString dir;
        QString expected;
    } cases[] = {
        {path("file"),
         QString("Could not create dir '%1' because it already exists and is not a dir")
             .arg(path("file"))},
        // A file where a parent must go: the deeper level names itself.
        {path("file/sub/dir"),
         QString("Could not create dir '%1' because it already exists and is not a dir")
             .arg(path("file"))},
        {"barename", "Could not create dir barename"},
    };
    // Each case must fail with exactly one message and no journal entry; for file/sub/dir, the
    // message names the blocking file, not the requested path.
    for (const Case &c : cases) {
        RollbackDataList journal;
        QStringList messages;
        EXPECT_EQ(run(new DirCreateTaskSpecification(c.dir, &journal, &m_Parent, 1.0), &messages),
                  TaskSpecification::FAILED)
            << c.dir.toStdString();
        EXPECT_EQ(messages, QStringList(c.expected));
        EXPECT_TRUE(journal.isEmpty());
    }
    // barename is relative to the process's working directory, and the failed create must leave
    // nothing there.
    EXPECT_FALSE(QFileInfo::exists("barename"));
}

TEST_F(FastFileOpTest, DeleteHandlesFilesAndDirectories)
{
    ASSERT_TRUE(writeFile(path("a.txt"), "a"));
    ASSERT_TRUE(writeFile(path("full/inner/f"), "f"));
    ASSERT_TRUE(QDir().mkpath(path("outer/empty")));
    ASSERT_TRUE(writeFile(path("keep/f"), "f"));
    struct Case
    {
        QString rel;
        bool mustSucceed;
        bool recursive;
        TaskSpecification::TaskState state;
        QStringList messages;
        QStringList goneAfter;
        QStringList stillThere;
    } cases[] = {
        {"a.txt",
         false,
         false,
         TaskSpecification::FINISHED,
         {QString("Deleted file '%1'").arg(path("a.txt"))},
         {"a.txt"},
         {}},
        // Missing and not required: only a debug line.
        {"missing", false, false, TaskSpecification::FINISHED, {}, {}, {}},
        {"missing",
         true,
         false,
         TaskSpecification::FAILED,
         {QString("Could not delete '%1'").arg(path("missing"))},
         {},
         {}},
        // Not empty, not recursive: refused silently.
        {"keep", false, false, TaskSpecification::FINISHED, {}, {}, {"keep/f"}},
        // The parent that becomes empty goes as well.
        {"outer/empty",
         false,
         false,
         TaskSpecification::FINISHED,
         {QString("Deleted directory '%1'").arg(path("outer/empty"))},
         {"outer"},
         {}},
        {"full",
         false,
         true,
         TaskSpecification::FINISHED,
         {QString("Recursively deleted directory '%1'").arg(path("full"))},
         {"full"},
         {}},
    };
    // Cases share one scratch directory and run in order: outer/empty goes, and then outer goes
    // too once empty; keep is neither empty nor recursive, so it stays and finishes with no
    // message.
    for (const Case &c : cases) {
        QStringList messages;
        // Argument order is mustSucceed, path, recursive; a missing path fails only when
        // mustSucceed is set.
        auto *task = new FileDeleteTaskSpecification(c.mustSucceed, path(c.rel), c.recursive,
                                                     &m_Parent, 1.0);
        EXPECT_EQ(run(task, &messages), c.state) << c.rel.toStdString();
        EXPECT_EQ(messages, c.messages) << c.rel.toStdString();
        for (const QString &gone : c.goneAfter)
            EXPECT_FALSE(QFileInfo::exists(path(gone))) << gone.toStdString();
        for (const QString &there : c.stillThere)
            EXPECT_TRUE(QFileInfo::exists(path(there))) << there.toStdString();
    }
}

TEST_F(FastFileOpTest, RenameJournalsAndNeverOverwrites)
{
    ASSERT_TRUE(writeFile(path("src"), "s"));
    ASSERT_TRUE(writeFile(path("taken"), "t"));
    RollbackDataList journal;
    QStringList messages;
    // The destination exists, so the rename fails, taken keeps its content "t", and nothing is
    // journalled.
    EXPECT_EQ(
        run(new FileRenameTaskSpecification(path("src"), path("taken"), &journal, &m_Parent, 1.0),
            &messages),
        TaskSpecification::FAILED);
    EXPECT_EQ(
        messages,
        QStringList(QString("Could not rename '%1' to '%2'").arg(path("src"), path("taken"))));
    EXPECT_EQ(readFile(path("taken")), "t");
    EXPECT_TRUE(journal.isEmpty());

    messages.clear();
    // The destination's directory does not exist yet and the rename still succeeds, creating
    // newdir; the single FILE_RENAME entry records src as m_RestorePath and the new place as
    // m_Path.
    EXPECT_EQ(run(new FileRenameTaskSpecification(path("src"), path("newdir/dst"), &journal,
                                                  &m_Parent, 1.0),
                  &messages),
              TaskSpecification::FINISHED);
    EXPECT_EQ(readFile(path("newdir/dst")), "s");
    ASSERT_EQ(journal.size(), 1);
    EXPECT_EQ(journal[0].m_Op, FILE_RENAME);
    EXPECT_EQ(journal[0].m_RestorePath, path("src"));
    EXPECT_EQ(journal[0].m_Path, path("newdir/dst"));
}

} // namespace
