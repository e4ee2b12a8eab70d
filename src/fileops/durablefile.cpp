/*
 * POSIX helpers that make file replacement durable. Most descriptors are opened with O_CLOEXEC,
 * and where a descriptor is closed after a failure, errno is saved first and put back, so a caller
 * sees the failing call's errno after a false return. copyFile does the real work: keepCopy tries
 * a hard link first and falls back to copyFile for any link error other than an existing target.
 * finalMode chooses a staged file's mode, and applyMode then sets its owner and that mode.
 */
#include "durablefile.h"

#include "filepaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The temporary name copyFile writes to, the same suffix the next run's leftover cleanup removes.
const char *const PartSuffix = FilePaths::PART_SUFFIX;

// Converts a QString to the local 8-bit file-name encoding that the POSIX calls take.
QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
}

bool syncPath(const QString &path, int flags)
{
    const int fd = ::open(native(path).constData(), flags | O_CLOEXEC);
    if (fd < 0)
        return false;
    // errno is kept across close() so the caller sees fsync's error, not close's.
    const bool ok = ::fsync(fd) == 0;
    const int savedErrno = errno;
    ::close(fd);
    errno = savedErrno;
    return ok;
}

// write() may write fewer bytes than asked; the loop advances past each partial write. For
// example, 65536 bytes written as 40000 leaves 25536 for the next call, and EINTR retries without
// moving.
bool writeAll(int fd, const char *data, ssize_t n)
{
    while (n > 0) {
        const ssize_t written = ::write(fd, data, size_t(n));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        n -= written;
    }
    return true;
}

// Copies every byte of in to out; false on the first failing read or write.
bool copyBytes(int in, int out)
{
    // 64 KiB per read, passed whole to writeAll so short writes are not lost.
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (!writeAll(out, buffer, n))
            return false;
    }
}

} // namespace

bool DurableFile::syncFile(const QString &path)
{
    return syncPath(path, O_RDONLY);
}

bool DurableFile::syncDirectory(const QString &path)
{
    return syncPath(path, O_RDONLY | O_DIRECTORY);
}

bool DurableFile::keepCopy(const QString &from, const QString &to)
{
    // A hard link gives a second name without copying data; EEXIST means to is already taken,
    // which keepCopy refuses rather than replaces.
    if (::link(native(from).constData(), native(to).constData()) == 0)
        return true;
    if (errno == EEXIST)
        return false;
    return copyFile(from, to);
}

bool DurableFile::copyFile(const QString &from, const QString &to)
{
    const QByteArray part = native(to + PartSuffix);
    const int in = ::open(native(from).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    // A part file left by an earlier, killed copy is removed first; otherwise O_EXCL would make
    // every later attempt fail.
    struct stat st;
    ::unlink(part.constData());
    // The part file starts as 0600 and only gets the source's mode after all its bytes are
    // written.
    const int out = ::fstat(in, &st) == 0
                        ? ::open(part.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)
                        : -1;
    if (out < 0) {
        const int savedErrno = errno;
        ::close(in);
        errno = savedErrno;
        return false;
    }
    // The copy keeps the source's permission bits, so a copy that is put
    // back restores the mode as well.
    bool ok = copyBytes(in, out) && ::fchmod(out, st.st_mode & 07777) == 0 && ::fsync(out) == 0;
    int savedErrno = errno;
    ::close(in);
    // close() can report a write-back error, so its failure also fails the copy, but only when
    // nothing failed earlier, keeping the first errno.
    if (::close(out) != 0 && ok) {
        ok = false;
        savedErrno = errno;
    }
    // The rename is the only step that makes to visible, and it happens after fsync, so to is
    // either the old file or the complete copy.
    if (ok && ::rename(part.constData(), native(to).constData()) != 0) {
        ok = false;
        savedErrno = errno;
    }
    if (!ok) {
        ::unlink(part.constData());
        errno = savedErrno;
    }
    return ok;
}

bool DurableFile::removeAll(const QString &path)
{
    const QFileInfo fi(path);
    // A symbolic link to a directory is removed as a link, never emptied through.
    if (fi.isDir() && !fi.isSymLink())
        return QDir(path).removeRecursively();
    return QFile::remove(path);
}

uint DurableFile::finalMode(const QString &installed, bool executable)
{
    if (executable)
        return 0755;
    struct stat st;
    // stat follows links, so a link to a regular file yields the target's bits; for example,
    // installed mode 0100640 gives 0640, and a missing path or a directory gives 0644.
    if (::stat(native(installed).constData(), &st) == 0 && S_ISREG(st.st_mode))
        return st.st_mode & 0777;
    return 0644;
}

bool DurableFile::applyMode(const QString &path, uint mode, const QString &installed)
{
    const QByteArray p = native(path);
    struct stat st;
    // Owner first: chown may clear set-id bits, and the mode below has none.
    if (::stat(native(installed).constData(), &st) == 0 &&
        (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
        // Only a privileged process may give a file away; others keep their
        // own ownership, which is not an error.
        if (::chown(p.constData(), st.st_uid, st.st_gid) != 0 && errno != EPERM)
            return false;
    }
    // The mode is set after chown, so bits that chown may have cleared are set again.
    return ::chmod(p.constData(), mode_t(mode)) == 0;
}
