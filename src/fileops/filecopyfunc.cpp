#include "filecopyfunc.h"

#include "durablefile.h"

#include <QDebug>
#include <QFileInfo>

bool FileCopyFunc::run()
{
    qDebug() << "run" << m_SourcePath << m_TargetPath;
    // QFile::copy would leave its own temporary file behind when the process
    // dies; the durable copy's temporary name is one the next run removes.
    if (QFileInfo::exists(m_TargetPath) || QFileInfo(m_TargetPath).isSymLink())
        return false;
    return DurableFile::copyFile(m_SourcePath, m_TargetPath);
}
