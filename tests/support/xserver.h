#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

// An X server of the test's own (Xvfb), for what needs a real window: a
// modal question that is answered by a key press (xdotool).
class XServer
{
public:
    ~XServer();

    // False with the reason when Xvfb or xdotool is missing or will not start.
    bool start(QString *why);

    QString display() const { return m_Display; }

    // The id of a window with that title, or empty.
    QString findWindow(const QString &title) const;

    // Gives the window the keyboard and presses key there.
    void press(const QString &window, const QString &key) const;

private:
    QString xdotool(const QStringList &args) const;

    QProcess m_Server;
    QString m_Display;
};
