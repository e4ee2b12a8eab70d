#pragma once

#include "sessionpaths.h"

#include <QString>
#include <QtGlobal>

// How the new content of an installed file is made from its download.
enum class PlannedFileKind
{
    // A file line ("path = sha512::size"): the download is the file itself
    // and is copied into place.
    Plain,
    // A package line whose key has the suffix "_lzma2_": an LZMA2 package,
    // unpacked.
    Package,
    // Any other package line: a gzip file, unpacked.
    Gzip,
    // A package line whose installed file has the old hash of one of its
    // patch lines: that patch is downloaded instead and applied to a copy of
    // the installed file.
    Patch
};

// One installed file of the plan, resolved once by the plan compiler from
// its product ini lines and the session's paths. The downloads, the file
// producer, the replacement and the self-update take every location and hash
// from here; none of them derives one from a name.
struct PlannedFile
{
    PlannedFileKind kind = PlannedFileKind::Plain;
    // Section and key of the file or package line; the section is also the
    // download's folder on the file server.
    QString section;
    QString key;

    // The installed file: relative to the installation directory, and
    // absolute.
    QString installedName;
    QString installedPath;
    // Where this step writes the new content: the staging file beside the
    // installed one (client step), or the file of the new updater in the
    // session directory (updater step).
    QString outputPath;

    // What is fetched: the name below the section's folder on the server
    // and below the session directory, the local file, the URL, and the
    // SHA-512 (hexadecimal) and size the manifest gives for it.
    QString downloadName;
    QString downloadPath;
    QString downloadUrl;
    QString downloadSha512;
    quint64 downloadSize = 0;

    // Patch only: the copy of the installed file the patch starts from (in
    // the session directory, beside where the updater step assembles the
    // file), and the SHA-512 and size the installed file had to have.
    QString patchBasePath;
    QString patchBaseSha512;
    quint64 patchBaseSize = 0;

    // The new content: its SHA-512 (hexadecimal) and size.
    QString producedSha512;
    quint64 producedSize = 0;

    // A file line: the key is the installed path and the download.
    static PlannedFile fromFileLine(const SessionPaths &paths, const QString &section,
                                    const QString &key, const QString &sha512, quint64 size);
    // A package line: the download is the package key, the new content is
    // unpackedSha512 / unpackedSize, installed at installedName (not empty: a
    // package line without an installed path is read as a file line).
    static PlannedFile fromPackageLine(const SessionPaths &paths, const QString &section,
                                       const QString &key, const QString &sha512, quint64 size,
                                       const QString &unpackedSha512, quint64 unpackedSize,
                                       const QString &installedName);
    // This package made by the patch line patchKey instead: the patch is
    // downloaded and applied to the installed file, whose hash is oldSha512.
    PlannedFile patchedBy(const SessionPaths &paths, const QString &patchKey, const QString &sha512,
                          quint64 size, const QString &oldSha512, quint64 oldSize) const;
};
