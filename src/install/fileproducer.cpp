#include "fileproducer.h"

#include "configuration.h"
#include "filecopytaskspecification.h"
#include "filepaths.h"
#include "filetaskspecification_patch.h"
#include "fileunpacktaskspecification_lzma2.h"
#include "fileunpacktaskspecification_zip.h"
#include "productini.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

SlowFileOpSpecification *FileProducer::makeTask(const ReplaceEntry &entry,
                                                const Configuration &config, const QString &target,
                                                RollbackDataList *journal, QObject *parent,
                                                qreal weight)
{
    const QString source = sourcePath(entry, config);
    if (entry.targetName.isEmpty())
        return new FileCopyTaskSpecification(journal, source, target, parent, weight);
    if (!entry.patchName.isEmpty())
        return new FileTaskSpecification_patch(journal, preparePatchBase(entry, config),
                                               FilePaths::join(config.m_TempDir, entry.patchName),
                                               target, parent, weight);
    if (ProductIni::isPackageName(source))
        return new FileUnpackTaskSpecification_lzma2(journal, source, target, parent, weight);
    return new FileUnpackTaskSpecification_zip(journal, source, target, parent, weight);
}

QString FileProducer::sourcePath(const ReplaceEntry &entry, const Configuration &config)
{
    return FilePaths::join(config.m_TempDir, entry.key);
}

QString FileProducer::preparePatchBase(const ReplaceEntry &entry, const Configuration &config)
{
    const QString rel = entry.prefixedTargetPath(QString());
    const QString installed = FilePaths::join(config.m_InstallDir, rel);
    const QString base = FilePaths::join(config.m_TempDir, rel) + FilePaths::PATCH_BASE_SUFFIX;
    qDebug() << "HAS PATCH" << entry.patchName;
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
    const bool copied = QFile::copy(installed, base);
    qDebug() << "Copy" << installed << "->" << base << copied;
    return base;
}
