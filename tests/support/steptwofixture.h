#pragma once

#include "applicationdirlock.h"
#include "configuration.h"
#include "scopedenvironment.h"
#include "scratchdir.h"

#include <gtest/gtest.h>

// An in-process run of step two (the client update) of version 7 for
// "client_linux_amd64": the update.ini beside the test program is held under
// lock, and TMPDIR is a private scratch directory, so session directories,
// the log and force-update notices stay inside the test. A fixture deriving
// from it calls its SetUp first.
class StepTwoFixture : public ::testing::Test
{
protected:
    void SetUp() override;

    ApplicationDirLock m_Lock;
    ScratchDir m_Tmp;
    ScopedEnvironment m_TmpDirVariable{"TMPDIR", m_Tmp.path().toUtf8()};
    Configuration m_Config;
};
