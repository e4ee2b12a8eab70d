#include "fileproducer.h"

#include "filecopytaskspecification.h"
#include "filetaskspecification_patch.h"
#include "fileunpacktaskspecification_lzma2.h"
#include "fileunpacktaskspecification_zip.h"
#include "productini.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

SlowFileOpSpecification *FileProducer::makeTask(const PlannedFile &file, RollbackDataList *journal,
                                                QObject *parent, qreal weight)
{
    const QString source = sourcePath(file);
    switch (file.kind) {
    case PlannedFileKind::Plain:
        return new FileCopyTaskSpecification(journal, source, file.outputPath, parent, weight);
    case PlannedFileKind::Patch:
        return new FileTaskSpecification_patch(journal, preparePatchBase(file), source,
                                               file.outputPath, parent, weight);
    case PlannedFileKind::Package:
        return new FileUnpackTaskSpecification_lzma2(journal, source, file.outputPath, parent,
                                                     weight);
    case PlannedFileKind::Gzip:
        break;
    }
    return new FileUnpackTaskSpecification_zip(journal, source, file.outputPath, parent, weight);
}

QString FileProducer::sourcePath(const PlannedFile &file)
{
    return file.downloadPath;
}

QString FileProducer::preparePatchBase(const PlannedFile &file)
{
    const QString &base = file.patchBasePath;
    qDebug() << "HAS PATCH" << file.downloadName;
    const bool removed = QFile::remove(base);
    qDebug() << "Remove" << base << removed;
    const QString baseDir = QFileInfo(base).absolutePath();
    const bool baseDirExists = QFileInfo::exists(baseDir);
    qDebug() << "tempOldAbsPath" << baseDir << baseDirExists;
    if (!baseDirExists) {
        const bool created = QDir().mkpath(baseDir);
        qDebug() << "Created" << baseDir << created;
    }
    // Not acted on: without its base the patch fails and says so. QFile::copy
    // writes a new file of its own and moves it to base only where nothing
    // is, so nothing is written through a link (removed above in any case).
    const bool copied = QFile::copy(file.installedPath, base);
    qDebug() << "Copy" << file.installedPath << "->" << base << copied;
    return base;
}
