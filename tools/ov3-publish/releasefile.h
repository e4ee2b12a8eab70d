#pragma once

#include <QList>
#include <QString>
#include <QVector>

// One file of a new build made ready for the file server: its package and
// its patches from the old builds, each written into the release's section
// folder and checked to reproduce the new file before it is listed.

// A file of an old build, by the path its content is read from.
struct OldFile
{
    QString path;
};

struct PublishedPatch
{
    // The patch's name below the section folder; it ends in "_patch_".
    QString key;
    QString sha512;
    qint64 size = 0;
    // The installed file it applies to.
    QString oldSha512;
    qint64 oldSize = 0;
};

struct PublishedFile
{
    QString rel;
    QString sha512;
    qint64 size = 0;
    // The executable kind the engine detected ("UNKNOWN" for data).
    QString kind;
    // A package line ("rel._lzma2_" with both hashes and sizes) when true,
    // else a plain line whose download is the file itself.
    bool packaged = false;
    QString packageKey;
    QString packageSha512;
    qint64 packageSize = 0;
    QList<PublishedPatch> patches;
    // Per old build, in the order given: the bytes its users download for
    // this file (0 when they have it already).
    QVector<qint64> downloads;
    // Empty on success, else why the file cannot be published.
    QString error;
};

struct FileJob
{
    QString rel;
    QString path;
    // Per old build, in order: its version of the file, or an empty path
    // when it has none.
    QVector<OldFile> olds;
    // The file must be downloadable under its own name (a command's
    // program), so it is never packed.
    bool plainOnly = false;
};

// The work on one file, in units that can run on different cores: its
// package and each patch. Outputs go below sectionDir, checks use
// scratchDir. Patches are kept only where smaller than the package; the
// package is dropped for a plain copy when packing saves nothing and no patch
// needs it. Every kept output is verified against the new file's SHA-512.
class FileRelease
{
public:
    FileRelease(const FileJob &job, const QString &sectionDir, const QString &scratchDir);

    // Hashes the new file and the old builds' versions and finds the units.
    // False on a failure, which result() then names.
    bool inspect();
    // The units inspect() found: the package unless the file is plain only,
    // then one patch per distinct old version that differs from the new file.
    int unitCount() const;
    // Runs unit i. Different units may run at the same time on different
    // threads; each is run once.
    void runUnit(int i);
    // Once every unit ran: chooses what is published and what each old
    // build's users download. result().error names the first failure.
    void finish();

    const FileJob &job() const { return m_Job; }
    const PublishedFile &result() const { return m_Result; }

private:
    struct Candidate
    {
        QString oldPath;
        QString oldHash;
    };

    void makePackage(QString *error);
    void makePatch(const Candidate &candidate, PublishedPatch *patch, QString *error);

    FileJob m_Job;
    QString m_SectionDir;
    QString m_ScratchDir;
    PublishedFile m_Result;
    QString m_PackagePath;
    bool m_Executable = false;
    // Per old build, its version's hash (empty when it has none).
    QVector<QString> m_OldHashes;
    QVector<Candidate> m_Candidates;
    // Per candidate, the patch made from it.
    QVector<PublishedPatch> m_Patches;
    // Per unit, what went wrong.
    QVector<QString> m_Errors;
};
