#pragma once

#include "fastfileoptaskspecification.h"

// Creates a directory and every missing parent, journalling each level it
// creates (parents before children, so a rollback removes children first).
// Given the root it must stay in, it creates nothing when a folder between
// the root and the directory is a symbolic link.
class DirCreateTaskSpecification : public FastFileOpTaskSpecification
{
    Q_OBJECT
public:
    DirCreateTaskSpecification(const QString &dirPath, RollbackDataList *rollbackList,
                               QObject *parent, qreal weight, const QString &root = QString());

    bool doOp() override;

    QString m_Root;

private:
    bool createDir(const QString &path);
};
