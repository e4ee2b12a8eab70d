/*
 * Remembers a variable's value and whether it was set, sets the new value, and on destruction
 * restores the old value or unsets it; m_WasSet tells an unset variable from an empty one.
 */
#include "scopedenvironment.h"

#include <QtGlobal>

ScopedEnvironment::ScopedEnvironment(const char *name, const QByteArray &value)
    : m_Name(name), m_Previous(qgetenv(name)), m_WasSet(qEnvironmentVariableIsSet(name))
{
    qputenv(name, value);
}

ScopedEnvironment::~ScopedEnvironment()
{
    if (m_WasSet)
        qputenv(m_Name.constData(), m_Previous);
    else
        qunsetenv(m_Name.constData());
}
