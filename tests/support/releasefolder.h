#pragma once

#include <QByteArray>
#include <QString>

// One version's folder on a test file server (ROOT/VERSION), filled the way
// the publisher fills it: product inis packed and signed with the demo key,
// packages made with this build's ovpatch.
class ReleaseFolder
{
public:
    // The folder of version below root; nothing is made until something is
    // put there.
    ReleaseFolder(const QString &root, int version);

    // The folder itself, or relative below it.
    QString path(const QString &relative = QString()) const;

    // Writes bytes to relative; true on success.
    bool put(const QString &relative, const QByteArray &bytes) const;

    // Packs bytes with `ovpatch pack` (--plain when plain) into relative and
    // returns the package; empty with the tool's complaint in why on failure.
    QByteArray pack(const QByteArray &bytes, const QString &relative, bool plain,
                    QString *why) const;

    // Publishes the product ini name: text after the keys that say it is
    // this version's release of its type ("update" for
    // "update_linux_amd64.ini", else "client"), packed plain as NAME._lzma2_,
    // with the demo key's signature as NAME.sig. False with the reason in
    // why.
    bool publishIni(const QString &name, const QByteArray &text, QString *why) const;

    // Publishes step one of an update: updater is packed as
    // "updater/update._lzma2_" and the signed "update_linux_amd64.ini" names
    // it as the new "update". False with the reason in why.
    bool publishUpdater(const QByteArray &updater, QString *why) const;

private:
    QString m_Path;
    int m_Version;
};
