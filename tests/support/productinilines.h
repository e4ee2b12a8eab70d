#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Lines of a product ini's file sections, built from the bytes they describe.
// Each line ends in "\n"; fields are joined with "::".
namespace testsupport {

// The lines before the first section that name the release a product ini
// belongs to: "version = N" and "type = TYPE" ("client" or "update").
QString releaseKeys(int version, const QString &type);

// "SHA512::SIZE" of bytes: how a line names the content it stands for.
QString hashAndSize(const QByteArray &bytes);

// "key = FIELD::FIELD...".
QString iniLine(const QString &key, const QStringList &fields);

// A plain file: "key = SHA512::SIZE".
QString fileLine(const QString &key, const QByteArray &content);

// A package: its own hash and size, those of the unpacked file, the target.
QString packageLine(const QString &key, const QByteArray &package, const QByteArray &unpacked,
                    const QString &target);

// A patch: its own hash and size, those of the installed file it applies to,
// the target.
QString patchLine(const QString &key, const QByteArray &patch, const QByteArray &old,
                  const QString &target);

} // namespace testsupport
