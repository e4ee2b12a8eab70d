/*
 * Builds product ini text from raw bytes: each line is a key, " = " and fields joined by "::", and
 * each described blob is named by its SHA-512 hex and byte count. Package and patch lines share
 * one shape: two such pairs followed by a target.
 */
#include "productinilines.h"

#include "hashes.h"

namespace testsupport {

QString releaseKeys(int version, const QString &type)
{
    return QStringLiteral("version = %1\ntype = %2\n").arg(version).arg(type);
}

QString hashAndSize(const QByteArray &bytes)
{
    // E.g. three bytes give the hex digest followed by "::3".
    return sha512Hex(bytes) + QStringLiteral("::") + QString::number(bytes.size());
}

QString iniLine(const QString &key, const QStringList &fields)
{
    return key + QStringLiteral(" = ") + fields.join(QStringLiteral("::")) + QLatin1Char('\n');
}

QString fileLine(const QString &key, const QByteArray &content)
{
    return iniLine(key, {hashAndSize(content)});
}

QString packageLine(const QString &key, const QByteArray &package, const QByteArray &unpacked,
                    const QString &target)
{
    // Field order: key = PACKAGEHASH::PACKAGESIZE::UNPACKEDHASH::UNPACKEDSIZE::TARGET.
    return iniLine(key, {hashAndSize(package), hashAndSize(unpacked), target});
}

QString patchLine(const QString &key, const QByteArray &patch, const QByteArray &old,
                  const QString &target)
{
    // The same fields as a package line; the second pair describes the input.
    return packageLine(key, patch, old, target);
}

} // namespace testsupport
