/*
 * Tests how ProcessTools starts the updater program named update and the client run script from a
 * program directory, and when it refuses or reports failure instead. Most tests put a recording
 * shell script in programDir, start it through ProcessTools and poll for the report it leaves in
 * reportDir; if no report appears, nothing ran. MessageCapture gathers the logged messages, so a
 * test can check what was said about a refusal or a missing program. Each test gets its own
 * fixture and so its own pair of scratch directories.
 */
#include "messagecapture.h"
#include "processtools.h"
#include "scratchdir.h"
#include "testfiles.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

#include <cerrno>

namespace {

// A script that records its working directory and its arguments, one per
// line, in report; it is written elsewhere and renamed, so a reader never sees
// half of it.
void writeRecorderScript(const QString &path, const QString &report)
{
    // printf puts each argument on its own line, so an argument with spaces or quotes, such as
    // "3.1.4 beta 'x'", comes back whole as long as it holds no newline; the first line is the
    // script's working directory.
    ASSERT_TRUE(testsupport::writeScript(
        path, "{ pwd; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > '" + report.toUtf8() +
                  ".part' && mv '" + report.toUtf8() + ".part' '" + report.toUtf8() + "'\n"));
}

// Returns an empty list if the report never shows up or cannot be opened; the trailing newline's
// empty entry is dropped, so "a\nb\n" gives two lines.
QStringList waitForReport(const QString &report)
{
    QElapsedTimer timer;
    timer.start();
    // Polls every 20 ms for at most 10 s; the rename in the script means the file exists only once
    // it is complete.
    while (!QFile::exists(report) && timer.elapsed() < 10000)
        QThread::msleep(20);
    QFile file(report);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

class ProcessToolsTest : public ::testing::Test
{
protected:
    // Asserting here ends the test early if either scratch directory could not be made.
    void SetUp() override
    {
        ASSERT_TRUE(programDir.isValid());
        ASSERT_TRUE(reportDir.isValid());
    }

    ScratchDir programDir;
    ScratchDir reportDir;
};

TEST_F(ProcessToolsTest, NewUpdaterRunsInItsDirectoryWithTheArguments)
{
    const QString report = reportDir.path() + "/report";
    writeRecorderScript(programDir.path() + "/update", report);
    // Four arguments give an expected report of five lines: the directory, then each argument
    // unchanged, spaces and quotes included.
    const QStringList args{"--clientupdate", "client_linux_amd64", "5001", "3.1.4 beta 'x'"};

    QString why;
    EXPECT_TRUE(ProcessTools::startClientUpdater(programDir.path(), args, &why));

    const QStringList lines = waitForReport(report);
    ASSERT_EQ(1 + args.size(), lines.size()) << qPrintable(lines.join('|'));
    // Canonical paths are compared because pwd may print the directory through a symlink, which
    // would make equal directories look different.
    EXPECT_EQ(QDir(programDir.path()).canonicalPath(), QDir(lines.at(0)).canonicalPath());
    EXPECT_EQ(args, lines.mid(1));
}

TEST_F(ProcessToolsTest, ClientScriptRunsInTheInstallationWithoutArguments)
{
    const QString report = reportDir.path() + "/report";
    writeRecorderScript(programDir.path() + "/ov3client_runscript.sh", report);

    ProcessTools::startOv3Client(programDir.path());

    const QStringList lines = waitForReport(report);
    // A single line means the script was run with no arguments at all.
    ASSERT_EQ(1, lines.size()) << qPrintable(lines.join('|'));
    EXPECT_EQ(QDir(programDir.path()).canonicalPath(), QDir(lines.at(0)).canonicalPath());
}

TEST_F(ProcessToolsTest, MissingUpdaterIsReportedAndNothingStarts)
{
    // Only the client script is there; it must not be started in its place.
    const QString report = reportDir.path() + "/report";
    writeRecorderScript(programDir.path() + "/ov3client_runscript.sh", report);
    MessageCapture capture;

    QString why;
    EXPECT_FALSE(ProcessTools::startClientUpdater(programDir.path(), {"--clientupdate"}, &why));

    EXPECT_FALSE(why.isEmpty());
    EXPECT_TRUE(capture.contains({"Failed to find", programDir.path() + "/update"}))
        << qPrintable(capture.messages().join('\n'));
    // No "starting" message may be logged once the updater is found missing.
    EXPECT_FALSE(capture.contains({"starting"}));
    // The pause gives a wrongly started script time to write its report before its absence is
    // checked.
    QThread::msleep(200);
    EXPECT_FALSE(QFile::exists(report));
}

// Step two is started only from a session directory that nobody else can
// write to, and only as a file of its own there: a link may point anywhere.
TEST_F(ProcessToolsTest, UpdaterIsNotStartedThroughALinkOrFromAnOpenDirectory)
{
    const QString report = reportDir.path() + "/report";
    const QString program = programDir.path() + "/update";
    struct Case
    {
        const char *what;
        bool link;
        QFileDevice::Permissions dirMode;
    };
    const QFileDevice::Permissions owner =
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
    const QFileDevice::Permissions group =
        QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup;
    const QFileDevice::Permissions other =
        QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    const Case cases[] = {
        {"a link to a program elsewhere", true, owner},
        {"a directory writable by the group", false, owner | group},
        {"a directory writable by others", false, owner | other},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the previous case's program, or link, and report so each case starts from
        // nothing.
        QFile::remove(program);
        QFile::remove(report);
        if (c.link) {
            writeRecorderScript(reportDir.path() + "/elsewhere", report);
            ASSERT_TRUE(QFile::link(reportDir.path() + "/elsewhere", program));
        } else {
            writeRecorderScript(program, report);
        }
        // The directory mode stays set after the loop; each case sets its own before starting.
        ASSERT_TRUE(QFile::setPermissions(programDir.path(), c.dirMode));
        MessageCapture capture;

        // The return value is not checked here; the refusal is judged by the log message and the
        // missing report.
        ProcessTools::startClientUpdater(programDir.path(), {"--clientupdate"});

        EXPECT_TRUE(capture.contains({"Not starting", program}))
            << qPrintable(capture.messages().join('\n'));
        QThread::msleep(200);
        EXPECT_FALSE(QFile::exists(report));
    }
}

// An updater that is there but cannot be started is a failure the caller
// hears of, not a hand-over that silently never happens.
TEST_F(ProcessToolsTest, UpdaterThatCannotStartIsReported)
{
    const QString report = reportDir.path() + "/report";
    const QString general = "the system could not run it";
    const struct
    {
        const char *name;
        QByteArray bytes;
        uint mode;
        QString why;
    } cases[] = {
        {"not executable", "#!/bin/sh\necho ran > '" + report.toUtf8() + "'\n", 0600,
         qt_error_string(EACCES)},
        {"bad interpreter", "#!/nonexistent/interpreter\n", 0700, general},
        {"not a program", QByteArray(8, '\x7f'), 0700, general},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString program = programDir.path() + "/update";
        // Every case overwrites the same update file, so the mode set next is the only one in
        // effect.
        ASSERT_TRUE(testsupport::writeFile(program, c.bytes));
        ASSERT_TRUE(testsupport::setMode(program, c.mode));
        QString why;
        EXPECT_FALSE(ProcessTools::startClientUpdater(programDir.path(), {"--clientupdate"}, &why));
        // A missing execute permission gives the system text for EACCES, while the other two give
        // the general message.
        EXPECT_EQ(why, c.why);
    }
    QThread::msleep(200);
    EXPECT_FALSE(QFile::exists(report));
}

} // namespace
