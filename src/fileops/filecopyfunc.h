#pragma once

#include "slowfileopfunc.h"

// Copies the source to the target through a temporary name, so the target
// is complete or absent; an existing target is never overwritten.
class FileCopyFunc : public SlowFileOpFunc
{
    Q_OBJECT
public:
    using SlowFileOpFunc::SlowFileOpFunc;

    bool run() override;
};
