#pragma once

#include "faultyfileserver.h"
#include "scratchdir.h"
#include "sessionpaths.h"

#include <QNetworkAccessManager>

#include <gtest/gtest.h>

#include <memory>

// A test of downloads: a FaultyFileServer over the scratch folder m_Root is
// the updater's file server, m_Temp is the session directory where files
// arrive, and m_Nam reaches the server without a proxy. m_Paths names both
// (a deriving fixture adds the version and the rest). The wait between
// download attempts is 10 ms, doubling. A fixture deriving from it calls its
// SetUp first.
class FileServerFixture : public ::testing::Test
{
protected:
    void SetUp() override;

    ScratchDir m_Root;
    ScratchDir m_Temp;
    std::unique_ptr<FaultyFileServer> m_Server;
    QNetworkAccessManager m_Nam;
    SessionPaths m_Paths;
};
