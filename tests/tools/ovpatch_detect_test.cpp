/*
 * Runs the ovpatch tool's detect subcommand as a child process and checks its single stdout line
 * "KIND LENGTH", its exit code and its stderr. A parameterised suite pairs ELF fixtures from the
 * elf/ data directory with their expected lines. Another test builds files in a ScratchDir: a
 * fixture with bytes appended, and an empty file. The last test covers unreadable paths, which
 * exit 1, and wrong operand counts, which exit 2.
 */
#include "scratchdir.h"
#include "toolrun.h"

#include <QByteArray>
#include <QFile>
#include <QStringList>

#include <gtest/gtest.h>

namespace {

ToolRun ovpatch(const QStringList &args)
{
    return testsupport::runTool("ovpatch", args);
}

// Paths are built under the elf/ subdirectory of the compiled-in test data directory, with the
// name read as Latin-1.
QString fixture(const char *name)
{
    return QStringLiteral(OV3_TEST_DATA_DIR "/elf/") + QString::fromLatin1(name);
}

struct DetectCase
{
    const char *file;
    const char *expected;
};

class OvpatchDetect : public ::testing::TestWithParam<DetectCase>
{
};

TEST_P(OvpatchDetect, PrintsKindAndLength)
{
    const ToolRun run = ovpatch({"detect", fixture(GetParam().file)});
    // On failure the child's stderr is printed, so a refused fixture shows why.
    EXPECT_EQ(run.exitCode, 0) << run.err.constData();
    EXPECT_EQ(run.out.toStdString(), GetParam().expected);
    EXPECT_TRUE(run.err.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Fixtures, OvpatchDetect,
                         ::testing::Values(DetectCase{"libattr-amd64.so", "ELF_64_X64 26544\n"},
                                           DetectCase{"libattr-i386.so", "EXE_ELF_32_X86 21812\n"},
                                           DetectCase{"libattr-armhf.so", "ELF_32_ARM 13632\n"},
                                           DetectCase{"branches.c", "UNKNOWN 0\n"}));

TEST(OvpatchDetect, LengthLeavesOutAppendedBytesAndEmptyFilesAreUnknown)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile source(fixture("libacl-i386.so"));
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    QByteArray bytes = source.readAll();
    // The expected length is the fixture's own size: a fixture of N bytes becomes a file of N+300
    // bytes, and the output must still read "EXE_ELF_32_X86 N".
    const int original = bytes.size();
    bytes.append(QByteArray(300, 'x'));
    QFile appended(dir.filePath("appended"));
    ASSERT_TRUE(appended.open(QIODevice::WriteOnly));
    // Comparing the written count catches a short write before the tool ever runs.
    ASSERT_EQ(appended.write(bytes), bytes.size());
    // Closing flushes the bytes so the child process sees the whole file.
    appended.close();
    ToolRun run = ovpatch({"detect", appended.fileName()});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out.toStdString(), "EXE_ELF_32_X86 " + std::to_string(original) + "\n");

    QFile empty(dir.filePath("empty"));
    ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
    // Opening for writing and closing at once leaves a file of zero bytes.
    empty.close();
    run = ovpatch({"detect", empty.fileName()});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out.toStdString(), "UNKNOWN 0\n");
}

TEST(OvpatchDetect, ReportsUnreadableFilesAndUsageErrors)
{
    ScratchDir dir;
    // A missing file is a failure: exit 1, nothing on stdout and exactly one line on stderr.
    ToolRun run = ovpatch({"detect", dir.filePath("missing")});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.out.isEmpty());
    EXPECT_EQ(run.err.count('\n'), 1);

    // A directory cannot be read as a file either, so it also exits 1.
    run = ovpatch({"detect", dir.path()});
    EXPECT_EQ(run.exitCode, 1);

    // No operand, or two operands, is a usage error with exit 2, kept apart from the failure code
    // 1.
    EXPECT_EQ(ovpatch({"detect"}).exitCode, 2);
    EXPECT_EQ(ovpatch({"detect", fixture("libattr-i386.so"), fixture("libattr-i386.so")}).exitCode,
              2);
}

} // namespace
