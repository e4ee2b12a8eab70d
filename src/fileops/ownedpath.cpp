/*
 * Ownership checks and descriptor-based file operations for directories and files that must belong
 * to this process's user. The checks use lstat or O_NOFOLLOW, so a symbolic link is reported or
 * refused instead of followed. The removal walks the tree with openat, fstatat and unlinkat on
 * directory descriptors, so entries are judged where they are removed. Most functions return false
 * or -1 on failure and leave errno from the failing call; removeContents sets EPERM when the
 * directory is not private.
 */
#include "ownedpath.h"

#include <QFile>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
}

// reason may be null when the caller wants only the verdict.
void setReason(QString *reason, const QString &text)
{
    if (reason)
        *reason = text;
}

// For example, uid 1000 with mode 040775 gives "owner 1000, mode 775".
QString ownerText(const struct stat &st)
{
    return QStringLiteral("owner %1, mode %2")
        .arg(st.st_uid)
        .arg(QString::number(st.st_mode & 07777, 8));
}

// The directory must be owned by the effective user and writable by no one else: mode 0755 passes,
// 0775 fails.
bool isPrivate(const struct stat &st)
{
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Empties the directory open as dirFd (the descriptor is consumed).
bool removeBelow(int dirFd)
{
    // On success the DIR takes the descriptor, and closedir below closes it.
    DIR *dir = ::fdopendir(dirFd);
    if (!dir) {
        ::close(dirFd);
        return false;
    }
    bool ok = true;
    while (struct dirent *entry = ::readdir(dir)) {
        const char *name = entry->d_name;
        if (qstrcmp(name, ".") == 0 || qstrcmp(name, "..") == 0)
            continue;
        struct stat st;
        // AT_SYMLINK_NOFOLLOW judges a link as a link; an entry that vanished since readdir
        // (ENOENT) is not an error.
        if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = ok && errno == ENOENT;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            const int sub = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // A link swapped in since fstatat fails O_NOFOLLOW and is removed
            // below as the entry it now is.
            if (sub >= 0 && !removeBelow(sub))
                ok = false;
            // When the directory could not be opened, the entry is unlinked as a non-directory,
            // which removes a link that stood there.
            if (::unlinkat(dirFd, name, sub >= 0 ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT)
                ok = false;
        } else if (::unlinkat(dirFd, name, 0) != 0 && errno != ENOENT) {
            ok = false;
        }
    }
    ::closedir(dir);
    return ok;
}

} // namespace

// lstat, so a link to a private directory is still refused.
bool OwnedPath::isPrivateDirectory(const QString &path, QString *reason)
{
    struct stat st;
    if (::lstat(native(path).constData(), &st) != 0) {
        setReason(reason, QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        setReason(reason, QStringLiteral("a symbolic link"));
        return false;
    }
    if (!isPrivate(st)) {
        setReason(reason,
                  QStringLiteral("not a private directory of this user (%1)").arg(ownerText(st)));
        return false;
    }
    return true;
}

bool OwnedPath::isOwnedFile(const QString &path, QString *reason)
{
    struct stat st;
    if (::lstat(native(path).constData(), &st) != 0) {
        setReason(reason, QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        setReason(reason, S_ISLNK(st.st_mode) ? QStringLiteral("a symbolic link")
                                              : QStringLiteral("not a regular file"));
        return false;
    }
    // Files owned by root are accepted as well as the user's own.
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        setReason(reason, QStringLiteral("owned by another user (%1)").arg(ownerText(st)));
        return false;
    }
    return true;
}

// The reason is that of the first check that fails; the program is not checked when the directory
// fails.
bool OwnedPath::isStartable(const QString &dir, const QString &program, QString *reason)
{
    return isPrivateDirectory(dir, reason) && isOwnedFile(program, reason);
}

bool OwnedPath::makePrivateDirectory(const QString &path)
{
    const QByteArray name = native(path);
    // mkdir fails when the path exists, so an existing directory is never taken over.
    if (::mkdir(name.constData(), 0700) != 0)
        return false;
    // The umask may have taken bits away; the directory was made just now and
    // is the process's own, so setting them cannot reach anything else.
    const int fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    // The owner is checked on the open descriptor before fchmod, so the mode goes only onto the
    // directory just made.
    const bool ok = ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && ::fchmod(fd, 0700) == 0;
    const int savedErrno = errno;
    ::close(fd);
    errno = savedErrno;
    return ok;
}

// Returns a new descriptor owned by the caller, or -1; an old entry at path is unlinked first so
// O_EXCL can succeed.
int OwnedPath::createNew(const QString &path, unsigned mode)
{
    const QByteArray name = native(path);
    if (::unlink(name.constData()) != 0 && errno != ENOENT)
        return -1;
    return ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  mode_t(mode));
}

bool OwnedPath::createNew(QFile &file, const QString &path, unsigned mode)
{
    const int fd = createNew(path, mode);
    if (fd < 0)
        return false;
    // QFile owns the descriptor only when open succeeds; otherwise it is closed here.
    if (file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle))
        return true;
    ::close(fd);
    return false;
}

int OwnedPath::openOwned(const QString &path, int flags)
{
    // O_NONBLOCK keeps open from hanging on a FIFO; the type check below rejects it, and blocking
    // mode is restored for a file that passes.
    const int fd =
        ::open(native(path).constData(), flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat st;
    // The file is accepted only if it is regular, owned by the effective user, has no second name
    // (one link) and is writable by no one else.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        st.st_nlink != 1 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool OwnedPath::removeContents(const QString &path, bool removeSelf)
{
    const QByteArray name = native(path);
    // O_NOFOLLOW refuses a link at path, and the privacy check is made on the open descriptor, not
    // on the name.
    const int fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !isPrivate(st)) {
        ::close(fd);
        errno = EPERM;
        return false;
    }
    // removeBelow consumes the descriptor, so it is not closed here.
    bool ok = removeBelow(fd);
    // The directory itself is removed by name only after its contents are gone.
    if (removeSelf && ::rmdir(name.constData()) != 0)
        ok = false;
    return ok;
}
