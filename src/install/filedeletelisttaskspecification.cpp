/*
 * Turns the delete list into one FileDeleteTaskSpecification per installed path once execution
 * starts. Any path that lies behind a symbolic link below the install directory is skipped with a
 * warning instead.
 */
#include "filedeletelisttaskspecification.h"

#include "filedeletetaskspecification.h"
#include "filepaths.h"

#include <QDebug>
#include <QFileInfo>

FileDeleteListTaskSpecification::FileDeleteListTaskSpecification(
    const QList<DeleteEntry> *deleteList, const SessionPaths &paths, QObject *parent, qreal weight)
    : ComposedTaskSpecification(1, parent, weight), m_DeleteList(deleteList), m_Paths(paths)
{
}

void FileDeleteListTaskSpecification::execute()
{
    emit message(tr("Starting deleting files"));
    makeSubtasksAndStart();
}

void FileDeleteListTaskSpecification::reset()
{
    clearSubtasks();
    TaskSpecification::reset();
}

void FileDeleteListTaskSpecification::makeSubtasksAndStart()
{
    // Skipped entries still count in this divisor, so the weights can sum below one: four entries
    // with one skipped make three subtasks of 0.25 each.
    const qreal weight = 1.0 / m_DeleteList->size();
    for (const DeleteEntry &e : *m_DeleteList) {
        // The relative entry is tested against installDir; for a linked path a warning takes the
        // place of the deletion, and the list goes on.
        if (FilePaths::passesThroughLink(m_Paths.installDir, e.path)) {
            qDebug() << "Not deleting below a symbolic link:" << e.path;
            emit message(tr("Warning: not deleting '%1', it lies behind a symbolic link")
                             .arg(FilePaths::join(m_Paths.installDir, e.path)));
            continue;
        }
        const QString path = FilePaths::join(m_Paths.installDir, e.path);
        addSubtask(new FileDeleteTaskSpecification(false, path, e.recursive, this, weight));
    }
    startSubtasks();
}
