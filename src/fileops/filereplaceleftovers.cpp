/*
 * Settles what an interrupted replacement left next to an installed file. resolve() first removes
 * temporary entries found by prefix, then decides about the backup by comparing the installed file
 * with the expected SHA-512 or with the backup's content. After any change it flushes the
 * directory, so the settled state is durable. Each step runs even when an earlier one failed, and
 * the overall result is false if any failed.
 */
#include "filereplaceleftovers.h"

#include "durablefile.h"
#include "filepaths.h"
#include "filesha512.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <sys/stat.h>

namespace {

QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
}

bool removeEntry(const QString &path)
{
    const bool removed = DurableFile::removeAll(path);
    qDebug() << "Remove leftover" << path << removed;
    return removed;
}

QByteArray sha512Of(const QString &path)
{
    std::string hex;
    sha512HexOfFile(native(path).constData(), &hex);
    return QByteArray::fromStdString(hex);
}

bool sameContent(const QString &a, const QString &b, const struct stat &sa, const struct stat &sb)
{
    // The same device and inode means the backup is a hard link to the installed file, as keepCopy
    // makes, so no hashing is needed.
    if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino)
        return true;
    // Different sizes rule out equal content without reading either file.
    if (sa.st_size != sb.st_size)
        return false;
    const QByteArray ha = sha512Of(a);
    // An empty digest never counts as a match, even when both are empty.
    return !ha.isEmpty() && ha == sha512Of(b);
}

bool putBack(const QString &backup, const QString &installed)
{
    // rename replaces whatever stands at installed, so the backup wins over a file that is
    // present.
    const bool ok = ::rename(native(backup).constData(), native(installed).constData()) == 0;
    qDebug() << "Put back" << backup << installed << ok;
    return ok;
}

} // namespace

bool FileReplaceLeftovers::resolve(const QString &installed, const QString &sha512)
{
    const QFileInfo fi(installed);
    const QString dir = fi.path();
    const QString name = fi.fileName();
    const QString backup = installed + FilePaths::BACKUP_SUFFIX;
    bool ok = true;
    bool changed = false;

    // The wildcard only narrows the listing; the prefixes decide.
    const QStringList candidates = QDir(dir).entryList(
        {name + ".ov3_*"}, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &entry : candidates) {
        // The backup itself does not match these prefixes: for name "app", "app.ov3_new" and
        // "app.ov3_old.x" are removed, "app.ov3_old" is left for the step below, and
        // "app.ov3_keep" is skipped.
        const bool temporary = entry.startsWith(name + FilePaths::STAGING_SUFFIX) ||
                               entry.startsWith(name + FilePaths::PART_SUFFIX) ||
                               entry.startsWith(name + FilePaths::BACKUP_SUFFIX + ".");
        if (!temporary)
            continue;
        // The removal is written first in the && so it runs even after an earlier failure.
        ok = removeEntry(dir + "/" + entry) && ok;
        changed = true;
    }

    struct stat sb;
    // lstat, so a link standing at the backup or installed name is judged as the link itself.
    if (::lstat(native(backup).constData(), &sb) == 0) {
        changed = true;
        struct stat si;
        if (::lstat(native(installed).constData(), &si) != 0) {
            ok = putBack(backup, installed) && ok;
        } else if (!sha512.isEmpty() && !S_ISDIR(si.st_mode) &&
                   sha512Of(installed) == sha512.toLatin1().toLower()) {
            ok = removeEntry(backup) && ok;
        } else if (S_ISDIR(sb.st_mode)) {
            // A directory was moved aside for a file that is not complete:
            // the directory is what was installed.
            ok = removeEntry(installed) && putBack(backup, installed) && ok;
        } else if (!S_ISDIR(si.st_mode) && sameContent(installed, backup, si, sb)) {
            ok = removeEntry(backup) && ok;
        } else {
            ok = putBack(backup, installed) && ok;
        }
    }
    // Removals and renames become durable only once the directory itself is flushed.
    if (changed && !DurableFile::syncDirectory(dir))
        ok = false;
    return ok;
}
