/*
 * Reports release progress on stderr from worker threads, with every counter changed under one
 * mutex. started() and finished() redraw a single bar when stderr is a terminal; otherwise
 * finished() alone prints one line. The time estimate uses the summed work weights, while the
 * bar's fill counts finished files.
 */
#include "releaseprogress.h"

#include <QCoreApplication>
#include <QMutexLocker>

#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace {

// Before this much time and this share of the work the pace still swings
// with the first file's kind and size, so no estimate is shown.
const qint64 kFirstEstimateMs = 5000;
const int kFirstEstimatePercent = 5;

QString tr(const char *text)
{
    return QCoreApplication::translate("ReleaseProgress", text);
}

} // namespace

// Whether stderr is a terminal is decided once, here.
ReleaseProgress::ReleaseProgress(int total, qint64 totalWork)
    : m_Total(total), m_TotalWork(totalWork), m_Terminal(::isatty(2) == 1)
{
    m_Clock.start();
}

QString ReleaseProgress::timeLeft(qint64 elapsedMs, qint64 done, qint64 total)
{
    // Example: with 1000 work in all and 40 done, 4000 is under 5000, so there is no estimate yet.
    if (done <= 0 || done >= total || elapsedMs < kFirstEstimateMs ||
        done * 100 < total * kFirstEstimatePercent)
        return QString();
    // Linear pace: 20000 ms for 250 of 1000 leaves 20000*750/250 = 60000 ms.
    const double leftMs = double(elapsedMs) * double(total - done) / double(done);
    // Below 58 s the estimate rounds to 5 s steps with a floor of 5: 12 s shows 10, and 2 s shows
    // 5.
    const qint64 seconds = qint64(leftMs / 1000.0 + 0.5);
    // Finer steps than these would only show the estimate's noise.
    if (seconds < 58)
        return tr("about %1 s left").arg(std::max<qint64>(5, (seconds + 2) / 5 * 5));
    // From 58 s the estimate rounds to 10 s: 60 s shows "about 1 min left", and 95 s becomes 100,
    // shown as "1 min 40 s".
    if (seconds < 3595) {
        const qint64 rounded = (seconds + 5) / 10 * 10;
        if (rounded % 60 == 0)
            return tr("about %1 min left").arg(rounded / 60);
        return tr("about %1 min %2 s left").arg(rounded / 60).arg(rounded % 60);
    }
    // From 3595 s the estimate rounds to whole minutes: 3595 s shows "about 1 h left", and 5000 s
    // gives 83 min, shown as "1 h 23 min".
    const qint64 minutes = (seconds + 30) / 60;
    if (minutes % 60 == 0)
        return tr("about %1 h left").arg(minutes / 60);
    return tr("about %1 h %2 min left").arg(minutes / 60).arg(minutes % 60);
}

void ReleaseProgress::drawBar(const QString &current)
{
    const int width = 30;
    // Example: 7 of 20 files done fill 10 of 30 cells; with no files the bar is full.
    const int filled = m_Total > 0 ? m_Done * width / m_Total : width;
    QString name = current;
    // The end of a long name is kept, so "..." plus 37 characters makes 40.
    if (name.size() > 40)
        name = "..." + name.right(37);
    const QString left = timeLeft(m_Clock.elapsed(), m_WorkDone, m_TotalWork);
    // \r returns to the start of the line, and the fixed field widths overwrite the previous bar's
    // text.
    std::fprintf(stderr, "\r[%s%s] %d/%d %-24s %-40s", qPrintable(QString(filled, '#')),
                 qPrintable(QString(width - filled, ' ')), m_Done, m_Total, qPrintable(left),
                 qPrintable(name));
    std::fflush(stderr);
    m_BarShown = true;
}

void ReleaseProgress::started(const QString &rel)
{
    if (!m_Terminal)
        return;
    QMutexLocker lock(&m_Mutex);
    // Repeated starts of the same file are listed once.
    if (!m_Running.contains(rel))
        m_Running.append(rel);
    drawBar(rel);
}

void ReleaseProgress::workDone(qint64 work)
{
    QMutexLocker lock(&m_Mutex);
    m_WorkDone += work;
}

void ReleaseProgress::finished(const QString &rel, const QString &what)
{
    QMutexLocker lock(&m_Mutex);
    ++m_Done;
    m_Running.removeAll(rel);
    // The bar names a file still being worked on while there is one.
    if (m_Terminal) {
        // The most recently begun file still running is shown; only when none is left does the bar
        // name the one just finished.
        drawBar(m_Running.isEmpty() ? rel : m_Running.last());
        return;
    }
    const QString left = timeLeft(m_Clock.elapsed(), m_WorkDone, m_TotalWork);
    std::fprintf(stderr, "[%d/%d] %s: %s%s\n", m_Done, m_Total, qPrintable(rel), qPrintable(what),
                 qPrintable(left.isEmpty() ? QString() : "; " + left));
}

void ReleaseProgress::close()
{
    QMutexLocker lock(&m_Mutex);
    // The newline is written only when a bar was drawn, so line-per-file output gets no blank
    // line.
    if (m_BarShown)
        std::fprintf(stderr, "\n");
    m_BarShown = false;
}
