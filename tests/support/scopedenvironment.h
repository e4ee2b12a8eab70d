#pragma once

#include <QByteArray>

// Sets an environment variable of this process while it exists and then puts
// back what was there before, unset included. The updater reads TMPDIR, HOME
// and its OV3_* overrides at the moment it needs them, so a test sets them
// around the code under test.
class ScopedEnvironment
{
public:
    ScopedEnvironment(const char *name, const QByteArray &value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment &) = delete;
    ScopedEnvironment &operator=(const ScopedEnvironment &) = delete;

private:
    QByteArray m_Name;
    QByteArray m_Previous;
    bool m_WasSet;
};
