#pragma once

#include "fileunpackfunc_zip.h"
#include "slowfileopspecification.h"

// Unpacks a gzip file into the target; a source without a gzip header is
// copied unchanged.
class FileUnpackTaskSpecification_zip
    : public SlowFileOp<FileUnpackTaskSpecification_zip, FileUnpackFunc_Zip>
{
    Q_OBJECT
public:
    using SlowFileOp::SlowFileOp;

    // The failure text: %1 the source, %2 the target.
    static QString failureFormat() { return tr("Could not unzip '%1' to '%2'"); }
};
