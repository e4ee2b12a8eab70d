/*
 * Runs external programs for tests through QProcess. runProgram feeds the input, closes stdin so
 * the program sees end of file, and collects the exit data and both outputs. runTool and succeeded
 * build on it.
 */
#include "toolrun.h"

#include <QProcess>

namespace testsupport {

QString toolPath(const QString &name)
{
    return QStringLiteral(OV3_BIN_DIR) + QLatin1Char('/') + name;
}

ToolRun runProgram(const QString &program, const QStringList &args, const QByteArray &input,
                   int timeoutMs)
{
    ToolRun run;
    QProcess process;
    process.start(program, args);
    // A program that never starts returns the defaults: finished false, exit code -1 and no
    // output.
    if (!process.waitForStarted(timeoutMs))
        return run;
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
    } else {
        // A crash counts as not finished, so the exit code stays -1 and succeeded reports "did not
        // finish".
        run.finished = process.exitStatus() == QProcess::NormalExit;
    }
    if (run.finished)
        run.exitCode = process.exitCode();
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

ToolRun runTool(const QString &name, const QStringList &args, const QByteArray &input)
{
    return runProgram(toolPath(name), args, input);
}

::testing::AssertionResult succeeded(const ToolRun &run)
{
    if (run.exitCode == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << (run.finished ? "exit code " + std::to_string(run.exitCode)
                            : std::string("did not finish"))
           << ", stderr: " << run.errText();
}

} // namespace testsupport
