#include "releaseprogress.h"

#include <QMutexLocker>

#include <cstdio>
#include <unistd.h>

ReleaseProgress::ReleaseProgress(int total) : m_Total(total), m_Terminal(::isatty(2) == 1) {}

void ReleaseProgress::drawBar(const QString &current)
{
    const int width = 30;
    const int filled = m_Total > 0 ? m_Done * width / m_Total : width;
    QString name = current;
    if (name.size() > 40)
        name = "..." + name.right(37);
    std::fprintf(stderr, "\r[%s%s] %d/%d %-40s", qPrintable(QString(filled, '#')),
                 qPrintable(QString(width - filled, ' ')), m_Done, m_Total, qPrintable(name));
    std::fflush(stderr);
    m_BarShown = true;
}

void ReleaseProgress::started(const QString &rel)
{
    if (!m_Terminal)
        return;
    QMutexLocker lock(&m_Mutex);
    if (!m_Running.contains(rel))
        m_Running.append(rel);
    drawBar(rel);
}

void ReleaseProgress::finished(const QString &rel, const QString &what)
{
    QMutexLocker lock(&m_Mutex);
    ++m_Done;
    m_Running.removeAll(rel);
    // The bar names a file still being worked on while there is one.
    if (m_Terminal)
        drawBar(m_Running.isEmpty() ? rel : m_Running.last());
    else
        std::fprintf(stderr, "[%d/%d] %s: %s\n", m_Done, m_Total, qPrintable(rel),
                     qPrintable(what));
}

void ReleaseProgress::close()
{
    QMutexLocker lock(&m_Mutex);
    if (m_BarShown)
        std::fprintf(stderr, "\n");
    m_BarShown = false;
}
