/*
 * Makes a unique directory below the temporary directory with mkdtemp and deletes its whole tree
 * on destruction.
 */
#include "scratchdir.h"

#include <QDir>
#include <QFile>

#include <cstdlib>
#include <filesystem>
#include <system_error>

ScratchDir::ScratchDir()
{
    QByteArray name = QFile::encodeName(QDir::tempPath() + "/ov3test-XXXXXX");
    // mkdtemp replaces the XXXXXX in place and creates the directory with mode 0700; on failure
    // m_Path stays empty.
    if (mkdtemp(name.data()))
        m_Path = QFile::decodeName(name);
}

ScratchDir::~ScratchDir()
{
    if (m_Path.isEmpty())
        return;
    // A destructor may not throw; what cannot be removed stays behind.
    std::error_code ignored;
    std::filesystem::remove_all(QFile::encodeName(m_Path).toStdString(), ignored);
}

QString ScratchDir::filePath(const QString &relative) const
{
    return m_Path + QLatin1Char('/') + relative;
}
