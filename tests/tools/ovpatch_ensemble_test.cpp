// ovpatch make / apply end to end: exit codes and the one stderr line.
#include "scratchdir.h"
#include "testfiles.h"
#include "toolrun.h"

#include <QFile>

#include <gtest/gtest.h>

namespace {

// The trailing slash lets the tests append fixture names directly.
const QString kFixtures = QStringLiteral(OV3_TEST_DATA_DIR "/ovpatch/ensemble/");

struct Outcome
{
    int exitCode;
    QString stderrText;
};

// EXPECT rather than ASSERT records a run that did not finish but still hands back its exit code
// and UTF-8 stderr.
Outcome ovpatch(const QStringList &arguments)
{
    const ToolRun run = testsupport::runTool("ovpatch", arguments);
    EXPECT_TRUE(run.finished);
    return {run.exitCode, QString::fromUtf8(run.err)};
}

QByteArray contents(const QString &path)
{
    return testsupport::readFile(path);
}

// Both the kept patch and the one without elements (--no-elements) must
// reproduce the new file; only the first pairs the elements at all, as the
// maker's log says.
TEST(OvpatchEnsemble, MakeThenApplyReproducesTheNewFile)
{
    ScratchDir dir;
    // Both passes reuse the same patch and result paths in one ScratchDir, and each pass
    // overwrites them.
    for (const bool withoutElements : {false, true}) {
        const QString patch = dir.filePath("patch");
        const QString result = dir.filePath("result");
        QStringList make = {"--verbose", "make", kFixtures + "sample_x64_v1.so",
                            kFixtures + "sample_x64_v2.so", patch};
        if (withoutElements)
            make.insert(2, "--no-elements");
        const Outcome made = ovpatch(make);
        EXPECT_EQ(made.exitCode, 0) << withoutElements;
        // Only --verbose brings the maker's log to stderr. The "1 elements" line must appear
        // exactly when elements are kept.
        EXPECT_EQ(made.stderrText.contains("patch with 1 elements"), !withoutElements);
        // apply runs without --verbose, so a success must leave stderr empty.
        const Outcome run = ovpatch({"apply", kFixtures + "sample_x64_v1.so", patch, result});
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_TRUE(run.stderrText.isEmpty()) << run.stderrText.toStdString();
        EXPECT_EQ(contents(result), contents(kFixtures + "sample_x64_v2.so")) << withoutElements;
    }
}

TEST(OvpatchEnsemble, FailureNamesTheStatus)
{
    ScratchDir dir;
    const QString patch = dir.filePath("patch");
    ASSERT_EQ(
        ovpatch({"make", kFixtures + "sample_x64_v1.so", kFixtures + "sample_x64_v2.so", patch})
            .exitCode,
        0);
    // The wrong old file.
    const Outcome run =
        ovpatch({"apply", kFixtures + "sample_arm_v1.so", patch, dir.filePath("result")});
    // Applying to the ARM old file fails its checksum check. That must give exit 1, one stderr
    // line naming the status with its number, and no result file.
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.stderrText.count('\n'), 1);
    EXPECT_TRUE(run.stderrText.contains("PS_CHECKSUM_MISMATCH (8)"))
        << run.stderrText.toStdString();
    EXPECT_FALSE(QFile::exists(dir.filePath("result")));

    // A C source given as the patch is rejected at the magic check, with its own status.
    const Outcome notPatch = ovpatch(
        {"apply", kFixtures + "sample_arm_v1.so", kFixtures + "sample.c", dir.filePath("r")});
    EXPECT_EQ(notPatch.exitCode, 1);
    EXPECT_TRUE(notPatch.stderrText.contains("PS_BAD_MAGIC (5)"))
        << notPatch.stderrText.toStdString();

    // make with a missing old file is a failure (1), not a usage error.
    EXPECT_EQ(ovpatch({"make", dir.filePath("missing"), kFixtures + "sample.c", patch}).exitCode,
              1);
}

TEST(OvpatchEnsemble, WrongArgumentCountIsUsageError)
{
    // Both apply and make take exactly three operands, so two or four give exit 2.
    EXPECT_EQ(ovpatch({"apply", "a", "b"}).exitCode, 2);
    EXPECT_EQ(ovpatch({"make", "a", "b", "c", "d"}).exitCode, 2);
}

} // namespace
