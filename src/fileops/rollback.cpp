/*
 * Undoes journalled disk changes one record at a time. rollback picks the inverse of the record's
 * operation and reports a failure through the target's message signal. rollbackAll drains a
 * journal from its newest record back to its oldest, so a later change is undone before the change
 * it was built on.
 */
#include "rollback.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>

#include <unistd.h>

#include <cstdio>

RollbackData::RollbackData(RollbackOperation op, const QString &renamedFrom,
                           const QString &renamedTo)
    : m_Path(renamedTo), m_RestorePath(renamedFrom), m_Op(op)
{
    // Each constructor accepts only the operations whose fields it fills; here m_KeptPath stays
    // empty.
    Q_ASSERT(op == FILE_RENAME);
}

RollbackData::RollbackData(RollbackOperation op, const QString &path) : m_Path(path), m_Op(op)
{
    Q_ASSERT(op == FILE_CREATE || op == DIR_CREATE);
}

RollbackData::RollbackData(RollbackOperation op, const QString &renamedFrom,
                           const QString &replaced, const QString &kept)
    : m_Path(replaced), m_RestorePath(renamedFrom), m_Op(op), m_KeptPath(kept)
{
    Q_ASSERT(op == FILE_REPLACE);
}

bool RollbackData::rollback(QObject *target) const
{
    switch (m_Op) {
    case FILE_CREATE:
        if (QFile::remove(m_Path))
            return true;
        message(target, QCoreApplication::translate("RollbackData",
                                                    "warning: rollback create file %1 failed")
                            .arg(m_Path));
        return false;
    case DIR_CREATE:
        // rmdir on the parent removes only an empty directory, so a created directory that has
        // gained content since is left in place and reported.
        if (QFileInfo(m_Path).dir().rmdir(QDir(m_Path).dirName()))
            return true;
        message(target, QCoreApplication::translate("RollbackData",
                                                    "warning: rollback create dir %1 failed")
                            .arg(m_Path));
        return false;
    case FILE_REPLACE:
        // The new content gets its staging name back (the record before this
        // one removes it); without a second name it is simply replaced.
        ::link(QFile::encodeName(m_Path).constData(), QFile::encodeName(m_RestorePath).constData());
        // This single rename puts the previous content back over m_Path, displacing the new
        // content in one step, so m_Path exists throughout.
        if (::rename(QFile::encodeName(m_KeptPath).constData(),
                     QFile::encodeName(m_Path).constData()) == 0)
            return true;
        message(target,
                QCoreApplication::translate("RollbackData", "warning: rollback replace %1 failed")
                    .arg(m_Path));
        return false;
    case FILE_RENAME:
        // QFile::rename does not overwrite, so this fails when something already holds the old
        // name.
        if (QFile::rename(m_Path, m_RestorePath))
            return true;
        message(target, QCoreApplication::translate("RollbackData",
                                                    "warning: rollback rename %1 to %2 failed")
                            .arg(m_RestorePath, m_Path));
        return false;
    }
    // Reached only when m_Op holds a value outside the enum.
    qFatal("Should not reach here");
    return false;
}

void RollbackData::message(QObject *target, const QString &text)
{
    if (!target)
        return;
    // The method is looked up by name with one QString argument; a target without it only leaves a
    // debug line.
    if (!QMetaObject::invokeMethod(target, "message", Q_ARG(QString, text)))
        qDebug() << "Warning: message signal was not found in RollbackData::message";
}

bool rollbackAll(RollbackDataList &list, QObject *target)
{
    bool result = true;
    while (!list.isEmpty()) {
        // takeLast yields the newest record and shrinks the list before the undo, so a failing
        // record is dropped as well. For example, the journal [rename, replace] undoes the replace
        // first, then the rename.
        const RollbackData record = list.takeLast();
        if (!record.rollback(target))
            result = false;
    }
    return result;
}
