/*
 * Returns the trimmed value of the first header line whose name matches, ignoring case, or empty
 * when none does.
 */
#include "httphead.h"

#include <QList>

QByteArray headerValue(const QByteArray &head, const QByteArray &name)
{
    for (const QByteArray &line : head.split('\n')) {
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower())
            return line.mid(colon + 1).trimmed();
    }
    return QByteArray();
}
