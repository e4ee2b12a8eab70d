#include "command.h"
#include "crypto.h"
#include "signing.h"

#include <QFile>

#include <tomcrypt.h>

#include <sys/stat.h>

namespace {

// Something is at path, a dangling symbolic link included.
bool occupied(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// Makes a new signing key pair. The private file signs product inis and
// downloads; the public file is what OV3_PUBLIC_KEY names when the updater is
// built. A key file already there is kept unless --force: overwriting the
// private key of a deployment would leave every installed updater trusting a
// key nobody holds any more.
int keygen(const PublishArgs &args)
{
    bool ok = false;
    const int bits = args.value("--bits").toInt(&ok, 10);
    if (!ok || bits < MIN_KEY_BITS || bits > MAX_KEY_BITS || bits % 8 != 0)
        return publishUsageError(QString("keygen: --bits takes a multiple of 8 from %1 to %2")
                                     .arg(MIN_KEY_BITS)
                                     .arg(MAX_KEY_BITS));
    const bool force = args.has("--force");
    const QStringList paths = args.operands();
    if (paths.size() != 2)
        return publishUsageError("keygen takes PRIVATE PUBLIC");
    if (paths[0] == paths[1])
        return publishUsageError("keygen: PRIVATE and PUBLIC must be different files");
    if (!force) {
        for (const QString &path : paths)
            if (occupied(path))
                return publishFailure("keygen: " + path +
                                      " exists already; --force replaces the key files");
    }
    return runSigningCommand("keygen", [&] {
        RsaKey key;
        key.make(bits);
        const QString failure =
            writePublishedFile(QFile::encodeName(paths[0]).toStdString(),
                               exportKey(key.get(), PK_PRIVATE), FileAccess::OWNER_ONLY);
        if (!failure.isEmpty())
            return failure;
        return writePublishedFile(QFile::encodeName(paths[1]).toStdString(),
                                  exportKey(key.get(), PK_PUBLIC), FileAccess::SHARED);
    });
}

const PublishCommand
    command({"keygen",
             "[--bits N] [--force] PRIVATE PUBLIC",
             "Makes a new signing key pair: PRIVATE signs releases and stays secret, PUBLIC is "
             "what the updater is built with (OV3_PUBLIC_KEY).",
             {toolcli::value("--bits", "N", std::to_string(DEFAULT_KEY_BITS),
                             "the key size, a multiple of 8 from " + std::to_string(MIN_KEY_BITS) +
                                 " to " + std::to_string(MAX_KEY_BITS)),
              toolcli::flag("--force", "replace key files that are there already")},
             "keygen private.der public.der"},
            keygen);

} // namespace
