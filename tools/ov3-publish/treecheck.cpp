/*
 * Checks a published tree the way the updater will read it and gathers every fault into one
 * TreeCheck. checkPublishedTree builds a TreeChecker whose run loads the public key, indexes the
 * old builds' files by size, checks the signed version answer, then checks both product inis of
 * each numbered version folder with their listed files, packages and patches. Last, it walks the
 * whole tree for anything the earlier steps did not record in m_Listed, so those steps must run
 * first. Unpacked and patched files go to numbered names in a private temporary folder; at the end
 * the problems are sorted by path and adjacent exact duplicates dropped.
 */
#include "treecheck.h"

#include "buildfolder.h"
#include "crypt_exception.h"
#include "crypto.h"
#include "filesha512.h"
#include "manifestlimits.h"
#include "ovpatch.h"
#include "productini.h"
#include "releasetree.h"
#include "sha512.h"

#include "UpdateMessage.pb.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QSettings>
#include <QTemporaryDir>

#include <algorithm>

#include <dirent.h>
#include <sys/stat.h>
#include <zlib.h>

namespace {

const QString kSignatureSuffix = QStringLiteral(".sig");

// The two releases every version folder is checked for, in this order.
const ProductIni::Release kReleases[] = {ProductIni::Release::Updater, ProductIni::Release::Client};

// Qt path to local 8-bit encoding, for the C-level calls (hashing, ovpatch, zlib) that take byte
// paths.
std::string local(const QString &path)
{
    return QFile::encodeName(path).toStdString();
}

// Empty when the file cannot be read.
QString fileSha512(const QString &path)
{
    std::string hex;
    sha512HexOfFile(local(path).c_str(), &hex);
    return QString::fromStdString(hex);
}

bool sameHash(const QString &a, const QString &b)
{
    // The updater compares hashes without regard to case.
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// At most limit bytes of path; false when it cannot be read or is longer.
bool readSmallFile(const QString &path, qint64 limit, QByteArray *bytes)
{
    QFile file(path);
    // The size test refuses an oversized file before any byte is read.
    if (!file.open(QIODevice::ReadOnly) || file.size() > limit)
        return false;
    *bytes = file.read(limit + 1);
    return bytes->size() <= limit;
}

// A key of a product ini names a file below its section folder; one that
// leaves it would make the check read outside the tree, and the updater
// refuses it anyway.
bool isContained(const QString &rel)
{
    // Examples: "a/../b" cleans to "b" and passes; "a/.." cleans to "." and "../x" starts with
    // "../", so both fail; "..x" passes.
    if (rel.isEmpty() || QDir::isAbsolutePath(rel))
        return false;
    const QString clean = QDir::cleanPath(rel);
    return clean != "." && clean != ".." && !clean.startsWith("../");
}

// What the updater makes of a patch's target: the file line's hash and size.
struct Target
{
    QString sha512;
    quint64 size = 0;
};

class TreeChecker
{
public:
    // The root is cleaned so that treePath joins with one slash and problem paths read as
    // TREE/relative.
    TreeChecker(const QString &tree, const QString &publicKey, const QStringList &oldBuilds)
        : m_Root(QDir::cleanPath(tree)), m_PublicKey(publicKey), m_OldBuilds(oldBuilds)
    {
    }

    TreeCheck run()
    {
        // Root folder, scratch folder, then key: the first failure ends the check with that single
        // problem.
        if (!QFileInfo(m_Root).isDir()) {
            problemAt(m_Root, "not a directory");
        } else if (!m_Scratch.isValid()) {
            problemAt(QDir::tempPath(), "cannot create a private temporary folder");
        } else if (loadKey()) {
            readOldBuilds();
            checkVersionAnswer();
            checkVersionFolders();
            checkUnlisted();
        }
        // A stable sort keeps the problems of one path in the order they were found.
        std::stable_sort(
            m_Result.problems.begin(), m_Result.problems.end(),
            [](const TreeProblem &a, const TreeProblem &b) { return a.path < b.path; });
        // A file can be missing for two reasons at once; one line says it.
        auto &problems = m_Result.problems;
        problems.erase(std::unique(problems.begin(), problems.end(),
                                   [](const TreeProblem &a, const TreeProblem &b) {
                                       return a.path == b.path && a.what == b.what;
                                   }),
                       problems.end());
        return m_Result;
    }

private:
    QString treePath(const QString &rel) const { return m_Root + "/" + rel; }

    void problemAt(const QString &path, const QString &what)
    {
        m_Result.problems.append(TreeProblem{path, what});
    }

    void problem(const QString &rel, const QString &what) { problemAt(treePath(rel), what); }

    // Each call names a fresh file 0, 1, 2… in the scratch folder; unpacked inis stay there until
    // the folder goes.
    QString scratchFile() { return m_Scratch.filePath(QString::number(m_ScratchCount++)); }

    bool loadKey()
    {
        try {
            // A file that is not a key throws crypt_exception, which becomes the one problem named
            // after the key file.
            m_Key.importFromFile(local(m_PublicKey));
            return true;
        } catch (const crypt_exception &e) {
            problemAt(m_PublicKey, "not a key: " + QString::fromUtf8(e.what()));
            return false;
        }
    }

    // True when the file at sigRel is a signature of data under the key;
    // otherwise names what is wrong with it.
    bool verify(const QByteArray &data, const QString &sigRel, const QString &signedRel)
    {
        QByteArray sig;
        // A signature file larger than MAX_KEY_FILE_SIZE is reported as not a signature, while an
        // absent one is reported as missing.
        if (!readSmallFile(treePath(sigRel), MAX_KEY_FILE_SIZE, &sig)) {
            problem(sigRel, QFileInfo::exists(treePath(sigRel))
                                ? "not a signature"
                                : "missing: the updater refuses " + signedRel + " without it");
            return false;
        }
        bool valid = false;
        try {
            valid = verifySignature(
                m_Key.get(), reinterpret_cast<const unsigned char *>(data.data()), data.size(),
                reinterpret_cast<const unsigned char *>(sig.data()), sig.size());
        } catch (const crypt_exception &) {
            // A signature of the wrong length for the key: no match either.
        }
        // A crypt_exception above leaves valid false, so it gets the same message as a mismatch.
        if (!valid)
            problem(sigRel,
                    "does not verify " + QFileInfo(signedRel).fileName() + " under " + m_PublicKey);
        return valid;
    }

    // Every file of the old builds by size; hashed only when a patch needs
    // a file of that size.
    void readOldBuilds()
    {
        for (const QString &dir : m_OldBuilds) {
            BuildFolder build;
            QString error;
            if (!scanBuildFolder(dir, &build, &error)) {
                problemAt(dir, error);
                continue;
            }
            for (const QString &path : build.files)
                m_OldBySize.insert(QFileInfo(path).size(), path);
        }
    }

    // The file of an old build whose content is sha512, empty when none is.
    QString oldFile(const QString &sha512, quint64 size)
    {
        // Each candidate is hashed at most once across all patches, the hash kept in m_OldHashes;
        // the first match found wins.
        const QList<QString> candidates = m_OldBySize.values(qint64(size));
        for (const QString &path : candidates) {
            auto hash = m_OldHashes.find(path);
            if (hash == m_OldHashes.end())
                hash = m_OldHashes.insert(path, fileSha512(path));
            if (sameHash(*hash, sha512))
                return path;
        }
        return QString();
    }

    // The answer and its signature; each version it announces must hold both
    // releases, or updates to it fail at their first step.
    void checkVersionAnswer()
    {
        // Both names are recorded as listed even when absent, so the final walk never reports them
        // a second time.
        m_Listed << kVersionAnswer << kVersionAnswer + kSignatureSuffix;
        const QString path = treePath(kVersionAnswer);
        if (!QFileInfo::exists(path)) {
            problem(kVersionAnswer, "missing: no version is announced");
            return;
        }
        QByteArray bytes;
        com::orvane::update::Versions answer;
        // The size limit comes from ManifestLimits; the message states it as 1 MiB.
        if (!readSmallFile(path, ManifestLimits::kMaxVersionAnswerBytes, &bytes) ||
            !answer.ParseFromArray(bytes.constData(), bytes.size())) {
            problem(kVersionAnswer, "not a version answer of at most 1 MiB");
            return;
        }
        // The channels are checked whether or not the signature verifies.
        verify(bytes, kVersionAnswer + kSignatureSuffix, kVersionAnswer);
        for (const auto &channel : answer.channels()) {
            for (const ProductIni::Release release : kReleases) {
                // For a channel naming version 5002 this is the packed ini of each release in the
                // version's folder under kVersionsFolder.
                const QString rel =
                    QString("%1/%2/%3")
                        .arg(kVersionsFolder)
                        .arg(channel.version_number())
                        .arg(ProductIni::packageName(ProductIni::fileName(release)));
                // Only presence is checked here; checkVersionFolders checks content. A version
                // announced by two channels gives two distinct lines.
                if (!QFileInfo::exists(treePath(rel)))
                    problem(rel, QString("missing: channel %1 announces version %2")
                                     .arg(QString::fromStdString(channel.name()))
                                     .arg(channel.version_number()));
            }
        }
    }

    void checkVersionFolders()
    {
        // NoSymLinks leaves linked folders out; the walk's lstat then reports them as not listed.
        const QFileInfoList folders =
            QDir(treePath(kVersionsFolder))
                .entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks,
                               QDir::Name);
        for (const QFileInfo &folder : folders) {
            bool ok = false;
            const int version = folder.fileName().toInt(&ok, 10);
            // Anything else there is reported as not listed.
            if (!ok || version <= 0 || QString::number(version) != folder.fileName())
                continue;
            for (const ProductIni::Release release : kReleases)
                checkIni(kVersionsFolder + "/" + folder.fileName(), version, release);
        }
    }

    // The text of the packed product ini at packedRel, unpacked into
    // unpacked; false with the problem named.
    bool unpackIni(const QString &packedRel, const QString &unpacked)
    {
        QFile file(treePath(packedRel));
        uint64_t size = 0;
        if (!file.open(QIODevice::ReadOnly)) {
            problem(packedRel, "cannot be read");
            return false;
        }
        // Only the header is read, so the announced size is judged before anything is unpacked.
        const QByteArray head = file.read(qint64(ovpatch::kPackageHeaderMaxBytes));
        // The updater takes only a plain package that announces a size it
        // accepts, before it unpacks anything.
        if (!ovpatch::ReadPlainPackageSize(head.constData(), size_t(head.size()), &size) ||
            size > quint64(ManifestLimits::kMaxSignedFileBytes)) {
            problem(packedRel, "not a plain package of a product ini of at most 32 MiB");
            return false;
        }
        if (!ovpatch::UnpackPackage(local(treePath(packedRel)), local(unpacked))) {
            problem(packedRel, "does not unpack");
            return false;
        }
        return true;
    }

    void checkIni(const QString &versionRel, int version, ProductIni::Release release)
    {
        const QString name = ProductIni::fileName(release);
        const QString plainRel = versionRel + "/" + name;
        const QString packedRel = versionRel + "/" + ProductIni::packageName(name);
        const QString sigRel = plainRel + kSignatureSuffix;
        const bool hasPlain = QFileInfo::exists(treePath(plainRel));
        const bool hasPacked = QFileInfo::exists(treePath(packedRel));
        // A release with none of its three files is skipped here, and anything else in that folder
        // is left to the walk.
        if (!hasPlain && !hasPacked && !QFileInfo::exists(treePath(sigRel)))
            return;
        // All three names are recorded even when absent, so the walk does not repeat a report made
        // here.
        m_Listed << plainRel << packedRel << sigRel;
        if (!hasPacked)
            problem(packedRel, "missing: the updater fetches " + name + " packed");

        QString text;
        QByteArray bytes;
        // With a packed ini, its unpacked bytes are what is parsed and what the signature must
        // cover; a plain copy must equal them byte for byte.
        if (hasPacked) {
            const QString unpacked = scratchFile();
            if (!unpackIni(packedRel, unpacked))
                return;
            text = unpacked;
            readSmallFile(unpacked, ManifestLimits::kMaxSignedFileBytes, &bytes);
        }
        if (hasPlain) {
            QByteArray plain;
            if (!readSmallFile(treePath(plainRel), ManifestLimits::kMaxSignedFileBytes, &plain))
                problem(plainRel, "not a product ini of at most 32 MiB");
            else if (hasPacked && plain != bytes)
                problem(plainRel,
                        "differs from what " + ProductIni::packageName(name) + " unpacks to");
            // Without a packed ini the plain one stands in, both as the parsed file and as the
            // signed bytes.
            if (!hasPacked) {
                text = treePath(plainRel);
                bytes = plain;
            }
        }
        // Empty only when the folder holds the signature alone; the missing package has already
        // been reported.
        if (text.isEmpty())
            return;
        // Only an ini whose signature verifies is counted, but its content is checked either way.
        if (verify(bytes, sigRel, hasPacked ? packedRel : plainRel))
            ++m_Result.inis;
        checkIniContent(text, hasPacked ? packedRel : plainRel, versionRel, version, release);
    }

    // The release the ini names, and the files it lists.
    void checkIniContent(const QString &path, const QString &iniRel, const QString &versionRel,
                         int version, ProductIni::Release release)
    {
        // path is either the scratch copy unpacked from the package or the plain ini in the tree.
        QSettings ini(path, QSettings::IniFormat);
        ini.setIniCodec("UTF-8");
        if (ini.status() != QSettings::NoError) {
            problem(iniRel, "not a readable INI file");
            return;
        }
        int named = 0;
        // Example: a folder 5002 whose ini reads Version 5010, or an unreadable version, is
        // reported.
        if (!ProductIni::readVersion(ini.value(ProductIni::VERSION_KEY).toString(), &named) ||
            named != version)
            problem(iniRel, QString("names version '%1', not %2, the version of its folder")
                                .arg(ini.value(ProductIni::VERSION_KEY).toString())
                                .arg(version));
        const QString type = ini.value(ProductIni::TYPE_KEY).toString();
        if (type != ProductIni::typeName(release))
            problem(iniRel,
                    QString("names type '%1', not %2").arg(type, ProductIni::typeName(release)));
        for (const QString &section : ini.childGroups()) {
            if (!ProductIni::isFileSection(section))
                continue;
            // A section must name one folder directly under the version: "bin" passes, "bin/x" and
            // ".." do not.
            if (!isContained(section) || section.contains('/')) {
                problem(iniRel, "section [" + section + "] names no folder of the version");
                continue;
            }
            ini.beginGroup(section);
            // Inside the group, allKeys in checkSection yields this section's keys only.
            checkSection(ini, iniRel, versionRel + "/" + section);
            ini.endGroup();
        }
    }

    // Each file line first, so that the patches know their targets.
    void checkSection(QSettings &ini, const QString &iniRel, const QString &sectionRel)
    {
        const QString where =
            "[" + QFileInfo(sectionRel).fileName() + "] of " + QFileInfo(iniRel).fileName();
        // Installed path to expected hash and size; patches are resolved after every file line is
        // read, whatever the key order.
        QHash<QString, Target> targets;
        QStringList patchKeys;
        for (const QString &key : ini.allKeys()) {
            if (ProductIni::isPatchKey(key)) {
                patchKeys << key;
                continue;
            }
            FileSectionLine line;
            QString reason;
            if (!ProductIni::readFileSectionLine(key, ini.value(key), &line, &reason)) {
                problem(iniRel, "line " + key + " of [" + QFileInfo(sectionRel).fileName() +
                                    "]: " + reason);
                continue;
            }
            if (const FileLine *file = std::get_if<FileLine>(&line)) {
                targets.insert(file->path, Target{file->sha512, file->size});
                checkListed(sectionRel, file->path, file->sha512, file->size, where);
            } else {
                const PackageLine &package = std::get<PackageLine>(line);
                targets.insert(package.installedPath,
                               Target{package.unpackedSha512, package.unpackedSize});
                // A package is unpacked only after the packed file itself matches its listed size
                // and hash.
                if (checkListed(sectionRel, package.key, package.sha512, package.size, where))
                    checkPackage(sectionRel + "/" + package.key, package);
            }
        }
        for (const QString &key : patchKeys) {
            PatchLine line;
            QString reason;
            if (!ProductIni::readPatchLine(key, ini.value(key), &line, &reason)) {
                problem(iniRel, "line " + key + " of [" + QFileInfo(sectionRel).fileName() +
                                    "]: " + reason);
                continue;
            }
            // The patch file must match its own listed size and hash before it is applied.
            if (!checkListed(sectionRel, key, line.sha512, line.size, where))
                continue;
            // A patch's installed path must be the path of a file line or the installed path of a
            // package in this section.
            const auto target = targets.constFind(line.installedPath);
            if (target == targets.constEnd())
                problem(sectionRel + "/" + key,
                        "patches " + line.installedPath + ", which " + where + " does not list");
            else
                checkPatch(sectionRel + "/" + key, line, *target);
        }
    }

    // True when the file listed as key below sectionRel is there with its
    // size and hash.
    bool checkListed(const QString &sectionRel, const QString &key, const QString &sha512,
                     quint64 size, const QString &where)
    {
        const QString rel = sectionRel + "/" + key;
        // A key that leaves the folder is neither recorded as listed nor counted.
        if (!isContained(key)) {
            problem(rel, "named by " + where + ", leaves the section's folder");
            return false;
        }
        // Recorded and counted before the existence test, so files counts missing ones too.
        m_Listed << rel;
        ++m_Result.files;
        const QFileInfo info(treePath(rel));
        // exists() follows links, so a dangling link is not reported missing but reaches the link
        // test.
        if (!info.exists() && !info.isSymLink()) {
            problem(rel, "missing, listed in " + where);
            return false;
        }
        // An upload may copy a link as a link, and the updater needs the file.
        if (info.isSymLink() || !info.isFile()) {
            problem(rel, "not a regular file");
            return false;
        }
        // Size is compared first, so a file of the wrong size is never hashed.
        if (quint64(info.size()) != size) {
            problem(rel,
                    QString("%1 bytes, but %2 lists %3").arg(info.size()).arg(where).arg(size));
            return false;
        }
        if (!sameHash(fileSha512(treePath(rel)), sha512)) {
            problem(rel, "its SHA-512 is not the one " + where + " lists");
            return false;
        }
        return true;
    }

    // The result of unpacking or patching, at path, against what is listed.
    bool givesTarget(const QString &path, const Target &target)
    {
        const QFileInfo info(path);
        return quint64(info.size()) == target.size && sameHash(fileSha512(path), target.sha512);
    }

    void checkPackage(const QString &rel, const PackageLine &package)
    {
        // A key that is not a package name is read as gzip; package names go through ovpatch's
        // unpacker.
        if (!ProductIni::isPackageName(package.key)) {
            if (!gunzipsTo(treePath(rel), Target{package.unpackedSha512, package.unpackedSize}))
                problem(rel, "does not unpack (gzip) to the listed " + package.installedPath);
            return;
        }
        const QString unpacked = scratchFile();
        if (!ovpatch::UnpackPackage(local(treePath(rel)), local(unpacked)))
            problem(rel, "does not unpack");
        else if (!givesTarget(unpacked, Target{package.unpackedSha512, package.unpackedSize}))
            problem(rel, "does not unpack to the listed " + package.installedPath);
        // Removed whatever the outcome, so scratch holds no unpacked package afterwards.
        QFile::remove(unpacked);
    }

    // Whether the gzip file at path reads, the way the updater reads it, as
    // exactly the target's bytes; it is read no further than one byte past
    // the target's size.
    static bool gunzipsTo(const QString &path, const Target &target)
    {
        gzFile g = gzopen(local(path).c_str(), "rb");
        if (!g)
            return false;
        Sha512 hash;
        quint64 total = 0;
        bool ok = true;
        char buffer[1 << 16];
        for (;;) {
            const int n = gzread(g, buffer, sizeof buffer);
            int code = Z_OK;
            // gzerror is asked only on a zero or negative read; zero with Z_OK is the clean end of
            // the stream.
            if (n <= 0)
                gzerror(g, &code);
            if (n == 0 && code == Z_OK)
                break;
            total += quint64(std::max(n, 0));
            // Stops as soon as the total passes the target: for a 100-byte target, a first read of
            // 65536 bytes fails at once.
            if (n < 0 || code != Z_OK || total > target.size || !hash.update(buffer, size_t(n))) {
                ok = false;
                break;
            }
        }
        gzclose(g);
        unsigned char digest[Sha512::DIGEST_SIZE];
        // The digest's hex is compared without regard to case, as listed hashes are.
        return ok && total == target.size && hash.finish(digest) &&
               sameHash(QByteArray(reinterpret_cast<const char *>(digest), sizeof digest).toHex(),
                        target.sha512);
    }

    void checkPatch(const QString &rel, const PatchLine &line, const Target &target)
    {
        const QString old = oldFile(line.oldSha512, line.oldSize);
        // Without the old content at hand the patch is counted as unchecked, not reported.
        if (old.isEmpty()) {
            ++m_Result.patchesUnchecked;
            return;
        }
        ++m_Result.patchesApplied;
        const QString patched = scratchFile();
        // Reads the old file and the patch in the tree; writes only the scratch file.
        const ovpatch::PatchStatus status =
            ovpatch::ApplyEnsemble(local(old), local(treePath(rel)), local(patched));
        if (status != ovpatch::PS_OK)
            problem(rel, QString("does not apply to %1: %2 (%3)")
                             .arg(old, QString::fromLatin1(ovpatch::PatchStatusName(status)))
                             .arg(int(status)));
        else if (!givesTarget(patched, target))
            problem(rel, "applied to " + old + ", does not give the listed " + line.installedPath);
        QFile::remove(patched);
    }

    // Whatever no manifest lists would be uploaded for nothing, or is a
    // leftover such as an interrupted release's staging folder.
    void checkUnlisted() { walk(QFile::encodeName(m_Root), QString()); }

    // Qt's directory walk leaves out every entry whose name is not valid
    // UTF-8; such a file would be uploaded unseen, so the walk reads the
    // names itself.
    void walk(const QByteArray &dir, const QString &relDir)
    {
        // dir holds raw bytes of the path; relDir is empty only at the root.
        DIR *d = ::opendir(dir.constData());
        if (!d) {
            problemAt(relDir.isEmpty() ? m_Root : treePath(relDir), "cannot be read");
            return;
        }
        while (const dirent *entry = ::readdir(d)) {
            const QByteArray name(entry->d_name);
            if (name == "." || name == "..")
                continue;
            const QByteArray path = dir + "/" + name;
            const QString decoded = QFile::decodeName(name);
            const QString rel = relDir.isEmpty() ? decoded : relDir + "/" + decoded;
            struct stat st;
            // lstat does not follow links, so a link to a folder is not descended into and is
            // judged as a file.
            if (::lstat(path.constData(), &st) != 0)
                problem(rel, "cannot be read");
            else if (S_ISDIR(st.st_mode))
                walk(path, rel);
            else if (QFile::encodeName(decoded) != name)
                problem(rel, "listed by no product ini, which cannot name it: not valid UTF-8");
            else if (!m_Listed.contains(rel))
                problem(rel, "listed by no product ini");
        }
        ::closedir(d);
    }

    const QString m_Root;
    const QString m_PublicKey;
    const QStringList m_OldBuilds;
    RsaKey m_Key;
    // Removed with its contents when the checker is destroyed.
    QTemporaryDir m_Scratch;
    int m_ScratchCount = 0;
    // Relative paths the checks accounted for; the walk reports every other file.
    QSet<QString> m_Listed;
    QMultiHash<qint64, QString> m_OldBySize;
    QHash<QString, QString> m_OldHashes;
    // Filled in place as the checks run; run returns a copy.
    TreeCheck m_Result;
};

} // namespace

TreeCheck checkPublishedTree(const QString &tree, const QString &publicKey,
                             const QStringList &oldBuilds)
{
    // A temporary checker, so its scratch folder goes as soon as run returns.
    return TreeChecker(tree, publicKey, oldBuilds).run();
}
