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
        const QString failure = writePublishedFile(
            args[0].toStdString(), exportKey(key.get(), PK_PRIVATE), FileAccess::OWNER_ONLY);
        if (!failure.isEmpty())
            return failure;
        return writePublishedFile(args[1].toStdString(), exportKey(key.get(), PK_PUBLIC),
                                  FileAccess::SHARED);
    });
}

const PublishCommand command("keygen", "keygen PRIVATE PUBLIC", keygen);

} // namespace
