/*
 * Checks one file and returns the verdict from run(). When an expected SHA-512 is given, it is
 * compared with the file's streamed hash. Otherwise the file and its ".sig" companion are read
 * whole, each capped in size, and verified with the compiled-in public key. Unreadable files are
 * reported through the message signal; crypto errors are only logged, and both count as failures.
 */
#include "checksigfunc.h"

#include "crypt_exception.h"
#include "crypto.h"
#include "filesha512.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <limits>

namespace {

// A QByteArray holds a little less than 2 GiB.
const qint64 MAX_WHOLE_FILE_SIZE = std::numeric_limits<int>::max() - 64;

} // namespace

CheckSigFunc::CheckSigFunc(const QString &filePath, const QString &sha512)
    : m_FilePath(filePath), m_Sha512(sha512)
{
}

bool CheckSigFunc::run()
{
    if (!m_Sha512.isEmpty())
        return checkSHA512();
    return checkRSA();
}

bool CheckSigFunc::readFile(const QString &path, QByteArray &out)
{
    return readFile(path, out, MAX_WHOLE_FILE_SIZE);
}

bool CheckSigFunc::readFile(const QString &path, QByteArray &out, qint64 maxSize)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        emit message(tr("Could not open file %1 for reading").arg(path));
        return false;
    }
    const qint64 size = file.size();
    // size() is -1 when unknown; also capping at MAX_WHOLE_FILE_SIZE keeps the int cast below in
    // range whatever maxSize the caller passes.
    if (size < 0 || size > qMin(maxSize, MAX_WHOLE_FILE_SIZE)) {
        emit message(tr("could not read file %1 correctly").arg(path));
        return false;
    }
    out.resize(int(size));
    // A short read, as when the file shrank after size(), fails instead of keeping bytes that were
    // never read.
    if (file.read(out.data(), size) != size) {
        emit message(tr("could not read file %1 correctly").arg(path));
        return false;
    }
    file.close();
    return true;
}

QString CheckSigFunc::hashFile(const QString &path)
{
    std::string hex;
    switch (sha512HexOfFile(QFile::encodeName(path).constData(), &hex)) {
    case FileHashResult::Ok:
        return QString::fromStdString(hex);
    case FileHashResult::OpenFailed:
        emit message(tr("Could not open file %1 for reading").arg(path));
        return QString();
    case FileHashResult::ReadFailed:
        emit message(tr("could not read file %1 correctly").arg(path));
        return QString();
    case FileHashResult::HashFailed:
        break;
    }
    // HashFailed lands here: a libcrypto or allocation failure is logged but sends no message.
    qWarning() << "SHA-512 failed for" << path;
    return QString();
}

bool CheckSigFunc::checkSHA512()
{
    const QString computed = hashFile(m_FilePath);
    if (computed.isEmpty())
        return false;
    // Case-insensitive, so an expected hash in upper-case hex still matches the lower-case digest.
    const bool pass = m_Sha512.compare(computed, Qt::CaseInsensitive) == 0;
    qDebug() << "SHA512 check:" << m_Sha512 << computed << "=>" << (pass ? "true" : "false");
    return pass;
}

bool CheckSigFunc::checkRSA()
{
    QByteArray data;
    if (!readFile(m_FilePath, data, MAX_SIGNED_FILE_SIZE)) {
        qDebug() << "RSA check failed, could not read" << m_FilePath;
        return false;
    }
    const QString sigPath = m_FilePath + ".sig";
    // Only a signature of exactly the key's length can verify; nothing else
    // is read.
    const qint64 sigSize = qint64(compiledKeySignatureSize());
    const QFileInfo sigInfo(sigPath);
    // A signature of the wrong length is refused by its size alone: for a 3072-bit key sigSize is
    // 384, so a 128-byte file stops here. A missing file passes on to readFile, which reports it.
    if (sigInfo.exists() && sigInfo.size() != sigSize) {
        qDebug() << "RSA check failed, signature of" << sigInfo.size() << "bytes, not" << sigSize;
        return false;
    }
    QByteArray sig;
    if (!readFile(sigPath, sig, sigSize)) {
        qDebug() << "RSA check failed, could not read" << sigPath;
        return false;
    }
    try {
        RsaKey key;
        key.import(compiledPublicKey(), KEY_AREA_SIZE);
        // A well-formed mismatch returns false, while a malformed signature or key throws; both
        // end as a failed check.
        const bool pass = verifySignature(
            key.get(), reinterpret_cast<const unsigned char *>(data.constData()), data.size(),
            reinterpret_cast<const unsigned char *>(sig.constData()), sig.size());
        qDebug() << "RSA check" << (pass ? "true" : "false");
        return pass;
    } catch (const crypt_exception &e) {
        qDebug() << "RSA check failed, caught exception" << e.what();
        return false;
    }
}
