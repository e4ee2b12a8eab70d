#include "sessionpaths.h"

#include <QStringList>
#include <QUrl>

QString SessionPaths::fileUrl(const QString &name) const
{
    // Every segment of the name is percent-encoded (UTF-8), so that a file
    // named with a space, "%", "#", "?" or letters outside ASCII is asked for
    // by its own name instead of being read as an escape, a fragment or a
    // query.
    QStringList segments = name.split(QLatin1Char('/'));
    for (QString &segment : segments)
        segment = QString::fromLatin1(QUrl::toPercentEncoding(segment));
    return fileServerUrl + QString::number(version) + QLatin1Char('/') +
           segments.join(QLatin1Char('/'));
}

QString SessionPaths::stepName() const
{
    return step == UpdateStep::Updater ? QStringLiteral("updater") : QStringLiteral("client");
}
