#pragma once

#include "downloadreplacelists.h"
#include "rollback.h"

#include <QString>

class Configuration;
class QObject;
class SlowFileOpSpecification;

// How a file of the plan is made from what the downloads left in the session
// directory: a plain entry is copied, a patched one is made from the
// installed file and its patch, a package ("._lzma2_") or a gzip file is
// unpacked. The file replacement builds an installed file's staging copy this
// way, the self-update the new updater's files.
class FileProducer
{
public:
    // The operation that writes entry's file to target, as a child of parent
    // with weight, journalled in journal (which may be null). For a patch the
    // installed file is first copied into the session directory (its relative
    // path + "_old") and the patch starts from that copy, which stays there
    // after the installed file was replaced. The caller adds the operation to
    // its subtasks.
    static SlowFileOpSpecification *makeTask(const ReplaceEntry &entry, const Configuration &config,
                                             const QString &target, RollbackDataList *journal,
                                             QObject *parent, qreal weight);

    // Where the downloads left entry's file (or package).
    static QString sourcePath(const ReplaceEntry &entry, const Configuration &config);

private:
    static QString preparePatchBase(const ReplaceEntry &entry, const Configuration &config);
};
