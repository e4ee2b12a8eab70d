/*
 * Checks that the delete-list task turns its entries, which are relative to the install directory,
 * into one subtask each with equal weight. It runs them in order and reports each deletion as it
 * happens.
 */
#include "configuration.h"
#include "downloadreplacelists.h"
#include "filedeletelisttaskspecification.h"
#include "scratchdir.h"
#include "taskrun.h"
#include "testfiles.h"
#include "treesnapshot.h"

#include <gtest/gtest.h>

using namespace testsupport;

namespace {

TEST(FileDeleteListTest, RunsEntriesInOrderWithEqualShares)
{
    ScratchDir m_Dir;
    auto path = [&](const QString &rel) { return m_Dir.filePath(rel); };
    ASSERT_TRUE(writeFile(path("inst/one"), "1"));
    ASSERT_TRUE(writeFile(path("inst/dir/two"), "2"));
    Configuration config;
    config.m_InstallDir = path("inst");
    // Three entries give each subtask a weight of 1.0 / 3. "absent" exists nowhere, so it adds no
    // message and only uses up its share. The true flag on "dir" yields the recursive-delete
    // message.
    QList<DeleteEntry> list{{"one", false}, {"absent", false}, {"dir", true}};
    FileDeleteListTaskSpecification task(&list, &config, nullptr, 1.0);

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
    // Both the file and the directory with its contents are gone, which leaves inst empty.
    EXPECT_EQ(snapshot(path("inst")).keys(), QStringList());
}

} // namespace
