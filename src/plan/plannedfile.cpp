#include "plannedfile.h"

#include "filepaths.h"
#include "productini.h"

namespace {

// Sets what the installed path decides: where it is, and where this step
// writes its new content.
void placeInstalled(PlannedFile &file, const SessionPaths &paths, const QString &installedName)
{
    file.installedName = installedName;
    file.installedPath = FilePaths::join(paths.installDir, installedName);
    // The updater step cannot replace the running updater: it assembles the
    // new one in the session directory under the installed names.
    file.outputPath = paths.step == UpdateStep::Client
                          ? file.installedPath + FilePaths::STAGING_SUFFIX
                          : FilePaths::join(paths.tempDir, installedName);
}

void placeDownload(PlannedFile &file, const SessionPaths &paths, const QString &section,
                   const QString &name, const QString &sha512, quint64 size)
{
    file.downloadName = name;
    file.downloadPath = FilePaths::join(paths.tempDir, name);
    file.downloadUrl = paths.fileUrl(section + QLatin1Char('/') + name);
    file.downloadSha512 = sha512;
    file.downloadSize = size;
}

// A file or package line resolved: what is downloaded, what it produces,
// and where that is installed.
PlannedFile fromLine(PlannedFileKind kind, const SessionPaths &paths, const QString &section,
                     const QString &key, const QString &sha512, quint64 size,
                     const QString &producedSha512, quint64 producedSize,
                     const QString &installedName)
{
    PlannedFile file;
    file.kind = kind;
    file.section = section;
    file.key = key;
    placeInstalled(file, paths, installedName);
    placeDownload(file, paths, section, key, sha512, size);
    file.producedSha512 = producedSha512;
    file.producedSize = producedSize;
    return file;
}

} // namespace

PlannedFile PlannedFile::fromFileLine(const SessionPaths &paths, const QString &section,
                                      const QString &key, const QString &sha512, quint64 size)
{
    return fromLine(PlannedFileKind::Plain, paths, section, key, sha512, size, sha512, size, key);
}

PlannedFile PlannedFile::fromPackageLine(const SessionPaths &paths, const QString &section,
                                         const QString &key, const QString &sha512, quint64 size,
                                         const QString &unpackedSha512, quint64 unpackedSize,
                                         const QString &installedName)
{
    // Only the part after the key's last dot counts: "app.pkg._lzma2_" is a
    // package, "app_lzma2_" is not.
    const PlannedFileKind kind =
        ProductIni::isPackageName(key) ? PlannedFileKind::Package : PlannedFileKind::Gzip;
    return fromLine(kind, paths, section, key, sha512, size, unpackedSha512, unpackedSize,
                    installedName);
}

PlannedFile PlannedFile::patchedBy(const SessionPaths &paths, const QString &patchKey,
                                   const QString &sha512, quint64 size, const QString &oldSha512,
                                   quint64 oldSize) const
{
    PlannedFile file = *this;
    file.kind = PlannedFileKind::Patch;
    placeDownload(file, paths, section, patchKey, sha512, size);
    file.patchBasePath =
        FilePaths::join(paths.tempDir, installedName) + FilePaths::PATCH_BASE_SUFFIX;
    file.patchBaseSha512 = oldSha512;
    file.patchBaseSize = oldSize;
    return file;
}
