#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// Snapshots of directory trees, to compare installations byte for byte.
namespace testsupport {

// One entry of a snapshot: a file's content and mode bits, or a directory
// (isDir, no content).
struct Node
{
    bool isDir = false;
    QByteArray content;
    uint mode = 0;
    bool operator==(const Node &o) const
    {
        return isDir == o.isDir && content == o.content && mode == o.mode;
    }
};
typedef QMap<QString, Node> Snapshot;

// Every file and directory below root, keyed by relative path; symbolic links
// are not followed.
Snapshot snapshot(const QString &root);

// The same snapshot with every mode cleared, for comparisons where modes
// depend on the umask.
Snapshot withoutModes(Snapshot snapshot);

// The differences between two snapshots as readable lines; empty when equal.
QStringList diffSnapshots(const Snapshot &expected, const Snapshot &actual);

} // namespace testsupport
