#include "demokey.h"

#include "crypt_exception.h"
#include "crypto.h"

#include "scratchdir.h"
#include "testfiles.h"
#include "toolrun.h"

#include <QDir>
#include <QFile>

#include <cstdlib>
#include <unistd.h>

namespace testsupport {

namespace {

// A copy of the demo private key with mode 0600 in the build tree, made once
// and shared by every test program: ov3-publish signs only with a key that
// is its owner's alone, and git keeps the demo key readable by everyone.
// Test programs run in parallel, so the copy is written under a name of its
// own and renamed into place.
QString makePrivateCopy()
{
    const QString source = QStringLiteral(OV3_SOURCE_DIR "/keys/demo-only/private.der");
    const QString copy = QDir::cleanPath(QStringLiteral(OV3_BIN_DIR "/../tests/demo-private.der"));
    const QByteArray bytes = readFile(source);
    if (readFile(copy) == bytes && fileMode(copy) == 0600)
        return copy;
    QByteArray name = QFile::encodeName(copy) + ".XXXXXX";
    const int fd = ::mkstemp(name.data()); // mode 0600
    if (fd < 0)
        return source;
    const bool written = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    ::close(fd);
    if (!written || ::rename(name.constData(), QFile::encodeName(copy).constData()) != 0) {
        ::unlink(name.constData());
        return source;
    }
    return copy;
}

} // namespace

QString demoPrivateKey()
{
    static const QString path = makePrivateCopy();
    return path;
}

QString demoPublicKey()
{
    return QStringLiteral(OV3_SOURCE_DIR "/keys/demo-only/public.der");
}

bool compiledKeyIsDemoKey()
{
    return readFile(QStringLiteral(OV3_PUBLIC_KEY_FILE)) == readFile(demoPublicKey());
}

QByteArray demoSignature(const QByteArray &bytes, QString *why)
{
    ScratchDir dir;
    const QString file = dir.filePath("signed");
    if (!writeFile(file, bytes)) {
        *why = "cannot write " + file;
        return QByteArray();
    }
    const ToolRun run = runTool("ov3-publish", {"sign", demoPrivateKey(), file});
    if (run.exitCode != 0) {
        *why = "ov3-publish sign failed: " + QString::fromLocal8Bit(run.err);
        return QByteArray();
    }
    why->clear();
    return readFile(file + ".sig");
}

QByteArray demoKeySignature(const QByteArray &bytes)
{
    try {
        initCrypto();
        RsaKey key;
        key.importFromFile(demoPrivateKey().toStdString());
        std::vector<unsigned char> sig(KEY_AREA_SIZE);
        unsigned long length = sig.size();
        signData(key.get(), reinterpret_cast<const unsigned char *>(bytes.constData()),
                 bytes.size(), sig.data(), &length);
        return QByteArray(reinterpret_cast<const char *>(sig.data()), int(length));
    } catch (const crypt_exception &) {
        return QByteArray();
    }
}

} // namespace testsupport
