#include "downloadtaskspecification.h"
#include "eventloop.h"
#include "fileserverfixture.h"
#include "hostilefileserver.h"
#include "otheruser.h"
#include "releasefolder.h"
#include "taskrun.h"
#include "testfiles.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QUrl>

#include <gtest/gtest.h>

#include <ostream>

#include <functional>
#include <memory>
#include <vector>

#include <sys/stat.h>

using namespace testsupport;

namespace {

const int kVersion = 7;

QByteArray randomBytes(int size)
{
    QByteArray data(size, Qt::Uninitialized);
    QRandomGenerator gen(size);
    for (char &c : data)
        c = char(gen.bounded(256));
    return data;
}

class Download : public FileServerFixture
{
protected:
    void SetUp() override
    {
        FileServerFixture::SetUp();
        m_Paths.version = kVersion;
    }

    // Puts data on the server as name below the version folder.
    void serve(const QString &name, const QByteArray &data)
    {
        ASSERT_TRUE(ReleaseFolder(m_Root.path(), kVersion).put(name, data));
    }
    QString serverPath(const QString &name) const
    {
        return QStringLiteral("%1/").arg(kVersion) + name;
    }
    QString target() const { return m_Temp.path() + QStringLiteral("/file.bin"); }
    // Where the body goes until it is complete.
    QString part() const { return target() + QStringLiteral(".ov3_part"); }

    std::unique_ptr<DownloadTaskSpecification> makeTask(const QString &name, qint64 expected,
                                                        const QString &path = QString())
    {
        auto task = std::make_unique<DownloadTaskSpecification>(&m_Nam, m_Paths.fileUrl(name), name,
                                                                path.isEmpty() ? target() : path,
                                                                expected, nullptr, 0.8);
        QObject::connect(task.get(), &TaskSpecification::message,
                         [this](const QString &m) { m_Messages << m; });
        QObject::connect(task.get(), &TaskSpecification::error,
                         [this](const QString &m) { m_Errors << m; });
        return task;
    }

    QStringList m_Messages;
    QStringList m_Errors;
};

TEST_F(Download, StreamsTheFileAndReportsItsCounters)
{
    const QByteArray data = randomBytes(300 * 1024 + 17);
    serve(QStringLiteral("sec/file.bin"), data);
    auto task = makeTask(QStringLiteral("sec/file.bin"), data.size());
    QList<qreal> progress;
    QObject::connect(task.get(), &TaskSpecification::updateProgress,
                     [&progress](qreal p) { progress << p; });

    task->execute();
    ASSERT_TRUE(waitUntil([&] { return hasEnded(*task); }));
    EXPECT_EQ(task->m_TaskState, TaskSpecification::FINISHED);
    EXPECT_EQ(readFile(target()), data);
    EXPECT_EQ(m_Messages, QStringList({QStringLiteral("Downloading sec/file.bin"),
                                       QStringLiteral("Downloading sec/file.bin finished")}));
    // One step per piece of at most 4096 bytes.
    EXPECT_GE(progress.size(), data.size() / 4096);
    EXPECT_DOUBLE_EQ(progress.last(), 0.8);

    quint64 done = 0, total = 0, speed = 0;
    bool downloading = true;
    task->getDownloadProgress(done, total, speed, downloading);
    EXPECT_EQ(done, quint64(data.size()));
    EXPECT_EQ(total, quint64(data.size()));
    EXPECT_EQ(speed, quint64(data.size()));
    task->getDownloadProgress(done, total, speed, downloading);
    EXPECT_EQ(speed, 0u);
    EXPECT_EQ(m_Server->requests(), QStringList({serverPath(QStringLiteral("sec/file.bin"))}));
}

struct FaultCase
{
    const char *name;
    FaultyFileServer::Fault fault;
    const char *message; // expected failure text, or null for Qt's own error text
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const FaultCase &c, std::ostream *os)
{
    *os << c.name;
}

class DownloadFault : public Download, public ::testing::WithParamInterface<FaultCase>
{
};

TEST_P(DownloadFault, IsRetriedFromTheFirstByte)
{
    const QByteArray data = randomBytes(64 * 1024);
    serve(QStringLiteral("f.bin"), data);
    m_Server->setFaults(serverPath(QStringLiteral("f.bin")), {GetParam().fault});
    auto task = makeTask(QStringLiteral("f.bin"), data.size());

    task->execute();
    ASSERT_TRUE(waitUntil([&] { return hasEnded(*task); }));
    EXPECT_EQ(task->m_TaskState, TaskSpecification::FINISHED);
    EXPECT_EQ(readFile(target()), data);
    EXPECT_EQ(m_Server->requestCount(serverPath(QStringLiteral("f.bin"))), 2);
    ASSERT_EQ(m_Messages.size(), 3) << m_Messages.join(QLatin1Char('|')).toStdString();
    if (GetParam().message)
        EXPECT_EQ(m_Messages[1], QString::fromLatin1(GetParam().message));
    else
        EXPECT_FALSE(m_Messages[1].isEmpty());
    EXPECT_EQ(task->m_Retries, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, DownloadFault,
    ::testing::Values(FaultCase{"NotFound", FaultyFileServer::NotFound, "f.bin returned 404"},
                      FaultCase{"Redirect", FaultyFileServer::Redirect, "f.bin returned 302"},
                      FaultCase{"ServerError", FaultyFileServer::ServerError, "f.bin returned 500"},
                      FaultCase{"CutShort", FaultyFileServer::CutShort, nullptr},
                      FaultCase{"Reset", FaultyFileServer::Reset, nullptr}),
    [](const ::testing::TestParamInfo<FaultCase> &info) { return std::string(info.param.name); });

// A body that is not exactly the bound is never taken: every attempt is cut
// off or refused, and after the fifth nothing of it is left.
struct BoundCase
{
    const char *name;
    HostileFileServer::Mode mode;
    qint64 expected; // -1: unknown, capped at kCap
    const char *message;
};

void PrintTo(const BoundCase &c, std::ostream *os)
{
    *os << c.name;
}

const qint64 kCap = 100 * 1024;

class DownloadBound : public Download, public ::testing::WithParamInterface<BoundCase>
{
};

TEST_P(DownloadBound, FailsEveryAttempt)
{
    const BoundCase &c = GetParam();
    const QByteArray data = randomBytes(50 * 1024);
    serve(QStringLiteral("b.bin"), data);
    HostileFileServer server(m_Root.path());
    ASSERT_TRUE(server.start());
    m_Paths.fileServerUrl = server.baseUrl();
    HostileFileServer::Behaviour lie;
    lie.mode = c.mode;
    lie.bytes = c.mode == HostileFileServer::Mode::Replace ? data.left(1000) : QByteArray(10, 'x');
    lie.announced = 1 << 30;
    server.setBehaviour(serverPath(QStringLiteral("b.bin")), lie);
    auto task = makeTask(QStringLiteral("b.bin"), c.expected);
    task->setMaxSize(kCap);

    task->execute();
    ASSERT_TRUE(waitUntil([&] { return hasEnded(*task); }, 30000));
    EXPECT_EQ(task->m_TaskState, TaskSpecification::FAILED);
    EXPECT_EQ(server.requestCount(serverPath(QStringLiteral("b.bin"))), 5);
    EXPECT_EQ(m_Messages.count(QString::fromLatin1(c.message)), 5)
        << m_Messages.join(QLatin1Char('|')).toStdString();
    EXPECT_FALSE(QFile::exists(target()));
    EXPECT_FALSE(QFile::exists(part()));
}

INSTANTIATE_TEST_SUITE_P(
    Lies, DownloadBound,
    ::testing::Values(BoundCase{"LongerThanKnown", HostileFileServer::Mode::Longer, 50 * 1024,
                                "b.bin is longer than the 51200 bytes expected"},
                      BoundCase{"EndlessKnown", HostileFileServer::Mode::Endless, 50 * 1024,
                                "b.bin is longer than the 51200 bytes expected"},
                      BoundCase{"EndlessUnknown", HostileFileServer::Mode::Endless, -1,
                                "b.bin is longer than the 102400 bytes expected"},
                      BoundCase{"FloodAnnounced", HostileFileServer::Mode::Flood, -1,
                                "b.bin is longer than the 102400 bytes expected"},
                      BoundCase{"ShorterThanKnown", HostileFileServer::Mode::Replace, 50 * 1024,
                                "b.bin ended after 1000 of 51200 bytes"}),
    [](const ::testing::TestParamInfo<BoundCase> &info) { return std::string(info.param.name); });

// Qt sends at most six requests to one host at a time and queues the rest
// itself; a request in that queue gets no data but must not time out.
TEST_F(Download, RequestsBeyondSixWaitWithoutTimingOut)
{
    serve(QStringLiteral("h.bin"), randomBytes(1000));
    HostileFileServer server(m_Root.path());
    ASSERT_TRUE(server.start());
    m_Paths.fileServerUrl = server.baseUrl();
    HostileFileServer::Behaviour hang;
    hang.mode = HostileFileServer::Mode::Hang;
    server.setBehaviour(serverPath(QStringLiteral("h.bin")), hang);
    std::vector<std::unique_ptr<DownloadTaskSpecification>> tasks;
    for (int i = 0; i < 8; ++i) {
        tasks.push_back(makeTask(QStringLiteral("h.bin"), 1000,
                                 m_Temp.path() + QStringLiteral("/h%1.bin").arg(i)));
        tasks.back()->execute();
    }
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 6; }));
    waitUntil([] { return false; }, 300);
    EXPECT_EQ(server.requests().size(), 6);

    // Twenty polls: long past the stall limit for a request on the wire.
    quint64 done = 0, total = 0, speed = 0;
    bool downloading = false;
    for (int poll = 0; poll < 20; ++poll)
        for (int i = 6; i < 8; ++i)
            tasks[i]->getDownloadProgress(done, total, speed, downloading);
    EXPECT_EQ(tasks[6]->m_Retries, 0);
    EXPECT_EQ(tasks[7]->m_Retries, 0);
    EXPECT_FALSE(m_Messages.contains(QStringLiteral("file h.bin timed out")));

    // A connection that frees up goes to a waiting request.
    tasks[0]->cancel();
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 7; }));
    for (auto &task : tasks)
        task->cancel();
}

TEST_F(Download, GivesUpAfterFiveAttemptsAndLeavesNoFile)
{
    m_Server->setPermanentFault(serverPath(QStringLiteral("gone.bin")), FaultyFileServer::NotFound);
    auto task = makeTask(QStringLiteral("gone.bin"), 10);

    task->execute();
    ASSERT_TRUE(waitUntil([&] { return hasEnded(*task); }));
    EXPECT_EQ(task->m_TaskState, TaskSpecification::FAILED);
    EXPECT_EQ(m_Server->requestCount(serverPath(QStringLiteral("gone.bin"))), 5);
    QStringList expected{QStringLiteral("Downloading gone.bin")};
    for (int i = 0; i < 5; ++i)
        expected << QStringLiteral("gone.bin returned 404");
    expected << QStringLiteral("Unable to download gone.bin");
    EXPECT_EQ(m_Messages, expected);
    EXPECT_FALSE(QFile::exists(target()));
}

TEST(DownloadRetryDelay, DoublesFromOneSecondUpToEight)
{
    const int saved = DownloadTaskSpecification::s_FirstRetryDelayMs;
    DownloadTaskSpecification::s_FirstRetryDelayMs = 1000;
    const int expected[] = {1000, 2000, 4000, 8000, 8000, 8000};
    for (int retry = 0; retry < 6; ++retry)
        EXPECT_EQ(DownloadTaskSpecification::retryDelayMs(retry), expected[retry]) << retry;
    EXPECT_EQ(DownloadTaskSpecification::retryDelayMs(1000), 8000);
    DownloadTaskSpecification::s_FirstRetryDelayMs = saved;
}

// A server that keeps failing sees the attempts further and further apart.
TEST_F(Download, FailedAttemptsWaitLongerEachTime)
{
    DownloadTaskSpecification::s_FirstRetryDelayMs = 100;
    m_Server->setPermanentFault(serverPath(QStringLiteral("busy.bin")),
                                FaultyFileServer::ServerError);
    QElapsedTimer clock;
    clock.start();
    QList<qint64> arrivals;
    QObject::connect(m_Server.get(), &FaultyFileServer::requested,
                     [&](const QString &) { arrivals << clock.elapsed(); });
    auto task = makeTask(QStringLiteral("busy.bin"), 10);

    task->execute();
    ASSERT_TRUE(waitUntil([&] { return hasEnded(*task); }, 20000));
    EXPECT_EQ(task->m_TaskState, TaskSpecification::FAILED);
    ASSERT_EQ(arrivals.size(), 5);
    const qint64 waits[] = {100, 200, 400, 800};
    for (int i = 0; i < 4; ++i)
        EXPECT_GE(arrivals[i + 1] - arrivals[i], waits[i]) << "before attempt " << i + 2;
}

// The user need not sit out the wait: a cancel during it ends the task at
// once, and no further attempt follows.
TEST_F(Download, CancelDuringTheWaitEndsAtOnce)
{
    DownloadTaskSpecification::s_FirstRetryDelayMs = 60000;
    const QByteArray data = randomBytes(1000);
    serve(QStringLiteral("w.bin"), data);
    m_Server->setFaults(serverPath(QStringLiteral("w.bin")), {FaultyFileServer::NotFound});
    auto task = makeTask(QStringLiteral("w.bin"), data.size());

    task->execute();
    ASSERT_TRUE(
        waitUntil([&] { return m_Messages.contains(QStringLiteral("w.bin returned 404")); }));
    waitUntil([] { return false; }, 200);
    EXPECT_EQ(task->m_TaskState, TaskSpecification::RUNNING);
    task->cancel();
    EXPECT_EQ(task->m_TaskState, TaskSpecification::CANCELED);
    waitUntil([] { return false; }, 200);
    EXPECT_EQ(m_Server->requestCount(serverPath(QStringLiteral("w.bin"))), 1);
    EXPECT_FALSE(QFile::exists(part()));
    EXPECT_FALSE(QFile::exists(target()));
}

TEST_F(Download, StallIsAbandonedAtTheSixteenthQuietPollAndRestarted)
{
    const QByteArray data = randomBytes(200 * 1024);
    serve(QStringLiteral("slow.bin"), data);
    m_Server->setFaults(serverPath(QStringLiteral("slow.bin")), {FaultyFileServer::Stall});
    auto task = makeTask(QStringLiteral("slow.bin"), -1);

    quint64 done = 0, total = 1, speed = 0;
    bool downloading = false;
    task->execute();
    // The size is unknown until the server announces it.
    task->getDownloadProgress(done, total, speed, downloading);
    EXPECT_EQ(total, 0u);
    ASSERT_TRUE(waitUntil([&] { return task->m_Received == data.size() / 2; }));
    EXPECT_EQ(QFile(part()).size(), data.size() / 2);
    EXPECT_FALSE(QFile::exists(target()));

    // The engine's timer polls once a second; here the polls come back to back
    // while no data arrives.
    for (int poll = 1; poll <= 15; ++poll) {
        downloading = false;
        task->getDownloadProgress(done, total, speed, downloading);
        ASSERT_TRUE(downloading) << "poll " << poll;
    }
    EXPECT_FALSE(m_Messages.contains(QStringLiteral("file slow.bin timed out")));
    downloading = false;
    task->getDownloadProgress(done, total, speed, downloading);
    EXPECT_FALSE(downloading);
    EXPECT_TRUE(m_Messages.contains(QStringLiteral("file slow.bin timed out")));
    EXPECT_EQ(task->m_Received, 0);
    EXPECT_EQ(QFile(part()).size(), 0);

    ASSERT_TRUE(waitUntil([&] { return hasEnded(*task); }));
    EXPECT_EQ(task->m_TaskState, TaskSpecification::FINISHED);
    EXPECT_EQ(readFile(target()), data);
    EXPECT_EQ(m_Server->requestCount(serverPath(QStringLiteral("slow.bin"))), 2);
    // The size the server announced became the total.
    task->getDownloadProgress(done, total, speed, downloading);
    EXPECT_EQ(total, quint64(data.size()));
}

TEST_F(Download, ArrivingDataRestartsTheQuietCount)
{
    const QByteArray data = randomBytes(100 * 1024);
    serve(QStringLiteral("steady.bin"), data);
    m_Server->setPermanentFault(serverPath(QStringLiteral("steady.bin")), FaultyFileServer::Stall);
    auto task = makeTask(QStringLiteral("steady.bin"), data.size());
    quint64 done = 0, total = 0, speed = 0;
    bool downloading = false;
    task->execute();
    // Fourteen quiet polls before the first byte; then data arrives and fifteen
    // more quiet polls are allowed.
    for (int i = 0; i < 14; ++i)
        task->getDownloadProgress(done, total, speed, downloading);
    ASSERT_TRUE(waitUntil([&] { return task->m_Received == data.size() / 2; }));
    for (int poll = 1; poll <= 15; ++poll) {
        downloading = false;
        task->getDownloadProgress(done, total, speed, downloading);
        ASSERT_TRUE(downloading) << "poll " << poll;
    }
    EXPECT_FALSE(m_Messages.contains(QStringLiteral("file steady.bin timed out")));
    task->cancel();
}

TEST_F(Download, CancelRemovesThePartialFile)
{
    const QByteArray data = randomBytes(100 * 1024);
    serve(QStringLiteral("c.bin"), data);
    m_Server->setPermanentFault(serverPath(QStringLiteral("c.bin")), FaultyFileServer::Stall);
    auto task = makeTask(QStringLiteral("c.bin"), data.size());
    QList<TaskSpecification *> canceled;
    QObject::connect(task.get(), &TaskSpecification::canceled,
                     [&canceled](TaskSpecification *t) { canceled << t; });

    task->execute();
    ASSERT_TRUE(waitUntil([&] { return task->m_Received == data.size() / 2; }));
    ASSERT_TRUE(QFile::exists(part()));
    task->cancel();
    EXPECT_EQ(task->m_TaskState, TaskSpecification::CANCELED);
    EXPECT_EQ(canceled, QList<TaskSpecification *>({task.get()}));
    EXPECT_FALSE(QFile::exists(part()));
    EXPECT_FALSE(QFile::exists(target()));
    EXPECT_EQ(task->m_Reply, nullptr);
    waitUntil([] { return false; }, 200);
    EXPECT_EQ(m_Server->requestCount(serverPath(QStringLiteral("c.bin"))), 1);
}

using Answer = DownloadTaskSpecification::Answer;

// What an answer does to a part of 100 bytes (or to none) of a file of 300.
TEST(DownloadAnswer, DecidesWhetherThePartIsContinued)
{
    const struct
    {
        int status;
        const char *contentRange;
        qint64 part;
        qint64 expected;
        Answer answer;
    } rows[] = {
        {200, "", 0, 300, Answer::Append},
        {206, "bytes 0-299/300", 0, 300, Answer::Fail},
        {404, "", 0, 300, Answer::Fail},
        {416, "", 0, 300, Answer::Fail},
        {206, "bytes 100-299/300", 100, 300, Answer::Append},
        {206, "bytes 100-299/*", 100, -1, Answer::Append},
        {206, "bytes 100-199/300", 100, 300, Answer::Append},
        // The file changed, or the server does not do ranges.
        {200, "", 100, 300, Answer::Replace},
        {416, "bytes */300", 100, 300, Answer::Restart},
        // Bytes from elsewhere than the part's end, or of another file.
        {206, "bytes 0-299/300", 100, 300, Answer::Restart},
        {206, "bytes 101-299/300", 100, 300, Answer::Restart},
        {206, "bytes 100-399/400", 100, 300, Answer::Restart},
        {206, "bytes 100-299/301", 100, 300, Answer::Restart},
        {206, "bytes 100-99999/100000", 100, -1, Answer::Restart},
        {206, "", 100, 300, Answer::Restart},
        {206, "bytes 100-50/300", 100, 300, Answer::Restart},
        {206, "items 100-299/300", 100, 300, Answer::Restart},
        {503, "", 100, 300, Answer::Fail},
        {302, "", 100, 300, Answer::Fail},
    };
    for (const auto &row : rows) {
        const qint64 limit = row.expected >= 0 ? row.expected : 1000;
        EXPECT_EQ(int(DownloadTaskSpecification::judgeAnswer(row.status, row.contentRange, row.part,
                                                             row.expected, limit)),
                  int(row.answer))
            << row.status << " " << row.contentRange << " part " << row.part;
    }
}

class DownloadResume : public Download
{
protected:
    void SetUp() override
    {
        Download::SetUp();
        m_Server->setRanges(true);
        m_Data = randomBytes(256 * 1024);
        serve(QStringLiteral("r.bin"), m_Data);
    }
    QString path() const { return serverPath(QStringLiteral("r.bin")); }
    QString validator() const { return part() + QStringLiteral(".validator"); }
    // A part of the first length bytes as a killed run of this user leaves it.
    void keepPart(qint64 length)
    {
        ASSERT_TRUE(writeFile(part(), m_Data.left(int(length))));
        ASSERT_TRUE(writeFile(validator(), FaultyFileServer::etagOf(m_Data) + '\n' +
                                               m_Paths.fileUrl(QStringLiteral("r.bin")).toUtf8() +
                                               '\n'));
        ASSERT_TRUE(QFile::setPermissions(part(), QFile::ReadOwner | QFile::WriteOwner));
    }
    // Runs the task to its end; started is true when it runs already.
    void runToEnd(DownloadTaskSpecification &task, bool started = false)
    {
        if (!started)
            task.execute();
        ASSERT_TRUE(waitUntil([&] { return hasEnded(task); }));
        EXPECT_EQ(task.m_TaskState, TaskSpecification::FINISHED);
        EXPECT_EQ(readFile(target()), m_Data);
        EXPECT_FALSE(QFile::exists(part()));
        EXPECT_FALSE(QFile::exists(validator()));
    }
    QByteArray m_Data;
};

// Every answer is cut half-way: each attempt asks for the rest only, and the
// run that never gets a whole answer still finishes.
TEST_F(DownloadResume, CutAnswersAreContinuedFromThePartsEnd)
{
    m_Server->setFaults(path(), {FaultyFileServer::CutShort, FaultyFileServer::CutShort,
                                 FaultyFileServer::CutShort, FaultyFileServer::CutShort,
                                 FaultyFileServer::CutShort});
    auto task = makeTask(QStringLiteral("r.bin"), m_Data.size());
    runToEnd(*task);

    // Each retry asks for the rest from where the part ends, further on each
    // time; a break may lose what was still on its way, never more.
    const auto asked = m_Server->rangeHeaders();
    ASSERT_EQ(asked.size(), 6);
    EXPECT_EQ(asked[0], qMakePair(QByteArray(), QByteArray()));
    qint64 from = 0;
    for (int i = 1; i < asked.size(); ++i) {
        ASSERT_TRUE(asked[i].first.startsWith("bytes=") && asked[i].first.endsWith('-')) << i;
        const qint64 next = asked[i].first.mid(6, asked[i].first.size() - 7).toLongLong();
        EXPECT_GT(next, from) << i;
        EXPECT_LE(next, from + (m_Data.size() - from) / 2) << i;
        from = next;
        EXPECT_EQ(asked[i].second, FaultyFileServer::etagOf(m_Data)) << i;
    }
}

// A part of this user's earlier run is continued, and counted as done from
// the start, so the progress does not go back.
TEST_F(DownloadResume, KeptPartOfAnEarlierRunIsContinued)
{
    keepPart(100000);
    m_Server->setFaults(path(), {FaultyFileServer::Stall});
    auto task = makeTask(QStringLiteral("r.bin"), m_Data.size());
    QList<qreal> progress;
    QObject::connect(task.get(), &TaskSpecification::updateProgress,
                     [&progress](qreal p) { progress << p; });
    task->execute();
    quint64 done = 0, total = 0, speed = 0;
    bool downloading = false;
    task->getDownloadProgress(done, total, speed, downloading);
    EXPECT_EQ(done, 100000u);
    EXPECT_EQ(speed, 0u);
    const qint64 half = 100000 + (m_Data.size() - 100000) / 2;
    ASSERT_TRUE(waitUntil([&] { return task->m_Received == half; }));
    // The stalled attempt times out; the bytes stay counted while it waits.
    for (int poll = 0; poll < 16; ++poll)
        task->getDownloadProgress(done, total, speed, downloading);
    EXPECT_GE(done, 100000u);
    runToEnd(*task, true);
    for (int i = 1; i < progress.size(); ++i)
        EXPECT_GE(progress[i], 100000.0 / m_Data.size() * 0.8 - 1e-9) << i;
    EXPECT_EQ(m_Server->rangeHeaders().value(0).first, "bytes=100000-");
    EXPECT_EQ(m_Server->rangeHeaders().value(1).first, "bytes=" + QByteArray::number(half) + '-');
    EXPECT_EQ(m_Server->bodyBytesSent(), m_Data.size() - 100000);
    // The stalled attempt moved the part on: it is not held against the task.
    EXPECT_EQ(task->m_Retries, 1);
}

// A file that changed on the server after the part was begun: the server's
// 200 starts the part over, and nothing of the old bytes stays.
TEST_F(DownloadResume, PartOfAChangedFileStartsOver)
{
    const QByteArray old = m_Data;
    m_Data = randomBytes(256 * 1024 + 1).left(old.size());
    ASSERT_NE(old, m_Data);
    ASSERT_TRUE(writeFile(m_Root.path() + "/" + path(), old));
    m_Server->setFaults(path(), {FaultyFileServer::CutShort});
    QObject::connect(m_Server.get(), &FaultyFileServer::requested, [&](const QString &) {
        if (m_Server->requests().size() == 2) {
            ASSERT_TRUE(writeFile(m_Root.path() + "/" + path(), m_Data));
        }
    });
    auto task = makeTask(QStringLiteral("r.bin"), m_Data.size());
    runToEnd(*task);
    const auto asked = m_Server->rangeHeaders();
    ASSERT_EQ(asked.size(), 2);
    EXPECT_EQ(asked[1].second, FaultyFileServer::etagOf(old));
}

// A part the next attempt cannot trust or use is never continued: the whole
// file is asked for, without a range, and arrives whole.
TEST_F(DownloadResume, UnusablePartsAreNotContinued)
{
    struct Kept
    {
        QString part;
        QString validator;
        QByteArray data;
    };
    const struct
    {
        const char *name;
        std::function<void(const Kept &)> spoil;
    } rows[] = {
        {"no validator", [](const Kept &k) { QFile::remove(k.validator); }},
        {"validator cut short",
         [](const Kept &k) { QFile(k.validator).resize(QFileInfo(k.validator).size() - 1); }},
        {"validator of another url",
         [](const Kept &k) {
             writeFile(k.validator, FaultyFileServer::etagOf(k.data) + "\nhttp://x/r.bin\n");
         }},
        {"part writable by others",
         [](const Kept &k) { ::chmod(QFile::encodeName(k.part).constData(), 0666); }},
        {"part is a link",
         [](const Kept &k) {
             QFile::rename(k.part, k.part + ".real");
             QFile::link(k.part + ".real", k.part);
         }},
        {"part owned by another user",
         [](const Kept &k) {
             if (isRoot())
                 giveToOtherUser(k.part);
             else
                 QFile::remove(k.part);
         }},
        {"part longer than the file", [](const Kept &k) { writeFile(k.part, k.data + "x"); }},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        m_Server->setRanges(true);
        const int before = m_Server->requests().size();
        keepPart(1000);
        row.spoil({part(), validator(), m_Data});
        auto task = makeTask(QStringLiteral("r.bin"), m_Data.size());
        runToEnd(*task);
        const auto asked = m_Server->rangeHeaders().mid(before);
        ASSERT_EQ(asked.size(), 1);
        EXPECT_TRUE(asked.last().first.isEmpty());
        QFile::remove(part() + ".real");
    }
}

// A kept part the server cannot continue (416: the size is not known here,
// and the part already holds all of it) is dropped and fetched again whole;
// one of the full size when the size is known is only checked again.
TEST_F(DownloadResume, CompletePartIsCheckedOrFetchedAgain)
{
    keepPart(m_Data.size());
    auto unknown = makeTask(QStringLiteral("r.bin"), -1);
    runToEnd(*unknown);
    auto asked = m_Server->rangeHeaders();
    ASSERT_EQ(asked.size(), 2);
    EXPECT_EQ(asked[0].first, "bytes=" + QByteArray::number(m_Data.size()) + '-');
    EXPECT_TRUE(asked[1].first.isEmpty());

    keepPart(m_Data.size());
    auto known = makeTask(QStringLiteral("r.bin"), m_Data.size());
    runToEnd(*known);
    EXPECT_EQ(m_Server->requests().size(), 2);
}

// A server that ends every answer early still gets a task that fails when
// the part no longer grows: five attempts in a row without progress.
TEST_F(DownloadResume, AttemptsWithoutProgressStillFailTheTask)
{
    m_Server->setPermanentFault(path(), FaultyFileServer::ServerError);
    keepPart(1000);
    auto task = makeTask(QStringLiteral("r.bin"), m_Data.size());
    task->execute();
    ASSERT_TRUE(waitUntil([&] { return hasEnded(*task); }));
    EXPECT_EQ(task->m_TaskState, TaskSpecification::FAILED);
    EXPECT_EQ(m_Server->requests().size(), 5);
    // The part is kept for the next run, which can continue it.
    EXPECT_EQ(QFileInfo(part()).size(), 1000);
    EXPECT_TRUE(QFile::exists(validator()));
}

TEST_F(Download, UncreatableTargetFailsAtOnce)
{
    serve(QStringLiteral("x.bin"), "x");
    const QString path = m_Temp.path() + QStringLiteral("/no/such/dir/x.bin");
    auto task = makeTask(QStringLiteral("x.bin"), 1, path);
    task->execute();
    EXPECT_EQ(task->m_TaskState, TaskSpecification::FAILED);
    EXPECT_EQ(m_Errors,
              QStringList({QStringLiteral("Unable to create file %1 for saving").arg(path)}));
    waitUntil([] { return false; }, 100);
    EXPECT_TRUE(m_Server->requests().isEmpty());
}

// Each segment of the name is percent-encoded, so that no character of a
// file name is read as URL syntax.
TEST_F(Download, UrlIsBaseVersionAndEncodedName)
{
    SessionPaths paths;
    paths.fileServerUrl = QStringLiteral("http://files.example/updater-images/client/");
    paths.version = 1234;
    const struct
    {
        const char *name;
        const char *path;
    } rows[] = {
        {"client/plain-name_1.0.bin", "client/plain-name_1.0.bin"},
        {"client/a b.bin", "client/a%20b.bin"},
        {"client/50%.dat", "client/50%25.dat"},
        {"client/x#y", "client/x%23y"},
        {"client/q?.bin", "client/q%3F.bin"},
        {"client/dir/Gr\xc3\xbc\xc3\x9f\xe2\x82\xac.txt", "client/dir/Gr%C3%BC%C3%9F%E2%82%AC.txt"},
        {"client/a+b=c;d,e&f", "client/a%2Bb%3Dc%3Bd%2Ce%26f"},
    };
    for (const auto &row : rows) {
        const QString url = paths.fileUrl(QString::fromUtf8(row.name));
        EXPECT_EQ(url, "http://files.example/updater-images/client/1234/" + QString(row.path))
            << row.name;
        // The request asks for exactly that path, and it names the file.
        const QUrl parsed(url, QUrl::TolerantMode);
        EXPECT_EQ(parsed.path(QUrl::FullyEncoded),
                  "/updater-images/client/1234/" + QString(row.path))
            << row.name;
        EXPECT_EQ(parsed.path(QUrl::FullyDecoded),
                  "/updater-images/client/1234/" + QString::fromUtf8(row.name))
            << row.name;
        EXPECT_FALSE(parsed.hasQuery() || parsed.hasFragment()) << row.name;
    }
}

} // namespace
