/*
 * Creates one directory and any missing parents, recording a DIR_CREATE rollback entry for each
 * directory it actually makes. When a root is given, the target is refused first if its path below
 * the root passes through a symbolic link, as FilePaths::passesThroughLink reports.
 */
#include "dircreatetaskspecification.h"

#include "filepaths.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>

DirCreateTaskSpecification::DirCreateTaskSpecification(const QString &dirPath,
                                                       RollbackDataList *rollbackList,
                                                       QObject *parent, qreal weight,
                                                       const QString &root)
    : FastFileOpTaskSpecification(dirPath, rollbackList, parent, weight), m_Root(root)
{
}

bool DirCreateTaskSpecification::doOp()
{
    if (!m_Root.isEmpty() &&
        FilePaths::passesThroughLink(m_Root, QDir(m_Root).relativeFilePath(m_TargetPath))) {
        qDebug() << "Not creating below a symbolic link:" << m_TargetPath;
        emit message(tr("Not creating '%1', it lies behind a symbolic link").arg(m_TargetPath));
        return false;
    }
    return createDir(m_TargetPath);
}

bool DirCreateTaskSpecification::createDir(const QString &path)
{
    const QFileInfo fi(path);
    if (fi.exists()) {
        if (fi.isDir())
            return true;
        emit message(
            tr("Could not create dir '%1' because it already exists and is not a dir").arg(path));
        return false;
    }
    QDir parent = fi.dir();
    // Ends the recursion at a path with no directory part or at a root, neither of which is
    // created here.
    if (parent.path() == "." || fi.isRoot()) {
        emit message(tr("Could not create dir %1").arg(m_TargetPath));
        return false;
    }
    // Parents are made first, so for a/b/c with only a present, a/b is recorded before a/b/c.
    if (!parent.exists() && !createDir(parent.path()))
        return false;
    const bool ok = parent.mkdir(QDir(path).dirName());
    if (ok)
        addRollback(RollbackData(DIR_CREATE, path));
    else
        emit message(tr("unable to create dir %1").arg(path));
    return ok;
}
