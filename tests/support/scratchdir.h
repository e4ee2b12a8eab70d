#pragma once

#include <QString>

// A fresh directory below the temporary directory (TMPDIR as it is when the
// object is made), removed with everything in it when the object goes.
// Symbolic links inside are removed, never followed.
class ScratchDir
{
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    // False when the directory could not be made; path() is empty then.
    bool isValid() const { return !m_Path.isEmpty(); }
    QString path() const { return m_Path; }
    // path() + "/" + relative.
    QString filePath(const QString &relative) const;

private:
    QString m_Path;
};
