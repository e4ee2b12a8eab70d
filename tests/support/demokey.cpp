#include "demokey.h"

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

} // namespace testsupport
