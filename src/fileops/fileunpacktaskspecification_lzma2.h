#pragma once

#include "fileunpackfunc_lzma2.h"
#include "slowfileopspecification.h"

// Unpacks a compressed package ("._lzma2_") into the target.
class FileUnpackTaskSpecification_lzma2
    : public SlowFileOp<FileUnpackTaskSpecification_lzma2, FileUnpackFunc_lzma2>
{
    Q_OBJECT
public:
    using SlowFileOp::SlowFileOp;

    // The failure text: %1 the source, %2 the target.
    static QString failureFormat() { return tr("Could not unpack '%1' to '%2'"); }
};
