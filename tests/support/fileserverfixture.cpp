#include "fileserverfixture.h"

#include "configuration.h"

#include <QNetworkProxy>

void FileServerFixture::SetUp()
{
    ASSERT_TRUE(m_Root.isValid() && m_Temp.isValid());
    m_Server = std::make_unique<FaultyFileServer>(m_Root.path());
    ASSERT_TRUE(m_Server->listen());
    Configuration::fileServerBaseUrl = m_Server->baseUrl();
    m_Nam.setProxy(QNetworkProxy::NoProxy);
}
