#include "command.h"
#include "crypto.h"
#include "signing.h"

#include <tomcrypt.h>

namespace {

// Makes a new signing key pair. The private file signs product inis and
// downloads; the public file is what OV3_PUBLIC_KEY names when the updater is
// built.
int keygen(const QStringList &args)
{
    if (args.size() != 2)
        return publishUsageError("keygen takes PRIVATE PUBLIC");
    return runSigningCommand("keygen", [&] {
        RsaKey key;
        key.make();
        exportKeyToFile(key.get(), PK_PRIVATE, args[0].toStdString());
        exportKeyToFile(key.get(), PK_PUBLIC, args[1].toStdString());
        return QString();
    });
}

const PublishCommand command("keygen", "keygen PRIVATE PUBLIC", keygen);

} // namespace
