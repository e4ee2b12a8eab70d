/*
 * Runs the ovpatch unpacker on a worker, passing both paths as UTF-8 and logging the result.
 */
#include "fileunpackfunc_lzma2.h"

#include "ovpatch.h"

#include <QDebug>

bool FileUnpackFunc_lzma2::run()
{
    return unpackFile(m_SourcePath, m_TargetPath);
}

bool FileUnpackFunc_lzma2::unpackFile(const QString &packagePath, const QString &outputPath)
{
    // The std::string copies are temporaries, so they live until the call returns.
    const bool result = ovpatch::UnpackPackage(packagePath.toUtf8().toStdString(),
                                               outputPath.toUtf8().toStdString());
    qDebug() << "unpackFile" << packagePath << outputPath << (result ? "true" : "false");
    return result;
}
