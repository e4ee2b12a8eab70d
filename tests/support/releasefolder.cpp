/*
 * Writes one version's release folder the way the publisher would: raw files through put, packages
 * through the ovpatch tool, product inis signed with the demo key. publishIni prepends the version
 * and type keys, signs that text, packs it plain and writes the signature beside it.
 * publishUpdater packs the updater and publishes the update ini that names it.
 */
#include "releasefolder.h"

#include "demokey.h"
#include "productinilines.h"
#include "scratchdir.h"
#include "testfiles.h"
#include "toolrun.h"

#include <QDir>
#include <QFileInfo>

using namespace testsupport;

ReleaseFolder::ReleaseFolder(const QString &root, int version)
    : m_Path(root + QLatin1Char('/') + QString::number(version)), m_Version(version)
{
}

QString ReleaseFolder::path(const QString &relative) const
{
    // An empty relative yields the folder itself, with no trailing slash.
    return relative.isEmpty() ? m_Path : m_Path + QLatin1Char('/') + relative;
}

bool ReleaseFolder::put(const QString &relative, const QByteArray &bytes) const
{
    return writeFile(path(relative), bytes);
}

QByteArray ReleaseFolder::pack(const QByteArray &bytes, const QString &relative, bool plain,
                               QString *why) const
{
    // The input goes to a scratch file that is removed when pack returns.
    ScratchDir dir;
    const QString input = dir.filePath("input");
    // The target's parent folders are made here, so they exist before ovpatch writes the package.
    if (!writeFile(input, bytes) || !QDir().mkpath(QFileInfo(path(relative)).path())) {
        *why = "cannot write below " + path();
        return QByteArray();
    }
    QStringList args{"pack"};
    if (plain)
        args << "--plain";
    const ToolRun run = runTool("ovpatch", args << input << path(relative));
    if (run.exitCode != 0) {
        *why = "ovpatch pack failed: " + QString::fromLocal8Bit(run.err);
        return QByteArray();
    }
    // Cleared on success, so no reason is left over from an earlier failure.
    why->clear();
    // Read back from where ovpatch wrote it, so the returned bytes are the ones the server serves.
    return readFile(path(relative));
}

bool ReleaseFolder::publishIni(const QString &name, const QByteArray &sections, QString *why) const
{
    // Only the name prefix decides: "update_linux_amd64.ini" is an update ini, any other name a
    // client ini.
    const QString type = name.startsWith(QLatin1String("update")) ? QStringLiteral("update")
                                                                  : QStringLiteral("client");
    const QByteArray text = releaseKeys(m_Version, type).toUtf8() + sections;
    // The signature covers the unpacked text, keys included; an empty signature stops publishing,
    // with why as demoSignature left it.
    const QByteArray signature = demoSignature(text, why);
    if (signature.isEmpty() || pack(text, name + "._lzma2_", true, why).isEmpty())
        return false;
    if (!put(name + ".sig", signature)) {
        *why = "cannot write " + path(name + ".sig");
        return false;
    }
    return true;
}

bool ReleaseFolder::publishUpdater(const QByteArray &updater, QString *why) const
{
    const QByteArray package = pack(updater, "updater/update._lzma2_", false, why);
    // Unlike the ini, the updater is packed without --plain; the [updater] section names the
    // package with its hash and size, those of the updater bytes, and the target "update".
    return !package.isEmpty() &&
           publishIni(
               "update_linux_amd64.ini",
               ("[updater]\n" + packageLine("update._lzma2_", package, updater, "update")).toUtf8(),
               why);
}
