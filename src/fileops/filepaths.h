#pragma once

#include <QFileDevice>
#include <QString>

// The file names and modes that several tasks must agree on, and the one way
// the updater joins a directory and a path below it.
class FilePaths
{
public:
    // A compressed package's file name ends in "." and this suffix; anything
    // else packed is a gzip file.
    static constexpr char PACKAGE_SUFFIX[] = "_lzma2_";
    // Appended to a file's relative path in the session directory to name the
    // copy of the installed file that its patch starts from.
    static constexpr char PATCH_BASE_SUFFIX[] = "_old";
    // Appended to a file's name while it is being written, until it is
    // complete and renamed to its own name.
    static constexpr char PART_SUFFIX[] = ".ov3_part";
    // Beside an installed file: its new content, built and flushed before it
    // is renamed over the file.
    static constexpr char STAGING_SUFFIX[] = ".ov3_new";
    // Beside an installed file: its previous content, kept until every file
    // of the replacement is in place.
    static constexpr char BACKUP_SUFFIX[] = ".ov3_old";
    // Read, write and execute for owner, group and others (mode 0777): what
    // the self-update gives the new updater in the session directory.
    static constexpr QFileDevice::Permissions EXECUTABLE_PERMISSIONS =
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
        QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser |
        QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
        QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;

    // dir and path with one "/" between them; none is added when dir ends in
    // one already, so join(dir, QString()) is dir with a trailing "/". path is
    // taken as it is: callers hand in paths that stay below dir.
    static QString join(const QString &dir, const QString &path);
};
