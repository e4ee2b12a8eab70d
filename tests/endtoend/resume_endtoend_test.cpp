// The real `update` through a link that drops: a download that is cut off is
// continued from the bytes already in its part file, by a retry or by the
// next run after a kill, but only while the server still has the same file.
#include "eventloop.h"
#include "hostilefileserver.h"
#include "nginxserver.h"
#include "productinilines.h"
#include "servedreleasefixture.h"
#include "testfiles.h"
#include "updaterprocess.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>

using namespace testsupport;

namespace {

const QString BigKey = "data/big.bin";
const qint64 MiB = 1024 * 1024;

QByteArray randomBytes(qint64 size, quint32 seed)
{
    QByteArray data(int(size), Qt::Uninitialized);
    QRandomGenerator gen(seed);
    gen.fillRange(reinterpret_cast<quint32 *>(data.data()), int(size / 4));
    return data;
}

class ResumeTest : public ServedReleaseFixture
{
protected:
    void SetUp() override
    {
        ServedReleaseFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;

        QString why;
        m_Big = randomBytes(bigSize(), 31);
        ASSERT_TRUE(m_Folder.put("client/" + BigKey, m_Big));
        ASSERT_TRUE(m_Folder.publishIni(
            "ov3_client_linux_amd64.ini",
            (m_Release.productIniSection() + fileLine(BigKey, m_Big)).toUtf8(), &why))
            << why.toStdString();
    }

    virtual qint64 bigSize() const { return 3 * MiB; }
    QString bigPath() const { return served("client/" + BigKey); }
    QString bigPart() const
    {
        const QStringList sessions = m_Updater.sessionDirs();
        return sessions.size() == 1
                   ? m_Updater.tempDir() + "/" + sessions[0] + "/" + BigKey + ".ov3_part"
                   : QString();
    }

    void serveBig(bool ranges, qint64 cutAfter, bool hang = false, int times = -1)
    {
        HostileFileServer::Behaviour b;
        b.ranges = ranges;
        b.cutAfter = cutAfter;
        b.hangAtCut = hang;
        b.times = times;
        m_Server.setBehaviour(bigPath(), b);
    }

    // Runs step two until the client starts (true) or the download of the big
    // file is given up (false). The log going quiet for half a minute also
    // counts as given up: no attempt waits that long, and an updater of
    // another build may not say that it gave up.
    bool runUntilEnd(int timeoutMs = 120000)
    {
        QProcess run;
        m_Updater.start(run, stepTwoArgs());
        QElapsedTimer quiet;
        quiet.start();
        int logSize = -1;
        const bool ended = waitUntil(
            [&] {
                const QString log = m_Updater.logText();
                if (log.size() != logSize) {
                    logSize = log.size();
                    quiet.restart();
                }
                return QFileInfo::exists(clientMarker()) ||
                       log.contains("Giving up on \"client/" + BigKey) || quiet.elapsed() > 30000;
            },
            timeoutMs);
        // A run that went on after the fifth failure would start the client.
        if (!QFileInfo::exists(clientMarker()))
            waitUntil([] { return false; }, 2500);
        const bool finished = QFileInfo::exists(clientMarker());
        if (finished)
            UpdaterProcess::waitForEnd(run, 10000);
        run.kill();
        run.waitForFinished();
        EXPECT_TRUE(ended) << m_Updater.logText().toStdString();
        return finished;
    }

    // Starts step two and kills it once the big file's part holds at least
    // bytes; returns how many it held.
    qint64 runAndKillAt(qint64 bytes)
    {
        QProcess run;
        m_Updater.start(run, stepTwoArgs());
        const bool reached = waitUntil([&] { return QFileInfo(bigPart()).size() >= bytes; }, 60000);
        run.kill();
        run.waitForFinished();
        EXPECT_TRUE(reached) << m_Updater.logText().toStdString();
        return QFileInfo(bigPart()).size();
    }

    QByteArray m_Big;
};

struct LinkCase
{
    const char *name;
    bool ranges;
    // The answers cut off; -1 for all of them.
    int cuts;
    bool finishes;
};

void PrintTo(const LinkCase &c, std::ostream *os)
{
    *os << c.name;
}

class DroppingLink : public ResumeTest, public ::testing::WithParamInterface<LinkCase>
{
};

// Every answer ends after 512 KiB. A server with ranges is asked for the
// rest each time, and the run finishes having sent the file about once; one
// without starts over each time, finishing only when the cuts stop, and
// failing as it always did when they do not.
TEST_P(DroppingLink, ContinuesWhereTheServerAllows)
{
    const LinkCase &c = GetParam();
    const qint64 cut = 512 * 1024;
    serveBig(c.ranges, cut, false, c.cuts);

    ASSERT_EQ(runUntilEnd(), c.finishes);

    const QList<HostileFileServer::RangeAsked> asked = m_Server.rangesAsked(bigPath());
    ASSERT_FALSE(asked.isEmpty());
    EXPECT_TRUE(asked[0].range.isEmpty());
    // Each later request asks for the rest of the same file, from further on
    // each time (a break may lose what was still on its way).
    qint64 from = 0;
    for (int i = 1; i < asked.size(); ++i) {
        if (!c.ranges) {
            EXPECT_TRUE(asked[i].range.isEmpty()) << i;
            continue;
        }
        ASSERT_TRUE(asked[i].range.startsWith("bytes=") && asked[i].range.endsWith("-")) << i;
        const qint64 next = asked[i].range.mid(6, asked[i].range.size() - 7).toLongLong();
        EXPECT_GT(next, from) << i;
        EXPECT_LE(next, i * cut) << i;
        from = next;
        EXPECT_EQ(asked[i].ifRange, m_Server.etag(bigPath())) << i;
    }
    const qint64 sent = m_Server.bodyBytesSent(bigPath());
    if (c.ranges) {
        EXPECT_LT(sent, m_Big.size() * 12 / 10);
    } else if (c.finishes) {
        EXPECT_EQ(sent, c.cuts * cut + m_Big.size());
    } else {
        EXPECT_EQ(asked.size(), 5);
    }
    if (c.finishes) {
        EXPECT_EQ(readFile(install() + "/" + BigKey), m_Big);
    } else {
        EXPECT_FALSE(QFileInfo::exists(install() + "/" + BigKey));
    }
}

INSTANTIATE_TEST_SUITE_P(Links, DroppingLink,
                         ::testing::Values(LinkCase{"WithRanges", true, -1, true},
                                           LinkCase{"WithoutRangesCutTwice", false, 2, true},
                                           LinkCase{"WithoutRangesCutAlways", false, -1, false}),
                         [](const ::testing::TestParamInfo<LinkCase> &info) {
                             return std::string(info.param.name);
                         });

class KilledRun : public ResumeTest, public ::testing::WithParamInterface<bool>
{
};

// A run killed mid-download leaves its part; the next run asks only for the
// rest, while the server still has the same file. When the file changed in
// between (a new ETag), the server's answer is the whole new file, and not a
// byte of the old part reaches the installation.
TEST_P(KilledRun, NextRunContinuesOnlyTheSameFile)
{
    const bool changed = GetParam();
    // The first run gets another file of that name: an older build.
    if (changed) {
        ASSERT_TRUE(m_Folder.put("client/" + BigKey, randomBytes(m_Big.size(), 5)));
    }
    serveBig(true, MiB, true);
    ASSERT_EQ(runAndKillAt(MiB), MiB);
    const QByteArray firstTag = m_Server.etag(bigPath());
    if (changed) {
        // Written anew, so that even within the same second the tag differs.
        ASSERT_TRUE(QFile::remove(m_Folder.path("client/" + BigKey)));
        ASSERT_TRUE(m_Folder.put("client/" + BigKey, m_Big));
        ASSERT_NE(m_Server.etag(bigPath()), firstTag);
    }

    serveBig(true, 0);
    ASSERT_TRUE(runUntilEnd());

    const QList<HostileFileServer::RangeAsked> asked = m_Server.rangesAsked(bigPath());
    ASSERT_EQ(asked.size(), 2);
    EXPECT_EQ(asked[1].range, "bytes=" + QByteArray::number(MiB) + "-");
    EXPECT_EQ(asked[1].ifRange, firstTag);
    EXPECT_EQ(m_Server.bodyBytesSent(bigPath()), changed ? MiB + m_Big.size() : m_Big.size());
    EXPECT_EQ(readFile(install() + "/" + BigKey), m_Big);
}

INSTANTIATE_TEST_SUITE_P(Files, KilledRun, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "Changed" : "Same");
                         });

// The same through the server a publisher uses: nginx, slowed down so that
// the first run can be killed half-way, answers the next run's range with 206.
TEST_F(ResumeTest, NginxContinuesAKilledRunsDownload)
{
    if (NginxServer::program().isEmpty())
        GTEST_SKIP() << "nginx is not installed (./build.sh installs it)";
    NginxServer nginx;
    nginx.setRateLimit(MiB);
    QString why;
    ASSERT_TRUE(nginx.start(m_Dir.filePath("server"), &why)) << why.toStdString();
    m_Updater.setEnvironmentValue("OV3_FILE_SERVER_URL", nginx.url("/").toString());

    const qint64 kept = runAndKillAt(MiB / 2);
    ASSERT_GT(kept, 0);
    ASSERT_LT(kept, m_Big.size());
    ASSERT_TRUE(runUntilEnd());

    const QString log = nginx.accessLog();
    const QString big = "GET /" + bigPath();
    EXPECT_EQ(log.count(big + " 200"), 1) << log.toStdString();
    EXPECT_EQ(log.count(big + " 206"), 1) << log.toStdString();
    EXPECT_EQ(readFile(install() + "/" + BigKey), m_Big);
}

// Bytes sent and time to finish a large file through a link that drops
// every few MiB, for BENCHMARKS.md. Runs only when OV3_RESUME_BENCH_MB is
// set; OV3_RESUME_BENCH_CUT_MB sets the drop interval (20 unless said), and
// OV3_BENCH_UPDATER another build's updater to measure instead.
class ResumeBench : public ResumeTest
{
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIntValue("OV3_RESUME_BENCH_MB") <= 0)
            GTEST_SKIP() << "set OV3_RESUME_BENCH_MB to run the benchmark";
        ResumeTest::SetUp();
    }
    qint64 bigSize() const override
    {
        return qEnvironmentVariableIntValue("OV3_RESUME_BENCH_MB") * MiB;
    }
};

TEST_F(ResumeBench, LargeFileThroughADroppingLink)
{
    const QString other = qEnvironmentVariable("OV3_BENCH_UPDATER");
    if (!other.isEmpty()) {
        ASSERT_TRUE(QFile::remove(install() + "/update"));
        ASSERT_TRUE(QFile::copy(other, install() + "/update"));
    }
    const int cutMb = qEnvironmentVariableIsSet("OV3_RESUME_BENCH_CUT_MB")
                          ? qEnvironmentVariableIntValue("OV3_RESUME_BENCH_CUT_MB")
                          : 20;
    serveBig(true, cutMb * MiB);
    QElapsedTimer clock;
    clock.start();
    const bool finished = runUntilEnd(1800000);
    const double seconds = clock.elapsed() / 1000.0;
    const qint64 sent = m_Server.bodyBytesSent(bigPath());
    std::printf("bench: size %lld MiB, drop every %d MiB, finished %s, requests %d, "
                "body bytes sent %lld (%.2f x the file), %.1f s\n",
                qlonglong(m_Big.size() / MiB), cutMb, finished ? "yes" : "no",
                m_Server.requestCount(bigPath()), qlonglong(sent), double(sent) / m_Big.size(),
                seconds);
    if (finished) {
        EXPECT_EQ(readFile(install() + "/" + BigKey), m_Big);
    }
}

} // namespace
