#pragma once

#include <QFileDevice>
#include <QString>

// The file names and modes that several tasks must agree on, and the one way
// the updater joins a directory and a path below it.
class FilePaths
{
public:
    // Appended to a file's relative path in the session directory to name the
    // copy of the installed file that its patch starts from.
    static constexpr char PATCH_BASE_SUFFIX[] = "_old";
    // Appended to a download's local name while it is incomplete or not yet
    // verified; only a complete, verified file is renamed to its own name, so
    // a killed run never leaves a file that a later run takes for finished.
    static constexpr char PART_SUFFIX[] = ".ov3_part";
    // Beside an installed file: its new content, built and flushed before it
    // is renamed over the file.
    static constexpr char STAGING_SUFFIX[] = ".ov3_new";
    // Beside an installed file: its previous content, kept until every file
    // of the replacement is in place.
    static constexpr char BACKUP_SUFFIX[] = ".ov3_old";
    // Read and execute for everyone, write for the owner only (mode 0755):
    // what the self-update gives the new updater in the session directory.
    // A program others may write to could be changed before it is started.
    static constexpr QFileDevice::Permissions EXECUTABLE_PERMISSIONS =
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
        QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser |
        QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
        QFileDevice::ExeOther;

    // dir and path with one "/" between them; none is added when dir ends in
    // one already, so join(dir, QString()) is dir with a trailing "/". path is
    // taken as it is: callers hand in paths that stay below dir.
    static QString join(const QString &dir, const QString &path);

    // True when a folder on the way from dir down to rel (dir and rel itself
    // excluded) is a symbolic link. Nothing is written or deleted behind
    // such a folder: it may lead out of the installation, into a folder that
    // belongs to someone else.
    static bool passesThroughLink(const QString &dir, const QString &rel);
};
