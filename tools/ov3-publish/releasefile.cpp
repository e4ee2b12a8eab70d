/*
 * Prepares one file of a new build for the file server. inspect() hashes the new file and each old
 * build's version, then collects the distinct old versions that differ from it as patch
 * candidates. Those decide the units: the package at index 0 unless the file is plain only, then
 * one patch per candidate. Each runUnit() writes only its own slots of m_Patches and m_Errors.
 * finish() then reads all of them, so the order is inspect(), every unit, then finish().
 */
#include "releasefile.h"

#include "filesha512.h"
#include "ovpatch.h"
#include "productini.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <atomic>

namespace {

// The path in the file system's encoding, as the ovpatch and hashing calls take it.
std::string local(const QString &path)
{
    return QFile::encodeName(path).toStdString();
}

// Scratch names unique across the worker threads of one run.
QString scratchName(const QString &scratchDir)
{
    // Shared by every call; the atomic post-increment gives each caller its own number, so two
    // threads get check-0 and check-1, never the same name.
    static std::atomic<int> counter{0};
    return scratchDir + "/check-" + QString::number(counter++);
}

// Empty when the file cannot be read.
QString fileSha512(const QString &path)
{
    std::string hex;
    sha512HexOfFile(local(path).c_str(), &hex);
    return QString::fromStdString(hex);
}

bool makeParent(const QString &path)
{
    // mkpath also succeeds when the folder exists already, so a second file in the same folder
    // does not fail here.
    return QDir().mkpath(QFileInfo(path).absolutePath());
}

} // namespace

FileRelease::FileRelease(const FileJob &job, const QString &sectionDir, const QString &scratchDir)
    : m_Job(job), m_SectionDir(sectionDir), m_ScratchDir(scratchDir)
{
    m_Result.rel = job.rel;
    // Set here so that makePackage() and finish() use the same path.
    m_PackagePath = sectionDir + "/" + ProductIni::packageName(job.rel);
}

bool FileRelease::inspect()
{
    m_Result.sha512 = fileSha512(m_Job.path);
    m_Result.size = QFileInfo(m_Job.path).size();
    ovpatch::ExecutableType type = ovpatch::EXE_UNKNOWN;
    uint64_t length = 0;
    // An empty hash means the new file could not be read; detection must also succeed before any
    // unit is planned.
    if (m_Result.sha512.isEmpty() ||
        !ovpatch::DetectExecutableFile(local(m_Job.path), &type, &length)) {
        m_Result.error = "cannot read " + m_Job.path;
        return false;
    }
    m_Result.kind = QString::fromLatin1(ovpatch::ExecutableTypeName(type));
    // Packing is told whether the file is an executable.
    m_Executable = type != ovpatch::EXE_UNKNOWN;

    for (const OldFile &old : m_Job.olds) {
        // Stays empty for an old build without this file, yet it is still appended, so m_OldHashes
        // keeps the index order of m_Job.olds that finish() relies on.
        QString oldHash;
        if (!old.path.isEmpty()) {
            oldHash = fileSha512(old.path);
            if (oldHash.isEmpty()) {
                m_Result.error = "cannot read " + old.path;
                return false;
            }
        }
        m_OldHashes.append(oldHash);
        // Old builds that hold the same old file share one patch.
        const bool known = std::any_of(m_Candidates.cbegin(), m_Candidates.cend(),
                                       [&](const Candidate &c) { return c.oldHash == oldHash; });
        // No patch for a plain-only file, a missing old file, an old file equal to the new one, or
        // a hash already seen. For example, with olds A, B and C, where A and C match and B equals
        // the new file, only A becomes a candidate.
        if (!m_Job.plainOnly && !oldHash.isEmpty() && oldHash != m_Result.sha512 && !known)
            m_Candidates.append(Candidate{old.path, oldHash});
    }
    // Sized before the units run, so worker threads write into slots that exist and never resize a
    // shared vector.
    m_Patches.resize(m_Candidates.size());
    m_Errors.resize(unitCount());
    return true;
}

int FileRelease::unitCount() const
{
    // Example: two candidates and no plain-only flag give three units.
    return (m_Job.plainOnly ? 0 : 1) + m_Candidates.size();
}

void FileRelease::runUnit(int i)
{
    if (!m_Job.plainOnly && i == 0) {
        makePackage(&m_Errors[i]);
        return;
    }
    // With the package at unit 0, unit 2 maps to candidate 1.
    const int candidate = i - (m_Job.plainOnly ? 0 : 1);
    makePatch(m_Candidates[candidate], &m_Patches[candidate], &m_Errors[i]);
}

void FileRelease::makePackage(QString *error)
{
    if (!makeParent(m_PackagePath) ||
        !ovpatch::PackFile(local(m_Job.path), local(m_PackagePath), m_Executable)) {
        *error = "cannot pack " + m_Job.rel;
        return;
    }
    // The package counts only if unpacking it gives back the new file's hash; the scratch copy is
    // removed either way.
    const QString unpacked = scratchName(m_ScratchDir);
    const bool unpackedOk = ovpatch::UnpackPackage(local(m_PackagePath), local(unpacked));
    const bool same = unpackedOk && fileSha512(unpacked) == m_Result.sha512;
    QFile::remove(unpacked);
    if (!same) {
        *error = "the package of " + m_Job.rel + " does not reproduce the file";
        return;
    }
    // The package fields are filled only after the check passes.
    m_Result.packageKey = ProductIni::packageName(m_Job.rel);
    m_Result.packageSha512 = fileSha512(m_PackagePath);
    m_Result.packageSize = QFileInfo(m_PackagePath).size();
}

void FileRelease::makePatch(const Candidate &candidate, PublishedPatch *patch, QString *error)
{
    // The name comes from rel and the old hash, so every old build with the same content uses this
    // one patch.
    patch->key = ProductIni::patchName(m_Job.rel, candidate.oldHash);
    const QString patchPath = m_SectionDir + "/" + patch->key;
    if (!makeParent(patchPath) ||
        ovpatch::CreateEnsemblePatchFile(local(candidate.oldPath), local(m_Job.path),
                                         local(patchPath)) != ovpatch::PS_OK) {
        *error = "cannot make the patch of " + m_Job.rel + " from " + candidate.oldPath;
        return;
    }
    bool reproduces = false;
    // Both the status and the reproduces flag must confirm the patch before its numbers are
    // recorded.
    if (ovpatch::VerifyEnsemblePatchFile(local(candidate.oldPath), local(m_Job.path),
                                         local(patchPath), &reproduces) != ovpatch::PS_OK ||
        !reproduces) {
        *error = "the patch of " + m_Job.rel + " from " + candidate.oldPath +
                 " does not reproduce the file";
        return;
    }
    patch->size = QFileInfo(patchPath).size();
    patch->sha512 = fileSha512(patchPath);
    patch->oldSha512 = candidate.oldHash;
    patch->oldSize = QFileInfo(candidate.oldPath).size();
}

void FileRelease::finish()
{
    // Errors are checked in unit order, so a package error is reported before any patch error.
    for (const QString &error : m_Errors) {
        if (!error.isEmpty()) {
            m_Result.error = error;
            return;
        }
    }
    for (const PublishedPatch &patch : m_Patches) {
        // A patch is kept only when strictly smaller than the package; a larger or equal one is
        // deleted from the section.
        if (patch.size < m_Result.packageSize)
            m_Result.patches.append(patch);
        else
            QFile::remove(m_SectionDir + "/" + patch.key);
    }

    PublishedFile &out = m_Result;
    // Example: a 1000-byte file whose package is 1200 bytes, with no kept patch, is published as a
    // plain copy.
    out.packaged = !m_Job.plainOnly && (!out.patches.isEmpty() || out.packageSize < out.size);
    if (!out.packaged) {
        QFile::remove(m_PackagePath);
        const QString plain = m_SectionDir + "/" + m_Job.rel;
        // QFile::copy does not overwrite, so an earlier copy is removed first.
        QFile::remove(plain);
        if (!makeParent(plain) || !QFile::copy(m_Job.path, plain) ||
            fileSha512(plain) != out.sha512) {
            out.error = "cannot copy " + m_Job.rel + " into the release";
            return;
        }
        out.packageKey.clear();
        out.packageSha512.clear();
        out.packageSize = 0;
    }

    // Example: olds with hashes [new, X, none] and one kept 300-byte patch from X give downloads
    // [0, 300, full]. An empty hash matches no patch and never the new hash.
    const qint64 full = out.packaged ? out.packageSize : out.size;
    for (const QString &oldHash : m_OldHashes) {
        qint64 bytes = full;
        if (oldHash == out.sha512)
            bytes = 0;
        for (const PublishedPatch &patch : out.patches)
            if (patch.oldSha512 == oldHash)
                bytes = patch.size;
        out.downloads.append(bytes);
    }
}
