/*
 * File helpers for tests, built on QFile, zlib and POSIX calls. writeFile and readFile are the
 * base that the tree, script and gzip helpers build on. Mode bits are read and set directly with
 * lstat and chmod, with the file-type bits stripped. Failures come back as false, empty or zero,
 * so the test decides whether to stop.
 */
#include "testfiles.h"

#include "scratchdir.h"
#include "toolrun.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <zlib.h>

namespace testsupport {

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

bool writeTree(const QString &root, const QMap<QString, QByteArray> &files)
{
    bool ok = true;
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        ok = writeFile(root + QLatin1Char('/') + it.key(), it.value()) && ok;
    return ok;
}

bool copyTree(const QString &from, const QString &to)
{
    bool ok = true;
    const QDir base(from);
    QDirIterator it(from, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString target = to + QLatin1Char('/') + base.relativeFilePath(path);
        QDir().mkpath(QFileInfo(target).path());
        // The copy comes first, and setPermissions then carries the source's bits over.
        // QFile::copy fails when the target already exists, so copying onto an earlier copy
        // reports false.
        ok = QFile::copy(path, target) && QFile::setPermissions(target, QFile::permissions(path)) &&
             ok;
    }
    return ok;
}

bool setMode(const QString &path, uint mode)
{
    // Masking with 07777 keeps only the permission, setuid, setgid and sticky bits.
    return ::chmod(QFile::encodeName(path).constData(), mode_t(mode & 07777)) == 0;
}

uint fileMode(const QString &path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

bool writeScript(const QString &path, const QByteArray &body)
{
    return writeFile(path, "#!/bin/sh\n" + body) && setMode(path, 0700);
}

QByteArray gzipBytes(const QByteArray &bytes)
{
    ScratchDir dir;
    const QString path = dir.filePath("stream.gz");
    gzFile out = gzopen(QFile::encodeName(path).constData(), "wb9");
    if (!out)
        return QByteArray();
    // Empty input skips gzwrite; gzclose still finishes the stream file that readFile returns.
    if (!bytes.isEmpty())
        gzwrite(out, bytes.constData(), unsigned(bytes.size()));
    gzclose(out);
    return readFile(path);
}

bool setImmutable(const QString &path, bool on)
{
    return runProgram("chattr", {on ? "+i" : "-i", path}).exitCode == 0;
}

} // namespace testsupport
