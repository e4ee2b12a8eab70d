#pragma once

#include <QMutex>
#include <QString>
#include <QStringList>

// Progress of a release on stderr, safe to call from the worker threads: on
// a terminal one bar that names the file being worked on, otherwise one line
// per finished file (logs and CI keep every line).
class ReleaseProgress
{
public:
    explicit ReleaseProgress(int total);

    // A worker began work on rel (once or several times).
    void started(const QString &rel);
    // A worker finished rel; what says what became of it.
    void finished(const QString &rel, const QString &what);
    // Ends the bar's line so that later output starts on a line of its own.
    void close();

private:
    void drawBar(const QString &current);

    QMutex m_Mutex;
    const int m_Total;
    int m_Done = 0;
    const bool m_Terminal;
    bool m_BarShown = false;
    // Files begun and not finished, oldest first.
    QStringList m_Running;
};
