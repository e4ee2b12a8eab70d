#pragma once

#include "asyncfunc.h"
#include "plannedfile.h"
#include "sessionpaths.h"

#include <QFuture>
#include <QHash>
#include <QList>
#include <QMultiMap>
#include <QString>
#include <QVariant>

class QSettings;
class QThreadPool;
struct DownloadReplaceLists;

// The body of MakeDownloadReplaceListTaskSpecification: reads the verified
// product ini from the temporary directory, compares it with the installation
// and fills the five lists of the plan.
//
// The product ini's lines are read through ProductIni (productini.h, where
// the format is described): delete lines, install commands, and the file,
// package and patch lines of every other section.
class MakeDownloadReplaceListFunc : public ASyncFunc
{
    Q_OBJECT
public:
    MakeDownloadReplaceListFunc(const SessionPaths &paths, DownloadReplaceLists *out);

    // True when the lists were compiled; false when the product ini is not
    // the release asked for, has no entries, holds a malformed patch line,
    // names an unsafe path or names one download or one installed file in
    // two lines.
    bool run() override;

    // The product ini of an update step: "ov3_client_linux_amd64.ini" for the
    // client, "update_linux_amd64.ini" for the updater.
    static QString iniFileName(UpdateStep step);
    // The value of the product ini's "type" key for an update step: "client"
    // or "update".
    static QString releaseType(UpdateStep step);
    // Platform code of a command line's platform name; 4 is this program's.
    static int platformCode(const QString &name);
    // True when path, taken relative to a directory, names something inside
    // it: not empty, not absolute, not the directory itself, and its ".."
    // components do not climb out.
    static bool isContainedPath(const QString &path);

private:
    struct PatchEntry
    {
        QString section;
        QString key;
        QString sha512;
        quint64 size = 0;
        QString targetName;
        QString oldSha512;
        quint64 oldSize = 0;
    };

    // What hashing an installed file decided: whether it must be replaced
    // and, if a patch applies to it, which one.
    struct InstalledVerdict
    {
        bool replace = false;
        int patch = -1;
    };

    // One line of a file section on its way into the plan.
    struct FileLine
    {
        // The line has the fields of a file or package line.
        bool valid = false;
        PlannedFile file;
        bool exists = false;
        // The patches for the installed file, newest first.
        QList<PatchEntry> patches;
        QFuture<InstalledVerdict> verdict;
    };

    // Whether the product ini says it is the release this run asked for:
    // the version and type of its keys before the first section. A genuine
    // manifest of another release is signed as well as this one, so the
    // signature alone does not tell them apart. Emits the reason otherwise.
    bool checkRelease(QSettings &ini);
    // Checks every path the product ini names before anything is read from
    // or written to the installation (a path must stay below its directory,
    // and an installed file must not lie behind a folder link); emits a
    // message naming the first offending line.
    bool checkPaths(QSettings &ini);
    // Checks that no two lines of the file sections share a download name
    // or an installed path; emits a message naming both lines otherwise.
    bool checkUniqueNames(QSettings &ini);
    void addDeleteEntries(QSettings &ini, const QStringList &keys, int &n, int total);
    void addCommandEntries(QSettings &ini, const QString &section, const QStringList &keys);
    // The file sections: decides every line against the installation and
    // plans the files that must change.
    void addFileEntries(QSettings &ini, const QString &section, const QStringList &keys,
                        const QMultiMap<QString, PatchEntry> &patches, int &n, int total);
    // Resolves a file or package line into file; false for a malformed line.
    bool readFileLine(const QString &section, const QString &key, const QVariant &value,
                      PlannedFile *file) const;
    // Settles the leftovers of line's installed file and, when it exists,
    // starts hashing it on pool against its patches and its new content.
    void startJudging(FileLine &line, const QMultiMap<QString, PatchEntry> &patches,
                      QThreadPool *pool);
    // Waits for the hash verdict; a matching patch turns line's file into a
    // patched one. True when the installed file must change.
    bool needsReplacement(FileLine &line);
    // A current file: the updater step copies it to where the new updater
    // is assembled; the client step remembers a plain one for the commands.
    void keepCurrentFile(const PlannedFile &file);
    // Puts file in the replace list, and in the download list unless its
    // download is already in the session directory and verified.
    void planReplacement(const PlannedFile &file);
    void reportUnsafePath(const QString &section, const QString &key, const QString &path);
    // Puts the program of every install command that is current in the
    // installation, and so not downloaded, into the temporary directory,
    // where commands start from.
    void provideCurrentCommands();

    // SHA-512 comparison (RSA signature check when expected is empty) of one
    // file, run synchronously on this body's thread.
    static bool fileMatches(const QString &path, const QString &expected);
    // Decides one installed file against the patches that name it (newest
    // first) and its expected hash. Runs on a worker thread: it touches
    // nothing but the file.
    static InstalledVerdict judgeInstalled(const QString &installed,
                                           const QStringList &patchOldHashes,
                                           const QString &expected);

    // A plain file line that is current in the installation: where it is
    // installed and the hash it just matched.
    struct CurrentFile
    {
        QString installed;
        QString sha512;
    };

    const SessionPaths m_Paths;
    DownloadReplaceLists *m_Out;
    QHash<QString, CurrentFile> m_CurrentFiles;
};
