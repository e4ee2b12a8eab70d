#include "buildfolder.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <dirent.h>

namespace {

bool isInside(const QString &canonicalRoot, const QString &canonicalPath)
{
    return canonicalPath.startsWith(canonicalRoot + QLatin1Char('/'));
}

// Qt's directory walk leaves out, without a word, every entry whose name the
// file name encoding (UTF-8) cannot read, so a release would lack the file.
// Such a name could not be written into the product ini either. False with
// the first such name in *error.
bool checkNamesDecodable(const QString &dir, const QString &relDir, const QString &root,
                         QString *error)
{
    DIR *d = ::opendir(QFile::encodeName(dir).constData());
    if (!d)
        return true; // the walk reports what it cannot read
    bool decodable = true;
    while (const dirent *entry = ::readdir(d)) {
        const QByteArray name(entry->d_name);
        if (QFile::encodeName(QFile::decodeName(name)) == name)
            continue;
        *error = "the name of " + relDir + QString::fromUtf8(name) + " in " + root +
                 " is not valid UTF-8";
        decodable = false;
        break;
    }
    ::closedir(d);
    return decodable;
}

} // namespace

bool scanBuildFolder(const QString &root, BuildFolder *out, QString *error)
{
    const QFileInfo rootInfo(root);
    if (!rootInfo.isDir()) {
        *error = "build folder " + root + " does not exist or is not a directory";
        return false;
    }
    if (!rootInfo.isReadable() || !rootInfo.isExecutable()) {
        *error = "build folder " + root + " is not readable";
        return false;
    }
    out->root = root;
    out->files.clear();
    out->warnings.clear();
    if (!checkNamesDecodable(root, QString(), root, error))
        return false;
    const QString canonicalRoot = rootInfo.canonicalFilePath();
    // QDir takes a relative file name as relative to itself already, so the
    // walk runs on absolute paths to give every file its path below root.
    const QString absoluteRoot = rootInfo.absoluteFilePath();
    const QDir base(absoluteRoot);

    // Links are not followed into directories, so a link can never make the
    // walk loop; it is resolved below on its own.
    QDirIterator it(absoluteRoot,
                    QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        const QString rel = base.relativeFilePath(info.filePath());
        if (info.isSymLink()) {
            const QString target = info.canonicalFilePath();
            if (target.isEmpty()) {
                *error = "symbolic link " + rel + " in " + root + " points to nothing";
                return false;
            }
            if (!isInside(canonicalRoot, target)) {
                *error = "symbolic link " + rel + " in " + root + " leaves the build folder";
                return false;
            }
            if (!QFileInfo(target).isFile()) {
                *error = "symbolic link " + rel + " in " + root + " does not name a file";
                return false;
            }
            out->files.insert(rel, target);
            out->warnings.append("symbolic link " + rel +
                                 " is published as the file it points to, " +
                                 QDir(canonicalRoot).relativeFilePath(target));
            continue;
        }
        if (info.isDir()) {
            if (!info.isReadable() || !info.isExecutable()) {
                *error = "directory " + rel + " in " + root + " is not readable";
                return false;
            }
            if (!checkNamesDecodable(info.filePath(), rel + "/", root, error))
                return false;
            continue;
        }
        if (!info.isFile()) {
            *error = rel + " in " + root + " is not a regular file";
            return false;
        }
        if (!info.isReadable()) {
            *error = "file " + rel + " in " + root + " is not readable";
            return false;
        }
        out->files.insert(rel, info.filePath());
    }
    return true;
}
