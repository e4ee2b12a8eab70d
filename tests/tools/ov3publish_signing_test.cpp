#include "opensslsignature.h"
#include "scratchdir.h"
#include "signaturecase.h"
#include "testfiles.h"
#include "toolrun.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

namespace ossl = OpensslSignature;
using testsupport::readFile;
using testsupport::writeFile;

struct Outcome
{
    int exitCode = -1;
    QString out;
    QString err;
};

Outcome publish(const QStringList &args)
{
    const ToolRun run = testsupport::runTool("ov3-publish", args);
    return {run.exitCode, QString::fromLocal8Bit(run.out), QString::fromLocal8Bit(run.err)};
}

int lineCount(const QString &text)
{
    return text.count('\n');
}

class PublishSigningTest : public ::testing::Test
{
protected:
    QString path(const QString &name) const { return m_Dir.path() + "/" + name; }
    QString write(const QString &name, const QByteArray &data) const
    {
        EXPECT_TRUE(writeFile(path(name), data));
        return path(name);
    }

    ScratchDir m_Dir;
};

TEST_F(PublishSigningTest, PublisherRoundTripAgreesWithOpenssl)
{
    ASSERT_EQ(publish({"keygen", path("private.key"), path("public.key")}).exitCode, 0);
    EXPECT_EQ(readFile(path("private.key")).size(), 2048);
    EXPECT_EQ(readFile(path("public.key")).size(), 2048);

    const QString ini = write("product.ini", "[Product]\nVersion=3.0.1\n");
    const Outcome signedIt = publish({"sign", path("private.key"), ini});
    ASSERT_EQ(signedIt.exitCode, 0) << signedIt.err.toStdString();
    EXPECT_EQ(readFile(ini + ".sig").size(), 128);

    const Outcome verified = publish({"verify", path("public.key"), ini});
    EXPECT_EQ(verified.exitCode, 0) << verified.err.toStdString();
    EXPECT_TRUE(ossl::verify(path("public.key"), ini, ini + ".sig"));

    const QString empty = write("empty", QByteArray());
    ASSERT_EQ(publish({"sign", path("private.key"), empty}).exitCode, 0);
    EXPECT_EQ(publish({"verify", path("public.key"), empty}).exitCode, 0);
    EXPECT_TRUE(ossl::verify(path("public.key"), empty, empty + ".sig"));

    // The DER structure at the head of the private key area signs with openssl
    // too, and ov3-publish accepts the result.
    const QString other = write("other.bin", QByteArray(70000, 'z'));
    ASSERT_TRUE(ossl::sign(path("private.key"), other, other + ".sig"));
    EXPECT_EQ(publish({"verify", path("public.key"), other}).exitCode, 0);
}

// The private key is for its owner alone, whatever the umask grants other
// files and also where it replaces a key file that others could read; the
// public key follows the umask. Nothing else is left in the directory.
TEST_F(PublishSigningTest, KeygenWritesThePrivateKeyForItsOwnerOnly)
{
    write("private.key", "an older key that others could read");
    ASSERT_EQ(::chmod(qPrintable(path("private.key")), 0644), 0);
    const mode_t previous = ::umask(022);
    const Outcome made = publish({"keygen", path("private.key"), path("public.key")});
    ::umask(previous);
    ASSERT_EQ(made.exitCode, 0) << made.err.toStdString();

    const struct
    {
        const char *name;
        mode_t mode;
    } files[] = {{"private.key", 0600}, {"public.key", 0644}};
    for (const auto &file : files) {
        struct stat st;
        ASSERT_EQ(::stat(qPrintable(path(file.name)), &st), 0) << file.name;
        EXPECT_EQ(st.st_mode & 07777, file.mode) << file.name;
        EXPECT_EQ(st.st_size, 2048) << file.name;
    }
    EXPECT_EQ(QDir(m_Dir.path()).entryList(QDir::Files | QDir::Hidden),
              QStringList({"private.key", "public.key"}));
}

TEST_F(PublishSigningTest, VerifyAgreesWithOpensslOnBadSignatures)
{
    ASSERT_TRUE(ossl::makeKey(m_Dir.path(), "a"));
    ASSERT_TRUE(ossl::makeKey(m_Dir.path(), "b"));
    const QString pubA = path("a.public.der");
    const QByteArray data = "file server payload\n";
    const QString signedFile = write("signed", data);
    ASSERT_TRUE(ossl::sign(path("a.private.der"), signedFile, signedFile + ".sig"));
    const QByteArray good = readFile(signedFile + ".sig");
    const QString byB = write("byb", data);
    ASSERT_TRUE(ossl::sign(path("b.private.der"), byB, byB + ".sig"));
    const QString salt20 = write("salt20", data);
    ASSERT_TRUE(ossl::sign(path("a.private.der"), salt20, salt20 + ".sig", 20));

    QByteArray flipped = good;
    flipped[17] = char(flipped[17] ^ 0x01);
    const QList<SignatureCase> rows = {
        {"good", data, good, true},
        {"flipped bit", data, flipped, false},
        {"truncated", data, good.left(127), false},
        {"extended", data, good + 'x', false},
        {"empty", data, QByteArray(), false},
        {"other key", data, readFile(byB + ".sig"), false},
        {"salt length 20", data, readFile(salt20 + ".sig"), false},
        {"changed file", "file server payload!\n", good, false},
    };
    for (const SignatureCase &row : rows) {
        const QString f = path("case");
        EXPECT_TRUE(row.writeTo(f)) << row.name;
        const Outcome o = publish({"verify", pubA, f});
        EXPECT_EQ(o.exitCode, row.valid ? 0 : 1) << row.name;
        if (!row.valid) {
            EXPECT_EQ(lineCount(o.err), 1) << row.name << ": " << o.err.toStdString();
        }
        EXPECT_EQ(ossl::verify(pubA, f, f + ".sig"), row.valid) << row.name << " (openssl)";
    }
}

TEST_F(PublishSigningTest, FailuresAndUsageErrors)
{
    ASSERT_TRUE(ossl::makeKey(m_Dir.path(), "a"));
    const QString file = write("file", "x");
    const struct
    {
        const char *name;
        QStringList args;
        int exitCode;
        QString errContains;
    } rows[] = {
        {"keygen arity", {"keygen", path("k")}, 2, "usage"},
        {"sign arity", {"sign", path("a.private.der")}, 2, "usage"},
        {"verify arity", {"verify", path("a.public.der"), file, file}, 2, "usage"},
        {"missing signature",
         {"verify", path("a.public.der"), file},
         1,
         "Cannot open file for reading: " + file + ".sig"},
        {"missing key", {"sign", path("nokey"), file}, 1, "Cannot open file for reading"},
        {"sign with public key", {"sign", path("a.public.der"), file}, 1, "no private key"},
        {"missing file",
         {"sign", path("a.private.der"), path("nofile")},
         1,
         "Cannot open file for reading: " + path("nofile")},
        {"unwritable key",
         {"keygen", path("no/dir/priv"), path("pub")},
         1,
         "Cannot open file for writing"},
    };
    for (const auto &row : rows) {
        const Outcome o = publish(row.args);
        EXPECT_EQ(o.exitCode, row.exitCode) << row.name;
        EXPECT_TRUE(o.err.contains(row.errContains)) << row.name << ": " << o.err.toStdString();
        if (row.exitCode == 1) {
            EXPECT_EQ(lineCount(o.err), 1) << row.name;
        }
    }
    EXPECT_FALSE(QFile::exists(file + ".sig"));
}

} // namespace
