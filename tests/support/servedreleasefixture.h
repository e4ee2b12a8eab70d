#pragma once

#include "clientrelease.h"
#include "hostilefileserver.h"
#include "releasefolder.h"
#include "scratchdir.h"
#include "updaterprocess.h"

#include <QStringList>

#include <gtest/gtest.h>

// The real `update` against version 7 of a client release served from a
// scratch folder by a HostileFileServer (honest until told otherwise). The
// installation holds the release's old files, and its run script leaves
// clientMarker() when the client is started. Nothing may ask the version
// server. A fixture deriving from it calls its SetUp first, then publishes
// the client's product ini the way its cases need it.
class ServedReleaseFixture : public ::testing::Test
{
protected:
    static const int Version = 7;
    // Step two: the client update of Version for "client_linux_amd64".
    static QStringList stepTwoArgs();
    // Where a file of the release lies on the server, below the server's root.
    static QString served(const QString &rel);

    void SetUp() override;

    QString install() const { return m_Updater.appDir(); }
    QString clientMarker() const { return m_Dir.filePath("client-ran"); }

    UpdaterProcess m_Updater;
    ScratchDir m_Dir;
    ReleaseFolder m_Folder{m_Dir.filePath("server"), Version};
    HostileFileServer m_Server{m_Dir.filePath("server")};
    ClientRelease m_Release;
};
