#pragma once

#include <QByteArray>
#include <QString>

// Hashes as the updater computes and compares them.
namespace testsupport {

// Lower-case hexadecimal SHA-512 of bytes, the form a product ini lists.
QString sha512Hex(const QByteArray &bytes);

} // namespace testsupport
