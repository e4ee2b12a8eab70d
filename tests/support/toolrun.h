#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <string>

// How one run of a program ended and what it printed.
struct ToolRun
{
    // True when the program started and exited by itself in time.
    bool finished = false;
    // Its exit status; -1 unless finished.
    int exitCode = -1;
    QByteArray out;
    QByteArray err;

    // The standard error as text, for failure messages.
    std::string errText() const { return err.toStdString(); }
};

namespace testsupport {

// The path of a program of this build: NAME in the build's bin directory.
QString toolPath(const QString &name);

// Runs program (a path, or a name looked up on PATH) with args, gives it input
// on its standard input and waits at most timeoutMs for its end; a program
// still running then is killed.
ToolRun runProgram(const QString &program, const QStringList &args,
                   const QByteArray &input = QByteArray(), int timeoutMs = 120000);

// runProgram for a program of this build (ovpatch, ov3-publish, update).
ToolRun runTool(const QString &name, const QStringList &args,
                const QByteArray &input = QByteArray());

// Success when run exited with 0; otherwise a failure that shows the exit
// code and the standard error.
::testing::AssertionResult succeeded(const ToolRun &run);

} // namespace testsupport
