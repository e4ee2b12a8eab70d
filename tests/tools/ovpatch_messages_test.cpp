// ovpatch's failure lines that come from the engine log: a CRITICAL engine
// line ends the process inside the engine and must reach stderr with or
// without --verbose.
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Runs ovpatch; the exit code goes to exitCode, stderr is returned.
QString runOvpatch(const QStringList &arguments, int *exitCode)
{
    QProcess process;
    process.start(QStringLiteral(OV3_BIN_DIR "/ovpatch"), arguments);
    EXPECT_TRUE(process.waitForFinished(120000)) << arguments.join(' ').toStdString();
    *exitCode = process.exitCode();
    return QString::fromUtf8(process.readAllStandardError());
}

// A package cannot hold a file of 4 GiB or more: the engine logs a CRITICAL
// line and ends the process, and that line is the run's one line on stderr
// (with --verbose it always showed). The file is sparse, so it costs no disk.
TEST(OvpatchMessages, CriticalEngineLineReachesStderrWithoutVerbose)
{
    QTemporaryDir dir;
    const QString big = dir.filePath("big");
    QFile file(big);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.resize(qint64(4) << 30));
    file.close();

    int exitCode = -1;
    const QString err = runOvpatch({"pack", "--plain", big, dir.filePath("package")}, &exitCode);
    EXPECT_EQ(exitCode, 1);
    EXPECT_EQ(err.count('\n'), 1) << err.toStdString();
    EXPECT_TRUE(err.contains("|CRITICAL|") &&
                err.contains("Assertion failed: value == narrowed_value"))
        << err.toStdString();
    EXPECT_FALSE(QFile::exists(dir.filePath("package")));
}

} // namespace
