#pragma once

#include "plannedfile.h"
#include "sessionpaths.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

class ReleaseFolder;

// One release step of a small client, built from real programs: the old
// installation, the downloads a client update leaves in the temporary
// directory, the replace list that goes with them, and the new release the
// installation must equal afterwards.
//
//   ov3client_linux_amd64  patched (ensemble patch from one program to another)
//   lib/libfoo.so.1        LZMA2 package of a program (disassembled form)
//   lib/libbar.so.1.2      gzip package
//   data/readme.txt        plain file replacing an installed one
//   newdir/sub/new.txt     plain file in directories that do not exist yet
//   data/unchanged.txt     in both releases, not in the list
//
// The patch and the package are made once per test program with ovpatch.
class ClientRelease
{
public:
    // Lays the release out below root ("install", "temp", "new"); false with
    // the reason when a tool failed.
    bool build(const QString &root, QString *why);

    // Installs bytes at rel in the old installation with the given mode.
    void installOld(const QString &rel, const QByteArray &bytes, uint mode);
    // The client step's paths of the release: its installation and its
    // temporary directory.
    SessionPaths paths() const;
    // The planned file of a package (or, with patch, of the patch) whose
    // result is the new target, which the new release holds.
    PlannedFile packed(const QString &key, const QString &target, const QByteArray &result,
                       const QString &patch = QString());
    // The planned file of a plain file, which the new release holds.
    PlannedFile plain(const QString &key, const QByteArray &content);

    // The product ini lines of the release's file section (section name
    // "client"): the full files and packages, plus the patch line.
    QString productIniSection() const;

    // Puts what the file server offers into the folder's "client" section;
    // true when every file was written.
    bool putOnServer(const ReleaseFolder &folder) const;

    // The bytes of the artifacts as the file server has them.
    static bool artifacts(QByteArray *patch, QByteArray *package, QString *why);

    QString m_Install;
    QString m_Temp;
    QString m_New;
    QList<PlannedFile> m_List;
    // What the file server offers: relative name below the section folder to
    // bytes.
    QList<QPair<QString, QByteArray>> m_ServerFiles;
    QByteArray m_Bar;
};
