#include "filesha512.h"
#include "hashes.h"
#include "scratchdir.h"
#include "sha512.h"
#include "testfiles.h"

#include <QByteArray>
#include <QFile>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <vector>

namespace {

QString hexDigest(Sha512 &sha)
{
    QByteArray digest(Sha512::DIGEST_SIZE, '\0');
    if (!sha.finish(reinterpret_cast<unsigned char *>(digest.data())))
        return QStringLiteral("<failed>");
    return QString::fromLatin1(digest.toHex());
}

// Feeds data in pieces of the given sizes, cycling through them.
QString digestInPieces(const QByteArray &data, const std::vector<int> &pieces)
{
    Sha512 sha;
    int at = 0;
    for (size_t i = 0; at < data.size(); ++i) {
        const int n = qMin(pieces[i % pieces.size()], data.size() - at);
        EXPECT_TRUE(sha.update(data.constData() + at, size_t(n)));
        at += n;
    }
    return hexDigest(sha);
}

TEST(Sha512, KnownVectors)
{
    struct Row
    {
        const char *name;
        QByteArray data;
        const char *digest;
    };
    const Row rows[] = {
        {"empty", QByteArray(),
         "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
         "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
        {"abc", "abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
         "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {"two blocks",
         "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmno"
         "ijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
         "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
        {"a million a", QByteArray(1000000, 'a'),
         "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973eb"
         "de0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
    };
    for (const Row &row : rows) {
        Sha512 sha;
        ASSERT_TRUE(sha.update(row.data.constData(), size_t(row.data.size()))) << row.name;
        EXPECT_EQ(hexDigest(sha), QLatin1String(row.digest)) << row.name;
    }
}

// Block boundaries of the hash (128 bytes) and of the callers' reads must
// not show in the digest.
TEST(Sha512, DigestDoesNotDependOnHowTheInputIsSplit)
{
    QByteArray data(300000, '\0');
    for (int i = 0; i < data.size(); ++i)
        data[i] = char((i * 7919) >> 3);
    const QString expected = testsupport::sha512Hex(data);
    const std::vector<std::vector<int>> splits = {
        {data.size()}, {1}, {127}, {128}, {129, 0, 3}, {131072}, {65536, 1, 200000}};
    for (const auto &pieces : splits)
        EXPECT_EQ(digestInPieces(data, pieces), expected) << "first piece " << pieces.front();
}

TEST(Sha512, FinishesOnlyOnce)
{
    Sha512 sha;
    unsigned char digest[Sha512::DIGEST_SIZE];
    ASSERT_TRUE(sha.finish(digest));
    EXPECT_FALSE(sha.finish(digest));
    EXPECT_FALSE(sha.update("x", 1));
}

// Sizes around the read block (128 KiB) and the size above which a second
// thread reads, hashed from a file that may be longer than what is asked.
TEST(Sha512OfFile, HashesExactlyTheGivenPrefix)
{
    const int block = 128 << 10;
    QByteArray data(9 * block + 333, '\0');
    for (int i = 0; i < data.size(); ++i)
        data[i] = char((i * 2654435761u) >> 13);
    ScratchDir dir;
    const QString path = dir.path() + "/data";
    ASSERT_TRUE(testsupport::writeFile(path, data));
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    ASSERT_GE(fd, 0);
    for (int size : {0, 1, block - 1, block, block + 1, 4 * block, (1 << 20) - 1, 1 << 20,
                     (1 << 20) + 1, 9 * block + 333}) {
        QByteArray digest(Sha512::DIGEST_SIZE, '\0');
        ASSERT_EQ(sha512OfFile(fd, quint64(size), reinterpret_cast<unsigned char *>(digest.data())),
                  FileHashResult::Ok)
            << size;
        EXPECT_EQ(QString::fromLatin1(digest.toHex()), testsupport::sha512Hex(data.left(size)))
            << size;
    }
    ::close(fd);
}

// A file that ends before the size seen at its opening (it was truncated
// since) or cannot be read at all fails as a read, on both read paths.
TEST(Sha512OfFile, ShortOrUnreadableFileFailsAsARead)
{
    ScratchDir dir;
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const struct
    {
        int fileSize;
        quint64 askedSize;
    } rows[] = {{100, 101}, {3 << 20, (3 << 20) + 100}, {3 << 20, 5 << 20}};
    unsigned char digest[Sha512::DIGEST_SIZE];
    for (const auto &row : rows) {
        const QString path = dir.path() + "/data";
        ASSERT_TRUE(testsupport::writeFile(path, QByteArray(row.fileSize, 'x')));
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(sha512OfFile(fd, row.askedSize, digest), FileHashResult::ReadFailed)
            << row.askedSize;
        EXPECT_EQ(sha512OfFile(pipeEnds[0], row.askedSize, digest), FileHashResult::ReadFailed)
            << "pipe " << row.askedSize;
        ::close(fd);
    }
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
}

// The one whole-file hash of the updater and ov3-publish: the file's bytes
// on both read paths, and an open failure for what is no file to read.
TEST(Sha512HexOfFile, HashesTheWholeFileOrSaysWhyNot)
{
    ScratchDir dir;
    struct Row
    {
        const char *name;
        QByteArray content;
    };
    const Row rows[] = {
        {"empty", QByteArray()},
        {"small", QByteArray("abc")},
        {"read on a second thread", QByteArray((3 << 20) + 17, 'q')},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const QString path = dir.path() + "/data";
        ASSERT_TRUE(testsupport::writeFile(path, row.content));
        std::string hex = "stale";
        ASSERT_EQ(sha512HexOfFile(QFile::encodeName(path).constData(), &hex), FileHashResult::Ok);
        EXPECT_EQ(QString::fromStdString(hex), testsupport::sha512Hex(row.content));
    }
    for (const QString &path : {dir.path() + "/missing", dir.path()}) {
        SCOPED_TRACE(path.toStdString());
        std::string hex = "stale";
        EXPECT_EQ(sha512HexOfFile(QFile::encodeName(path).constData(), &hex),
                  FileHashResult::OpenFailed);
        EXPECT_TRUE(hex.empty());
    }
}

// Run by bench/run.sh: libcrypto's speed through this wrapper, in memory and
// in 16 KiB calls as `openssl speed` measures it, per second of CPU time.
TEST(Sha512Benchmark, DISABLED_InMemory)
{
    const QByteArray data(256 << 20, 'x');
    const int piece = 16 << 10;
    Sha512 sha;
    const std::clock_t start = std::clock();
    for (int at = 0; at < data.size(); at += piece)
        ASSERT_TRUE(sha.update(data.constData() + at, piece));
    unsigned char digest[Sha512::DIGEST_SIZE];
    ASSERT_TRUE(sha.finish(digest));
    const double seconds = double(std::clock() - start) / CLOCKS_PER_SEC;
    std::printf("Sha512 in memory: %.0f MiB/s\n", 256 / seconds);
}

} // namespace
