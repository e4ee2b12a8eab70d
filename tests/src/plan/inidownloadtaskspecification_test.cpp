/*
 * Tests the task that fetches, unpacks and verifies the signed product ini for one release. A file
 * server fixture serves a release folder, and a temp directory acts as the session directory. Each
 * test caches or publishes the ini and its signature, runs the task, and waits for it to end. It
 * then checks the subtask plan, the end state, the messages, the server requests or the files left
 * behind. Parameterized suites cover the plan for each cache state and the size bounds; plain
 * tests cover whole runs.
 */
#include "checksignaturetaskspecification.h"
#include "crypto.h"
#include "demokey.h"
#include "downloadtaskspecification.h"
#include "eventloop.h"
#include "fileserverfixture.h"
#include "fileunpacktaskspecification_lzma2.h"
#include "inidownloadtaskspecification.h"
#include "packageheader.h"
#include "releasefolder.h"
#include "sessionpaths.h"
#include "taskrun.h"
#include "testfiles.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <ostream>

#include <memory>

using namespace testsupport;

namespace {

// Names the release folder the server reads from, and is copied into the session paths in SetUp so
// the task requests the same folder.
const int kVersion = 31;
// The signed content: sign() signs exactly these bytes, so any extra line makes verification fail.
const QByteArray kIni = "version = 31\ntype = client\n[client]\nclient.bin = 00::1\n";
const QString kIniName = QStringLiteral("ov3_client_linux_amd64.ini");

class IniDownload : public FileServerFixture
{
protected:
    // Runs once per suite, before sign() or any signature check.
    static void SetUpTestSuite() { initCrypto(); }

    // m_Paths must be filled here because makeTask copies it into every task it builds.
    void SetUp() override
    {
        FileServerFixture::SetUp();
        m_Paths.step = UpdateStep::Client;
        m_Paths.version = kVersion;
    }

    // The copy the server hands out, as opposed to local(), which is where the task writes in the
    // session directory.
    QString served(const QString &name) const
    {
        return ReleaseFolder(m_Root.path(), kVersion).path(name);
    }
    QString local(const QString &name) const { return m_Temp.path() + QLatin1Char('/') + name; }

    // Signs data with the demo key and returns the signature bytes.
    QByteArray sign(const QByteArray &data)
    {
        QString errors;
        const QByteArray signature = demoSignature(data, &errors);
        EXPECT_FALSE(signature.isEmpty()) << errors.toStdString();
        return signature;
    }

    // Puts the packed product ini and its signature on the server.
    void publish(const QByteArray &ini, const QByteArray &sig)
    {
        const ReleaseFolder folder(m_Root.path(), kVersion);
        QString errors;
        // The name gains the "._lzma2_" suffix, the exact name the task downloads and later
        // unpacks into kIniName.
        ASSERT_FALSE(
            folder.pack(ini, kIniName + QStringLiteral("._lzma2_"), true, &errors).isEmpty())
            << errors.toStdString();
        ASSERT_TRUE(folder.put(kIniName + QStringLiteral(".sig"), sig));
    }

    std::unique_ptr<IniDownloadTaskSpecification> makeTask()
    {
        // FetchesUnpacksAndVerifiesASignedRelease expects m_Progress to equal this 0.1 once the
        // run has finished.
        auto task = std::make_unique<IniDownloadTaskSpecification>(&m_Nam, m_Paths, nullptr, 0.1);
        // Collects messages in order, so tests can check the first one and search for error texts.
        QObject::connect(task.get(), &TaskSpecification::message,
                         [this](const QString &m) { m_Messages << m; });
        return task;
    }

    QStringList m_Messages;
};

// What is cached decides the plan: each row lists the subtasks by kind and
// weight, and the downloads by the name they request.
struct PlanCase
{
    const char *name;
    bool iniCached;
    bool sigCached;
    // Compared with letters built in the order of m_Subtasks; any other subtask type adds no
    // letter and shortens the string.
    const char *kinds; // D = download, U = unpack, C = check
    // One weight per subtask, including subtasks of a type that adds no letter.
    QList<qreal> weights;
    QStringList downloads;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const PlanCase &c, std::ostream *os)
{
    *os << c.name;
}

class IniPlan : public IniDownload, public ::testing::WithParamInterface<PlanCase>
{
};

// Nothing is published, so only the plan built by execute() is checked; the downloads themselves
// would fail.
TEST_P(IniPlan, DependsOnWhatIsCached)
{
    const PlanCase &c = GetParam();
    if (c.iniCached) {
        ASSERT_TRUE(writeFile(local(kIniName), kIni));
    }
    if (c.sigCached) {
        ASSERT_TRUE(writeFile(local(kIniName + QStringLiteral(".sig")), sign(kIni)));
    }
    auto task = makeTask();
    task->execute();

    QString kinds;
    QList<qreal> weights;
    QStringList downloads;
    for (TaskSpecification *sub : task->m_Subtasks) {
        weights << sub->m_Weight;
        if (auto *d = qobject_cast<DownloadTaskSpecification *>(sub)) {
            kinds += QLatin1Char('D');
            downloads << d->m_Name;
            // The body arrives beside its name; a signature has the key's
            // length exactly, the packed ini an unknown one.
            EXPECT_EQ(d->partPath(), local(d->m_Name) + QStringLiteral(".ov3_part"));
            // For example, for the name ending ".sig" the expected size is
            // compiledKeySignatureSize(); for "._lzma2_" it is -1.
            EXPECT_EQ(d->m_ExpectedSize, d->m_Name.endsWith(QStringLiteral(".sig"))
                                             ? qint64(compiledKeySignatureSize())
                                             : -1);
        } else if (dynamic_cast<FileUnpackTaskSpecification_lzma2 *>(sub)) {
            kinds += QLatin1Char('U');
        } else if (auto *check = qobject_cast<CheckSignatureTaskSpecification *>(sub)) {
            kinds += QLatin1Char('C');
            EXPECT_EQ(check->m_FilePath, local(kIniName));
            EXPECT_TRUE(check->m_Sha512.isEmpty());
            EXPECT_TRUE(check->m_FailOnMismatch);
        }
    }
    EXPECT_EQ(kinds, QString::fromLatin1(c.kinds));
    ASSERT_EQ(weights.size(), c.weights.size());
    // The 1e-9 tolerance absorbs floating error in values such as 0.3334, while still catching a
    // swapped 0.3333.
    for (int i = 0; i < weights.size(); ++i)
        EXPECT_NEAR(weights[i], c.weights[i], 1e-9) << i;
    EXPECT_EQ(downloads, c.downloads);
    EXPECT_EQ(m_Messages.value(0), QStringLiteral("Download / check product ini"));
    // Cancelling and waiting keeps the running downloads from outliving the fixture's server and
    // temp directory.
    task->cancel();
    waitUntil([&] { return hasEnded(*task); });
}

// The unpack step always weighs 1.0, and the other weights add up to 1.0. For NothingCached that
// gives 0.3333 + 0.3333 + 0.3334; for SignatureCached, 0.3333 + 0.6667. With both files cached,
// only the check remains, at 1.0.
INSTANTIATE_TEST_SUITE_P(
    Plans, IniPlan,
    ::testing::Values(
        PlanCase{"NothingCached",
                 false,
                 false,
                 "DUDC",
                 {0.3333, 1.0, 0.3333, 0.3334},
                 {kIniName + QStringLiteral("._lzma2_"), kIniName + QStringLiteral(".sig")}},
        PlanCase{"SignatureCached",
                 false,
                 true,
                 "DUC",
                 {0.3333, 1.0, 0.6667},
                 {kIniName + QStringLiteral("._lzma2_")}},
        PlanCase{
            "IniCached", true, false, "DC", {0.3333, 0.6667}, {kIniName + QStringLiteral(".sig")}},
        PlanCase{"BothCached", true, true, "C", {1.0}, {}}),
    [](const ::testing::TestParamInfo<PlanCase> &info) { return std::string(info.param.name); });

TEST_F(IniDownload, FetchesUnpacksAndVerifiesASignedRelease)
{
    publish(kIni, sign(kIni));
    auto task = makeTask();
    task->execute();
    ASSERT_TRUE(waitUntil([&] { return hasEnded(*task); }, 20000));
    EXPECT_EQ(task->m_TaskState, TaskSpecification::FINISHED)
        << m_Messages.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(readFile(local(kIniName)), kIni);
    // Exactly two requests, packed ini first and signature second, both under the version folder.
    EXPECT_EQ(
        m_Server->requests(),
        QStringList({QStringLiteral("%1/").arg(kVersion) + kIniName + QStringLiteral("._lzma2_"),
                     QStringLiteral("%1/").arg(kVersion) + kIniName + QStringLiteral(".sig")}));
    EXPECT_DOUBLE_EQ(task->m_Progress, 0.1);
}

// Files of unknown size are refused by their bounds before anything reads
// them whole: nothing of them stays in the session directory.
struct BoundCase
{
    const char *name;
    // Empty means the good packed ini from publish() stays on the server.
    QByteArray packed; // empty: a good packed ini
    // Count of 's' bytes appended to a valid signature, making it longer than the key's exact
    // length.
    int sigSizeDelta;
    const char *message;
};

void PrintTo(const BoundCase &c, std::ostream *os)
{
    *os << c.name;
}

class IniBound : public IniDownload, public ::testing::WithParamInterface<BoundCase>
{
};

TEST_P(IniBound, RefusesTheFileAndEndsTheRun)
{
    const BoundCase &c = GetParam();
    const QByteArray sig = sign(kIni);
    publish(kIni, c.sigSizeDelta > 0 ? sig + QByteArray(c.sigSizeDelta, 's') : sig);
    // Overwrites the good packed file with a bare header that claims an uncompressed size.
    if (!c.packed.isEmpty())
        ASSERT_TRUE(writeFile(served(kIniName + QStringLiteral("._lzma2_")), c.packed));
    auto task = makeTask();
    task->execute();
    ASSERT_TRUE(waitUntil([&] { return hasEnded(*task); }, 30000));
    EXPECT_EQ(task->m_TaskState, TaskSpecification::FAILED);
    EXPECT_TRUE(m_Messages.contains(QString::fromLatin1(c.message)))
        << m_Messages.join(QLatin1Char('|')).toStdString();
    // Only what passed its own bound stays: the ini that came before a bad
    // signature, which every run verifies again.
    QStringList left = QDir(m_Temp.path()).entryList(QDir::Files | QDir::NoDotAndDotDot);
    left.sort();
    // A bad signature leaves the ini and its packed file, which passed their own bound. A refused
    // packed file leaves nothing at all.
    const QStringList expected =
        c.packed.isEmpty() ? QStringList({kIniName, kIniName + QStringLiteral("._lzma2_")})
                           : QStringList();
    EXPECT_EQ(left, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IniBound,
    ::testing::Values(
        BoundCase{"SignatureOneByteLong", QByteArray(), 1,
                  "ov3_client_linux_amd64.ini.sig is longer than the 128 bytes expected"},
        BoundCase{"UnpacksPastTheCap", packageHeaderClaiming(1, 32 * 1024 * 1024 + 1), 0,
                  "ov3_client_linux_amd64.ini._lzma2_ is not a product ini of at most "
                  "33554432 bytes"},
        BoundCase{"NotAPlainPackage", packageHeaderClaiming(2, 100), 0,
                  "ov3_client_linux_amd64.ini._lzma2_ is not a product ini of at most "
                  "33554432 bytes"}),
    [](const ::testing::TestParamInfo<BoundCase> &info) { return std::string(info.param.name); });

TEST_F(IniDownload, TamperedReleaseStopsTheRun)
{
    // The signature belongs to other content than the served ini.
    publish(kIni + "evil.bin = 00::1\n", sign(kIni));
    auto task = makeTask();
    task->execute();
    ASSERT_TRUE(waitUntil([&] { return hasEnded(*task); }, 20000));
    EXPECT_EQ(task->m_TaskState, TaskSpecification::FAILED);
    EXPECT_TRUE(
        m_Messages.contains(QStringLiteral("Could not verify the product ini file. Aborting")));
}

TEST_F(IniDownload, StaleUnsignedIniFetchesOnlyTheSignatureAndAborts)
{
    // The cached ini differs from the signed kIni, and no packed ini is served, so only the
    // signature can be fetched.
    ASSERT_TRUE(writeFile(local(kIniName), kIni + "stale.bin = 00::1\n"));
    ASSERT_TRUE(writeFile(served(kIniName + QStringLiteral(".sig")), sign(kIni)));
    auto task = makeTask();
    task->execute();
    ASSERT_TRUE(waitUntil([&] { return hasEnded(*task); }, 20000));
    EXPECT_EQ(task->m_TaskState, TaskSpecification::FAILED);
    EXPECT_EQ(m_Server->requests(), QStringList({QStringLiteral("%1/").arg(kVersion) + kIniName +
                                                 QStringLiteral(".sig")}));
    // Exactly one abort message: the failed check is not retried by downloading the ini.
    EXPECT_EQ(m_Messages.count(QStringLiteral("Could not verify the product ini file. Aborting")),
              1);
    // The pair that failed is not kept for the next run to fail on again.
    EXPECT_FALSE(QFile::exists(local(kIniName)));
    EXPECT_FALSE(QFile::exists(local(kIniName + QStringLiteral(".sig"))));
}

TEST_F(IniDownload, VerifiedCachedPairNeedsNoDownload)
{
    // A cached pair that verifies makes every download unnecessary, so the server sees no request
    // at all.
    ASSERT_TRUE(writeFile(local(kIniName), kIni));
    ASSERT_TRUE(writeFile(local(kIniName + QStringLiteral(".sig")), sign(kIni)));
    auto task = makeTask();
    task->execute();
    ASSERT_TRUE(waitUntil([&] { return hasEnded(*task); }));
    EXPECT_EQ(task->m_TaskState, TaskSpecification::FINISHED);
    EXPECT_TRUE(m_Server->requests().isEmpty());
}

TEST_F(IniDownload, MissingSignatureFailsAfterItsRetries)
{
    // The ini is cached but the server has no signature, so only the signature download is
    // attempted.
    ASSERT_TRUE(writeFile(local(kIniName), kIni));
    auto task = makeTask();
    task->execute();
    ASSERT_TRUE(waitUntil([&] { return hasEnded(*task); }));
    EXPECT_EQ(task->m_TaskState, TaskSpecification::FAILED);
    EXPECT_TRUE(m_Messages.contains(QStringLiteral("Unable to download %1.sig").arg(kIniName)));
    // Five requests, all for the missing signature: the first attempt plus its retries, before the
    // run fails.
    EXPECT_EQ(m_Server->requests().size(), 5);
}

} // namespace
