/*
 * Runs the demo build script under sh with this build's tool path and the target root, and turns a
 * nonzero exit into a reason taken from its standard error.
 */
#include "demobuilds.h"

#include "toolrun.h"

namespace testsupport {

bool makeDemoBuilds(const QString &root, QString *why)
{
    const ToolRun run = runProgram(
        "sh", {QString(OV3_SOURCE_DIR "/demo/make-builds.sh"), toolPath(QString()), root});
    if (run.exitCode == 0)
        return true;
    *why = "demo/make-builds.sh failed: " + QString::fromLocal8Bit(run.err);
    return false;
}

} // namespace testsupport
