/*
 * Path helpers shared by the tasks: join() puts exactly one slash between a directory and a
 * relative path, and passesThroughLink() walks the relative path with it, testing each
 * intermediate folder.
 */
#include "filepaths.h"

#include <QFileInfo>
#include <QStringList>

QString FilePaths::join(const QString &dir, const QString &path)
{
    if (dir.endsWith(QLatin1Char('/')))
        return dir + path;
    return dir + QLatin1Char('/') + path;
}

bool FilePaths::passesThroughLink(const QString &dir, const QString &rel)
{
    const QStringList parts = rel.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString path = dir;
    // The last part is skipped, so for rel "a/b/c.txt" only dir/a and dir/a/b are tested; empty
    // parts from "a//b" are dropped.
    for (int i = 0; i + 1 < parts.size(); ++i) {
        path = join(path, parts.at(i));
        if (QFileInfo(path).isSymLink())
            return true;
    }
    return false;
}
