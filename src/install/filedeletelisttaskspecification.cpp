#include "filedeletelisttaskspecification.h"

#include "configuration.h"
#include "filedeletetaskspecification.h"
#include "filepaths.h"

#include <QDebug>
#include <QFileInfo>

FileDeleteListTaskSpecification::FileDeleteListTaskSpecification(
    const QList<DeleteEntry> *deleteList, Configuration *config, QObject *parent, qreal weight)
    : ComposedTaskSpecification(1, parent, weight), m_DeleteList(deleteList), m_Config(config)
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
    const qreal weight = 1.0 / m_DeleteList->size();
    for (const DeleteEntry &e : *m_DeleteList) {
        if (FilePaths::passesThroughLink(m_Config->m_InstallDir, e.path)) {
            qDebug() << "Not deleting below a symbolic link:" << e.path;
            emit message(tr("Warning: not deleting '%1', it lies behind a symbolic link")
                             .arg(FilePaths::join(m_Config->m_InstallDir, e.path)));
            continue;
        }
        const QString path = FilePaths::join(m_Config->m_InstallDir, e.path);
        addSubtask(new FileDeleteTaskSpecification(false, path, e.recursive, this, weight));
    }
    startSubtasks();
}
