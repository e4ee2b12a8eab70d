/*
 * Provides the helpers the signing commands share. runSigningCommand() sets up the crypto library,
 * runs the command's body and turns a non-empty message or a crypt_exception into a failure
 * prefixed with the command's name. The key helpers refuse public keys and private keys that group
 * or others may access. Signatures are verified before they are written, and writes are atomic,
 * owner-only where asked.
 */
#include "signing.h"

#include "command.h"
#include "crypt_exception.h"
#include "crypto.h"
#include "ovpatch.h"

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

int runSigningCommand(const char *command, const std::function<QString()> &body)
{
    QString failure;
    try {
        initCrypto();
        // The body reports success with an empty message.
        failure = body();
    } catch (const crypt_exception &e) {
        failure = QString::fromUtf8(e.what());
    }
    if (failure.isEmpty())
        return 0;
    return publishFailure(QString::fromLatin1(command) + ": " + failure);
}

QString checkPrivateKeyAccess(const QString &path)
{
    struct stat st;
    // A key that cannot be stat'ed or has no group or other bits gets no complaint here.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || (st.st_mode & 077) == 0)
        return QString();
    // The mode is printed as four octal digits, so 0640 shows as "0640".
    return QString("private key %1 has mode %2; group or others may access it (chmod 600 %1)")
        .arg(path)
        .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'));
}

QString writePublishedFile(const std::string &path, const std::vector<unsigned char> &bytes,
                           FileAccess access)
{
    bool written;
    if (access == FileAccess::OWNER_ONLY) {
        // The atomic write creates its file with what the umask leaves of
        // 0666; narrowing the umask gives the file mode 0600 from its first
        // byte on. ov3-publish runs on one thread, so nothing else sees the
        // changed umask.
        const mode_t previous = ::umask(077);
        written = ovpatch::WriteFileAtomically(path, bytes.data(), bytes.size());
        ::umask(previous);
    } else {
        written = ovpatch::WriteFileAtomically(path, bytes.data(), bytes.size());
    }
    if (written)
        return QString();
    // The write has failed already; this only names the reason.
    const QString name = QString::fromStdString(path);
    const QByteArray dir = QFileInfo(name).absolutePath().toLocal8Bit();
    // Only picks the message: a writable, searchable folder and a target that is not a folder
    // suggest the write itself failed.
    const bool replaceable =
        ::access(dir.constData(), W_OK | X_OK) == 0 && !QFileInfo(name).isDir();
    return (replaceable ? "Cannot write file: " : "Cannot open file for writing: ") + name;
}

QString writeSignature(const RsaKey &key, const std::vector<unsigned char> &data,
                       const std::string &sigPath)
{
    // The buffer starts at KEY_AREA_SIZE; signData() sets the real length, and resize keeps only
    // that much.
    std::vector<unsigned char> sig(KEY_AREA_SIZE);
    unsigned long sigLength = sig.size();
    signData(key.get(), data.data(), data.size(), sig.data(), &sigLength);
    sig.resize(sigLength);
    // A signature that fails verification is never written.
    if (!verifySignature(key.get(), data.data(), data.size(), sig.data(), sig.size()))
        return "the signature for " + QString::fromStdString(sigPath) + " does not verify";
    return writePublishedFile(sigPath, sig, FileAccess::SHARED);
}

QString importPrivateKey(RsaKey &key, const QString &path)
{
    key.importFromFile(QFile::encodeName(path).toStdString());
    if (!key.isPrivate())
        return path + " holds a public key; no private key to sign with";
    // A private key that group or others can read is refused with a chmod hint.
    return checkPrivateKeyAccess(path);
}
