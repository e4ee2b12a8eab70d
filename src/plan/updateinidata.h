#pragma once

#include <QString>

// Reads and writes the session record (group "current") of update.ini, the
// file beside the running updater.
class UpdateIniData
{
public:
    // Reads the record. It is valid when the version is a number, the type is
    // not empty and the directory in "dir" exists; only then are the non-null
    // outputs written and true returned.
    static bool get(int *version, QString *type, QString *tempDir, QString *installDir);
    // The same for the update.ini at iniPath.
    static bool get(const QString &iniPath, int *version, QString *type, QString *tempDir,
                    QString *installDir);
    // Writes the record and keeps the file's other groups; the file is
    // replaced in one rename after its new content is on the disk. False when
    // the file could not be written.
    static bool modify(int version, const QString &tempDir, const QString &installDir,
                       const QString &type);
    // Writes a copy of this run's record, typed for step two, into tempDir.
    static bool modifyTempIni(const QString &tempDir);
    // Removes the session record (group "current") from the update.ini at
    // iniPath and keeps its other groups; a file left empty is deleted. True
    // when no record remains.
    static bool removeRecord(const QString &iniPath);
    static QString path();

    // The release an installation received last (group "installed" of the
    // update.ini in the installation directory): its version and the channel
    // it came from. Written when step two has succeeded; it outlives the
    // session record. False, with no output written, when none is recorded.
    static bool getInstalled(const QString &iniPath, int *version, QString *channel);
    // Records the installed release and keeps the file's other groups. False
    // when the file could not be written.
    static bool recordInstalled(const QString &iniPath, int version, const QString &channel);
};
