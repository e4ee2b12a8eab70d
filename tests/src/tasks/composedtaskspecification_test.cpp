/*
 * Tests ComposedTaskSpecification, the task that runs its subtasks through a limited number of
 * slots. LeafTask is a leaf whose end the test triggers by hand, and it journals its starts and
 * the sibling notices it receives. TreeTask only starts its subtasks. Subtasks are moved through
 * m_Pending, m_Running and m_Done, and starts are posted to the event loop, so the tests call
 * drainEvents() before they check. The cases cover slot limits, failure passed up and notices
 * passed down, cancel in each phase, the state table of collectSubtaskState, weighted progress,
 * download counters, reset and clearSubtasks.
 */
#include "composedtaskspecification.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSignalSpy>
#include <QStringList>
#include <gtest/gtest.h>

#include <functional>
#include <ostream>

// Lets gtest print a QString in a failure message as quoted text rather than as raw bytes.
void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

using State = TaskSpecification::TaskState;

// A leaf whose end the test decides. It records its name in a shared journal
// when it starts and when a sibling's failure reaches it.
class LeafTask : public TaskSpecification
{
    Q_OBJECT
public:
    // Says how a leaf reacts to cancel(): IGNORE_CANCEL keeps running until the test ends it, and
    // END_CANCELED ends it canceled at once.
    enum OnCancel
    {
        IGNORE_CANCEL,
        END_CANCELED
    };

    LeafTask(const QString &name, QStringList *journal, QObject *parent, qreal weight = 0.1)
        : TaskSpecification(parent, weight), m_Name(name), m_Journal(journal)
    {
        setObjectName(name);
    }

    // Marks the leaf running, counts the call and journals it, then runs the optional hook. The
    // hook may end the leaf before execute() returns.
    void execute() override
    {
        m_TaskState = RUNNING;
        ++m_Executions;
        m_Journal->append("start " + m_Name);
        if (m_OnExecute)
            m_OnExecute(this);
    }
    void cancel() override
    {
        // The base call records the request; END_CANCELED then ends a running leaf inside the
        // call, so it re-enters its parent synchronously.
        TaskSpecification::cancel();
        if (m_OnCancel == END_CANCELED && m_TaskState == RUNNING)
            setCanceled();
    }
    void handleOtherTaskCancelled(TaskSpecification *other) override
    {
        // Journals lines such as "t1 told about t2"; the tests check these to see which tasks
        // received a notice.
        m_Journal->append(m_Name + " told about " + other->objectName());
    }
    // Reports whatever counters the test stored in the fields below.
    void getDownloadProgress(quint64 &done, quint64 &total, quint64 &speed,
                             bool &downloading) override
    {
        done = m_Done;
        total = m_Total;
        speed = m_Speed;
        downloading = m_Downloading;
    }

    // Public wrappers that let the test end the leaf or set its progress through the protected
    // setters.
    void finish() { setFinished(); }
    void fail() { setFailed(); }
    void endCanceled() { setCanceled(); }
    void progress(qreal f) { setProgressFraction(f); }

    QString m_Name;
    QStringList *m_Journal;
    int m_Executions = 0;
    OnCancel m_OnCancel = IGNORE_CANCEL;
    std::function<void(LeafTask *)> m_OnExecute;
    // Download counters reported by getDownloadProgress; a total of 0 stands for an unknown size.
    quint64 m_Done = 0, m_Total = 0, m_Speed = 0;
    bool m_Downloading = false;
};

// A composed task whose subtasks the test adds before execute().
class TreeTask : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    TreeTask(int maxParallel, QObject *parent = nullptr, qreal weight = 1.0)
        : ComposedTaskSpecification(maxParallel, parent, weight)
    {
    }
    // Only starts the subtasks; everything else is the base class's logic.
    void execute() override { startSubtasks(); }
};

// Runs the event loop several times so that starts queued while handling earlier events are
// delivered as well.
void drainEvents()
{
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
}

class ComposedTaskTest : public ::testing::Test
{
protected:
    // The parent owns the leaf as its QObject parent, and addSubtask adds it to the parent's list
    // of work.
    LeafTask *addLeaf(ComposedTaskSpecification *parent, const QString &name, qreal weight = 0.1)
    {
        auto *leaf = new LeafTask(name, &m_Journal, parent, weight);
        parent->addSubtask(leaf);
        return leaf;
    }
    QList<LeafTask *> addLeaves(ComposedTaskSpecification *parent, int n)
    {
        QList<LeafTask *> leaves;
        for (int i = 0; i < n; ++i)
            leaves.append(addLeaf(parent, QString("t%1").arg(i + 1)));
        return leaves;
    }
    // Records the ending signals of a task in the journal, in emission order.
    void watchEnd(TaskSpecification *task, const QString &name)
    {
        QObject::connect(task, &TaskSpecification::finished,
                         [this, name] { m_Journal.append(name + " finished"); });
        QObject::connect(task, &TaskSpecification::canceled,
                         [this, name] { m_Journal.append(name + " canceled"); });
    }

    QStringList m_Journal;
};

TEST_F(ComposedTaskTest, EmptyTaskFinishesInsideStartWithFullProgressFirst)
{
    TreeTask tree(1, nullptr, 0.7);
    // Tree weight 0.7: an empty tree reports its full weight, 0.7, before it ends.
    QObject::connect(&tree, &TaskSpecification::updateProgress,
                     [&](qreal p) { m_Journal.append(QString("progress %1").arg(p)); });
    watchEnd(&tree, "tree");
    QSignalSpy finished(&tree, &TaskSpecification::finished);

    tree.execute();

    // With no subtasks, execute() ends the task inside the call, without the event loop.
    EXPECT_EQ(tree.m_TaskState, TaskSpecification::FINISHED);
    ASSERT_EQ(finished.count(), 1);
    // finished carries the task that ended.
    EXPECT_EQ(finished.at(0).at(0).value<TaskSpecification *>(), &tree);
    EXPECT_EQ(m_Journal, (QStringList{"progress 0.7", "tree finished"}));
}

TEST_F(ComposedTaskTest, OneSlotRunsSubtasksInOrderFromTheEventLoop)
{
    TreeTask tree(1);
    const QList<LeafTask *> leaves = addLeaves(&tree, 3);
    // The first subtask ends inside its own execute(); the next one must still
    // be started from the event loop, not from inside that call.
    bool insideExecute = false;
    bool nestedStart = false;
    leaves[0]->m_OnExecute = [&](LeafTask *t) {
        insideExecute = true;
        t->finish();
        insideExecute = false;
    };
    leaves[1]->m_OnExecute = [&](LeafTask *) { nestedStart = insideExecute; };
    watchEnd(&tree, "tree");

    tree.execute();
    // The tree stays running and nothing has started until events are processed.
    EXPECT_EQ(tree.m_TaskState, TaskSpecification::RUNNING);
    EXPECT_TRUE(m_Journal.isEmpty()) << "subtasks start only from the event loop";

    drainEvents();
    EXPECT_FALSE(nestedStart);
    // t1 ended inside its execute(), so after the drain only t2 occupies the single slot.
    EXPECT_EQ(tree.m_Running, QList<TaskSpecification *>{leaves[1]});
    leaves[1]->finish();
    drainEvents();
    EXPECT_EQ(tree.m_Running, QList<TaskSpecification *>{leaves[2]});
    leaves[2]->finish();
    drainEvents();

    EXPECT_EQ(m_Journal, (QStringList{"start t1", "start t2", "start t3", "tree finished"}));
    EXPECT_EQ(tree.m_TaskState, TaskSpecification::FINISHED);
    // m_Done lists subtasks in the order they ended.
    EXPECT_EQ(tree.m_Done, (QList<TaskSpecification *>{leaves[0], leaves[1], leaves[2]}));
}

TEST_F(ComposedTaskTest, TwoSlotsKeepTwoRunningUntilFewerRemain)
{
    TreeTask tree(2);
    const QList<LeafTask *> leaves = addLeaves(&tree, 5);
    tree.execute();
    drainEvents();

    // Finish them out of order; after each end exactly one new one starts.
    const QList<int> endOrder = {1, 0, 2, 4, 3};
    const QList<int> runningAfter = {2, 2, 2, 1, 0};
    EXPECT_EQ(tree.m_Running, (QList<TaskSpecification *>{leaves[0], leaves[1]}));
    for (int i = 0; i < endOrder.size(); ++i) {
        leaves[endOrder[i]]->finish();
        drainEvents();
        EXPECT_EQ(tree.m_Running.size(), runningAfter[i]) << "after ending t" << endOrder[i] + 1;
    }
    // Starts follow list order, whatever order the subtasks end in.
    EXPECT_EQ(m_Journal, (QStringList{"start t1", "start t2", "start t3", "start t4", "start t5"}));
    EXPECT_EQ(tree.m_TaskState, TaskSpecification::FINISHED);
}

TEST_F(ComposedTaskTest, NoSlotsWithPendingWorkFailsAtOnce)
{
    TreeTask tree(0);
    const QList<LeafTask *> leaves = addLeaves(&tree, 2);
    QSignalSpy canceled(&tree, &TaskSpecification::canceled);
    tree.execute();
    // Zero slots with pending work fails inside execute(), but canceled is only emitted once
    // events are processed.
    EXPECT_EQ(tree.m_TaskState, TaskSpecification::FAILED);
    drainEvents();
    EXPECT_EQ(canceled.count(), 1);
    EXPECT_EQ(leaves[0]->m_Executions + leaves[1]->m_Executions, 0);
}

TEST_F(ComposedTaskTest, FailedSubtaskStopsLaterSiblings)
{
    TreeTask tree(1);
    const QList<LeafTask *> leaves = addLeaves(&tree, 3);
    QSignalSpy finished(&tree, &TaskSpecification::finished);
    QSignalSpy canceled(&tree, &TaskSpecification::canceled);
    tree.execute();
    drainEvents();
    leaves[0]->finish();
    drainEvents();
    leaves[1]->fail();
    drainEvents();

    // A failed subtask stops the tree from starting t3, and the tree ends with canceled rather
    // than finished.
    EXPECT_EQ(tree.m_TaskState, TaskSpecification::FAILED);
    EXPECT_EQ(leaves[2]->m_TaskState, TaskSpecification::NOT_STARTED);
    EXPECT_EQ(leaves[2]->m_Executions, 0);
    EXPECT_EQ(finished.count(), 0);
    EXPECT_EQ(canceled.count(), 1);
    // Neither the failed task itself nor the one that never ran hears about it.
    EXPECT_EQ(m_Journal, (QStringList{"start t1", "start t2"}));
}

TEST_F(ComposedTaskTest, FailureWaitsForRunningSiblingAndOutranksItsSuccess)
{
    TreeTask tree(2);
    const QList<LeafTask *> leaves = addLeaves(&tree, 3);
    QSignalSpy errors(&tree, &TaskSpecification::error);
    QSignalSpy messages(&tree, &TaskSpecification::message);
    watchEnd(&tree, "tree");
    tree.execute();
    drainEvents();

    // The subtask's message and error signals are passed on through the tree.
    emit leaves[1]->message("t2 log line");
    emit leaves[1]->error("t2 broke");
    leaves[1]->fail();
    drainEvents();
    // The tree waits for every running subtask before it ends.
    EXPECT_EQ(tree.m_TaskState, TaskSpecification::RUNNING) << "t1 still runs";
    leaves[0]->fail(); // a second failure is recorded but not announced again
    drainEvents();

    EXPECT_EQ(m_Journal,
              (QStringList{"start t1", "start t2", "t1 told about t2", "tree canceled"}));
    EXPECT_EQ(tree.m_TaskState, TaskSpecification::FAILED);
    EXPECT_EQ(leaves[2]->m_Executions, 0);
    // Only t2's explicit error signal was passed on; failing does not add one of its own.
    ASSERT_EQ(errors.count(), 1);
    EXPECT_EQ(errors.at(0).at(0).toString(), "t2 broke");
    ASSERT_EQ(messages.count(), 1);
    EXPECT_EQ(messages.at(0).at(0).toString(), "t2 log line");
}

TEST_F(ComposedTaskTest, SiblingThatFinishesAfterAFailureStartsNothingAndParentFails)
{
    TreeTask tree(2);
    const QList<LeafTask *> leaves = addLeaves(&tree, 3);
    tree.execute();
    drainEvents();
    leaves[0]->fail();
    drainEvents();
    // The slot that t2 frees stays empty because a failure has already been recorded.
    leaves[1]->finish(); // frees a slot, which must stay empty
    drainEvents();
    EXPECT_EQ(leaves[2]->m_Executions, 0);
    EXPECT_EQ(tree.m_TaskState, TaskSpecification::FAILED);
}

TEST_F(ComposedTaskTest, FailureTravelsUpAndTheNoticeTravelsDown)
{
    TreeTask root(2);
    // a and b each run one leaf; b's leaf fails, and root passes the notice to a, which hands it
    // on to a1.
    auto *a = new TreeTask(1, &root, 0.5);
    auto *b = new TreeTask(1, &root, 0.5);
    b->setObjectName("b");
    root.addSubtask(a);
    root.addSubtask(b);
    LeafTask *a1 = addLeaf(a, "a1");
    LeafTask *b1 = addLeaf(b, "b1");
    watchEnd(&root, "root");
    watchEnd(a, "a");
    watchEnd(b, "b");
    root.execute();
    drainEvents();

    b1->fail();
    drainEvents();
    // a1 runs in the other branch; the notice names the failed sibling of a.
    EXPECT_TRUE(m_Journal.contains("a1 told about b")) << m_Journal.join(", ").toStdString();
    // The notice does not stop a1, so root keeps running until a1 ends.
    EXPECT_EQ(a1->m_TaskState, TaskSpecification::RUNNING);
    EXPECT_EQ(root.m_TaskState, TaskSpecification::RUNNING);
    a1->finish();
    drainEvents();

    // The parent hears of b's end before the test's own watcher does.
    EXPECT_EQ(m_Journal, (QStringList{"start a1", "start b1", "a1 told about b", "b canceled",
                                      "a finished", "root canceled"}));
    EXPECT_EQ(root.m_TaskState, TaskSpecification::FAILED);
}

TEST_F(ComposedTaskTest, NoticeFromAFailedBranchReachesLeavesOfTheOtherBranch)
{
    TreeTask root(2);
    auto *a = new TreeTask(1, &root, 0.5);
    root.addSubtask(a);
    // Here the failing task b is a leaf directly under root, and a is the other branch.
    LeafTask *b = addLeaf(&root, "b");
    LeafTask *a1 = addLeaf(a, "a1");
    root.execute();
    drainEvents();
    b->fail();
    drainEvents();
    // a passes the notice on; the leaf sees the task that failed at root level.
    EXPECT_TRUE(m_Journal.contains("a1 told about b")) << m_Journal.join(", ").toStdString();
    a1->finish();
    drainEvents();
    EXPECT_EQ(root.m_TaskState, TaskSpecification::FAILED);
}

TEST_F(ComposedTaskTest, CancelWithPendingWorkEndsCanceledWithoutStartingIt)
{
    TreeTask tree(1);
    const QList<LeafTask *> leaves = addLeaves(&tree, 2);
    tree.execute();
    drainEvents();
    // cancel() is forwarded to every subtask, the pending one too, but the tree only ends once its
    // running subtask does.
    tree.cancel();
    EXPECT_EQ(tree.m_TaskState, TaskSpecification::RUNNING) << "cancel() alone changes nothing";
    EXPECT_TRUE(leaves[0]->m_CancelRequested);
    EXPECT_TRUE(leaves[1]->m_CancelRequested) << "every subtask hears it, whatever its state";
    leaves[0]->finish();
    drainEvents();
    // Pending work that never started makes the ending CANCELED instead of FINISHED.
    EXPECT_EQ(tree.m_TaskState, TaskSpecification::CANCELED);
    EXPECT_EQ(leaves[1]->m_Executions, 0);
}

TEST_F(ComposedTaskTest, CancelAfterTheLastSubtaskStartedStillFinishes)
{
    TreeTask tree(1);
    const QList<LeafTask *> leaves = addLeaves(&tree, 2);
    tree.execute();
    drainEvents();
    leaves[0]->finish();
    drainEvents();
    tree.cancel();
    leaves[1]->finish();
    drainEvents();
    // By the time of cancel every subtask had started, and all of them finished, so the tree ends
    // FINISHED.
    EXPECT_EQ(tree.m_TaskState, TaskSpecification::FINISHED);
}

TEST_F(ComposedTaskTest, CancelBeforeTheQueuedStartsArriveStartsNothing)
{
    TreeTask tree(2);
    const QList<LeafTask *> leaves = addLeaves(&tree, 2);
    QSignalSpy canceled(&tree, &TaskSpecification::canceled);
    tree.execute();
    // Cancel comes before the queued starts are delivered, so those starts begin nothing.
    tree.cancel();
    drainEvents();
    EXPECT_EQ(leaves[0]->m_Executions + leaves[1]->m_Executions, 0);
    EXPECT_EQ(tree.m_TaskState, TaskSpecification::CANCELED);
    EXPECT_EQ(canceled.count(), 1) << "subtasksDone() runs once for both queued starts";
}

TEST_F(ComposedTaskTest, SubtasksEndingInsideCancelAreHandledOnce)
{
    // Three slots put all three leaves in RUNNING, so cancel() reaches each one while it runs.
    TreeTask tree(3);
    const QList<LeafTask *> leaves = addLeaves(&tree, 3);
    for (LeafTask *leaf : leaves)
        leaf->m_OnCancel = LeafTask::END_CANCELED;
    QSignalSpy canceled(&tree, &TaskSpecification::canceled);
    tree.execute();
    drainEvents();
    // Each leaf re-enters the parent synchronously from inside the loop.
    tree.cancel();
    drainEvents();
    EXPECT_EQ(tree.m_TaskState, TaskSpecification::CANCELED);
    EXPECT_EQ(canceled.count(), 1);
    // Each leaf is recorded as done once, even though it ended inside the parent's own cancel
    // loop.
    EXPECT_EQ(tree.m_Done.size(), 3);
    // The first one to end canceled is announced to the others, which by then
    // have been asked to cancel but are still running.
    EXPECT_TRUE(m_Journal.contains("t2 told about t1"));
}

TEST_F(ComposedTaskTest, CancelOfATaskThatDoesNotRunIsOnlyRecorded)
{
    TreeTask tree(1);
    const QList<LeafTask *> leaves = addLeaves(&tree, 1);
    QSignalSpy canceled(&tree, &TaskSpecification::canceled);
    // Before execute() the request is only stored; it is not forwarded, and no state changes.
    tree.cancel();
    EXPECT_TRUE(tree.m_CancelRequested);
    EXPECT_FALSE(leaves[0]->m_CancelRequested);
    EXPECT_EQ(tree.m_TaskState, TaskSpecification::NOT_STARTED);
    EXPECT_EQ(canceled.count(), 0);
}

TEST_F(ComposedTaskTest, RepeatedCanceledFromOneSubtaskIsTolerated)
{
    TreeTask tree(1);
    const QList<LeafTask *> leaves = addLeaves(&tree, 2);
    QSignalSpy canceled(&tree, &TaskSpecification::canceled);
    tree.execute();
    drainEvents();
    leaves[0]->fail();
    // A second failure from the same subtask is appended to m_Done again but causes no second
    // canceled.
    leaves[0]->fail();
    drainEvents();
    EXPECT_EQ(canceled.count(), 1);
    EXPECT_EQ(tree.m_Done, (QList<TaskSpecification *>{leaves[0], leaves[0]}));
    EXPECT_EQ(leaves[1]->m_Executions, 0);
}

// Checks collectSubtaskState() directly on hand-set subtask states and the two flags.
TEST_F(ComposedTaskTest, StateWalk)
{
    struct Row
    {
        QList<State> subtasks;
        bool cancelRequested;
        bool subtaskCanceled;
        State expected;
    };
    const State NS = TaskSpecification::NOT_STARTED, RU = TaskSpecification::RUNNING,
                FI = TaskSpecification::FINISHED, FA = TaskSpecification::FAILED,
                CA = TaskSpecification::CANCELED;
    // Rows: empty or all finished give FINISHED even after a cancel; any FAILED gives FAILED; {FI,
    // CA} gives CANCELED; {FI, NS} gives CANCELED with a cancel request and FAILED with only
    // m_SubtaskCanceled; a running subtask gives RUNNING.
    const QList<Row> rows = {
        {{}, false, false, FI},       {{FI, FI}, true, true, FI},   {{FI, CA}, false, false, CA},
        {{CA, FA}, false, false, FA}, {{FA, CA}, true, false, FA},  {{FI, NS}, true, true, CA},
        {{FI, NS}, false, true, FA},  {{FI, RU}, false, false, RU},
    };
    for (int i = 0; i < rows.size(); ++i) {
        TreeTask tree(1);
        for (State s : rows[i].subtasks)
            addLeaf(&tree, "t")->m_TaskState = s;
        tree.m_CancelRequested = rows[i].cancelRequested;
        tree.m_SubtaskCanceled = rows[i].subtaskCanceled;
        EXPECT_EQ(tree.collectSubtaskState(), rows[i].expected) << "row " << i;
    }
}

TEST_F(ComposedTaskTest, ProgressIsTheWeightedSumOfSubtasks)
{
    // Tree weight 0.4 with two leaves of weight 0.5 each.
    TreeTask tree(2, nullptr, 0.4);
    const QList<LeafTask *> leaves = {addLeaf(&tree, "t1", 0.5), addLeaf(&tree, "t2", 0.5)};
    QSignalSpy progress(&tree, &TaskSpecification::updateProgress);
    tree.execute();
    drainEvents();

    leaves[0]->finish();
    ASSERT_FALSE(progress.isEmpty());
    // t1 done: 0.4 × 0.5 = 0.2.
    EXPECT_DOUBLE_EQ(progress.last().at(0).toReal(), 0.2);
    leaves[1]->progress(0.5);
    EXPECT_DOUBLE_EQ(progress.last().at(0).toReal(), 0.4 * (0.5 + 0.25));
    // A leaf stores its fraction times its weight: 0.5 × 0.5 = 0.25, so the tree shows 0.4 × (0.5
    // + 0.25) = 0.3.
    EXPECT_DOUBLE_EQ(leaves[1]->m_Progress, 0.25);
    leaves[1]->finish();
    drainEvents();
    EXPECT_DOUBLE_EQ(tree.m_Progress, 0.4);
    EXPECT_DOUBLE_EQ(progress.last().at(0).toReal(), 0.4);
}

TEST_F(ComposedTaskTest, DownloadCountersSkipDoneBytesOfSubtasksWithoutTotal)
{
    TreeTask tree(1);
    LeafTask *known = addLeaf(&tree, "known");
    known->m_Done = 100;
    known->m_Total = 400;
    known->m_Speed = 10;
    LeafTask *unknown = addLeaf(&tree, "unknown");
    unknown->m_Done = 50;
    unknown->m_Speed = 7;
    unknown->m_Downloading = true;
    auto *nested = new TreeTask(1, &tree, 0.1);
    tree.addSubtask(nested);
    LeafTask *deep = addLeaf(nested, "deep");
    deep->m_Done = 1;
    deep->m_Total = 2;
    deep->m_Speed = 3;

    quint64 done = 0, total = 0, speed = 0;
    bool downloading = false;
    tree.getDownloadProgress(done, total, speed, downloading);
    // done = 100 + 1, because the 50 bytes of the subtask with total 0 are left out; total = 400 +
    // 2; speed = 10 + 7 + 3 counts every subtask, the nested one included.
    EXPECT_EQ(done, 101u);
    EXPECT_EQ(total, 402u);
    EXPECT_EQ(speed, 20u);
    // Downloading is true because at least one subtask reports it.
    EXPECT_TRUE(downloading);

    unknown->m_Downloading = false;
    done = total = speed = 0;
    tree.getDownloadProgress(done, total, speed, downloading);
    EXPECT_FALSE(downloading);
}

TEST_F(ComposedTaskTest, ResetRestoresAFreshRun)
{
    TreeTask tree(1);
    const QList<LeafTask *> leaves = addLeaves(&tree, 2);
    tree.execute();
    drainEvents();
    leaves[0]->fail();
    drainEvents();
    ASSERT_EQ(tree.m_TaskState, TaskSpecification::FAILED);

    tree.cancel();
    QSignalSpy progress(&tree, &TaskSpecification::updateProgress);
    // reset() follows both a failure and a cancel request, so every flag it has to clear is set.
    tree.reset();
    EXPECT_FALSE(tree.m_CancelRequested);
    EXPECT_FALSE(tree.m_SubtaskCanceled);
    EXPECT_FALSE(tree.m_DoneReported);
    EXPECT_EQ(tree.m_Progress, 0.0);
    EXPECT_EQ(tree.m_TaskState, TaskSpecification::NOT_STARTED);
    EXPECT_EQ(leaves[0]->m_TaskState, TaskSpecification::NOT_STARTED);
    // Every subtask is pending again, in its original order.
    EXPECT_EQ(tree.m_Pending, tree.m_Subtasks);
    EXPECT_TRUE(tree.m_Running.isEmpty());
    EXPECT_TRUE(tree.m_Done.isEmpty());
    ASSERT_FALSE(progress.isEmpty());
    // The reset emits a progress of 0.
    EXPECT_EQ(progress.last().at(0).toReal(), 0.0);

    tree.execute();
    drainEvents();
    leaves[0]->finish();
    drainEvents();
    leaves[1]->finish();
    drainEvents();
    EXPECT_EQ(tree.m_TaskState, TaskSpecification::FINISHED);
    // t1 runs a second time in the new run.
    EXPECT_EQ(leaves[0]->m_Executions, 2);
}

TEST_F(ComposedTaskTest, ClearSubtasksCutsThemOffAndDeletesThem)
{
    TreeTask tree(1);
    QPointer<LeafTask> leaf = addLeaf(&tree, "t1");
    QSignalSpy messages(&tree, &TaskSpecification::message);
    tree.clearSubtasks();
    // After clearSubtasks() the leaf's signals no longer reach the tree.
    emit leaf->message("after clear");
    EXPECT_EQ(messages.count(), 0);
    EXPECT_TRUE(tree.m_Subtasks.isEmpty());
    // The subtasks are deleted through deferred delete, so posted DeferredDelete events must be
    // sent before the pointer goes null.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(leaf.isNull());
}

} // namespace

#include "composedtaskspecification_test.moc"
