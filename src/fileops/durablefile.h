#pragma once

#include <QString>

// The few file-system calls that make a replacement survive a crash or a
// power cut, where Qt has no call for them: flushing files and directories to
// the disk, keeping a second name for a file, and copying through a temporary
// name. Failures return false with errno left as the failing call set it.
class DurableFile
{
public:
    // Flushes the content of the file at path to the disk (fsync).
    static bool syncFile(const QString &path);
    // Flushes the entries of the directory at path (fsync of the directory),
    // which makes the renames and links made in it durable.
    static bool syncDirectory(const QString &path);
    // Makes to a second name of the file from: a hard link, or a complete copy
    // (see copyFile) where the file system cannot link. Never overwrites to.
    static bool keepCopy(const QString &from, const QString &to);
    // Copies from to to, permission bits included, through the temporary
    // name to + ".ov3_part", flushed before it is renamed onto to, so to is
    // never seen half-written. The temporary file is removed on failure.
    static bool copyFile(const QString &from, const QString &to);
    // Removes the file or symbolic link at path, or the directory at path
    // with everything in it; true when nothing is left.
    static bool removeAll(const QString &path);
    // The mode a staged file must have before it replaces installed: the
    // replaced file's permission bits (0644 when nothing is installed there),
    // or 0755 when executable is true. Group and others never get write
    // permission from the executable rule.
    static uint finalMode(const QString &installed, bool executable);
    // Gives path the mode, and the owner and group of installed where the
    // process may set them (a file owned by someone else keeps the process's
    // owner). False when the mode could not be set.
    static bool applyMode(const QString &path, uint mode, const QString &installed);
};
