/*
 * Captures a directory tree as a map from relative path to Node and compares two such maps.
 * snapshot walks the tree with lstat, so links are recorded as themselves. withoutModes works on
 * its own copy of the map. diffSnapshots gives each path at most one line, checking expected paths
 * first and then the paths only actual has.
 */
#include "treesnapshot.h"

#include "testfiles.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>

#include <sys/stat.h>

namespace testsupport {

Snapshot snapshot(const QString &root)
{
    Snapshot result;
    const QDir base(root);
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat st;
        // An entry that vanished or cannot be stat'ed is left out of the snapshot.
        if (lstat(QFile::encodeName(path).constData(), &st) != 0)
            continue;
        Node node;
        node.isDir = S_ISDIR(st.st_mode);
        node.mode = st.st_mode & 07777;
        // A link is not a directory here, so its content is read through the link; a dangling link
        // reads as empty.
        if (!node.isDir)
            node.content = readFile(path);
        result.insert(base.relativeFilePath(path), node);
    }
    return result;
}

Snapshot withoutModes(Snapshot snapshot)
{
    for (Node &node : snapshot)
        node.mode = 0;
    return snapshot;
}

QStringList diffSnapshots(const Snapshot &expected, const Snapshot &actual)
{
    QStringList lines;
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        if (!actual.contains(it.key())) {
            lines << "missing: " + it.key();
            continue;
        }
        const Node &a = actual.value(it.key());
        // Kind is checked before content and content before mode, so a file that differs in both
        // content and mode shows only "content differs".
        if (a.isDir != it->isDir)
            lines << "kind differs: " + it.key();
        else if (a.content != it->content)
            lines << "content differs: " + it.key();
        else if (a.mode != it->mode)
            lines << QString("mode differs: %1 %2 instead of %3")
                         .arg(it.key())
                         .arg(a.mode, 0, 8)
                         .arg(it->mode, 0, 8);
    }
    // Paths only in actual are listed after every line about expected paths.
    for (auto it = actual.cbegin(); it != actual.cend(); ++it)
        if (!expected.contains(it.key()))
            lines << "unexpected: " + it.key();
    return lines;
}

} // namespace testsupport
