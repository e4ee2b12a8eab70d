/*
 * Implements the sign command. It imports PRIVATE, refusing public keys and keys open to other
 * users, reads FILE, and writes a detached signature beside it as FILE.sig. The signature is
 * checked against the same key before it is written, and any refusal or crypto error becomes one
 * failure line through runSigningCommand.
 */
#include "command.h"
#include "crypto.h"
#include "signing.h"

#include <QFile>

#include <vector>

namespace {

// Writes FILE.sig, the detached signature the updater checks.
int sign(const PublishArgs &options)
{
    const QStringList args = options.operands();
    if (args.size() != 2)
        return publishUsageError("sign takes PRIVATE FILE");
    // Encoded once, so FILE and FILE.sig use the same local name.
    const std::string filePath = QFile::encodeName(args[1]).toStdString();
    return runSigningCommand("sign", [&] {
        RsaKey key;
        const QString refused = importPrivateKey(key, args[0]);
        if (!refused.isEmpty())
            return refused;
        std::vector<unsigned char> data;
        readFileToBuffer(filePath, data);
        return writeSignature(key, data, filePath + ".sig");
    });
}

const PublishCommand command({"sign",
                              "PRIVATE FILE",
                              "Signs FILE with the private key PRIVATE and writes the signature to "
                              "FILE.sig.",
                              {},
                              "sign private.der tree/ov3-client-2"},
                             sign);

} // namespace
