#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QtGlobal>

// Files as the tests lay them out and read them back. Every function that
// writes makes the missing parent directories first.
namespace testsupport {

// Writes bytes to path, replacing what was there; true when all were written.
bool writeFile(const QString &path, const QByteArray &bytes);

// The whole content of path; empty when it cannot be read.
QByteArray readFile(const QString &path);

// Writes each relative path of files below root; true when every file was
// written.
bool writeTree(const QString &root, const QMap<QString, QByteArray> &files);

// Copies every file below from to the same place below to, keeping its
// permission bits; true when every copy succeeded.
bool copyTree(const QString &from, const QString &to);

// Sets the permission bits of path to mode (as chmod does); true on success.
bool setMode(const QString &path, uint mode);

// The permission bits of path (without the file type), or 0 when it does not
// exist. A symbolic link answers for itself.
uint fileMode(const QString &path);

// Writes a shell script that only its owner may read, write and run
// (mode 0700); body follows the "#!/bin/sh" line.
bool writeScript(const QString &path, const QByteArray &body);

// A gzip stream of bytes, written with zlib at the highest level.
QByteArray gzipBytes(const QByteArray &bytes);

// Sets or clears the immutable attribute with chattr; false where the file
// system or the container does not allow it.
bool setImmutable(const QString &path, bool on);

} // namespace testsupport
