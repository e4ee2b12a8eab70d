#include "releasefile.h"

#include "ovpatch.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>

#include <atomic>

namespace {

const QString kPackageSuffix = QStringLiteral("._lzma2_");
const QString kPatchSuffix = QStringLiteral("._patch_");

std::string local(const QString &path)
{
    return QFile::encodeName(path).toStdString();
}

// Scratch names unique across the worker threads of one run.
QString scratchName(const QString &scratchDir)
{
    static std::atomic<int> counter{0};
    return scratchDir + "/check-" + QString::number(counter++);
}

bool makeParent(const QString &path)
{
    return QDir().mkpath(QFileInfo(path).absolutePath());
}

} // namespace

QString fileSha512(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    QCryptographicHash hash(QCryptographicHash::Sha512);
    if (!hash.addData(&file))
        return QString();
    return QString::fromLatin1(hash.result().toHex());
}

PublishedFile publishFile(const FileJob &job, const QString &sectionDir, const QString &scratchDir)
{
    PublishedFile out;
    out.rel = job.rel;
    out.sha512 = fileSha512(job.path);
    out.size = QFileInfo(job.path).size();
    if (out.sha512.isEmpty()) {
        out.error = "cannot read " + job.path;
        return out;
    }

    ovpatch::ExecutableType type = ovpatch::EXE_UNKNOWN;
    uint64_t length = 0;
    if (!ovpatch::DetectExecutableFile(local(job.path), &type, &length)) {
        out.error = "cannot read " + job.path;
        return out;
    }
    out.kind = QString::fromLatin1(ovpatch::ExecutableTypeName(type));

    const QString package = sectionDir + "/" + job.rel + kPackageSuffix;
    if (!job.plainOnly) {
        if (!makeParent(package) ||
            !ovpatch::PackFile(local(job.path), local(package), type != ovpatch::EXE_UNKNOWN)) {
            out.error = "cannot pack " + job.rel;
            return out;
        }
        const QString unpacked = scratchName(scratchDir);
        const bool unpackedOk = ovpatch::UnpackPackage(local(package), local(unpacked));
        const bool same = unpackedOk && fileSha512(unpacked) == out.sha512;
        QFile::remove(unpacked);
        if (!same) {
            out.error = "the package of " + job.rel + " does not reproduce the file";
            return out;
        }
        out.packageKey = job.rel + kPackageSuffix;
        out.packageSha512 = fileSha512(package);
        out.packageSize = QFileInfo(package).size();
    }

    // Old builds that hold the same old file share one patch.
    QMap<QString, qint64> patchSizeByOldHash;
    QVector<QString> oldHashes;
    for (const OldFile &old : job.olds) {
        QString oldHash;
        if (!old.path.isEmpty()) {
            oldHash = fileSha512(old.path);
            if (oldHash.isEmpty()) {
                out.error = "cannot read " + old.path;
                return out;
            }
        }
        oldHashes.append(oldHash);
        if (job.plainOnly || oldHash.isEmpty() || oldHash == out.sha512 ||
            patchSizeByOldHash.contains(oldHash))
            continue;
        PublishedPatch patch;
        patch.key = job.rel + "." + oldHash.left(16) + kPatchSuffix;
        const QString patchPath = sectionDir + "/" + patch.key;
        if (ovpatch::CreateEnsemblePatchFile(local(old.path), local(job.path), local(patchPath)) !=
            ovpatch::PS_OK) {
            out.error = "cannot make the patch of " + job.rel + " from " + old.path;
            return out;
        }
        patch.size = QFileInfo(patchPath).size();
        if (patch.size >= out.packageSize) {
            QFile::remove(patchPath);
            patchSizeByOldHash.insert(oldHash, -1);
            continue;
        }
        bool reproduces = false;
        if (ovpatch::VerifyEnsemblePatchFile(local(old.path), local(job.path), local(patchPath),
                                             &reproduces) != ovpatch::PS_OK ||
            !reproduces) {
            out.error =
                "the patch of " + job.rel + " from " + old.path + " does not reproduce the file";
            return out;
        }
        patch.sha512 = fileSha512(patchPath);
        patch.oldSha512 = oldHash;
        patch.oldSize = QFileInfo(old.path).size();
        patchSizeByOldHash.insert(oldHash, patch.size);
        out.patches.append(patch);
    }

    out.packaged = !job.plainOnly && (!out.patches.isEmpty() || out.packageSize < out.size);
    if (!out.packaged) {
        QFile::remove(package);
        const QString plain = sectionDir + "/" + job.rel;
        QFile::remove(plain);
        if (!makeParent(plain) || !QFile::copy(job.path, plain) ||
            fileSha512(plain) != out.sha512) {
            out.error = "cannot copy " + job.rel + " into the release";
            return out;
        }
        out.packageKey.clear();
        out.packageSha512.clear();
        out.packageSize = 0;
    }

    const qint64 full = out.packaged ? out.packageSize : out.size;
    for (const QString &oldHash : oldHashes) {
        const qint64 patchSize = patchSizeByOldHash.value(oldHash, -1);
        if (oldHash == out.sha512)
            out.downloads.append(0);
        else if (out.packaged && patchSize >= 0)
            out.downloads.append(patchSize);
        else
            out.downloads.append(full);
    }
    return out;
}
