/*
 * Lays out a small client release on disk for tests: an old installation, the downloads an update
 * leaves in the temporary directory, the new tree the installation must match afterwards, and the
 * planned files that go with them. build fills m_Install, m_Temp, m_New, m_ServerFiles, m_List and
 * m_Bar, and paths, packed, plain and productIniSection read these, so build must come first. The
 * patch and LZMA2 package come from running ovpatch once per test program; the results are cached
 * in a static scratch directory that all releases share. putOnServer copies the server files into
 * a release folder under "client/".
 */
#include "clientrelease.h"

#include "hashes.h"
#include "productinilines.h"
#include "releasefolder.h"
#include "scratchdir.h"
#include "testfiles.h"
#include "toolrun.h"

#include <QDir>

using namespace testsupport;

// The static cache, flag and failure text live for the whole test program. Every call after the
// first returns the same bytes and the same verdict without running ovpatch again.
bool ClientRelease::artifacts(QByteArray *patch, QByteArray *package, QString *why)
{
    // Made once per test program; removed when the program ends.
    static ScratchDir cache;
    static bool made = false;
    static QString failure;
    if (!made) {
        // The flag is set before the tools run, so a failed run is not retried. Later calls report
        // the same failure.
        made = true;
        const ToolRun patchRun =
            runTool("ovpatch", {"make", "/bin/true", "/bin/false", cache.filePath("p")});
        // The pack step runs only when make succeeded. Otherwise packRun takes make's result, so
        // the failure text carries the stderr of whichever step failed first.
        const ToolRun packRun = patchRun.exitCode == 0
                                    ? runTool("ovpatch", {"pack", "/bin/echo", cache.filePath("k")})
                                    : patchRun;
        if (packRun.exitCode != 0)
            failure = "ovpatch failed: " + QString::fromLocal8Bit(packRun.err);
    }
    *why = failure;
    *patch = readFile(cache.filePath("p"));
    *package = readFile(cache.filePath("k"));
    return failure.isEmpty();
}

bool ClientRelease::build(const QString &root, QString *why)
{
    // All three directories sit under root and are created with their parents. Calling build again
    // on the same root reuses them.
    m_Install = root + "/install";
    m_Temp = root + "/temp";
    m_New = root + "/new";
    for (const QString &dir : {m_Install, m_Temp, m_New})
        QDir().mkpath(dir);
    QByteArray patch, package;
    if (!artifacts(&patch, &package, why))
        return false;

    // The old client is the bytes of /bin/true, the source the patch was made from, so the patch
    // applies to the installed file and yields /bin/false.
    installOld("ov3client_linux_amd64", readFile("/bin/true"), 0755);
    installOld("lib/libfoo.so.1", "old foo library\n", 0644);
    installOld("lib/libbar.so.1.2", "old bar library\n", 0644);
    installOld("data/readme.txt", "old readme\n", 0644);
    // unchanged.txt goes into both the old installation and the new tree, but not into the server
    // files or m_List. The update must leave it, including its 0640 mode, as it is.
    installOld("data/unchanged.txt", "same in both\n", 0640);
    writeFile(m_New + "/data/unchanged.txt", "same in both\n");

    // "new bar library\n" is 16 bytes, so m_Bar is 16 × 500 = 8000 bytes. Both the gzip download
    // and the planned result use it.
    m_Bar = QByteArray("new bar library\n").repeated(500);
    // Each key is the file's name relative to the section folder on the server. The same names are
    // written below m_Temp as the downloads already present.
    m_ServerFiles = {{"ov3client_linux_amd64._patch_", patch},
                     {"libfoo.so.1._lzma2_", package},
                     {"libbar.so.1.2.gz", gzipBytes(m_Bar)},
                     {"data/readme.txt", "new readme\n"},
                     {"newdir/sub/new.txt", "brand new\n"}};
    for (const auto &file : qAsConst(m_ServerFiles))
        writeFile(m_Temp + "/" + file.first, file.second);

    // The client's entry is planned from its full package key and then replaced by the patch
    // through the fourth argument. The full package itself is not among the server files.
    m_List << packed("ov3client_linux_amd64._lzma2_", "ov3client_linux_amd64",
                     readFile("/bin/false"), "ov3client_linux_amd64._patch_")
           << packed("libfoo.so.1._lzma2_", "lib/libfoo.so.1", readFile("/bin/echo"))
           << packed("libbar.so.1.2.gz", "lib/libbar.so.1.2", m_Bar)
           << plain("data/readme.txt", "new readme\n")
           << plain("newdir/sub/new.txt", "brand new\n");
    return true;
}

// The mode is set after writing, so it does not depend on the umask that applied when the file was
// created.
void ClientRelease::installOld(const QString &rel, const QByteArray &bytes, uint mode)
{
    writeFile(m_Install + "/" + rel, bytes);
    setMode(m_Install + "/" + rel, mode);
}

SessionPaths ClientRelease::paths() const
{
    // Built from the fields on each call, so it reflects whatever build last set.
    SessionPaths paths;
    paths.tempDir = m_Temp;
    paths.installDir = m_Install;
    paths.step = UpdateStep::Client;
    return paths;
}

PlannedFile ClientRelease::packed(const QString &key, const QString &target,
                                  const QByteArray &result, const QString &patch)
{
    // The expected result goes into the new tree under its target name. That tree is what the
    // installation is compared with afterwards.
    writeFile(m_New + "/" + target, result);
    // The download's own hash is checked by the downloads, not here.
    const PlannedFile file = PlannedFile::fromPackageLine(
        paths(), "client", key, QString(), 0, sha512Hex(result), quint64(result.size()), target);
    // Without a patch name the package entry stands as is. With one, patchedBy turns it into the
    // entry of the patch with the same result.
    if (patch.isEmpty())
        return file;
    return file.patchedBy(paths(), patch, QString(), 0, QString(), 0);
}

PlannedFile ClientRelease::plain(const QString &key, const QByteArray &content)
{
    writeFile(m_New + "/" + key, content);
    // The key doubles as the target path, so a plain file lands at the same relative name in the
    // installation.
    return PlannedFile::fromFileLine(paths(), "client", key, sha512Hex(content),
                                     quint64(content.size()));
}

QString ClientRelease::productIniSection() const
{
    QByteArray patch, package;
    QString why;
    // The cached artifacts are fetched again here. The result of this call is ignored, so a tool
    // failure shows only through build.
    artifacts(&patch, &package, &why);
    // The full package of the patched program is listed as well; the patch
    // is chosen because the installed file matches its old hash.
    const QByteArray fullPackage = readFile(m_Temp + "/libfoo.so.1._lzma2_");
    return "[client]\n" +
           packageLine("ov3client_linux_amd64._lzma2_", fullPackage, readFile("/bin/false"),
                       "ov3client_linux_amd64") +
           patchLine("ov3client_linux_amd64._patch_", patch, readFile("/bin/true"),
                     "ov3client_linux_amd64") +
           packageLine("libfoo.so.1._lzma2_", package, readFile("/bin/echo"), "lib/libfoo.so.1") +
           packageLine("libbar.so.1.2.gz", gzipBytes(m_Bar), m_Bar, "lib/libbar.so.1.2") +
           fileLine("data/readme.txt", "new readme\n") +
           fileLine("data/unchanged.txt", "same in both\n") +
           fileLine("newdir/sub/new.txt", "brand new\n");
}

bool ClientRelease::putOnServer(const ReleaseFolder &folder) const
{
    bool ok = true;
    // put is evaluated before the running result, so every file is still written after an earlier
    // one failed. The return value reports whether all succeeded.
    for (const auto &file : m_ServerFiles)
        ok = folder.put("client/" + file.first, file.second) && ok;
    return ok;
}
