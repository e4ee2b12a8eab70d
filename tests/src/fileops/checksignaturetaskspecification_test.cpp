#include "checksigfunc.h"
#include "checksignaturetaskspecification.h"
#include "crypto.h"
#include "demokey.h"
#include "hashes.h"
#include "opensslsignature.h"
#include "scratchdir.h"
#include "signaturecase.h"
#include "taskrun.h"
#include "testfiles.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>

namespace {

namespace ossl = OpensslSignature;
using namespace testsupport;

// The expected digest of the empty file, also used as a hash that the non-empty files here fail.
const QString EMPTY_SHA512 = "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
                             "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e";

class CheckSignatureTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { initCrypto(); }

    // Writes into this test's scratch directory and returns the full path; a failed write is
    // recorded, but the path is still returned.
    QString write(const QString &name, const QByteArray &data)
    {
        const QString p = m_Dir.path() + "/" + name;
        EXPECT_TRUE(writeFile(p, data));
        return p;
    }
    // The RSA path checks against the compiled-in key; the demo private key
    // only matches it when the build uses the demo public key (see
    // compiledKeyIsDemoKey).
    QString signWithDemoKey(const QString &file)
    {
        EXPECT_TRUE(ossl::sign(demoPrivateKey(), file, file + ".sig"));
        return file + ".sig";
    }

    ScratchDir m_Dir;
};

TEST_F(CheckSignatureTest, Sha512Verdicts)
{
    // Spans several read blocks and ends inside one.
    QByteArray big(3 * (1 << 20) + 7, '\0');
    // Byte i is i mod 251, and 251 divides no power of two, so the pattern never lines up with a
    // power-of-two block.
    for (int i = 0; i < big.size(); ++i)
        big[i] = char(i % 251);
    const QString bigFile = write("big.bin", big);
    const QString small = write("small.txt", "hello\n");
    const QString empty = write("empty", QByteArray());

    struct Row
    {
        const char *name;
        QString path;
        QString sha512;
        bool pass;
    };
    // The upper case row shows that hex case is ignored; truncated hash keeps 127 of 128 hex
    // digits; hash of another file drops only the last byte, so only the final partial block
    // differs.
    const QList<Row> rows = {
        {"lower case", small, sha512Hex("hello\n"), true},
        {"upper case", small, sha512Hex("hello\n").toUpper(), true},
        {"empty file", empty, EMPTY_SHA512, true},
        {"multi-block file", bigFile, sha512Hex(big), true},
        {"wrong hash", small, sha512Hex("hello"), false},
        {"truncated hash", small, sha512Hex("hello\n").left(127), false},
        {"hash of another file", bigFile, sha512Hex(big.left(big.size() - 1)), false},
    };
    for (const Row &row : rows) {
        CheckSigFunc func(row.path, row.sha512);
        // The spy checks that a verdict, pass or fail, comes with no message, since messages here
        // only report I/O problems.
        QSignalSpy messages(&func, &ASyncFunc::message);
        EXPECT_EQ(func.run(), row.pass) << row.name;
        EXPECT_EQ(messages.count(), 0) << row.name;
    }
}

TEST_F(CheckSignatureTest, MissingFileIsReported)
{
    const QString missing = m_Dir.path() + "/missing";
    // Both paths (SHA-512 with a hash, RSA with an empty one) report the same open failure, and
    // the message names the data file, not its .sig.
    for (const QString &hash : {EMPTY_SHA512, QString()}) {
        CheckSigFunc func(missing, hash);
        QSignalSpy messages(&func, &ASyncFunc::message);
        EXPECT_FALSE(func.run());
        ASSERT_EQ(messages.count(), 1);
        EXPECT_EQ(messages.at(0).at(0).toString(),
                  QString("Could not open file %1 for reading").arg(missing));
    }
}

TEST_F(CheckSignatureTest, EmptyHashChecksTheRsaSignature)
{
    // Skipped rather than failed, because a build with another compiled-in key cannot verify a
    // demo-key signature.
    if (!compiledKeyIsDemoKey())
        GTEST_SKIP() << "the build compiles in a key other than the demo key";
    const QByteArray ini = "[Product]\nVersion=3.0.1\n";
    const QString file = write("product.ini", ini);
    const QString sigPath = signWithDemoKey(file);
    const QByteArray sig = readFile(sigPath);
    // The short and long rows below are built from this 128-byte length: 64 and 256 bytes.
    ASSERT_EQ(sig.size(), 128);
    EXPECT_TRUE(CheckSigFunc(file, QString()).run());
    // A non-empty hash selects the SHA-512 path even though a valid .sig lies beside the file.
    EXPECT_FALSE(CheckSigFunc(file, sha512Hex("other")).run()) << "a hash given means SHA-512";

    auto invalid = [](const char *name, const QByteArray &data, const QByteArray &sig) {
        return SignatureCase{name, data, sig, false};
    };
    QByteArray flipped = sig;
    // Toggles bit 4 of byte 40 of an otherwise valid signature.
    flipped[40] = char(flipped[40] ^ 0x10);
    // A freshly made key whose signature the compiled-in key must reject.
    ASSERT_TRUE(ossl::makeKey(m_Dir.path(), "other"));
    const QString otherFile = write("other.ini", ini);
    ASSERT_TRUE(ossl::sign(m_Dir.path() + "/other.private.der", otherFile, otherFile + ".sig"));
    const QList<SignatureCase> rows = {
        invalid("flipped bit", ini, flipped),
        invalid("short signature", ini, sig.left(64)),
        invalid("long signature", ini, sig + sig),
        invalid("empty signature", ini, QByteArray()),
        invalid("other key", ini, readFile(otherFile + ".sig")),
        invalid("changed file", QByteArray(ini).replace("3.0.1", "9.9.9"), sig),
    };
    for (const SignatureCase &row : rows) {
        // Every row is written to the same path and checked through the RSA path, with no message
        // expected for any rejection.
        const QString f = m_Dir.filePath("case.ini");
        EXPECT_TRUE(row.writeTo(f)) << row.name;
        CheckSigFunc func(f, QString());
        QSignalSpy messages(&func, &ASyncFunc::message);
        EXPECT_FALSE(func.run()) << row.name;
        EXPECT_EQ(messages.count(), 0) << row.name;
    }
}

TEST_F(CheckSignatureTest, MissingSignatureFileFailsTheRsaCheck)
{
    const QString file = write("unsigned.ini", "[Product]\n");
    CheckSigFunc func(file, QString());
    QSignalSpy messages(&func, &ASyncFunc::message);
    EXPECT_FALSE(func.run());
    ASSERT_EQ(messages.count(), 1);
    EXPECT_EQ(messages.at(0).at(0).toString(),
              QString("Could not open file %1.sig for reading").arg(file));
}

TEST_F(CheckSignatureTest, TaskReportsVerdictThenEndsAsConfigured)
{
    const QString file = write("download.bin", "payload");
    const QString missing = m_Dir.path() + "/missing.bin";
    struct Row
    {
        const char *name;
        QString path;
        QString sha512;
        bool failOnMismatch;
        bool pass;
        TaskSpecification::TaskState end;
        QStringList messages;
    };
    const QString failed = "Signature check failed for %1";
    // The journal must hold the task's messages in order and then one checkDone with the verdict.
    // failOnMismatch only chooses FINISHED or FAILED, and the mismatch message appears either way;
    // for a missing file, the open failure comes before the task's own message.
    const QList<Row> rows = {
        {"pass", file, sha512Hex("payload"), true, true, TaskSpecification::FINISHED, {}},
        {"mismatch, only reported",
         file,
         EMPTY_SHA512,
         false,
         false,
         TaskSpecification::FINISHED,
         {failed.arg(file)}},
        {"mismatch, fails",
         file,
         EMPTY_SHA512,
         true,
         false,
         TaskSpecification::FAILED,
         {failed.arg(file)}},
        {"missing file",
         missing,
         EMPTY_SHA512,
         true,
         false,
         TaskSpecification::FAILED,
         {QString("Could not open file %1 for reading").arg(missing), failed.arg(missing)}},
    };
    for (const Row &row : rows) {
        // Built without a parent on the stack, so each row's task is destroyed at the end of the
        // iteration.
        CheckSignatureTaskSpecification task(row.path, row.sha512, row.failOnMismatch, nullptr,
                                             0.2);
        QStringList journal;
        QObject::connect(&task, &TaskSpecification::message,
                         [&](const QString &m) { journal.append(m); });
        QObject::connect(&task, &CheckSignatureTaskSpecification::checkDone,
                         [&](bool pass, CheckSignatureTaskSpecification *t) {
                             journal.append(QString("checkDone %1").arg(pass));
                             EXPECT_EQ(t, &task);
                             // The verdict must arrive while the task is still RUNNING, so a
                             // listener sees it before the end state is set.
                             EXPECT_EQ(t->m_TaskState, TaskSpecification::RUNNING)
                                 << "the verdict comes before the end";
                         });
        task.execute();
        // The journal is only compared after waitUntilEnded has seen the task reach its end state.
        waitUntilEnded(&task);
        EXPECT_EQ(task.m_TaskState, row.end) << row.name;
        EXPECT_EQ(journal, row.messages + QStringList{QString("checkDone %1").arg(row.pass)})
            << row.name << ": " << journal.join(" | ").toStdString();
    }
}

// Run by bench/run.sh, which supplies a large file and its hash; prints the
// throughput per wall second and per CPU second of the thread that hashes
// (the file is read on another), and asserts only the verdict.
TEST(CheckSignatureBenchmark, DISABLED_Sha512Throughput)
{
    const QString file = qEnvironmentVariable("OV3_BENCH_FILE");
    const QString sha512 = qEnvironmentVariable("OV3_BENCH_SHA512");
    if (file.isEmpty() || sha512.isEmpty())
        GTEST_SKIP() << "OV3_BENCH_FILE and OV3_BENCH_SHA512 not set";
    // CLOCK_THREAD_CPUTIME_ID counts only the calling thread's CPU time, so the reading done on
    // the other thread is left out.
    const auto threadSeconds = [] {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return double(now.tv_sec) + now.tv_nsec / 1e9;
    };
    QElapsedTimer timer;
    timer.start();
    const double threadStart = threadSeconds();
    EXPECT_TRUE(CheckSigFunc(file, sha512).run());
    const double threadCpu = threadSeconds() - threadStart;
    const double seconds = timer.nsecsElapsed() / 1e9;
    // For example, 1024 MiB in 2 wall seconds prints 512 MiB/s, and if the hashing thread used 1
    // CPU second, it prints 1024 MiB per CPU second.
    const double mib = QFileInfo(file).size() / double(1 << 20);
    std::printf("CheckSigFunc SHA-512: %.0f MiB in %.2f s, %.0f MiB/s\n", mib, seconds,
                mib / seconds);
    std::printf("Hashing thread: %.0f MiB per CPU second\n", mib / threadCpu);
}

} // namespace
