#pragma once

#include <QString>

class QFile;

// The shared temporary directory is writable by every user of the machine,
// so a name there proves nothing: anyone may have made it first, as a folder
// of their own, a link or a socket. These calls decide by the owner and the
// type that lstat reports, and never follow a link they did not expect.
// Failures return false (or -1) with errno as the failing call left it.
class OwnedPath
{
public:
    // True when path is a directory itself (not a link to one), owned by the
    // effective user, and not writable by group or others: nobody else can
    // then add, swap or remove anything in it. reason, when given, receives
    // why not.
    static bool isPrivateDirectory(const QString &path, QString *reason = nullptr);
    // True when path is a regular file itself (not a link), owned by the
    // effective user or by root.
    static bool isOwnedFile(const QString &path, QString *reason = nullptr);
    // True when program, a file in the private directory dir, may be started
    // as the file that was checked there: dir is private and program an owned
    // file (isPrivateDirectory and isOwnedFile), so nobody else can have
    // swapped it since.
    static bool isStartable(const QString &dir, const QString &program, QString *reason = nullptr);
    // Creates the directory path with mode 0700 whatever the umask; fails when
    // anything of that name exists already, so a name another user made first
    // is never taken over.
    static bool makePrivateDirectory(const QString &path);
    // Creates path as a new file with the given mode (0600 unless said): an
    // entry of that name (a planted link among them) is removed first, and
    // the file is created exclusively and without following a link, so
    // nothing that appears in between is written through. Returns the open
    // descriptor, or -1.
    static int createNew(const QString &path, unsigned mode = 0600);
    // createNew handed to file for writing; file owns the descriptor then.
    static bool createNew(QFile &file, const QString &path, unsigned mode = 0600);
    // Opens the existing file path with flags (O_RDONLY, O_WRONLY, ...) only
    // when it is a regular file of the effective user with no other name and
    // nobody else may write to it, never through a link: a file there that
    // this user's updater did not make is not taken. The descriptor, or -1.
    static int openOwned(const QString &path, int flags);
    // Removes everything inside the private directory path, without following
    // a link anywhere (a link is removed itself), and then path itself when
    // removeSelf is true. Refuses (false, nothing removed) when path is not
    // private. Works on descriptors, so a link swapped in for a subfolder
    // half-way is removed, never entered.
    static bool removeContents(const QString &path, bool removeSelf = false);
};
