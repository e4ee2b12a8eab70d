#include "command.h"
#include "crypto.h"
#include "signing.h"

#include <QFile>

#include <vector>

namespace {

// Writes FILE.sig, the detached signature the updater checks.
int sign(const QStringList &args)
{
    if (args.size() != 2)
        return publishUsageError("sign takes PRIVATE FILE");
    const std::string keyPath = QFile::encodeName(args[0]).toStdString();
    const std::string filePath = QFile::encodeName(args[1]).toStdString();
    return runSigningCommand("sign", [&] {
        RsaKey key;
        key.importFromFile(keyPath);
        if (!key.isPrivate())
            return QString::fromStdString(keyPath + " holds no private key");
        const QString exposed = checkPrivateKeyAccess(args[0]);
        if (!exposed.isEmpty())
            return exposed;
        std::vector<unsigned char> data;
        readFileToBuffer(filePath, data);
        std::vector<unsigned char> sig(KEY_AREA_SIZE);
        unsigned long sigLength = sig.size();
        signData(key.get(), data.data(), data.size(), sig.data(), &sigLength);
        sig.resize(sigLength);
        return writePublishedFile(filePath + ".sig", sig, FileAccess::SHARED);
    });
}

const PublishCommand command("sign", "sign PRIVATE FILE", sign);

} // namespace
