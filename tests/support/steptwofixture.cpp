/*
 * SetUp stops the test when the scratch directory is unusable, then fills in the configuration.
 */
#include "steptwofixture.h"

void StepTwoFixture::SetUp()
{
    ASSERT_TRUE(m_Tmp.isValid());
    m_Config.m_UpdateStep = 1;
    m_Config.m_Version = 7;
    m_Config.m_ClientType = "client_linux_amd64";
}
