#pragma once

#include "filecopyfunc.h"
#include "slowfileopspecification.h"

// Copies a file; fails when the target exists.
class FileCopyTaskSpecification : public SlowFileOp<FileCopyTaskSpecification, FileCopyFunc>
{
    Q_OBJECT
public:
    using SlowFileOp::SlowFileOp;

    // The failure text: %1 the source, %2 the target.
    static QString failureFormat() { return tr("Could not copy '%1' to '%2'"); }
};
