#pragma once

#include "plannedfile.h"
#include "rollback.h"

#include <QString>

class QObject;
class SlowFileOpSpecification;

// How a planned file's new content is made from what the downloads left in
// the session directory, by its kind: a plain file is copied, a package or a
// gzip file unpacked, a patch applied to a copy of the installed file. The
// file replacement builds an installed file's staging copy this way, the
// self-update the new updater's files.
class FileProducer
{
public:
    // The operation that writes file's new content to its output path, as a
    // child of parent with weight, journalled in journal (which may be null).
    // For a patch the installed file is first copied to the patch base in
    // the session directory and the patch starts from that copy, which stays
    // there after the installed file was replaced. The caller adds the
    // operation to its subtasks.
    static SlowFileOpSpecification *makeTask(const PlannedFile &file, RollbackDataList *journal,
                                             QObject *parent, qreal weight);

    // What the operation reads: the download (the file, the package or the
    // patch).
    static QString sourcePath(const PlannedFile &file);

private:
    static QString preparePatchBase(const PlannedFile &file);
};
