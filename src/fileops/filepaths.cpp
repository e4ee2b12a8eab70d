#include "filepaths.h"

QString FilePaths::join(const QString &dir, const QString &path)
{
    if (dir.endsWith(QLatin1Char('/')))
        return dir + path;
    return dir + QLatin1Char('/') + path;
}
