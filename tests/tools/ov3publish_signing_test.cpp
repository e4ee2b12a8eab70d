/*
 * Runs the ov3-publish tool as a separate process for its keygen, sign and verify subcommands and
 * checks exit codes, stderr text, file sizes and file modes. Signatures are cross-checked with the
 * OpensslSignature helpers and with the updater's own RsaKey and verifySignature. Each test gets a
 * fresh scratch directory from the fixture, and publish decodes the tool's output as local 8-bit
 * text. Going by the tables, exit code 0 is success, 1 is a failure reported on one stderr line,
 * and 2 is a usage error.
 */
#include "crypto.h"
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
    // Starts at -1 so that a default Outcome never reads as a success.
    int exitCode = -1;
    QString out;
    QString err;
};

Outcome publish(const QStringList &args)
{
    const ToolRun run = testsupport::runTool("ov3-publish", args);
    return {run.exitCode, QString::fromLocal8Bit(run.out), QString::fromLocal8Bit(run.err)};
}

// Counts newline characters, so a message without a trailing newline counts as zero lines; the
// tests use it to require exactly one line of error output.
int lineCount(const QString &text)
{
    return text.count('\n');
}

class PublishSigningTest : public ::testing::Test
{
protected:
    QString path(const QString &name) const { return m_Dir.path() + "/" + name; }
    // Uses EXPECT rather than ASSERT, so a failed write is recorded but the test goes on and still
    // gets the path back.
    QString write(const QString &name, const QByteArray &data) const
    {
        EXPECT_TRUE(writeFile(path(name), data));
        return path(name);
    }

    ScratchDir m_Dir;
};

// A key made by keygen (3072 bits unless told otherwise) signs what openssl
// and the updater's own check accept; the signature is as long as the key.
TEST_F(PublishSigningTest, PublisherRoundTripAgreesWithOpensslAndTheUpdater)
{
    ASSERT_EQ(publish({"keygen", path("private.key"), path("public.key")}).exitCode, 0);
    // Both key files are a fixed 2048-byte area; a 3072-bit key is smaller than that, and
    // leadingDer takes just the DER structure at its start so that openssl can describe the key.
    EXPECT_EQ(readFile(path("private.key")).size(), 2048);
    EXPECT_EQ(readFile(path("public.key")).size(), 2048);
    ASSERT_TRUE(writeFile(path("public.bare"), ossl::leadingDer(readFile(path("public.key")))));
    const ToolRun described =
        testsupport::runProgram("openssl", {"rsa", "-RSAPublicKey_in", "-inform", "DER", "-in",
                                            path("public.bare"), "-noout", "-text"});
    EXPECT_TRUE(described.out.contains("Public-Key: (3072 bit)")) << described.out.toStdString();

    const QString ini = write("product.ini", "[Product]\nVersion=3.0.1\n");
    const Outcome signedIt = publish({"sign", path("private.key"), ini});
    ASSERT_EQ(signedIt.exitCode, 0) << signedIt.err.toStdString();
    const QByteArray sig = readFile(ini + ".sig");
    // 3072 bits / 8 = 384 bytes of signature.
    EXPECT_EQ(sig.size(), 384);

    const Outcome verified = publish({"verify", path("public.key"), ini});
    EXPECT_EQ(verified.exitCode, 0) << verified.err.toStdString();
    EXPECT_TRUE(ossl::verify(path("public.key"), ini, ini + ".sig"));
    // The updater's check with this key as its key.
    initCrypto();
    RsaKey key;
    const QByteArray area = readFile(path("public.key"));
    // The whole 2048-byte area goes to import, the same bytes the tool's verify reads.
    key.import(reinterpret_cast<const unsigned char *>(area.constData()), area.size());
    const QByteArray data = readFile(ini);
    EXPECT_TRUE(verifySignature(
        key.get(), reinterpret_cast<const unsigned char *>(data.constData()), data.size(),
        reinterpret_cast<const unsigned char *>(sig.constData()), sig.size()));

    // An empty input still gets a signature that the tool and openssl both accept.
    const QString empty = write("empty", QByteArray());
    ASSERT_EQ(publish({"sign", path("private.key"), empty}).exitCode, 0);
    EXPECT_EQ(publish({"verify", path("public.key"), empty}).exitCode, 0);
    EXPECT_TRUE(ossl::verify(path("public.key"), empty, empty + ".sig"));

    // The DER structure at the head of the private key area signs with openssl
    // too, and ov3-publish accepts the result.
    const QString other = write("other.bin", QByteArray(70000, 'z'));
    // The direction is reversed here: openssl signs with the tool's private key area and the tool
    // verifies.
    ASSERT_TRUE(ossl::sign(path("private.key"), other, other + ".sig"));
    EXPECT_EQ(publish({"verify", path("public.key"), other}).exitCode, 0);
}

// --bits chooses the size; the signature follows it. A 4096-bit private key
// is longer than a key area and is written as its bare DER structure.
TEST_F(PublishSigningTest, KeygenTakesTheKeySize)
{
    const QString file = write("file", "x");
    // The public file stays 2048 bytes for both sizes, while the signature grows: 2048 / 8 = 256
    // bytes and 4096 / 8 = 512 bytes. Each round overwrites file.sig.
    for (const int bits : {2048, 4096}) {
        const QString priv = path(QString("private.%1").arg(bits));
        const QString pub = path(QString("public.%1").arg(bits));
        ASSERT_EQ(publish({"keygen", "--bits", QString::number(bits), priv, pub}).exitCode, 0);
        EXPECT_EQ(readFile(pub).size(), 2048) << bits;
        ASSERT_EQ(publish({"sign", priv, file}).exitCode, 0) << bits;
        EXPECT_EQ(readFile(file + ".sig").size(), bits / 8);
        EXPECT_TRUE(ossl::verify(pub, file, file + ".sig")) << bits;
        EXPECT_EQ(publish({"verify", pub, file}).exitCode, 0) << bits;
    }
    // 1024 is below the range, 3076 is not a multiple of 8 (3076 / 8 = 384.5), 4104 is a multiple
    // of 8 but above 4096, and "many" is not a number. Each gets exit code 2 and leaves no key
    // file behind.
    for (const char *bits : {"1024", "3076", "4104", "many"}) {
        const Outcome o = publish({"keygen", "--bits", bits, path("a"), path("b")});
        EXPECT_EQ(o.exitCode, 2) << bits;
        EXPECT_TRUE(o.err.contains("--bits takes a multiple of 8 from 2048 to 4096"))
            << bits << ": " << o.err.toStdString();
        EXPECT_FALSE(QFile::exists(path("a")) || QFile::exists(path("b"))) << bits;
    }
}

// A key file already there is kept unless --force: losing a deployment's
// private key leaves every installed updater trusting a key nobody holds.
TEST_F(PublishSigningTest, KeygenKeepsExistingKeysWithoutForce)
{
    // Each round starts with one of the two key files already present. Either one alone blocks
    // keygen, the other file is not created, and only --force goes ahead.
    for (const char *present : {"private.key", "public.key"}) {
        ScratchDir dir;
        const QString priv = dir.filePath("private.key");
        const QString pub = dir.filePath("public.key");
        const QString existing = dir.filePath(present);
        ASSERT_TRUE(writeFile(existing, "the key of a deployment"));
        const Outcome refused = publish({"keygen", priv, pub});
        EXPECT_EQ(refused.exitCode, 1) << present;
        EXPECT_EQ(refused.err, "ov3-publish: keygen: " + existing +
                                   " exists already; --force replaces the key files\n")
            << present;
        EXPECT_EQ(readFile(existing), "the key of a deployment") << present;
        // QDir::Hidden is included so that a hidden leftover file would also fail the comparison.
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList({present}))
            << present;

        const Outcome forced = publish({"keygen", "--force", "--bits", "2048", priv, pub});
        EXPECT_EQ(forced.exitCode, 0) << present << ": " << forced.err.toStdString();
        EXPECT_EQ(readFile(priv).size(), 2048) << present;
        EXPECT_EQ(readFile(pub).size(), 2048) << present;
    }
    // A dangling link counts as a file there.
    ASSERT_TRUE(QFile::link(path("nowhere"), path("link.key")));
    // link.key is a dangling symlink, so keygen refuses it with exit 1, and the next check shows
    // it did not write through the link to create its target.
    EXPECT_EQ(publish({"keygen", path("link.key"), path("pub.key")}).exitCode, 1);
    EXPECT_FALSE(QFile::exists(path("nowhere")));
}

// The private key is for its owner alone, whatever the umask grants other
// files and also where it replaces a key file that others could read; the
// public key follows the umask. Nothing else is left in the directory.
TEST_F(PublishSigningTest, KeygenWritesThePrivateKeyForItsOwnerOnly)
{
    // The old key is readable by group and others (0644); the new private key must still come out
    // as 0600, whatever the old file's mode was.
    write("private.key", "an older key that others could read");
    ASSERT_EQ(::chmod(qPrintable(path("private.key")), 0644), 0);
    // The umask is process-wide and inherited by the child, so it is restored right after the run.
    const mode_t previous = ::umask(022);
    const Outcome made =
        publish({"keygen", "--force", "--bits", "2048", path("private.key"), path("public.key")});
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
    // Exactly two names, so no temporary or backup file may remain.
    EXPECT_EQ(QDir(m_Dir.path()).entryList(QDir::Files | QDir::Hidden),
              QStringList({"private.key", "public.key"}));
}

// sign refuses a private key that group or others may read or replace, with
// one line that names the file and its mode, and writes nothing.
TEST_F(PublishSigningTest, SignRefusesAPrivateKeyOthersCanAccess)
{
    ASSERT_TRUE(ossl::makeKey(m_Dir.path(), "a"));
    const QString key = path("a.private.der");
    const QString file = write("file", "x");
    // Each mode lets group or others read or write: 0644 both read, 0640 group read, 0604 others
    // read, 0620 group write, 0602 others write.
    for (const mode_t mode : {0644, 0640, 0604, 0620, 0602}) {
        ASSERT_EQ(::chmod(qPrintable(key), mode), 0);
        const Outcome o = publish({"sign", key, file});
        // Formats the mode as four zero-padded octal digits, so 0640 becomes "0640", matching the
        // text in the tool's message.
        const QString modeText = QString("%1").arg(mode, 4, 8, QLatin1Char('0'));
        EXPECT_EQ(o.exitCode, 1) << modeText.toStdString();
        EXPECT_EQ(o.err, "ov3-publish: sign: private key " + key + " has mode " + modeText +
                             "; group or others may access it (chmod 600 " + key + ")\n")
            << o.err.toStdString();
        EXPECT_FALSE(QFile::exists(file + ".sig")) << modeText.toStdString();
    }
    // Owner read-write (0600) and owner read-only (0400) are both accepted.
    for (const mode_t mode : {0600, 0400}) {
        ASSERT_EQ(::chmod(qPrintable(key), mode), 0);
        EXPECT_EQ(publish({"sign", key, file}).exitCode, 0) << mode;
    }
}

// Verifies against a's public key over eight rows and expects the tool and openssl to agree on
// each: only the untouched signature passes, while a signature from key b, one made with salt
// length 20, or one over changed data fails.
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
    // Flipping the lowest bit of byte 17 changes the signature while keeping its length.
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
        // Every row overwrites the same path; verification reads f and f.sig.
        const QString f = path("case");
        EXPECT_TRUE(row.writeTo(f)) << row.name;
        const Outcome o = publish({"verify", pubA, f});
        EXPECT_EQ(o.exitCode, row.valid ? 0 : 1) << row.name;
        if (!row.valid) {
            // A rejected signature must be reported on exactly one stderr line.
            EXPECT_EQ(lineCount(o.err), 1) << row.name << ": " << o.err.toStdString();
        }
        EXPECT_EQ(ossl::verify(pubA, f, f + ".sig"), row.valid) << row.name << " (openssl)";
    }
}

// Wrong argument counts give exit 2 and a usage text; runtime failures such as missing files, a
// public key given to sign, or a missing parent directory give exit 1 with one line naming the
// problem.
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
        // The one-line rule is checked only for exit code 1, not for usage errors.
        if (row.exitCode == 1) {
            EXPECT_EQ(lineCount(o.err), 1) << row.name;
        }
    }
    // No row signs successfully, and the missing-file row would write nofile.sig instead, so
    // file.sig must not exist afterwards.
    EXPECT_FALSE(QFile::exists(file + ".sig"));
}

} // namespace
