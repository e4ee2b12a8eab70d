#pragma once

#include "composedtaskspecification.h"
#include "downloadreplacelists.h"
#include "sessionpaths.h"

#include <QList>

// Deletes the installed paths the update plan lists for deletion, one after
// the other. A deletion that fails never fails the list.
class FileDeleteListTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    // deleteList is read when the task executes.
    FileDeleteListTaskSpecification(const QList<DeleteEntry> *deleteList, const SessionPaths &paths,
                                    QObject *parent, qreal weight);

    void execute() override;
    void reset() override;

    const QList<DeleteEntry> *m_DeleteList;
    const SessionPaths m_Paths;

private:
    void makeSubtasksAndStart();
};
