/*
 * Hashes bytes with SHA-512 and returns the digest as lower-case hex text.
 */
#include "hashes.h"

#include <QCryptographicHash>

namespace testsupport {

QString sha512Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha512).toHex());
}

} // namespace testsupport
