#include "demokey.h"

#include "crypt_exception.h"
#include "crypto.h"

#include "scratchdir.h"
#include "testfiles.h"
#include "toolrun.h"

namespace testsupport {

QString demoPrivateKey()
{
    return QStringLiteral(OV3_SOURCE_DIR "/keys/demo-only/private.der");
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
