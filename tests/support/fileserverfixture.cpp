#include "fileserverfixture.h"

#include "downloadtaskspecification.h"

#include <QNetworkProxy>

void FileServerFixture::SetUp()
{
    ASSERT_TRUE(m_Root.isValid() && m_Temp.isValid());
    m_Server = std::make_unique<FaultyFileServer>(m_Root.path());
    ASSERT_TRUE(m_Server->listen());
    m_Paths.tempDir = m_Temp.path();
    m_Paths.fileServerUrl = m_Server->baseUrl();
    m_Nam.setProxy(QNetworkProxy::NoProxy);
    // Many tests fail every attempt on purpose; the waits between attempts
    // keep their doubling but not the program's seconds.
    DownloadTaskSpecification::s_FirstRetryDelayMs = 10;
}
