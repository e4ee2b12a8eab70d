/*
 * Checks the LibTomCrypt-based RSA wrapper against the openssl command line. Signatures made by
 * openssl must verify through verifySignature, and signatures from signData must verify with
 * openssl. Bad or malformed input must yield a rejection or a crypt_exception with a known text.
 * SetUpTestSuite calls initCrypto and then makes keys a and b once in a shared scratch directory,
 * and every test reaches their files by name through path and publicKey. check folds verification
 * into a three-way Verdict, and padded builds the fixed key-area layout (DER bytes followed by
 * zeros) that the exported and compiled-in keys use.
 */
#include "crypt_exception.h"
#include "crypto.h"
#include "opensslsignature.h"
#include "scratchdir.h"
#include "testfiles.h"

#include <QByteArray>
#include <gtest/gtest.h>

#include <tomcrypt.h>

#include <functional>
#include <memory>

namespace {

namespace ossl = OpensslSignature;
using testsupport::readFile;
using testsupport::writeFile;

// Exposes the array's storage as unsigned bytes for the C API; the pointer is valid only while the
// array is alive and unchanged.
const unsigned char *bytes(const QByteArray &a)
{
    return reinterpret_cast<const unsigned char *>(a.constData());
}

// A key imported for one test and freed whatever happens.
struct Key
{
    rsa_key key;
    // Set only after importPublicKey returns, so an import that throws leaves nothing for the
    // destructor to free.
    bool loaded = false;
    ~Key()
    {
        if (loaded)
            freeKey(&key);
    }
    void import(const QByteArray &der)
    {
        importPublicKey(&key, bytes(der), der.size());
        loaded = true;
    }
};

// Valid, invalid or malformed: a malformed signature throws, which the
// updater counts as invalid as well.
enum Verdict
{
    VALID,
    INVALID,
    THROWS
};

// Accepts a bare DER key or a zero-padded key area, and maps true/false to VALID/INVALID and a
// crypt_exception from verification to THROWS; a failing import is not caught here and escapes to
// the test.
Verdict check(const QByteArray &keyDer, const QByteArray &data, const QByteArray &sig)
{
    Key k;
    k.import(keyDer);
    try {
        return verifySignature(&k.key, bytes(data), data.size(), bytes(sig), sig.size()) ? VALID
                                                                                         : INVALID;
    } catch (const crypt_exception &) {
        return THROWS;
    }
}

// Requires der to fit in KEY_AREA_SIZE; for example, a 398-byte key gets KEY_AREA_SIZE - 398 zero
// bytes appended.
QByteArray padded(const QByteArray &der)
{
    QByteArray area = der;
    area.append(QByteArray(int(KEY_AREA_SIZE) - der.size(), '\0'));
    return area;
}

class CryptoTest : public ::testing::Test
{
protected:
    // Runs once for the whole suite, so every test shares keys a and b; makeKey names its files
    // from the base, which gives a.public.der and a.private.der here.
    static void SetUpTestSuite()
    {
        initCrypto();
        s_Dir = std::make_unique<ScratchDir>();
        ASSERT_TRUE(ossl::makeKey(s_Dir->path(), "a"));
        ASSERT_TRUE(ossl::makeKey(s_Dir->path(), "b"));
    }
    static void TearDownTestSuite() { s_Dir.reset(); }

    static QString path(const QString &name) { return s_Dir->path() + "/" + name; }
    static QByteArray publicKey(const QString &name)
    {
        return readFile(path(name + ".public.der"));
    }
    // Writes data to a file and has openssl sign it with key a.
    static QByteArray opensslSignature(const QString &name, const QByteArray &data,
                                       const QString &key = "a", int saltLength = 8)
    {
        // EXPECT rather than ASSERT, because gtest's fatal assertions only compile in functions
        // returning void; on failure the test goes on and its later checks fail on the missing
        // signature.
        EXPECT_TRUE(writeFile(path(name), data));
        EXPECT_TRUE(
            ossl::sign(path(key + ".private.der"), path(name), path(name + ".sig"), saltLength));
        return readFile(path(name + ".sig"));
    }

    static std::unique_ptr<ScratchDir> s_Dir;
};

std::unique_ptr<ScratchDir> CryptoTest::s_Dir;

TEST_F(CryptoTest, OpensslSignaturesVerify)
{
    // Size 0 covers empty input and 200000 spans many hash blocks; each size gets its own file
    // name, so no signature file is reused.
    const QList<int> sizes = {0, 1, 1000, 200000};
    for (int size : sizes) {
        QByteArray data(size, '\0');
        for (int i = 0; i < size; ++i)
            data[i] = char(i * 7 + size);
        const QByteArray sig = opensslSignature(QString("data%1").arg(size), data);
        ASSERT_EQ(sig.size(), int(SIGNATURE_SIZE));
        EXPECT_EQ(check(publicKey("a"), data, sig), VALID) << "bare DER key, size " << size;
        // The same signature must verify whether the key is bare or padded, so import must ignore
        // the zeros after the DER.
        EXPECT_EQ(check(padded(publicKey("a")), data, sig), VALID) << "key area, size " << size;
    }
}

TEST_F(CryptoTest, BadSignaturesAreRejected)
{
    const QByteArray data = "[product]\nversion=3.0.1\n";
    const QByteArray good = opensslSignature("ini", data);
    const QByteArray otherKey = opensslSignature("ini.b", data, "b");
    // Signed with a salt length of 20 instead of the default 8, which the wrapper must not accept.
    const QByteArray salt20 = opensslSignature("ini.salt20", data, "a", 20);
    ASSERT_EQ(check(publicKey("a"), data, good), VALID);

    struct Row
    {
        const char *name;
        QByteArray data;
        QByteArray sig;
    };
    // Copies good and toggles one bit; flipped(0, 7), for example, changes the top bit of the
    // first byte.
    auto flipped = [&](int byte, int bit) {
        QByteArray s = good;
        s[byte] = char(s[byte] ^ (1 << bit));
        return s;
    };
    // Any outcome but VALID passes each row, since INVALID and THROWS both count as rejection;
    // lengths 127, 129 and 0 test the length handling, while 128 zero or 0xff bytes test
    // out-of-range values.
    const QList<Row> rows = {
        {"first bit flipped", data, flipped(0, 7)},
        {"middle bit flipped", data, flipped(64, 3)},
        {"last bit flipped", data, flipped(127, 0)},
        {"one byte short", data, good.left(127)},
        {"one byte long", data, good + '\0'},
        {"empty signature", data, QByteArray()},
        {"all zero", data, QByteArray(128, '\0')},
        {"all ones", data, QByteArray(128, '\xff')},
        {"other key", data, otherKey},
        {"salt length 20", data, salt20},
        {"changed file", QByteArray(data).replace("3.0.1", "3.0.2"), good},
        {"file one byte longer", data + "\n", good},
    };
    for (const Row &row : rows)
        EXPECT_NE(check(publicKey("a"), row.data, row.sig), VALID) << row.name;
}

TEST_F(CryptoTest, WrongLengthSignatureThrowsWithTheOperationName)
{
    Key k;
    k.import(publicKey("a"));
    const QByteArray data = "x";
    const QByteArray sig(100, 'x');
    try {
        verifySignature(&k.key, bytes(data), data.size(), bytes(sig), sig.size());
        FAIL() << "no exception";
    } catch (const crypt_exception &e) {
        // rfind from position 0 can only match at the start, so a result of 0 means the text
        // begins with the operation name.
        EXPECT_EQ(std::string(e.what()).rfind("rsa_verify_hash: ", 0), 0u) << e.what();
    }
}

TEST_F(CryptoTest, NullBuffersAreNotFatal)
{
    // LibTomCrypt aborts on null pointers; empty containers hand out exactly those.
    Key k;
    k.import(publicKey("a"));
    // A null pointer with length zero must throw instead of reaching LibTomCrypt.
    EXPECT_THROW(verifySignature(&k.key, nullptr, 0, nullptr, 0), crypt_exception);
    rsa_key broken;
    EXPECT_THROW(importPublicKey(&broken, nullptr, 0), crypt_exception);

    rsa_key signer;
    importKeyFromFile(&signer, path("a.private.der").toStdString());
    unsigned char sig[KEY_AREA_SIZE];
    unsigned long sigLength = sizeof sig;
    // Signing empty data given as null must still succeed, and the result must verify as a
    // signature over an empty array.
    signData(&signer, nullptr, 0, sig, &sigLength);
    freeKey(&signer);
    EXPECT_EQ(check(publicKey("a"), QByteArray(),
                    QByteArray(reinterpret_cast<const char *>(sig), int(sigLength))),
              VALID);
}

TEST_F(CryptoTest, WrapperSignaturesVerifyWithOpenssl)
{
    rsa_key key;
    importKeyFromFile(&key, path("a.private.der").toStdString());
    const QByteArray data(5000, 'q');
    ASSERT_TRUE(writeFile(path("mine"), data));
    QByteArray previous;
    // In each of two rounds the wrapper's signature must verify with openssl under key a, fail
    // under key b, and differ from the previous round's.
    for (int i = 0; i < 2; ++i) {
        unsigned char sig[KEY_AREA_SIZE];
        unsigned long sigLength = sizeof sig;
        signData(&key, bytes(data), data.size(), sig, &sigLength);
        ASSERT_EQ(sigLength, SIGNATURE_SIZE);
        const QByteArray s(reinterpret_cast<const char *>(sig), int(sigLength));
        ASSERT_TRUE(writeFile(path("mine.sig"), s));
        EXPECT_TRUE(ossl::verify(path("a.public.der"), path("mine"), path("mine.sig")));
        EXPECT_FALSE(ossl::verify(path("b.public.der"), path("mine"), path("mine.sig")));
        // In the first round previous is empty, so only the second round compares two real
        // signatures.
        EXPECT_NE(s, previous) << "PSS signatures carry a fresh salt";
        previous = s;
    }
    freeKey(&key);
}

TEST_F(CryptoTest, MadeKeysRoundTripThroughKeyAreas)
{
    rsa_key made;
    makeKey(&made);
    exportKeyToFile(&made, PK_PRIVATE, path("made.private").toStdString());
    exportKeyToFile(&made, PK_PUBLIC, path("made.public").toStdString());
    freeKey(&made);
    const QByteArray publicArea = readFile(path("made.public"));
    EXPECT_EQ(publicArea.size(), int(KEY_AREA_SIZE));
    EXPECT_EQ(readFile(path("made.private")).size(), int(KEY_AREA_SIZE));
    // A 3072-bit modulus and exponent 65537 encode to 398 bytes.
    EXPECT_EQ(ossl::leadingDer(publicArea).size(), 398);
    // The tail after the 398 DER bytes must be all zeros, the same layout that padded builds.
    EXPECT_TRUE(publicArea.endsWith(QByteArray(int(KEY_AREA_SIZE) - 398, '\0')));

    rsa_key signer;
    importKeyFromFile(&signer, path("made.private").toStdString());
    const QByteArray data = "round trip";
    unsigned char sig[KEY_AREA_SIZE];
    unsigned long sigLength = sizeof sig;
    signData(&signer, bytes(data), data.size(), sig, &sigLength);
    freeKey(&signer);
    // 384 bytes is the signature length for a 3072-bit modulus.
    EXPECT_EQ(sigLength, 384u);
    const QByteArray s(reinterpret_cast<const char *>(sig), int(sigLength));
    EXPECT_EQ(check(publicArea, data, s), VALID);
    // Key a must reject the signature, which shows the made key is a different key.
    EXPECT_NE(check(publicKey("a"), data, s), VALID);
}

TEST_F(CryptoTest, FailuresThrowTheirTexts)
{
    struct Row
    {
        const char *name;
        std::function<void()> call;
        std::string expected;
        bool prefixOnly;
    };
    // The path lies under a directory that does not exist, so opening it fails both for reading
    // and for writing.
    const std::string missing = path("missing/file").toStdString();
    rsa_key key;
    // A full key area of non-zero bytes that rsa_import cannot parse.
    const QByteArray garbage(KEY_AREA_SIZE, '\x30');
    const QList<Row> rows = {
        {"import garbage", [&] { importPublicKey(&key, bytes(garbage), garbage.size()); },
         "rsa_import: ", true},
        {"key file missing", [&] { importKeyFromFile(&key, missing); },
         "Cannot open file for reading: " + missing, false},
        {"read missing",
         [&] {
             std::vector<unsigned char> b;
             readFileToBuffer(missing, b);
         },
         "Cannot open file for reading: " + missing, false},
        {"write into missing dir", [&] { writeBufferToFile(missing, bytes(garbage), 1); },
         "Cannot open file for writing: " + missing, false},
    };
    for (const Row &row : rows) {
        try {
            row.call();
            ADD_FAILURE() << row.name << ": no exception";
        } catch (const crypt_exception &e) {
            const std::string what = e.what();
            // Only the import row is checked by prefix, since LibTomCrypt's own error text follows
            // "rsa_import: "; the file rows must match the whole message, path included.
            if (row.prefixOnly)
                EXPECT_EQ(what.rfind(row.expected, 0), 0u) << row.name << ": " << what;
            else
                EXPECT_EQ(what, row.expected) << row.name;
        }
    }
}

TEST_F(CryptoTest, CompiledKeyIsTheConfiguredKeyFileInAKeyArea)
{
    const QByteArray file = readFile(OV3_PUBLIC_KEY_FILE);
    ASSERT_FALSE(file.isEmpty());
    const QByteArray area(reinterpret_cast<const char *>(compiledPublicKey()), KEY_AREA_SIZE);
    // The compiled-in key must be exactly OV3_PUBLIC_KEY_FILE padded to a key area, and it must
    // import as a public key.
    EXPECT_EQ(area, padded(file));
    Key k;
    EXPECT_NO_THROW(k.import(area));
    EXPECT_EQ(k.key.type, PK_PUBLIC);
}

} // namespace
