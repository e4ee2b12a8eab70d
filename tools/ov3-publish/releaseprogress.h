#pragma once

#include <QElapsedTimer>
#include <QMutex>
#include <QString>
#include <QStringList>

// Progress of a release on stderr, safe to call from the worker threads: on
// a terminal one bar that names the file being worked on, otherwise one line
// per finished file (logs and CI keep every line). Both say how long the
// rest should take once the work done so far allows a guess.
class ReleaseProgress
{
public:
    // total files are published; their units of work weigh totalWork in all.
    ReleaseProgress(int total, qint64 totalWork);

    // A worker began work on rel (once or several times).
    void started(const QString &rel);
    // A unit of work of the given weight ended; call before finished() for
    // the unit that ends a file.
    void workDone(qint64 work);
    // A worker finished rel; what says what became of it.
    void finished(const QString &rel, const QString &what);
    // Ends the bar's line so that later output starts on a line of its own.
    void close();

    // "about 1 min 20 s left" when done of total work took elapsedMs, the
    // rest going at the same pace; empty while too little is done or too
    // little time has passed for the pace to mean anything, and at the end.
    static QString timeLeft(qint64 elapsedMs, qint64 done, qint64 total);

private:
    void drawBar(const QString &current);

    QMutex m_Mutex;
    const int m_Total;
    const qint64 m_TotalWork;
    int m_Done = 0;
    qint64 m_WorkDone = 0;
    QElapsedTimer m_Clock;
    const bool m_Terminal;
    bool m_BarShown = false;
    // Files begun and not finished, oldest first.
    QStringList m_Running;
};
