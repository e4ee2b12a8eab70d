/*
 * Tests the delete-list task as configured through SessionPaths. Entries relative to the install
 * directory run in order as equally weighted subtasks. No entry follows a symbolic link, whether
 * the link is at the entry's own name or at a folder on its path. Links are removed themselves,
 * and an entry lying behind one is skipped with a warning.
 */
#include "downloadreplacelists.h"
#include "filedeletelisttaskspecification.h"
#include "scratchdir.h"
#include "sessionpaths.h"
#include "taskrun.h"
#include "testfiles.h"
#include "treesnapshot.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace testsupport;

namespace {

TEST(FileDeleteListTest, RunsEntriesInOrderWithEqualShares)
{
    ScratchDir m_Dir;
    auto path = [&](const QString &rel) { return m_Dir.filePath(rel); };
    ASSERT_TRUE(writeFile(path("inst/one"), "1"));
    ASSERT_TRUE(writeFile(path("inst/dir/two"), "2"));
    SessionPaths paths;
    paths.installDir = path("inst");
    // "absent" is missing and produces no message, but it still gets a third of the weight.
    QList<DeleteEntry> list{{"one", false}, {"absent", false}, {"dir", true}};
    FileDeleteListTaskSpecification task(&list, paths, nullptr, 1.0);

    QStringList messages;
    ASSERT_TRUE(runTask(&task, &messages));
    EXPECT_EQ(task.m_TaskState, TaskSpecification::FINISHED);
    ASSERT_EQ(task.m_Subtasks.size(), 3);
    for (TaskSpecification *sub : task.m_Subtasks)
        EXPECT_DOUBLE_EQ(sub->m_Weight, 1.0 / 3);
    EXPECT_EQ(
        messages,
        QStringList({"Starting deleting files", QString("Deleted file '%1'").arg(path("inst/one")),
                     QString("Recursively deleted directory '%1'").arg(path("inst/dir"))}));
    // The file and the directory tree are both gone, leaving inst empty.
    EXPECT_EQ(snapshot(path("inst")).keys(), QStringList());
}

// A delete line never reaches through a symbolic link: the link is removed
// itself, and a path behind a linked folder is left alone.
TEST(FileDeleteListTest, LinksAreRemovedNeverFollowed)
{
    ScratchDir m_Dir;
    auto path = [&](const QString &rel) { return m_Dir.filePath(rel); };
    ASSERT_TRUE(writeFile(path("outside/keep.txt"), "the user's"));
    ASSERT_TRUE(writeFile(path("outside/sub/deep.txt"), "the user's too"));
    ASSERT_TRUE(writeFile(path("inst/file.txt"), "f"));
    // Two links lead to the outside folder and one to a file inside it, all planted in the install
    // tree.
    ASSERT_TRUE(QFile::link(path("outside"), path("inst/logs")));
    ASSERT_TRUE(QFile::link(path("outside"), path("inst/cache")));
    ASSERT_TRUE(QFile::link(path("outside/keep.txt"), path("inst/note")));
    const Snapshot outside = snapshot(path("outside"));
    SessionPaths paths;
    paths.installDir = path("inst");
    // logs is listed as a recursive directory and also as the parent of logs/sub. cache is a
    // directory link listed as a plain entry, and note links to a file.
    QList<DeleteEntry> list{{"logs", true}, {"cache", false}, {"note", false}, {"logs/sub", true}};
    FileDeleteListTaskSpecification task(&list, paths, nullptr, 1.0);

    QStringList messages;
    ASSERT_TRUE(runTask(&task, &messages));
    EXPECT_EQ(task.m_TaskState, TaskSpecification::FINISHED);
    // Nothing under outside changed, so no entry deleted through a link.
    EXPECT_EQ(diffSnapshots(outside, snapshot(path("outside"))), QStringList());
    // All three links are gone and only the real file remains.
    EXPECT_EQ(snapshot(path("inst")).keys(), QStringList({"file.txt"}));
    // logs/sub would be reached through the link logs, so it draws this warning instead of a
    // deletion.
    EXPECT_TRUE(
        messages.contains(QString("Warning: not deleting '%1', it lies behind a symbolic link")
                              .arg(path("inst/logs/sub"))))
        << messages.join("|").toStdString();
}

} // namespace
