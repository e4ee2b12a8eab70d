#include "command.h"
#include "crypto.h"
#include "signing.h"

#include <cstdio>
#include <vector>

namespace {

// Checks FILE against FILE.sig the way the updater does. A signature that is
// malformed or missing counts as invalid like one that does not match.
int verify(const PublishArgs &options)
{
    const QStringList args = options.operands();
    if (args.size() != 2)
        return publishUsageError("verify takes PUBLIC FILE");
    const std::string filePath = args[1].toStdString();
    return runSigningCommand("verify", [&] {
        RsaKey key;
        key.importFromFile(args[0].toStdString());
        std::vector<unsigned char> data;
        readFileToBuffer(filePath, data);
        std::vector<unsigned char> sig;
        readFileToBuffer(filePath + ".sig", sig);
        if (!verifySignature(key.get(), data.data(), data.size(), sig.data(), sig.size()))
            return QString("%1.sig does not match %1").arg(args[1]);
        std::printf("%s: signature valid\n", qPrintable(args[1]));
        return QString();
    });
}

const PublishCommand command({"verify",
                              "PUBLIC FILE",
                              "Checks FILE.sig against FILE and the public key PUBLIC the way the "
                              "updater does; exit 0 when valid, 1 when not.",
                              {},
                              "verify public.der tree/ov3-client-2"},
                             verify);

} // namespace
