/*
 * Deletes a path on the GUI thread. The kind of entry picks the method: a link or non-directory is
 * removed itself, and a directory is removed either recursively or as an empty path. Each success
 * is reported through message().
 */
#include "filedeletetaskspecification.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

// The null rollback list means a deletion is never journalled.
FileDeleteTaskSpecification::FileDeleteTaskSpecification(bool mustSucceed, const QString &path,
                                                         bool recursive, QObject *parent,
                                                         qreal weight)
    : FastFileOpTaskSpecification(path, nullptr, parent, weight), m_MustSucceed(mustSucceed),
      m_Recursive(recursive)
{
}

bool FileDeleteTaskSpecification::doOp()
{
    const QString &p = m_TargetPath;
    const QFileInfo fi(p);
    bool ok;
    // A link is removed itself, never what it points to: a link to a folder
    // outside the installation must not empty that folder.
    if (fi.isSymLink() || !fi.isDir()) {
        ok = QFile::remove(p);
        qDebug() << "Deleted file" << p << (ok ? "true" : "false");
        if (ok)
            emit message(tr("Deleted file '%1'").arg(p));
    } else if (m_Recursive) {
        ok = QDir(p).removeRecursively();
        qDebug() << "Recursively deleted directory" << p << (ok ? "true" : "false");
        if (ok)
            emit message(tr("Recursively deleted directory '%1'").arg(p));
    } else {
        // rmpath removes the directory only when it is empty, then each parent that becomes empty.
        ok = QDir().rmpath(p);
        qDebug() << "Deleted directory" << p << (ok ? "true" : "false");
        if (ok)
            emit message(tr("Deleted directory '%1'").arg(p));
    }
    // When mustSucceed is false, a failed deletion still returns true, so the task does not fail.
    if (m_MustSucceed && !ok) {
        emit message(tr("Could not delete '%1'").arg(p));
        return false;
    }
    return true;
}
