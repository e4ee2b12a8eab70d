#pragma once

#include <QString>
#include <QStringList>

// Starts the program that takes over when the updater closes, detached.
class ProcessTools
{
public:
    // Starts the client's start script in the installation directory dir;
    // the outcome is not reported.
    static void startOv3Client(const QString &dir);
    // Starts the updater executable "update" found in dir, with args. False
    // when it is missing or could not be started (a file that is not
    // executable, a folder mounted without execute rights); why then says
    // what went wrong.
    static bool startClientUpdater(const QString &dir, const QStringList &args,
                                   QString *why = nullptr);
};
