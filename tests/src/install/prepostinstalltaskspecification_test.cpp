/*
 * Runs PrePostInstallListTaskSpecification over lists of CommandEntry shell scripts written into a
 * scratch session directory, and checks the log, the final state and restart requests. Each script
 * records its arguments in a .args file beside it and exits with a chosen code, so whether and how
 * it ran can be read back from disk. The tests cover argument passing, the exit-code contract, a
 * restart request reaching a receiver, programs without execute bits, missing programs, linked
 * programs, a session directory others can write to and an empty list.
 */
#include "downloadreplacelists.h"
#include "prepostinstalllisttaskspecification.h"
#include "prepostinstalltaskspecification.h"
#include "scratchdir.h"
#include "sessionpaths.h"
#include "taskrun.h"
#include "testfiles.h"

#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace testsupport;

namespace {

// Stands in for the window, which asks the user whether to restart.
class RebootReceiver : public QObject
{
    Q_OBJECT
public:
    // Counts the restart requests that reached onRebootWithConfirmation().
    int m_Calls = 0;
public slots:
    void onRebootWithConfirmation() { ++m_Calls; }
};

class PrePostInstallTest : public ::testing::Test
{
protected:
    // Only tempDir is set; the commands are looked up there by name.
    void SetUp() override { m_Paths.tempDir = m_Dir.path(); }

    // A shell script in the temporary directory that records its arguments
    // (one per line) and exits with code.
    CommandEntry command(const QString &name, int code, bool required,
                         const QStringList &args = QStringList())
    {
        // The .args file exists only once the script has run, which ran() relies on. Each argument
        // is written on its own line, so a space inside an argument stays visible.
        writeScript(m_Dir.filePath(name),
                    QString("for a in \"$@\"; do echo \"$a\"; done > \"%1.args\"\n"
                            "exit %2\n")
                        .arg(m_Dir.filePath(name))
                        .arg(code)
                        .toUtf8());
        return CommandEntry{name, args, required};
    }

    bool ran(const QString &name) const
    {
        return QFileInfo::exists(m_Dir.filePath(name + ".args"));
    }

    // A restart request climbs from the command's task through the list to
    // restartReceiver's onRebootWithConfirmation(), as it climbs to the window.
    TaskSpecification::TaskState runList(const QList<CommandEntry> &list, QStringList *messages,
                                         QObject *restartReceiver = nullptr)
    {
        PrePostInstallListTaskSpecification task(&list, m_Paths, nullptr, 0.1);
        // The old-style SIGNAL/SLOT connection needs a Q_OBJECT receiver, and so needs the moc
        // output included at the end of the file.
        if (restartReceiver)
            QObject::connect(&task, SIGNAL(restartRequested()), restartReceiver,
                             SLOT(onRebootWithConfirmation()));
        EXPECT_TRUE(runTask(&task, messages));
        return task.m_TaskState;
    }

    ScratchDir m_Dir;
    SessionPaths m_Paths;
};

TEST_F(PrePostInstallTest, ArgumentsGetTwoHyphensAndTheProgramRunsFromTheTemporaryDirectory)
{
    QStringList messages;
    // dir=/x y is a single argument; its space must survive as the recorded line --dir=/x y.
    EXPECT_EQ(runList({command("setup.sh", 0, true, {"a", "b=1", "dir=/x y"})}, &messages),
              TaskSpecification::FINISHED);
    EXPECT_EQ(readFile(m_Dir.filePath("setup.sh.args")), "--a\n--b=1\n--dir=/x y\n");
    // The list logs its own start line once, before the command's start and completion lines.
    EXPECT_EQ(messages, QStringList({"Starting install condition", "Starting setup.sh",
                                     "setup.sh completed sucessfully"}));
}

// lastMessages holds the log lines that come after Starting cmd, with the next command's own lines
// removed.
struct ExitCase
{
    const char *name;
    int code;
    bool required;
    TaskSpecification::TaskState state;
    QStringList lastMessages;
};

class PrePostInstallExitTest : public PrePostInstallTest,
                               public ::testing::WithParamInterface<ExitCase>
{
};

// The exit-code contract; a failed command stops the list, so the command
// after it never runs.
TEST_P(PrePostInstallExitTest, ExitCodeDecides)
{
    const ExitCase &c = GetParam();
    RebootReceiver receiver;
    QStringList messages;
    const TaskSpecification::TaskState state = runList(
        {command("cmd", c.code, c.required), command("next", 0, true)}, &messages, &receiver);
    // Lets pending events run before the receiver's count is read.
    QCoreApplication::processEvents();

    EXPECT_EQ(state, c.state);
    EXPECT_EQ(ran("next"), c.state == TaskSpecification::FINISHED);
    // If Starting cmd were missing, indexOf would give -1, afterStart would be 0 and the whole log
    // would be compared.
    const int afterStart = messages.indexOf("Starting cmd") + 1;
    QStringList ownMessages = messages.mid(afterStart);
    ownMessages.removeAll("Starting next");
    ownMessages.removeAll("next completed sucessfully");
    EXPECT_EQ(ownMessages, c.lastMessages) << messages.join("\n").toStdString();
    // Only exit code 1010 leads to a restart request.
    EXPECT_EQ(receiver.m_Calls, c.code == 1010 ? 1 : 0);
}

// Exit code 1 logs a failure line and exit code 2 logs nothing; in both cases only a required
// command fails the list. For 1010 the task sees 242 (1010 − 3 × 256), which still finishes, with
// a reboot note and one restart request.
INSTANTIATE_TEST_SUITE_P(
    Contract, PrePostInstallExitTest,
    ::testing::Values(
        ExitCase{"Zero", 0, true, TaskSpecification::FINISHED, {"cmd completed sucessfully"}},
        ExitCase{"OneRequired",
                 1,
                 true,
                 TaskSpecification::FAILED,
                 {"Failed to complete cmd, exit code: 1"}},
        ExitCase{"OneOptional",
                 1,
                 false,
                 TaskSpecification::FINISHED,
                 {"Failed to complete cmd, exit code: 1"}},
        ExitCase{"TwoRequired", 2, true, TaskSpecification::FAILED, {}},
        ExitCase{"TwoOptional", 2, false, TaskSpecification::FINISHED, {}},
        // The shell passes on 1010 modulo 256, as any program's exit status.
        ExitCase{"Reboot",
                 1010,
                 true,
                 TaskSpecification::FINISHED,
                 {"cmd completed sucessfully, reboot required"}}),
    [](const ::testing::TestParamInfo<ExitCase> &info) { return info.param.name; });

TEST_F(PrePostInstallTest, ADownloadedProgramWithoutExecuteBitsStillRuns)
{
    // Downloads land as 0644; the command must run all the same.
    const CommandEntry entry = command("setup.sh", 0, true);
    const QString path = m_Dir.filePath("setup.sh");
    // Sets read and write for the owner and read for group and others, with no execute bit
    // anywhere.
    ASSERT_TRUE(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                QFileDevice::ReadGroup | QFileDevice::ReadOther));
    QStringList messages;
    EXPECT_EQ(runList({entry}, &messages), TaskSpecification::FINISHED);
    EXPECT_TRUE(ran("setup.sh"));
    // After running it, the task has left the program executable.
    EXPECT_TRUE(QFileInfo(path).isExecutable());
}

TEST_F(PrePostInstallTest, MissingProgram)
{
    // A missing program that is optional lets the list finish, and a required one fails it. The
    // three log lines are the same either way.
    for (bool required : {false, true}) {
        QStringList messages;
        const TaskSpecification::TaskState state =
            runList({CommandEntry{"absent", {}, required}}, &messages);
        EXPECT_EQ(state, required ? TaskSpecification::FAILED : TaskSpecification::FINISHED);
        // The third line, after the list's and the command's start lines, must carry a non-empty
        // reason after the prefix.
        ASSERT_EQ(messages.size(), 3);
        EXPECT_TRUE(messages[2].startsWith("Failed to start absent: "))
            << messages[2].toStdString();
        EXPECT_GT(messages[2].size(), QString("Failed to start absent: ").size());
    }
}

// A command starts only as a file of its own in a session directory nobody
// else can write to: a link could point at any program, and in an open
// directory the checked file could have been swapped since its check.
TEST_F(PrePostInstallTest, LinkOrOpenSessionDirectoryIsNotStarted)
{
    ScratchDir elsewhere;
    // other.sh would create linked.sh.args if it were started, so ran("linked.sh") would reveal a
    // run through the link.
    writeScript(elsewhere.filePath("other.sh"),
                QString("touch \"%1\"\n").arg(m_Dir.filePath("linked.sh.args")).toUtf8());
    ASSERT_TRUE(QFile::link(elsewhere.filePath("other.sh"), m_Dir.filePath("linked.sh")));
    const CommandEntry linked{"linked.sh", {}, true};
    QStringList messages;
    EXPECT_EQ(runList({linked}, &messages), TaskSpecification::FAILED);
    EXPECT_FALSE(ran("linked.sh"));
    ASSERT_EQ(messages.size(), 3);
    EXPECT_TRUE(messages[2].startsWith("Failed to start linked.sh: ")) << messages[2].toStdString();

    const CommandEntry plain = command("setup.sh", 0, true);
    // Makes the session directory writable by others (owner rwx, others write and search). The
    // ordinary script in it must then not start.
    ASSERT_TRUE(QFile::setPermissions(
        m_Dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                          QFileDevice::WriteOther | QFileDevice::ExeOther));
    // messages still holds the first run's lines, so only the state and the missing .args file are
    // checked here.
    EXPECT_EQ(runList({plain}, &messages), TaskSpecification::FAILED);
    EXPECT_FALSE(ran("setup.sh"));
}

TEST_F(PrePostInstallTest, EmptyListSaysNothing)
{
    QStringList messages;
    // An empty list logs nothing at all, not even its own start line.
    EXPECT_EQ(runList({}, &messages), TaskSpecification::FINISHED);
    EXPECT_EQ(messages, QStringList());
}

} // namespace

#include "prepostinstalltaskspecification_test.moc"
