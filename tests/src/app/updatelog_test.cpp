/*
 * Checks the process-wide update log that Qt's message handler feeds. Each qDebug, qInfo,
 * qWarning, qCritical and qFatal line is written with a timestamp, a level and the text, joined by
 * tab, pipe, tab separators. The suite turns the log on once before any test, and each test reads
 * the whole file back, so expected lines are searched for rather than counted.
 */
#include "scratchdir.h"
#include "updatelog.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QThread>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

// The log is process-wide and decides once whether it is on, so the whole
// suite runs with the marker in a private temporary directory.
class UpdateLogTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_Dir = new ScratchDir;
        // TMPDIR must point at the scratch directory, and the marker must exist, before the first
        // instance() call, since that call decides whether logging is on.
        qputenv("TMPDIR", s_Dir->path().toLocal8Bit());
        QFile marker(s_Dir->filePath("ov3_update_log"));
        marker.open(QIODevice::WriteOnly);
        marker.close();
        UpdateLog::instance();
        qInstallMessageHandler(updateLogMessageHandler);
    }
    // The log file stays open until the process ends; its directory can go.
    static void TearDownTestSuite()
    {
        // Restores Qt's default handler before the directory is removed.
        qInstallMessageHandler(nullptr);
        delete s_Dir;
        s_Dir = nullptr;
    }

    static QStringList lines()
    {
        QFile file(UpdateLog::instance()->fileName());
        // An unreadable file gives an empty list, which makes the expectations below fail instead
        // of crashing.
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromLocal8Bit(file.readAll()).split('\n', Qt::SkipEmptyParts);
    }

    static ScratchDir *s_Dir;
};

ScratchDir *UpdateLogTest::s_Dir = nullptr;

TEST_F(UpdateLogTest, EveryLevelHasItsSeparator)
{
    qDebug() << "level-debug";
    qInfo() << "level-info";
    qWarning() << "level-warning";
    qCritical() << "level-critical";
    // QDebug separates items with spaces and quotes QString values, so this line must end in item
    // "quoted" 7.
    qDebug() << "item" << QString("quoted") << 7;
    const QStringList all = lines();
    for (const char *expected :
         {"\t|\tDebug\t|\tlevel-debug", "\t|\tInfo\t|\tlevel-info",
          "\t|\tWarning\t|\tlevel-warning", "\t|\tCritical\t|\tlevel-critical",
          "\t|\tDebug\t|\titem \"quoted\" 7"}) {
        EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const QString &l) {
            return l.endsWith(expected);
        })) << expected;
    }
}

TEST_F(UpdateLogTest, LinesFromManyThreadsNeverInterleave)
{
    const int threads = 4;
    const int perThread = 2000;
    std::vector<std::unique_ptr<QThread>> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back(QThread::create([t] {
            for (int i = 0; i < perThread; ++i)
                qDebug("concurrent %d %d %s", t, i, "payload-payload-payload-payload");
        }));
        workers.back()->start();
    }
    for (auto &w : workers)
        w->wait();

    // Anchored at both ends, the pattern rejects any line with another thread's text spliced into
    // it; a single-digit thread capture suffices for four threads.
    const QRegularExpression whole(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3}\t\|\tDebug\t\|\t)"
                                   R"(concurrent (\d) (\d+) payload-payload-payload-payload$)");
    std::vector<int> seen(threads, 0);
    for (const QString &line : lines()) {
        if (!line.contains("concurrent"))
            continue;
        const auto match = whole.match(line);
        ASSERT_TRUE(match.hasMatch()) << line.toStdString();
        const int t = match.captured(1).toInt();
        // Each thread's lines arrive complete and in its own order.
        EXPECT_EQ(match.captured(2).toInt(), seen[t]);
        ++seen[t];
    }
    for (int t = 0; t < threads; ++t)
        EXPECT_EQ(seen[t], perThread);
}

TEST_F(UpdateLogTest, FatalAbortsAfterItsLineIsWritten)
{
    // The fast style forks the test process without re-executing it, so the child inherits the
    // open log and the handler; the empty pattern accepts any stderr output.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_DEATH(qFatal("the last words"), "");
    // The file is read only after the child has died, so finding its line proves the line reached
    // the file before the abort.
    ASSERT_FALSE(lines().isEmpty());
    EXPECT_TRUE(lines().last().endsWith("\t|\tFatal\t|\tthe last words"))
        << lines().last().toStdString();
}
